#!/bin/bash
# The window's scale and its smallest size, in a real window on a virtual X
# display with SDL2's disk audio driver as the sound card, read off
# screenshots with tesseract: --font-scale 2 draws text twice as tall as
# the default, and at 320 x 400 the log is still in view after Start, its
# lines each with their time of day.
# Runs in a private network namespace of its own where it may (the OSC
# server listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools Xvfb xdotool import convert tesseract ss awk oscsend

OUT=$(mktemp -d)
XVFB_PID=
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID" "$XVFB_PID"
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
mkdir -p "$OUT/run/samples"
cd "$OUT/run" || fail "no run folder"

port_open() { ss -uln | grep -q ":$1 "; }
# Where the default font puts the controls of a set in
# the 400 x 600 window; tesseract reads only what it is shown, which keeps it
# quick on a busy machine.
CONTROLS="400 70 0 205"

# --- Scale 1, then 2: text twice as tall.
window_launch
gain1=$(word_box "$WID" Gain $CONTROLS | awk '{ print $4 }')
window_quit
SILENCE_AREA="800 140 0 410" window_launch --font-scale 2 --window-size 800x1000
# Everything twice as large: the controls twice as far down.
gain2=$(word_box "$WID" Gain 800 140 0 410 | awk '{ print $4 }')
awk -v a="$gain1" -v b="$gain2" 'BEGIN { r = b / a; printf "Gain is %.2f px tall at scale 1, %.2f at scale 2: %.2f times\n", a, b, r
    exit !(r > 1.8 && r < 2.2) }' || fail "text does not scale with --font-scale 2"
window_quit

# --- 320 x 400: the log is still in view after Start, at the window's
# foot: lines that start with their time of day, to the millisecond.
# Whichever lines they are: on a busy machine the clock's restarts may have
# pushed Start's own lines out of view by the time the screen is read.
window_launch --window-size 320x400 --start
wait_for 100 port_open 7771 || fail "--start did not open UDP 7771"
geometry=$(xdotool getwindowgeometry "$WID")
echo "$geometry" | grep -q 'Geometry: 320x400' || fail "window is not 320x400: $geometry"
LOG_TEXT=
TRY=0
stamped() {
    # A fresh performer's line at the log's foot each try (a name that finds
    # no folder), whatever detail lines came before it.
    TRY=$((TRY + 1))
    send_play 7771 "nofolder$TRY" || return 1
    LOG_TEXT=$(screen_text "$WID" 320 120 0 280)
    grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [[:alnum:]]' <<<"$LOG_TEXT"
}
wait_for 50 stamped || fail "no log line with its time of day in view at 320 x 400: $LOG_TEXT"
window_quit
echo "ok"
