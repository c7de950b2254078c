#!/bin/bash
# tools/bounce_figures.sh BUILD: how closely vorn-render's bounce of a
# recording matches what a live Vorn played. A headless Vorn on SDL2's disk
# driver (which writes every block the engine renders) plays the dense
# generated set of tests/dense_set.py (4 s at about 300 /play messages a
# second, seed 11) with the compressor on, off, and on with the process
# stopped for half a second mid-set; each recording is bounced on the
# recorded timeline (the default) and on the ideal one, and the share of
# sounding samples equal to the live output is printed for both. Runs in a
# network namespace of its own.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VORN_OWN_NETNS:-}" ]; then
    VORN_OWN_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
DENSE="$ROOT/tests/dense_set.py"
OUT=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; rm -rf "$OUT"' EXIT
cd "$OUT" || exit 1
export XDG_CONFIG_HOME="$OUT/config"
python3 "$DENSE" samples samples
run() {
    local compressor=$1 stop=$2
    rm -f live.raw set.txt recorded.wav ideal.wav
    SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$OUT/live.raw" "$BUILD/app/vorn" --headless --samples samples \
        --port 7795 --record set.txt --compressor "$compressor" >out.txt 2>err.txt &
    PID=$!
    for _ in $(seq 150); do grep -q '^running; ' err.txt && break; sleep 0.1; done
    python3 "$DENSE" send 7795 4 300 11 >sent.txt &
    local sender=$!
    if [ "$stop" = stopped ]; then sleep 2; kill -STOP "$PID"; sleep 0.5; kill -CONT "$PID"; fi
    wait "$sender"
    # The last Sounds ring out.
    sleep 5
    kill "$PID"; wait "$PID"; PID=
    "$BUILD/render/vorn-render" --quiet set.txt recorded.wav
    "$BUILD/render/vorn-render" --quiet --timeline ideal set.txt ideal.wav
    echo "compressor $compressor, $stop: $(cat sent.txt) messages," \
        "$(grep -c '^00000000.00000001 /vorn/clock ' set.txt) clocks noted (the start and each restart)"
    echo "  recorded timeline: $(python3 "$DENSE" fraction live.raw recorded.wav 2)"
    echo "  ideal timeline:    $(python3 "$DENSE" fraction live.raw ideal.wav 2)"
    python3 "$DENSE" compare live.raw recorded.wav set.txt 2 | tail -1 | sed 's/^/  /'
}
run on running
run off running
run on stopped
