#!/bin/bash
# The desktop program as a user meets it, in a real window on a virtual X
# display, with SDL2's disk audio driver as the sound card: the panel is
# drawn, ticking the box and pressing Start opens the OSC port, a "/play" for
# a generated sample reaches the captured audio, SIGTERM (which SDL turns into
# a quit event, as closing the window does) ends with status 0 and leaves no
# Dear ImGui settings file. Without usable video the program ends with 1;
# where no display is reachable (SDL's offscreen and dummy drivers) it ends
# with 1 and a line pointing to --headless.
# A second run picks another samples folder with the chooser and hears the
# sample from there. A third is started with options and --start: it opens
# the options' port without a click, plays as they say, and its locked panel
# shows the options' port and values (read off a screenshot with
# tesseract). Runs inside the
# private network namespace ctest is run in (the OSC server listens on every
# interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"

# The program's OSC port is fixed at 7771, so the script takes a network
# namespace of its own where it may: tests running beside it cannot then
# hold the port or see it open.
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools Xvfb xdotool import convert tesseract sox oscsend ss od awk

OUT=$(mktemp -d)
XVFB_PID=
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID" "$XVFB_PID"
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/vorn.out" ] && { echo "--- vorn output"; cat "$OUT/vorn.out"; }
    exit 1
}

# Mean brightness (0 to 1) of a w x h area at x,y of a screenshot.
brightness() {
    convert "$1" -crop "$2x$3+$4+$5" +repage -colorspace Gray -format '%[fx:mean]' info:
}

# area W H X Y: the brightness of that area of the window now.
area() { import -window "$WID" "$OUT/shot.png" 2>/dev/null && brightness "$OUT/shot.png" "$@"; }
# until_area above|below VALUE W H X Y: waits up to 5 s for the area's
# brightness to rise above (or fall below) VALUE, so that a busy machine
# drawing slowly is waited for and each click lands on the frame it is for.
until_area() {
    local how=$1 value=$2; shift 2
    for _ in $(seq 50); do
        local now
        now=$(area "$@") || now=0
        if [ "$how" = above ]; then above "$now" "$value" && return 0
        else above "$value" "$now" && return 0; fi
        sleep 0.1
    done
    return 1
}

# --- No usable video: SDL_Init fails, the error box cannot be shown either.
env -u DISPLAY SDL_VIDEODRIVER=x11 timeout 20 "$VORN" >"$OUT/novideo.out" 2>&1
rc=$?
[ "$rc" -eq 1 ] || { cat "$OUT/novideo.out"; fail "without video the status is $rc, not 1"; }

# --- No display: SDL's stand-in drivers would draw a window for nobody. The
# program says so in one line and ends with 1, whether the driver is named
# or SDL falls back to it by itself.
for driver in dummy offscreen ""; do
    env -u DISPLAY -u WAYLAND_DISPLAY ${driver:+SDL_VIDEODRIVER=$driver} timeout 20 "$VORN" \
        >"$OUT/nodisplay.out" 2>"$OUT/nodisplay.err"
    rc=$?
    [ "$rc" -eq 1 ] || { cat "$OUT/nodisplay.err"; fail "without a display (${driver:-no driver named}) the status is $rc, not 1"; }
    grep -qE '^vorn: no display to show the window on \(SDL video driver [a-z]+\); use --headless to run without one$' \
        "$OUT/nodisplay.err" || { cat "$OUT/nodisplay.err"; fail "no line pointing to --headless (${driver:-no driver named})"; }
done

# --- A display.
xvfb_up "$OUT" 1024x768x24 || fail "Xvfb gave no display number"

# Mesa's software renderer draws with threads of its own whose locking a
# ThreadSanitizer build of Vorn reports as races inside the driver; one
# thread keeps such a run about Vorn.
export LP_NUM_THREADS=0

# Buttons are found by their words (click_word); areas below are those of
# the default font with the panel filling the 400 x 600 window: the
# controls of a set under the status, the box beside Start the square left
# of its button; the log's first lines at about y 535.
CONTROLS="400 70 0 205"
LOG_AREA="360 40 5 540"

# start_vorn NAME [OPTIONS...]: starts the program in $OUT/NAME with its
# audio captured to $OUT/NAME.raw and its own settings file out of the way,
# and waits for its panel.
start_vorn() {
    cd "$OUT/$1" || fail "no folder $1"
    local name=$1; shift
    # In a sanitizer build, leak checking is left to the unit tests here: the
    # OpenGL driver that SDL unloads at exit takes its live blocks with it,
    # and they are then reported as leaks without a name. Memory errors
    # still end the program.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_CONFIG_HOME="$OUT/config" \
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$OUT/$name.raw" "$VORN" "$@" >"$OUT/vorn.out" 2>&1 &
    VORN_PID=$!
    WID=$(timeout 20 xdotool search --sync --name '^Vorn$' | head -1)
    [ -n "$WID" ] || fail "no window named Vorn"
    until_area above 0.05 380 570 10 15 || fail "the panel is not drawn"
}

# Dear ImGui takes the pointer's position when it draws the frame that
# handles a click: the pointer must stay until the click shows.
click() { xdotool mousemove --window "$WID" "$1" "$2" click 1; }
port_open() { ss -uln | grep -q ":${1:-7771} "; }

# Ticks the box beside Start, once it shows ticked presses Start, and waits
# for the OSC port.
press_start() {
    local start box
    start=$(word_box "$WID" Start $CONTROLS) || fail "no Start"
    read -r x y w h <<<"$start"
    box="14 14 $(( ${x%.*} - 28 )) $(( ${y%.*} - 2 ))"
    local before
    before=$(area $box)
    click_word "$WID" Start -30 $CONTROLS || fail "no Start to tick the box of"
    until_area above "$before" $box || fail "the box beside Start does not tick"
    click_word "$WID" Start 0 $CONTROLS || fail "no Start to press"
    wait_for 100 port_open || fail "the OSC port 7771 never opened"
}

