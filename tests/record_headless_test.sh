#!/bin/bash
# A set recorded by the real `vorn --headless --record FILE` (SDL2's disk
# audio driver as the sound card) and bounced with vorn-render: a scripted
# burst of full "/play" messages and a few from oscsend, one late, one
# undecodable, one to another address. The file must hold every /play, in
# the order sent, under the settings header; the bounce must put every event
# that arrived ahead of its time at the same frame, relative to the others,
# as the live capture, at the same level, and the late one on time. Then a
# recording that cannot be written: logged, and playback goes on. Runs in a
# network namespace of its own where it may (the OSC server listens on every
# interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
RENDER="$BUILD/render/vorn-render"
need_built "$VORN" "$RENDER"
need_tools sox oscsend python3 ss od awk ps timeout

OUT=$(mktemp -d)
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID"
    rm -rf "$OUT"
}
trap cleanup EXIT
watchdog 170
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error"; tail -n 40 "$OUT/err.txt"; }
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
export SDL_AUDIODRIVER=disk
VERSION=$("$VORN" --version) || fail "--version failed"
VERSION=${VERSION#vorn }

# Short flat hits, one level each, so every onset and level can be read off
# the audio; and a sine for the last run.
python3 - <<'EOF' || fail "the samples could not be written"
import os, struct, wave
def write(path, values):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<h", int(v * 32767)) for v in values))
for k, level in enumerate((0.2, 0.35, 0.5, 0.65)):
    write("samples/hit%d/a.wav" % k, [level] * 176)
EOF
mkdir -p samples/tone && sox -n -r 44100 -c 1 samples/tone/a.wav synth 0.3 sine 440 || fail "sox could not make the sample"

# A loaded machine can make the live clock restart, which moves or merges
# the live capture's onsets; the recording and the bounce are then not in
# question, so such a run is made again, a few times at most.
record_and_compare() {
rm -rf set.txt set-*.txt elsewhere bounce.wav bounce.raw recorded.wav recorded.raw render.out render.err "$OUT/live.raw"
# --- Record a set.
PORT=7791
headless_start live --samples samples --port "$PORT" --record set.txt
grep -qxF "recording the set to set.txt" "$OUT/err.txt" || fail "the banner does not name the recording"
BASE=$(( $(date +%s) + 2 ))

# The burst: 120 messages sent at once, due from BASE + 0.505 s every 20 ms
# (441 frames of 44100 apart, half a frame off the first event's grid, so
# that neither clock's rounding can move one by a frame), recorded in order.
python3 - "$PORT" "$BASE" >"$OUT/sent.txt" <<'EOF' || fail "the burst could not be sent"
import socket, struct, sys
port, base = int(sys.argv[1]), int(sys.argv[2])
def pad(b):
    return b + b"\0" * (4 - len(b) % 4)
def play(sec, usec, name, pan):
    types = "iifsffffffsffffffiffffiffffsfffffi"
    values = [sec, usec, 0.5625, name, 0, 0, 1, 1, pan, 0, "", 0, 0, 0, 0, 0, 2, 0, 0, -1, -1,
              0, 0, 0, 0, 0, 0, "r", 0, 0, -1, 0, -1, 0]
    out = pad(b"/play") + pad(("," + types).encode())
    for t, v in zip(types, values):
        out += struct.pack(">i", v) if t == "i" else struct.pack(">f", v) if t == "f" else pad(v.encode())
    return out
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for k in range(120):
    usec = 505000 + 20000 * k
    sec, usec = base + usec // 1000000, usec % 1000000
    s.sendto(play(sec, usec, "hit%d" % (k % 4), k % 2), ("127.0.0.1", port))
    print(sec, usec)
EOF
send() { oscsend 127.0.0.1 "$PORT" "$@" || fail "oscsend failed: $*"; }
for k in 0 1 2; do
    usec=$((105000 + 100000 * k))
    send /play iifsffffffsffffffiffffiffffsfffffi $((BASE + 3)) "$usec" 0.5625 hit$k 0 0 1 1 0.5 0 \
        "" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 r 0 0 -1 0 -1 0
    echo "$((BASE + 3)) $usec" >>"$OUT/sent.txt"
done
send /status i 1
send /play iiff $((BASE + 3)) 0 1 2
# Due at BASE + 3.6 s but sent at BASE + 4: late. Live it plays when it
# arrives; the bounce puts it where it was meant to be.
while [ "$(date +%s%N)" -lt "$(( (BASE + 4) * 1000000000 ))" ]; do sleep 0.02; done
send /play iifsffffffsffffffiffffiffffsfffffi $((BASE + 3)) 605000 0.5625 hit3 0 0 1 1 0.5 0 \
    "" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 r 0 0 -1 0 -1 0
echo "$((BASE + 3)) 605000" >>"$OUT/sent.txt"
# It plays as it arrives: Vorn is stopped once the capture holds an onset
# (loud after 200 quiet frames, as counted below) for each of the 124
# events, which takes a moment. A clock restart that merged two leaves this
# wait to its watchdog, and the run to be made again. The watchdog counts
# seconds, not tries: each try reads the whole capture, which grows as the
# wait goes on.
onsets_heard() {
    od -An -v -f -w8 "$OUT/live.raw" | awk '
        BEGIN { quiet = 1000 }
        { loud = $1 > 1e-6 || $1 < -1e-6 || $2 > 1e-6 || $2 < -1e-6
          if (loud && quiet >= 200) onsets++
          quiet = loud ? 0 : quiet + 1 }
        END { print onsets + 0 }'
}
heard_all() { [ "$(onsets_heard)" -ge 124 ]; }
wait_within 20 heard_all || echo "the capture holds $(onsets_heard) onsets of the 124 events 20 s after the late one was sent"
# The audio thread asked for real-time scheduling on its first block and
# said what it got; where it got it, it is the one thread of Vorn so
# scheduled (a spinning thread at that priority would starve the machine).
grep -qE " audio thread: (real-time, priority 10|normal priority \(real-time refused: .*\))$" "$OUT/err.txt" ||
    fail "the log does not say how the audio thread is scheduled"
if grep -q " audio thread: real-time, " "$OUT/err.txt"; then
    ps -L -o cls=,comm= -p "$VORN_PID" | awk '$1 == "RR" { n++; if ($2 !~ /^SDLAudio/) bad = 1 } END { exit !(n == 1 && !bad) }' ||
        fail "not the audio thread alone is real-time: $(ps -L -o cls=,comm= -p "$VORN_PID" | tr '\n' ' ')"
fi
headless_stop
grep -qE "recording set.txt stopped: 125 /play messages written, 0 lost$" "$OUT/err.txt" ||
    fail "the log does not say 125 messages were written and none lost"

# The file: the header, then every /play as sent.
for line in "# version: $VERSION" "# rate: 44100" "# channels: 2" "# gain_db: -18.00" \
    "# compressor: on" "# shape_compensation: off" "# samples: $(cd samples && pwd -P)/"; do
    grep -qxF -- "$line" set.txt || { cat set.txt | head -15; fail "no header line \"$line\""; }
done
grep -q "^# started: 20" set.txt || fail "no start time in the header"
TAG='^[0-9a-f]{8}\.[0-9a-f]{8} /play '
[ "$(grep -cE "$TAG" set.txt)" -eq 125 ] || fail "$(grep -cE "$TAG" set.txt) /play lines, not 125"
grep -q '/status' set.txt && fail "a message to another address was recorded"
grep -E "${TAG}iifsffffffsffffffiffffiffffsfffffi " set.txt | awk '{ print $4, $5 }' >"$OUT/got.txt"
cmp -s "$OUT/sent.txt" "$OUT/got.txt" || { diff "$OUT/sent.txt" "$OUT/got.txt" | head; fail "the recorded times are not the ones sent, in order"; }
grep -q ' /play iiff ' set.txt || fail "the undecodable /play was not recorded"

# --- Bounce it, from another folder: the header names the samples folder.
mkdir elsewhere
# On the ideal timeline, every event at its own time; the recorded one (the
# default) follows what the live engine did, late event and all.
(cd elsewhere && timeout 60 "$RENDER" --timeline ideal ../set.txt ../bounce.wav >../render.out 2>../render.err) ||
    { cat render.err; fail "vorn-render failed or did not end within 60 s"; }
(cd elsewhere && timeout 60 "$RENDER" --quiet ../set.txt ../recorded.wav) ||
    fail "vorn-render failed on the recorded timeline or did not end within 60 s"
sox -V1 recorded.wav -t raw -e floating-point -b 32 recorded.raw || fail "sox could not read the bounce"
grep -q "^vorn-render: wrote ../bounce.wav: 124 events rendered, no samples missing, " render.out ||
    { cat render.out render.err; fail "the summary does not say 124 events"; }
grep -q '/play with 4 arguments (at least 15 are needed) makes no sound; skipped' render.err ||
    { cat render.err; fail "no warning for the undecodable /play"; }
sox -V1 bounce.wav -t raw -e floating-point -b 32 bounce.raw || fail "sox could not read the bounce"
restarts=$(clock_restarts "$OUT/err.txt")

python3 - "$OUT/live.raw" "$OUT/bounce.raw" "$restarts" "$OUT/recorded.raw" <<'EOF'
import array, sys
def onsets(path):
    a = array.array("f")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    frames = len(a) // 2
    found, quiet = [], 1000
    for i in range(frames):
        loud = abs(a[2 * i]) > 1e-6 or abs(a[2 * i + 1]) > 1e-6
        if loud and quiet >= 200:
            found.append([i, 0.0])
        if loud and found:
            found[-1][1] = max(found[-1][1], abs(a[2 * i]), abs(a[2 * i + 1]))
        quiet = 0 if loud else quiet + 1
    return found
live, bounce, recorded = onsets(sys.argv[1]), onsets(sys.argv[2]), onsets(sys.argv[4])
restarts = int(sys.argv[3])
# The recorded timeline lands every event, the late one too, where it
# landed live.
steps = lambda x: [x[k][0] - x[0][0] for k in range(len(x))]
if steps(recorded) != steps(live):
    sys.exit("on the recorded timeline the events land elsewhere than live")
print("live: %d events, bounce: %d events, clock restarts live: %d" % (len(live), len(bounce), restarts))
if len(live) != 124 or len(bounce) != 124:
    sys.exit("not 124 events in each")
# Every event that arrived ahead, on the ideal timeline: at the same frame
# relative to the one before it, at the same level. The live clock's frames
# lie at another phase of the events' times than the bounce's, so a few
# steps may come out one frame shorter or longer; a clock restart (a loaded
# machine's) may move one step by any amount and the steps beside it by one
# frame.
ahead = 123
moved = [k for k in range(1, ahead) if live[k][0] - live[k - 1][0] != bounce[k][0] - bounce[k - 1][0]]
far = [k for k in moved if abs((live[k][0] - live[k - 1][0]) - (bounce[k][0] - bounce[k - 1][0])) > 1]
if len(far) > restarts or len(moved) > 3 + 2 * restarts:
    sys.exit("%d events land elsewhere than live: %s" % (len(moved), [
        (k, live[k][0] - live[k - 1][0], bounce[k][0] - bounce[k - 1][0]) for k in moved[:10]]))
# The compressor opens by 50/44100 a frame between hits, so a step a frame
# shorter live leaves the next unclamped hit up to about 0.06% quieter; the
# levels agree to a fifth of a percent (0.02 dB).
for k in range(ahead):
    if abs(live[k][1] - bounce[k][1]) > 2e-3 * max(live[k][1], 1e-3):
        sys.exit("event %d: level %.6f live, %.6f bounced" % (k, live[k][1], bounce[k][1]))
# The late one: bounced on time, 3.1 s (136710 frames) after the first burst
# event; live at least 0.2 s after its time, unless a clock restart moved
# the live frames in between. It was sent 0.4 s after its time, when the
# engine clock, an eighth of a second behind the wall clock, stood about
# 0.27 s past it.
if bounce[ahead][0] - bounce[0][0] != 136710:
    sys.exit("the late event is bounced at %d frames, not 136710" % (bounce[ahead][0] - bounce[0][0]))
if restarts == 0 and live[ahead][0] - live[0][0] < 136710 + 8820:
    sys.exit("the late event was not late live")
print("every event ahead of its time lands to the frame (%d steps a frame apart), at its level" % len(moved))
EOF
}
for attempt in 1 2 3; do
    record_and_compare && break
    [ "$restarts" -gt 0 ] && [ "$attempt" -lt 3 ] || fail "the bounce does not match the live capture"
    echo "the live clock restarted during attempt $attempt: recording again"
done

# --- A recording that cannot be written: logged, and playback goes on.
headless_start unwritable --samples samples --port 7792 --record no-such-folder/set.txt
grep -qE "cannot record to no-such-folder/set.txt: No such file or directory$" "$OUT/err.txt" ||
    fail "the failed recording is not logged"
grep -qxF "warning: the set is not recorded: the log above says why" "$OUT/err.txt" ||
    fail "the banner does not warn of the missing recording"
send_play 7792 tone || fail "oscsend failed"
wait_within 20 sound_in "$OUT/unwritable.raw" 440 >/dev/null
sound_in "$OUT/unwritable.raw" 440 || fail "nothing was heard without the recording"
headless_stop
echo "ok: a recorded set of 125 /play messages bounces as it sounded live"
