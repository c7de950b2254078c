#!/bin/bash
# Drives Vorn's OSC server with oscsend from liblo-tools, the way a user
# would from a shell: two good "/play" messages and one with coarse sent as
# a float, two that cannot be decoded, one to another address, then "/done".
# The server side is a case of the osc_test binary that starts the server,
# writes its port and checks what arrived. The server listens on every
# interface, so this takes a private network namespace of its own, and
# refuses to run where it cannot have one.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
BIN="$BUILD/tests/osc_test"
need_tools oscsend
need_built "$BIN"
only_loopback

OUT=$(mktemp -d)
PID=
cleanup() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null
    rm -rf "$OUT"
}
trap cleanup EXIT

VORN_OSCSEND_DIR="$OUT" "$BIN" --gtest_filter=OscServerThreads.DecodesWhatOscsendSends \
    >"$OUT/out.txt" 2>&1 &
PID=$!
for _ in $(seq 200); do [ -s "$OUT/port" ] && break; sleep 0.05; done
if [ ! -s "$OUT/port" ]; then
    echo "the server never wrote its port"; cat "$OUT/out.txt"; exit 1
fi
PORT=$(cat "$OUT/port")

send() { oscsend 127.0.0.1 "$PORT" "$@" || { echo "oscsend failed: $*"; exit 1; }; }
send /play iifsffffffsffffffiffffiffffsfffffi 1797838890 250000 0.5625 bd 0 0 1 1 0.5 0 \
    a 15000 0 0 0.5 0 2 1 0 0 0 4.9 0 0 0 0 0 r 0 3 0 0 0 0
send /play iifsffffffsffff 1797838890 0 0.5 sn 0 0 1 -1 0 0 "" 0 0 0 0
send /play iifsffffffsffffffifffffffffsfffffi 1797838891 0 0.5 hh 0 0 1 1 0.5 0 \
    x 0 0 0 0 0 1 0 0 0 0 0 8 0 0 0 0 c 0 1 0 0 0 0
send /play iifi 1 2 0.5 7
send /play iififfffffsffff 1 2 0.5 7 0 0 1 1 0 0 a 0 0 0 0
send /hello is 42 hello
send /done

# The case has a watchdog of its own; this bound only guards the script.
for _ in $(seq 600); do kill -0 "$PID" 2>/dev/null || break; sleep 0.05; done
wait "$PID"; rc=$?
PID=
if [ "$rc" -ne 0 ]; then echo "osc_test failed ($rc)"; cat "$OUT/out.txt"; exit 1; fi
grep -q '\[  PASSED  \] 1 test' "$OUT/out.txt" || { echo "the case did not run"; cat "$OUT/out.txt"; exit 1; }
# The catch-all prints the values on standard output, not in the log.
grep -q '42"hello"' "$OUT/out.txt" || { echo "values not printed"; cat "$OUT/out.txt"; exit 1; }
echo "ok"
