#!/bin/bash
# A set captured the way a live coder would capture it: oscdump from
# liblo-tools listens while oscsend sends "/play" messages (a full one, a
# short one, one with other numeric types) and a message to another address.
# vorn-render renders the capture, and the same events written as
# "SECONDS key=value" lines; the two files must be identical, byte for byte.
# oscdump listens on every interface, so this takes a private network
# namespace of its own, and refuses to run where it cannot have one.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
TOOL="$BUILD/render/vorn-render"
need_tools oscsend oscdump sox
need_built "$TOOL"
only_loopback

OUT=$(mktemp -d)
PID=
cleanup() {
    stop_pids "$PID"
    rm -rf "$OUT"
}
trap cleanup EXIT

mkdir -p "$OUT/samples/bd" "$OUT/samples/hh"
sox -n -r 44100 -c 1 -b 32 -e floating-point "$OUT/samples/bd/kick.wav" synth 0.3 sine 60 fade 0 0.3 0.25
sox -n -r 44100 -c 2 -b 32 -e floating-point "$OUT/samples/hh/a.wav" synth 0.1 sine 3000 sine 3100
sox -n -r 44100 -c 1 -b 32 -e floating-point "$OUT/samples/hh/b.wav" synth 0.2 square 440 vol 0.5

PORT=17771
oscdump -L "$PORT" >"$OUT/capture.txt" 2>"$OUT/oscdump.err" &
PID=$!
for _ in $(seq 100); do ss -uln | grep -q ":$PORT " && break; sleep 0.05; done
ss -uln | grep -q ":$PORT " || { echo "oscdump never listened"; cat "$OUT/oscdump.err"; exit 1; }

send() { oscsend 127.0.0.1 "$PORT" "$@" || { echo "oscsend failed: $*"; exit 1; }; }
# Event times 0, 0.100011, 0.250013 and 0.300011 s after 1797838890 s: clear of
# the frame grid, so the two clocks' rounding cannot move an event by a frame.
send /play iifsffffffsffffffiffffiffffsfffffi 1797838890 0 0.5625 bd 0 0 1 1 0.5 0 \
    a 1500 0.2 0 0.5 0 1.5 0 0.5 0.125 0.5 0 0 0 0 0 0 r 0 0 -1 0 -1 0
send /status i 1
send /play iifsffffffsffff 1797838890 100011 0.5 hh 0 0 1 -1 0.25 0 "" 0 0 0 0
send /play iifsffffffsffffffiffffiffffsfffffi 1797838890 250013 0.5625 hh 0 0 1 2 0.5 0 \
    o 0 0 0 0 0 1.2 1 0 -1 -1 6 3 0 0 0 0 c 0 1 0.01 0.02 0.05 0
send /play iifsffffffsffffffiffffiffffsfffffi 1797838890 300011 0.5625 hh 0 0 0.5 1 0.75 0 \
    "" 0 0 0 0 0 1 1 0 -1 -1 0 0 0 0 0 0 r 0 0 -1 0 -1 0
for _ in $(seq 100); do [ "$(wc -l <"$OUT/capture.txt")" -ge 5 ] && break; sleep 0.05; done
kill "$PID"; wait "$PID" 2>/dev/null; PID=
[ "$(grep -c ' /play ' "$OUT/capture.txt")" -eq 4 ] || { echo "capture:"; cat "$OUT/capture.txt"; exit 1; }

cat >"$OUT/keyed.txt" <<'EOF'
# The same four events, with what a 15-argument message lacks written out.
0        sample_name=bd cps=0.5625 vowel_letter=a lowpass_frequency=1500 lowpass_resonance=0.2 shape=0.5 gain_setting=1.5 delay_send=0.5 delay_time=0.125 delay_feedback=0.5
0.100011 sample_name=hh cps=0.5 speed=-1 pan=0.25 gain_setting=0 delay_time=0 delay_feedback=0 attack=0 release=0
0.250013 sample_name=hh cps=0.5625 speed=2 vowel_letter=o gain_setting=1.2 cut_group=1 crush=6 coarse=3 unit_letter=c sample_index=1 attack=0.01 hold=0.02 release=0.05
0.300011 sample_name=hh cps=0.5625 end=0.5 pan=0.75 cut_group=1
EOF

fail=0
"$TOOL" --samples "$OUT/samples" "$OUT/capture.txt" "$OUT/captured.wav" 2>"$OUT/captured.err" ||
    { echo "rendering the capture failed:"; cat "$OUT/captured.err"; fail=1; }
"$TOOL" --samples "$OUT/samples" "$OUT/keyed.txt" "$OUT/keyed.wav" 2>"$OUT/keyed.err" ||
    { echo "rendering the keyed score failed:"; cat "$OUT/keyed.err"; fail=1; }
[ $fail -eq 0 ] || exit 1
if ! cmp "$OUT/captured.wav" "$OUT/keyed.wav"; then
    echo "the capture and the keyed score render differently; capture:"
    cat "$OUT/capture.txt"
    exit 1
fi
# Something was heard: a render of silence would compare equal too.
peak=$(sox "$OUT/captured.wav" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }' || { echo "the render is silent ($peak)"; exit 1; }
echo "ok: $(grep -c ' /play ' "$OUT/capture.txt") captured events render as their keyed score"
