#!/bin/bash
# The window on stage, in a real window on a virtual X display with SDL2's
# disk audio driver as the sound card, read off screenshots with tesseract:
# - "Silence all" stays on the same pixel row before and right after Start,
#   after 30 dropped messages, with a long error in the status, and with 4
#   channels;
# - Start pressed with its box unticked shows "tick the box to arm Start",
#   which goes away by itself;
# - a message stamped at time 0 reads as "more than a minute", and its
#   tooltip names the time stamp and asks about the sender's clock;
# - Ctrl + scales up a step, which the settings file keeps.
# (app_scale_test.sh: the font scale's size, and the smallest window.)
# Runs in a private network namespace of its own where it may (the OSC
# server listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools Xvfb xdotool import convert tesseract sox oscsend ss awk python3

OUT=$(mktemp -d)
XVFB_PID=
VORN_PID=
HOLD_PID=
cleanup() {
    stop_pids "$VORN_PID" "$HOLD_PID" "$XVFB_PID"
    [ -n "${VORN_KEEP:-}" ] && cp "$OUT"/*.png "$VORN_KEEP"/ 2>/dev/null
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -n "${WID:-}" ] && import -window "$WID" "$OUT/fail.png" 2>/dev/null
    [ -f "$OUT/vorn.out" ] && { echo "--- vorn output"; cat "$OUT/vorn.out"; }
    exit 1
}

# -noreset: the server stays up between launches; a reset after the last
# window has gone could turn the next launch away.
xvfb_up "$OUT" 1280x1024x24 || fail "Xvfb gave no display number"
# One renderer thread keeps a ThreadSanitizer build's reports about Vorn.
export LP_NUM_THREADS=0
mkdir -p "$OUT/run/samples/bd"
sox -n -r 44100 -c 1 "$OUT/run/samples/bd/a.wav" synth 0.3 sine 440 || fail "sox could not make the sample"
cd "$OUT/run" || fail "no run folder"

port_open() { ss -uln | grep -q ":$1 "; }
# Where the default font puts the status strip and the controls of a set in
# the 400 x 600 window; tesseract reads only what it is shown, which keeps it
# quick on a busy machine.
STATUS="400 205 0 0"
CONTROLS="400 70 0 205"
# The top of a word's box among the controls, in window pixels.
top_of() { word_box "$WID" "$1" $CONTROLS | awk '{ print $2 }'; }
# same_row NAME A B: A and B lie within a pixel of each other.
same_row() {
    awk -v a="$2" -v b="$3" 'BEGIN { d = a - b; exit !(a != "" && b != "" && d <= 1 && d >= -1) }' ||
        fail "Silence all moved $1: row $3, not $2"
    echo "Silence all $1: row $3"
}
# Ticks the box beside Start (its square, left of the button) and presses Start.
press_start() {
    click_word "$WID" Start -30 $CONTROLS || fail "no Start to tick the box of"
    sleep 0.3
    click_word "$WID" Start 0 $CONTROLS || fail "no Start to press"
}

# --- 400 x 600, 2 channels: before and after Start, 30 drops, a message
# stamped 0.
window_launch
before=$(top_of Silence)
[ -n "$before" ] || fail "Silence all is not read before Start"
# Start without its box: nothing starts, and the hint says why, for a while.
click_word "$WID" Start 0 $CONTROLS || fail "no Start to press"
wait_for 30 shows_text "$WID" "tick the box to arm Start" $CONTROLS >/dev/null || fail "no hint beside an unarmed Start"
port_open 7771 && fail "Start without its box ticked opened the port"
hint_gone() { ! shows_text "$WID" "tick the box" $CONTROLS >/dev/null; }
wait_for 60 hint_gone || fail "the hint beside Start does not go away"
press_start
wait_for 100 port_open 7771 || fail "Start did not open UDP 7771"
wait_for 50 shows_text "$WID" "listening on UDP 7771" $STATUS >/dev/null || fail "the status does not name the port"
started=$(top_of Silence)
same_row "right after Start" "$before" "$started"

for i in $(seq 30); do oscsend 127.0.0.1 7771 /play i "$i" || fail "oscsend failed"; done
wait_for 50 shows_text "$WID" "dropped 30" $STATUS >/dev/null || fail "the status does not show 30 drops"
same_row "after 30 drops" "$started" "$(top_of Silence)"

# Stamped at 0: 1970, more than a minute late. The pointer rests on the
# line first (a click puts it there, see click_word), so that its tooltip
# shows the whole line while the figure lasts (the latest of 10 s).
late=$(word_box "$WID" late $STATUS) || fail "no late starts line"
read -r x y w h <<<"$late"
xdotool mousemove --window "$WID" "${x%.*}" "$(( ${y%.*} + 4 ))" click 1
oscsend 127.0.0.1 7771 /play iifsffffffsffffffiffffiffffsfffffi 0 0 0.5625 bd 0 0 1 1 0.5 0 \
    "" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 r 0 0 -1 0 -1 0 || fail "oscsend failed"
TIP="400 200 0 $(( ${y%.*} - 10 ))"
# late_read: the area under the pointer, its wrapped lines joined, read
# into TIP_TEXT, names the stamp (all is checked in one reading: the figure
# lasts 10 s).
late_read() {
    TIP_TEXT=$(screen_text "$WID" $TIP | tr '\n' ' ' | tr -s ' ')
    grep -q -- "$(printf '%s' "stamp 0 s: is the sender" | fold_text)" <<<"$TIP_TEXT"
}
wait_for 50 late_read || fail "a message stamped 0 does not read as more than a minute late, with its stamp: $TIP_TEXT"
for part in "late starts 1, up to more than a minute (time stamp 0 s: is the sender" "clock set?)"; do
    grep -qF -- "$(printf '%s' "$part" | fold_text)" <<<"$TIP_TEXT" || fail "the tooltip does not read \"$part\": $TIP_TEXT"
done
xdotool mousemove --window "$WID" 1 1 click 1
same_row "after a late start" "$started" "$(top_of Silence)"
window_quit

# --- A long error: the port taken and the capture file unwritable; the
# status says both, one line each.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 7771))
sys.stdout.write("bound\n"); sys.stdout.flush(); time.sleep(600)' >"$OUT/hold.out" 2>&1 &
HOLD_PID=$!
wait_for 50 grep -q bound "$OUT/hold.out" || fail "could not hold the port"
CAPTURE="$OUT/no such folder/with a name long enough to run past the window's edge/capture.raw" window_launch
press_start
wait_for 50 shows_text "$WID" "Audio engine is not running" $STATUS >/dev/null || fail "the engine's failure is not shown"
shows_text "$WID" "OSC server is not running" $STATUS >/dev/null || fail "the server's failure is not shown"
same_row "with two errors" "$started" "$(top_of Silence)"
window_quit
stop_pids "$HOLD_PID"
HOLD_PID=

# --- 4 channels.
window_launch --channels 4 --start
wait_for 100 port_open 7771 || fail "--start did not open UDP 7771"
wait_for 50 shows_text "$WID" "4 channels" $STATUS >/dev/null || fail "the status does not show 4 channels"
same_row "with 4 channels" "$started" "$(top_of Silence)"
# Ctrl + scales up a step, and the settings file keeps it.
xdotool key --window "$WID" ctrl+plus
kept() { grep -qx 'font-scale = 1.1' "$OUT/config/vorn/vorn.conf" 2>/dev/null; }
wait_for 50 kept || fail "Ctrl + did not keep font-scale = 1.1 in the settings file"
window_quit
# The runs below start from the defaults again.
rm -f "$OUT/config/vorn/vorn.conf"

echo "ok"
