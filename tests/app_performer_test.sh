#!/bin/bash
# The performer's view in the real program, in a window on a virtual X
# display with SDL2's disk audio driver as the sound card: before Start the
# status says nothing runs; after Start its first line names the UDP port; a
# "/play" lights the meter and shows one voice playing; "Gain dB" typed while
# the sound plays turns the captured output down by as much, and "Silence
# all" pressed a moment later ends it; and the window resized to 800 x 900 is
# filled by the panel. The set is recorded (--record), and its bounce with
# vorn-render turns down and goes silent where the captured output did, to
# the block. Texts are read off screenshots with tesseract (shows_text).
# Every step waits for what the one before it did to show, in the window or
# in the captured audio, so a busy machine only makes the run slower.
# Runs in a private network namespace of its own where it may (the OSC
# server listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
RENDER="$BUILD/render/vorn-render"
need_built "$VORN" "$RENDER"
need_tools Xvfb xdotool import convert tesseract sox oscsend ss od awk python3 ps timeout

OUT=$(mktemp -d)
XVFB_PID=
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID" "$XVFB_PID"
    [ -n "${VORN_KEEP:-}" ] && cp "$OUT"/*.png "$VORN_KEEP"/ 2>/dev/null
    rm -rf "$OUT"
}
trap cleanup EXIT
watchdog 170
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/vorn.out" ] && { echo "--- vorn output"; cat "$OUT/vorn.out"; }
    exit 1
}

# A screen larger than the window will be made, so that screenshots see it whole.
# -noreset: the server stays up between launches; a reset after the last
# window has gone could turn the next launch away.
xvfb_up "$OUT" 1280x1024x24 || fail "Xvfb gave no display number"
# One renderer thread keeps a ThreadSanitizer build's reports about Vorn.
export LP_NUM_THREADS=0

shot() { timeout 20 import -window "$WID" "$OUT/$1.png" 2>/dev/null; }
# Mean of one colour channel (r, g or b, 0 to 1) over an area.
channel() { convert "$OUT/$1.png" -crop "$3x$4+$5+$6" +repage -format "%[fx:mean.$2]" info: 2>/dev/null; }
# Dear ImGui takes the pointer's position when it draws the frame that
# handles a click: the pointer must stay until the click shows.
click() { timeout 10 xdotool mousemove --window "$WID" "$1" "$2" click 1; }
# tick X Y: clicks the box at X,Y and waits until it shows ticked.
tick() {
    local box="14 14 $(($1 - 7)) $(($2 - 7))" before
    shot box || fail "no screenshot of the window"
    before=$(channel box b $box)
    click "$1" "$2"
    ticked() { shot box && above "$(channel box b $box)" "$(awk -v b="$before" 'BEGIN { print b + 0.1 }')"; }
    wait_within 20 ticked
}
port_open() { ss -uln | grep -q ":$1 "; }

# A 60 s sine, long enough to change the gain while it plays and to silence
# it before it ends, however slowly a busy machine gets there.
TONE_SECONDS=60
mkdir -p "$OUT/run/samples/tone"
sox -n -r 44100 -c 1 "$OUT/run/samples/tone/a.wav" synth "$TONE_SECONDS" sine 440 || fail "sox could not make the sample"
cd "$OUT/run" || fail "no run folder"

# A loaded machine can make the live clock restart (the status counts it),
# which moves the live output against the recorded times; the recording and
# the bounce are then not in question, so such a run is made again, a few
# times at most. perform sets RESTARTS to what the status shows once the
# tone has ended, and fails when the bounce does not follow the live output
# (anything else ends the test).
STATUS_RESTARTS="400 18 0 128"
perform() {
rm -f set.txt bounce.wav "$OUT/capture.raw" "$OUT/bounce.raw"
RESTARTS=
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$OUT/capture.raw" "$VORN" --record set.txt >"$OUT/vorn.out" 2>&1 &
VORN_PID=$!
WID=$(window_of "$VORN_PID" '^Vorn$' 40) ||
    fail "no window named Vorn within 40 s (vorn $(kill -0 "$VORN_PID" 2>/dev/null && echo runs || echo ended))"

# Positions are those of the default font in the 400 x 600 window: the
# status on top, then Gain dB and Silence all, Start and Record set; the
# buttons are found by their words.
STATUS="400 50 0 5"
CONTROLS="400 70 0 205"
wait_within 30 shows_text "$WID" "^OSC server is not running" $STATUS || fail "the status does not say the server is not running"
shows_text "$WID" "Audio engine is not running" $STATUS || fail "the status does not say the engine is not running"

# The box beside Start is the square left of its button.
start=$(word_box "$WID" Start $CONTROLS) || fail "no Start to press"
read -r x y w h <<<"$start"
sx=$(awk -v x="$x" -v w="$w" 'BEGIN { printf "%d", x + w / 2 }')
sy=$(awk -v y="$y" -v h="$h" 'BEGIN { printf "%d", y + h / 2 }')
tick $((sx - 30)) "$sy" || fail "the box beside Start does not tick"
click "$sx" "$sy"
wait_within 10 port_open 7771 || fail "Start did not open UDP 7771 within 10 s"
# Running, the status starts with the port, and below the meters no voice plays.
# Meter rows: channel 1 at y 63 to 75, the bar from x 28 to about 322.
METER="250 6 40 66"
VOICES="400 17 0 136"
wait_within 30 shows_text "$WID" "^listening on UDP 7771" $STATUS || fail "the status does not name the port"
shows_text "$WID" "voices 0" $VOICES || fail "the status does not show 0 voices"
shot started
dark=$(channel started g $METER)
# Where Gain dB's field and Silence all are, found before the sound plays,
# which leaves no time for reading the screen.
gain=$(word_box "$WID" -18 $CONTROLS) || fail "no Gain dB field"
read -r x y w h <<<"$gain"
GAIN="${x%.*} $(( ${y%.*} + 4 ))"
silence=$(word_box "$WID" Silence $CONTROLS) || fail "no Silence all"
read -r x y w h <<<"$silence"
SILENCE="$(( ${x%.*} + 10 )) $(( ${y%.*} + 4 ))"
# Its box is the square left of the button.
SILENCE_BOX="$(( ${x%.*} - 22 )) $(( ${y%.*} + 4 ))"

# Due at the second whole second from now: ahead of its time, however long
# oscsend takes to start, so that the live output starts it on time, as the
# bounce does.
oscsend 127.0.0.1 7771 /play iifsffffffsffffffiffffiffffsfffffi "$(( $(date +%s) + 2 ))" 0 0.5625 tone 0 0 1 1 0.5 0 \
    "" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 r 0 0 -1 0 -1 0 || fail "oscsend failed"
lit() { shot playing && above "$(channel playing g $METER)" "$(awk -v d="$dark" 'BEGIN { print d + 0.3 }')"; }
wait_within 20 lit || fail "the meter is not lit within 20 s while the sound plays"
# The frame where the tone starts in the capture, found once: the checks
# below read the capture from there, so that each reading stays short
# however long the capture before it grew on a busy machine.
ONSET=
onset() {
    ONSET=$(od -An -v -f -w8 "$OUT/capture.raw" | awk '{ x = $1 < 0 ? -$1 : $1; if (x > 0.001) { print NR - 1; exit } }')
    [ -n "$ONSET" ]
}
wait_within 20 onset || fail "the tone is not in the capture within 20 s"
from_onset() { tail -c +$((ONSET * 8 + 1)) "$OUT/capture.raw"; }
shows_text "$WID" "voices 1" $VOICES || fail "the status does not show the voice playing"

# Gain dB, typed while the sound plays: from -18 to -30 dB, a quarter. The
# keys go without a pause between press and release, as a busy machine
# hands them over: each must still count.
click $GAIN
timeout 10 xdotool key --window "$WID" --delay 0 ctrl+a
timeout 10 xdotool type --window "$WID" --delay 0 -- -30
timeout 10 xdotool key --window "$WID" --delay 0 Return

# The tone's peak in its first half second (from 60 to 550 ms, peaks of
# 10 ms each), read once the capture holds it.
FIRST=
first_level() {
    FIRST=$(from_onset | head -c $((24255 * 8)) | od -An -v -f -w8 | awk '
        { x = $1 < 0 ? -$1 : $1; n++; if (x > peak) peak = x; if (n % 441 == 0) { chunk[++k] = peak; peak = 0 } }
        END { if (k < 55) exit 1; for (i = 6; i <= 55; i++) if (chunk[i] > a) a = chunk[i]; print a }')
    [ -n "$FIRST" ]
}
# turned_down: the capture ends with at least 0.6 s of the tone at a
# quarter of that level (peaks of 10 ms each); only its end is read.
turned_down() {
    local size
    size=$(stat -c %s "$OUT/capture.raw") || return 1
    size=$(( size / 8 * 8 ))
    tail -c +$(( size - 26460 * 8 + 1 )) "$OUT/capture.raw" | head -c $(( 26460 * 8 )) | od -An -v -f -w8 | awk -v a="$FIRST" '
        { x = $1 < 0 ? -$1 : $1; n++; if (x > peak) peak = x; if (n % 441 == 0) { chunk[++k] = peak; peak = 0 } }
        END { for (i = 1; i <= k; i++) if (!(chunk[i] > 0.2 * a && chunk[i] < 0.3 * a)) exit 1; exit !(k >= 60) }'
}
# Once the output has played that long at the new gain, Silence all (its
# box first), while the tone still sounds.
wait_within 20 first_level || fail "the capture does not hold the tone's first half second within 20 s"
wait_within 30 turned_down || fail "the captured level did not turn down with Gain dB within 30 s"
tick $SILENCE_BOX || fail "the box beside Silence all does not tick"
click $SILENCE

# levels: the tone's peak in its first and in its last half second (each
# less 50 ms at the edges) of the capture; fails until the tone has ended
# and a quarter of a second of silence follows.
levels() {
    from_onset | od -An -v -f -w8 | awk '
        { x = $1 < 0 ? -$1 : $1; n++; if (x > 0.001) { if (!first) first = n; last = n }; v[n] = x
          if (first && n - last >= 11025) exit }
        END {
            if (!first || n - last < 11025) exit 1
            for (i = first + 2205; i < first + 24255; i++) if (v[i] > a) a = v[i]
            for (i = last - 24255; i < last - 2205; i++) if (v[i] > b) b = v[i]
            printf "level %.4f, then %.4f: %.3f of it\n", a, b, b / a }'
}
wait_within 30 levels >/dev/null || fail "the tone did not end in the capture within 30 s"
levels | awk '{ print } { exit !($NF == "it" && $(NF - 2) > 0.2 && $(NF - 2) < 0.3) }' ||
    fail "the captured level did not follow Gain dB"
# Silence all ended the tone well before its end.
from_onset | od -An -v -f -w8 | awk -v most=$((TONE_SECONDS * 44100 - 44100)) '
    { x = $1 < 0 ? -$1 : $1; n++; if (x > 0.001) { if (!first) first = n; last = n }; if (first && n - last >= 44100) exit }
    END { printf "the tone sounded %.2f s\n", (last - first) / 44100; exit !(first && last - first < most) }' ||
    fail "Silence all did not end the tone"
RESTARTS=$(screen_text "$WID" $STATUS_RESTARTS | grep -o 'restarts [0-9]*' | awk '{ print $2 }')

# Resized, the window is filled by the panel: its background reaches the far
# corner (behind it the window is black), the "Settings" header runs across
# it (at y 280 to 297), and the OSC Port field (at y 303 to 320), two thirds
# of the panel's width, now runs past x 400.
timeout 10 xdotool windowmove "$WID" 0 0
timeout 10 xdotool windowsize "$WID" 800 900
filled() {
    shot big && above "$(channel big r 20 20 770 870)" 0.03 && above "$(channel big b 100 6 450 286)" 0.12 &&
        above "$(channel big b 60 6 420 309)" 0.15
}
wait_within 20 filled || fail "the resized window is not filled by the panel within 20 s"

kill -TERM "$VORN_PID"
wait_within 20 not_running "$VORN_PID" || fail "vorn did not end within 20 s of SIGTERM"
wait "$VORN_PID"
rc=$?
[ "$rc" -eq 0 ] || fail "vorn ended with status $rc"
# The next run's window is found by its process, after this one has gone.
wait_within 20 window_gone "$VORN_PID" || fail "the window outlived vorn by 20 s"
VORN_PID=

# The recording holds the /play, the gain change and the press, and its
# bounce follows the live output: the same levels before and after the
# change, and the change and the silence at the same distance from the onset
# to within a block (1024 frames).
[ "$(grep -cE '^[0-9a-f]{8}\.[0-9a-f]{8} /play ' set.txt)" -eq 1 ] || { cat set.txt; fail "the recording does not hold the one /play"; }
grep -qE '^[0-9a-f]{8}\.[0-9a-f]{8} /vorn/gain ff [0-9.e+-]+ -30\.00$' set.txt ||
    { cat set.txt; fail "the recording does not hold the gain change"; }
grep -qE '^[0-9a-f]{8}\.[0-9a-f]{8} /vorn/silence$' set.txt || { cat set.txt; fail "the recording does not hold Silence all"; }
timeout 60 "$RENDER" set.txt bounce.wav >"$OUT/render.out" 2>"$OUT/render.err" ||
    { cat "$OUT/render.err"; fail "vorn-render failed or did not end within 60 s"; }
grep -q ': 1 event rendered, no samples missing, 1 Gain dB change and 1 Silence all applied, ' "$OUT/render.out" ||
    { cat "$OUT/render.out" "$OUT/render.err"; fail "the bounce's summary does not name the controls"; }
sox -V1 bounce.wav -t raw -e floating-point -b 32 "$OUT/bounce.raw" || fail "sox could not read the bounce"
# The live output from the tone's onset to a little past its longest end:
# what lies around it is silence, and the shapes are read from the onset.
from_onset | head -c $(( (TONE_SECONDS + 5) * 44100 * 8 )) >"$OUT/live.raw"
python3 - "$OUT/live.raw" "$OUT/bounce.raw" <<'EOF'
import array, sys
def shape(path):
    a = array.array("f")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    x = [abs(v) for v in a[0::2]]
    loud = [i for i, v in enumerate(x) if v > 0.001]
    onset, last = loud[0], loud[-1]
    before = max(x[onset + 2205:onset + 24255])
    after = max(x[last - 24255:last - 2205])
    # Where the peak of 128 frames (five periods of the tone) first falls
    # below the middle of the two levels.
    middle = (before + after) / 2
    change = next(k for k in range(onset + 2205, last, 128) if max(x[k:k + 128]) < middle)
    return {"before": before, "after": after, "change": change - onset, "silence": last - onset}
live, bounce = shape(sys.argv[1]), shape(sys.argv[2])
print("live:   %s" % live)
print("bounce: %s" % bounce)
ratio = lambda s: s["after"] / s["before"]
if abs(ratio(live) - ratio(bounce)) > 0.01:
    sys.exit("the gain change is %.4f live and %.4f bounced" % (ratio(live), ratio(bounce)))
if abs(live["before"] - bounce["before"]) > 0.02 * live["before"]:
    sys.exit("the level before the change differs")
for what, slack in (("change", 1024 + 2 * 128), ("silence", 1024)):
    if abs(live[what] - bounce[what]) > slack:
        sys.exit("the %s is %d frames from the onset live and %d bounced" % (what, live[what], bounce[what]))
print("the bounce turns down %+d and goes silent %+d frames from where the live output did" %
      (bounce["change"] - live["change"], bounce["silence"] - live["silence"]))
EOF
}
for attempt in 1 2 3; do
    perform && break
    [ "$RESTARTS" != 0 ] && [ "$attempt" -lt 3 ] || fail "the bounce does not follow the live output"
    # An attempt takes up to a minute on a busy machine: one begun later
    # would meet the watchdog instead of an answer.
    [ "$SECONDS" -lt 100 ] || fail "the live clock restarted (${RESTARTS:-no count}) and no time is left to play again"
    echo "the live clock restarted during attempt $attempt (the status shows ${RESTARTS:-no count}): playing again"
done
echo "ok"