# play_and_quit NAME HZ [PORT [CHANNELS]]: one "/play" of bd, due now;
# waits until the capture holds it; then SIGTERM, which SDL turns into the
# quit event that closing the window sends. The program must end with 0,
# leave no Dear ImGui settings file, and the whole capture must hold the
# sound.
play_and_quit() {
    local raw="$OUT/$1.raw" channels=${4:-2}
    send_play "${3:-7771}" bd || fail "oscsend failed"
    wait_for 100 sound_in "$raw" "$2" "$channels" >/dev/null
    kill -TERM "$VORN_PID"
    for _ in $(seq 100); do kill -0 "$VORN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$VORN_PID" 2>/dev/null && fail "vorn did not end within 10 s of SIGTERM"
    wait "$VORN_PID"
    local rc=$?
    VORN_PID=
    [ "$rc" -eq 0 ] || fail "vorn ended with status $rc"
    [ -e "$OUT/$1/imgui.ini" ] && fail "imgui.ini was written"
    sound_in "$raw" "$2" "$channels" || fail "the captured audio does not hold the $2 Hz sample"
}

# --- Run 1: the defaults, with a 440 Hz sample in ./samples/bd.
mkdir -p "$OUT/defaults/samples/bd"
sox -n -r 44100 -c 1 "$OUT/defaults/samples/bd/a.wav" synth 0.3 sine 440 || fail "sox could not make the sample"
start_vorn defaults
geometry=$(xdotool getwindowgeometry "$WID")
echo "$geometry" | grep -q 'Geometry: 400x600' || fail "window is not 400x600: $geometry"
echo "$geometry" | grep -q 'Position: 312,84' || fail "window is not centred: $geometry"

# The panel fills the window: its background reaches the corner.
above "$(area 8 8 0 0)" 0.02 || fail "the panel does not reach the window's corner"
# Nothing has been logged yet: the area under "Clear Log" is bare panel.
log_before=$(area $LOG_AREA)

# A press on Start without its box ticked starts nothing, and says why.
click_word "$WID" Start 0 $CONTROLS || fail "no Start to press"
wait_for 50 shows_text "$WID" "tick the box to arm Start" $CONTROLS >/dev/null || fail "no hint beside an unarmed Start"
port_open && fail "Start without its box ticked opened the port"
press_start

# The log shows the start-up.
until_area above "$log_before" $LOG_AREA || fail "the log shows nothing after Start"
play_and_quit defaults 440

# --- Run 2: "kits" (a 660 Hz bd) picked with the chooser over ./samples/
# (a 440 Hz bd). The pop-up (350x450, centred) has the path field, lists
# "..", "kits/" and "samples/", and has OK and Cancel at its foot.
mkdir -p "$OUT/chooser/samples/bd" "$OUT/chooser/kits/bd"
sox -n -r 44100 -c 1 "$OUT/chooser/samples/bd/a.wav" synth 0.3 sine 440 || fail "sox could not make the sample"
sox -n -r 44100 -c 1 "$OUT/chooser/kits/bd/a.wav" synth 0.3 sine 660 || fail "sox could not make the sample"
start_vorn chooser
click_word "$WID" Samples || fail "no Samples Root Path button"
kits=
wait_for 50 word_box "$WID" kits/ >/dev/null && kits=$(word_box "$WID" kits/)
[ -n "$kits" ] || fail "the chooser did not open"
# The row by the bottom of the word's box: tesseract may take the ".." above
# it into the box.
read -r x y w h <<<"$kits"
kits_y=$(awk -v y="$y" -v h="$h" 'BEGIN { printf "%d", y + h - 5 }')
KITS_ROW="200 8 $(( ${x%.*} + 40 )) $(( kits_y - 4 ))"
row=$(area $KITS_ROW)
click "$(( ${x%.*} + 5 ))" "$kits_y"
until_area above "$row" $KITS_ROW || fail "kits/ is not highlighted when picked"
click_word "$WID" OK || fail "no OK in the chooser"
chooser_closed() { ! word_box "$WID" kits/ >/dev/null; }
wait_for 50 chooser_closed || fail "the chooser did not close on OK"
press_start
play_and_quit chooser 660

# --- Run 3: options and --start. Start is pressed with no click: the
# options' port opens, the sample plays from the options' folder on one
# channel, and the panel is locked, showing values other than the defaults'.
mkdir -p "$OUT/options/kits/bd"
sox -n -r 44100 -c 1 "$OUT/options/kits/bd/a.wav" synth 0.3 sine 550 || fail "sox could not make the sample"
start_vorn options --start --port 9000 --channels 1 --rate 44100 --gain-db -12 --workers 3 \
    --samples kits --device system --compressor off
wait_for 100 port_open 9000 || fail "--start did not open port 9000"
port_open 7771 && fail "port 7771 opened beside the options' 9000"
# Locked, and showing the options: the status names their port, the
# settings their values.
wait_for 50 shows_text "$WID" "Restarting with new settings" || fail "the panel is not locked after --start"
# The field's minus is too thin for tesseract at this size.
for shown in "listening on UDP 9000" "Audio Backend" "-\?12 - + Gain dB" "kits"; do
    shows_text "$WID" "$shown" || fail "the panel does not show $shown"
done
play_and_quit options 550 9000 1
echo "ok"
