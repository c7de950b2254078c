#!/bin/bash
# A recording that survives what can happen to it during a set, with the
# real `vorn --headless --record FILE` (SDL2's disk audio driver as the sound
# card): the process killed with SIGKILL (the file holds whole lines, and one
# cut mid-line still bounces); the disk filling up (a small tmpfs in a mount
# namespace of the test's own, else a file-size limit): every message is
# written or counted as not recorded, with the reason; the recording's folder
# removed mid-set: noticed, logged, playback goes on; and --record onto the
# samples folder or onto what is not a regular file: refused before anything
# starts. Runs in a network namespace of its own where it may (the OSC server
# listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
# A mount namespace of its own where the machine allows one, for the small
# disk; its mounts go when the test ends.
if [ -z "${VORN_OWN_MOUNTS:-}" ]; then
    for flags in -m -rm; do
        unshare "$flags" true 2>/dev/null && VORN_OWN_MOUNTS=1 exec unshare "$flags" bash "$0" "$BUILD"
    done
    VORN_OWN_MOUNTS=none
fi
VORN="$BUILD/app/vorn"
RENDER="$BUILD/render/vorn-render"
need_built "$VORN" "$RENDER"
need_tools python3 oscsend od awk

OUT=$(mktemp -d)
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID"
    mountpoint -q "$OUT/small" 2>/dev/null && umount "$OUT/small"
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error"; tail -n 40 "$OUT/err.txt"; }
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
export SDL_AUDIODRIVER=disk

python3 - <<'EOF' || fail "the samples could not be written"
import math, os, struct, wave
os.makedirs("samples/tone", exist_ok=True)
with wave.open("samples/tone/a.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * k / 44100)))
                           for k in range(13230)))
