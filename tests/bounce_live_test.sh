#!/bin/bash
# The bounce is what was heard: the real `vorn --headless --record FILE` on
# SDL2's disk audio driver (which writes every block the engine renders)
# plays a dense generated set, about 300 full "/play" messages a second with
# varied names, indices, speeds, cut groups, delays, filters, envelopes and
# jittered leads, more than eight voices at once so that voices are stolen
# all the time; vorn-render bounces the recording, and the bounce must equal
# the disk driver's file byte for byte from the recording's first block.
# Once with the compressor on; once with it off and the process stopped for
# a moment mid-set, which restarts the live clock. A loaded machine makes
# the clock restart too: the recording notes each restart, so the bounce
# stays exact whatever the machine does. Runs in a network namespace of its
# own where it may (the OSC server listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
RENDER="$BUILD/render/vorn-render"
need_built "$VORN" "$RENDER"
need_tools python3
DENSE="$HERE/dense_set.py"

OUT=$(mktemp -d)
VORN_PID=
SENDER_PID=
cleanup() {
    stop_pids "$SENDER_PID" "$VORN_PID"
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error"; tail -n 20 "$OUT/err.txt"; }
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
python3 "$DENSE" samples samples || fail "the samples could not be written"

# admitted: the /vorn/admit lines the recording holds so far.
admitted() { grep -c '^00000000\.00000001 /vorn/admit ' set.txt 2>/dev/null || true; }
admitted_at_least() { [ "$(admitted)" -ge "$1" ]; }
# live_covers FRAMES: the disk driver's file holds that many stereo frames.
live_covers() { [ "$(stat -c %s live.raw 2>/dev/null || echo 0)" -ge $(($1 * 8)) ]; }

play_and_bounce() {
    local name=$1 compressor=$2 stop=$3
    rm -f set.txt live.raw bounce.wav
    headless_start live --samples samples --port 7797 --compressor "$compressor" --record set.txt
    grep -q '^# began: with the engine$' set.txt || fail "$name: the header does not say the recording began with the engine"
    python3 "$DENSE" send 7797 3 300 11 >sent.txt &
    SENDER_PID=$!
    if [ "$stop" = stop ]; then
        # Once the set is under way, the process stops for half a second.
        wait_for 100 admitted_at_least 200 || fail "$name: no 200 messages admitted within 10 s"
        kill -STOP "$VORN_PID"
        sleep 0.5
        kill -CONT "$VORN_PID"
    fi
    wait "$SENDER_PID" || fail "$name: the set could not be sent"
    SENDER_PID=
    local sent
    sent=$(cat sent.txt)
    # Every message is admitted once it has come; then the live output runs
    # on for a second and a half past the last admission.
    wait_for 300 admitted_at_least "$sent" || fail "$name: $(admitted) of $sent messages admitted"
    local last
    last=$(awk '$2 == "/vorn/admit" && $5 > m { m = $5 } END { print m + 0 }' set.txt)
    wait_for 300 live_covers $((last + 3 * 44100 / 2 + 16 * 1024)) || fail "$name: the live output stopped"
    headless_stop
    if [ "$stop" = stop ]; then
        [ "$(clock_restarts "$OUT/err.txt")" -ge 1 ] || fail "$name: the stop did not restart the clock"
        [ "$(grep -c '^00000000\.00000001 /vorn/clock ' set.txt)" -ge 2 ] ||
            fail "$name: the recording notes no clock restart"
    fi
    "$RENDER" --quiet set.txt bounce.wav || fail "$name: vorn-render failed"
    python3 "$DENSE" compare live.raw bounce.wav set.txt 2 || fail "$name: the bounce is not the live output"
    echo "ok: $name: $sent messages, $(clock_restarts "$OUT/err.txt") clock restarts"
}

play_and_bounce "compressor on" on run
play_and_bounce "compressor off, stopped mid-set" off stop
echo "PASS"