os.makedirs("samples/quiet", exist_ok=True)
with wave.open("samples/quiet/a.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(b"\0\0" * 441)
EOF

# burst PORT COUNT FIRST [NAME]: COUNT full /play messages of the sample NAME
# (the silent "quiet" unless given), due a second from now, numbered from
# FIRST in their microseconds; in batches, so that the kernel's receive
# buffer is not what fills.
burst() {
    python3 - "$@" <<'EOF'
import socket, struct, sys, time
port, count, first = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
name = sys.argv[4] if len(sys.argv) > 4 else "quiet"
def pad(b):
    return b + b"\0" * (4 - len(b) % 4)
types = "iifsffffffsffffffiffffiffffsfffffi"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
now = int(time.time()) + 1
for k in range(first, first + count):
    values = [now, k, 0.5625, name, 0, 0, 1, 0.01, 0.5, 0, "", 0, 0, 0, 0, 0, 2, 0, 0, -1, -1,
              0, 0, 0, 0, 0, 0, "r", 0, 0, -1, 0, -1, 0]
    out = pad(b"/play") + pad(("," + types).encode())
    for t, v in zip(types, values):
        out += struct.pack(">i", v) if t == "i" else struct.pack(">f", v) if t == "f" else pad(v.encode())
    s.sendto(out, ("127.0.0.1", port))
    if k % 50 == 49:
        time.sleep(0.005)
EOF
}
TAG='^[0-9a-f]{8}\.[0-9a-f]{8} /play '
# plays_in FILE: the /play lines of FILE that end in a line break.
plays_in() { python3 -c 'import re, sys; print(sum(1 for l in open(sys.argv[1]).read().split("\n")[:-1] if re.match(sys.argv[2], l)))' "$1" "$TAG"; }

# --- Killed with SIGKILL mid-set: what reached the file is whole lines, and
# it bounces; cut mid-line, it bounces still, the torn line skipped.
headless_start killed --samples samples --port 7801 --record set.txt
burst 7801 400 0 || fail "the burst could not be sent"
wait_for 100 sh -c "[ \$(grep -cE '$TAG' set.txt) -ge 400 ]" || fail "the burst is not in the file"
kill -KILL "$VORN_PID"; wait "$VORN_PID" 2>/dev/null; VORN_PID=
[ "$(tail -c 1 set.txt | od -An -c | tr -d ' ')" = '\n' ] || fail "the file of the killed recording ends mid-line"
"$RENDER" set.txt whole.wav >render.out 2>render.err || { cat render.err; fail "vorn-render refused the killed recording"; }
grep -q "400 events rendered" render.out || { cat render.out; fail "the bounce does not hold the 400 events"; }
head -c "$(( $(stat -c %s set.txt) - 97 ))" set.txt >cut.txt
"$RENDER" cut.txt cut.wav >render.out 2>render.err || { cat render.err; fail "vorn-render refused the cut recording"; }
grep -qE "^cut.txt:[0-9]+: the last line ends without a line break \(the file was cut off there\); skipped$" render.err ||
    { cat render.err; fail "no warning of the torn line"; }
# Every whole /play line plays, its admission noted or not.
whole_plays=$(plays_in cut.txt)
grep -q "$whole_plays events rendered" render.out ||
    { cat render.out; fail "the cut bounce does not hold its $whole_plays whole /play lines"; }

# --- The disk fills up: the recording stops, playback goes on, and every
# message is either in the file, whole, or counted as not recorded.
mkdir small
if [ "$VORN_OWN_MOUNTS" = 1 ] && mount -t tmpfs -o size=64k tmpfs small 2>/dev/null; then
    REASON="the disk is full"
    LIMIT=
else
    REASON="the file reached the size limit"
    LIMIT=64
fi
# Run in the background: it becomes vorn, so that VORN_PID is vorn's.
start_small() {
    if [ -n "$LIMIT" ]; then
        # In the background subshell: the limit holds for vorn alone.
        trap '' XFSZ
        ulimit -f "$LIMIT"
        exec "$VORN" "$@"
    else
        exec "$VORN" "$@"
    fi
}
: >"$OUT/out.txt"; : >"$OUT/err.txt"
SDL_DISKAUDIOFILE="$OUT/full.raw" start_small --headless --samples samples --port 7802 --record small/set.txt \
    >"$OUT/out.txt" 2>"$OUT/err.txt" &
VORN_PID=$!
wait_for 150 grep -q '^running; ' "$OUT/err.txt" || fail "no banner within 15 s"
SENT=0
while ! grep -q "recording stopped: cannot write small/set.txt: $REASON (" "$OUT/err.txt"; do
    [ "$SENT" -lt 20000 ] || fail "the recording did not fail on the full disk"
    burst 7802 200 "$SENT" || fail "the burst could not be sent"
    SENT=$((SENT + 200))
done
burst 7802 100 "$SENT" || fail "the burst could not be sent"
SENT=$((SENT + 100))
grep -q "; playback goes on)$" "$OUT/err.txt" || fail "the failure does not say playback goes on"
headless_stop
LAST=$(grep -oE " recording small/set.txt: [0-9]+ written, [0-9]+ not recorded: $REASON$" "$OUT/err.txt") ||
    fail "no last word on the failed recording"
WRITTEN=$(echo "$LAST" | awk '{ print $3 }')
MISSED=$(echo "$LAST" | awk '{ print $5 }')
# What the OSC server received, by its own count at the end.
RECEIVED=$(grep -oE "/play messages: [0-9]+ received" "$OUT/err.txt" | awk '{ print $3 }')
[ $((WRITTEN + MISSED)) -eq "$RECEIVED" ] || fail "$WRITTEN written and $MISSED not recorded of $RECEIVED received"
[ "$WRITTEN" -eq "$(plays_in small/set.txt)" ] || fail "$WRITTEN written, but the file holds $(plays_in small/set.txt)"
[ "$MISSED" -ge 100 ] || fail "only $MISSED not recorded after a failure and 100 more messages"
# The kernel may drop a message on a loaded machine, which the OSC server
# never sees; none is counted twice.
[ $((WRITTEN + MISSED)) -le "$SENT" ] && [ $((WRITTEN + MISSED)) -ge $((SENT * 9 / 10)) ] ||
    fail "$WRITTEN written and $MISSED not recorded of $SENT sent"
cp small/set.txt full.txt
"$RENDER" full.txt full.wav >render.out 2>render.err || { cat render.err; fail "vorn-render refused the full-disk recording"; }
grep -q "$WRITTEN events rendered" render.out || { cat render.out; fail "the bounce does not hold the $WRITTEN events"; }

# --- The recording's folder is removed mid-set: noticed within a second or
# so, logged once; what it held is gone, and the set plays on.
mkdir sets
headless_start removed --samples samples --port 7803 --record sets/set.txt
burst 7803 100 0 || fail "the burst could not be sent"
wait_for 100 sh -c "[ \$(grep -cE '$TAG' sets/set.txt) -ge 100 ]" || fail "the burst is not in the file"
rm -rf sets
wait_for 50 grep -q "recording stopped: cannot write sets/set.txt: the file was removed (or its folder) (" "$OUT/err.txt" ||
    fail "the removed folder was not noticed"
# The burst was silent: the tone is the one sound of what is played from
# now on (read from where the capture stands, whole frames).
FROM=$(( $(stat -c %s "$OUT/removed.raw") / 8 * 8 ))
heard_after() { tail -c +$((FROM + 1)) "$OUT/removed.raw" >"$OUT/after.raw" && sound_in "$OUT/after.raw" 440; }
send_play 7803 tone || fail "oscsend failed"
wait_for 100 heard_after >/dev/null
heard_after || fail "nothing was heard after the folder went"
headless_stop
[ "$(grep -c "recording stopped: cannot write" "$OUT/err.txt")" -eq 1 ] || fail "the failure is logged more than once"
grep -qE " recording sets/set.txt: 0 written, 101 not recorded: the file was removed \(or its folder\)$" "$OUT/err.txt" ||
    fail "the last word does not count the 101 messages as not recorded"

# --- Refused before anything starts: one line, status 2, no banner.
mkfifo pipe
for target in samples/tone/set.txt samples/tone/a.wav /dev/null pipe samples; do
    "$VORN" --headless --samples samples --port 7804 --record "$target" >out.txt 2>err.txt
    rc=$?
    [ "$rc" -eq 2 ] || fail "--record $target: status $rc, not 2"
    [ "$(wc -l <err.txt)" -eq 1 ] && grep -q "^vorn: --record: cannot record to $target: it is " err.txt ||
        { cat err.txt; fail "--record $target: not one line saying why"; }
done
[ -e samples/tone/set.txt ] && fail "a recording was left in the samples folder"
echo "ok: a killed, full, removed or refused recording is accounted for ($REASON)"
