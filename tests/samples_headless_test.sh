#!/bin/bash
# The sample bank as a performer meets it from the command line, with
# SDL2's disk audio driver as the sound card and no display:
# - `vorn --list-samples [-v]`: the folders, their counts and files, status
#   0; a samples root that is missing, a file, unreadable or a link loop, one
#   line and status 1; names with control characters shown escaped; 100,000
#   folders listed;
# - the demo kit: started in the source tree (whose samples/ holds C++
#   files), as tools/dev.sh run starts it, Vorn takes the kit the build made,
#   says so, and every file of it is a WAV file that plays;
# - names that find nothing point to the fix, once per name;
# - a file rewritten while Vorn runs (same size, old modification time set
#   back) plays its new content at the next /play; a folder added joins, a
#   folder removed leaves; SIGUSR1 rescans and Vorn plays on.
# Runs in a network namespace of its own where it may.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/.." && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN" "$BUILD/demo-kit/bd"
need_tools sox soxi oscsend od awk python3 setpriv

OUT=$(mktemp -d)
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID"
    rm -rf "$OUT" "${BIG:-}"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error"; cat "$OUT/err.txt"; }
    exit 1
}
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
export SDL_AUDIODRIVER=disk

# --- --list-samples
cd "$OUT" || exit 1
mkdir -p kit/bd kit/sn kit/empty "kit/odd$(printf '\001')x"
sox -n -r 44100 -c 1 kit/bd/b.wav synth 0.1 sine 440 && cp kit/bd/b.wav kit/bd/a.wav && cp kit/bd/b.wav kit/sn/x.wav &&
    cp kit/bd/b.wav "kit/odd$(printf '\001')x/y.wav" || fail "sox could not make the kit"
ln -s loop kit/loop
"$VORN" --list-samples --samples kit >"$OUT/list.txt" 2>"$OUT/list.err" || fail "--list-samples: status $?"
[ "$(cat "$OUT/list.txt")" = "samples root kit: 3 sample folders, 4 WAV files
bd        2
empty     0
odd\\x01x  1  (cannot be named: a /play names a folder by letters and digits)
sn        1" ] || { cat -A "$OUT/list.txt"; fail "the listing"; }
[ "$(cat "$OUT/list.err")" = "vorn: skipped loop: Too many levels of symbolic links" ] || { cat "$OUT/list.err"; fail "the loop's line"; }
"$VORN" --list-samples -v --samples kit >"$OUT/list.txt" 2>/dev/null || fail "--list-samples -v: status $?"
grep -qxF '    0 a.wav' "$OUT/list.txt" && grep -qxF '    1 b.wav' "$OUT/list.txt" || { cat "$OUT/list.txt"; fail "-v lists no files"; }
# Roots that cannot be listed: one line, status 1.
touch file
ln -s selfloop selfloop
mkdir -p closed && chmod 0 closed && chmod 755 "$OUT"
check_bad_root() {
    local root=$1 line=$2; shift 2
    "$@" "$VORN" --list-samples --samples "$root" >"$OUT/list.txt" 2>"$OUT/list.err"
    local rc=$?
    [ "$rc" -eq 1 ] || fail "--samples $root: status $rc, not 1"
    [ "$(cat "$OUT/list.err")" = "$line" ] || { cat "$OUT/list.err"; fail "--samples $root: not \"$line\""; }
    [ -s "$OUT/list.txt" ] && fail "--samples $root: a listing on standard output"
    return 0
}
check_bad_root nowhere "vorn: the samples root nowhere does not exist"
check_bad_root file "vorn: the samples root file is not a folder"
check_bad_root selfloop "vorn: cannot read the samples root selfloop: Too many levels of symbolic links"
# Root reads every folder: the unreadable one is tried as nobody.
check_bad_root "$OUT/closed" "vorn: cannot read the samples root $OUT/closed: Permission denied" \
    setpriv --reuid=65534 --regid=65534 --clear-groups
# 100,000 folders (in memory, where the machine has it: a disk takes minutes
# to make and remove them), every hundredth with a sound.
BIG=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )")
( cd "$BIG" && seq -f 'k%06g' 0 99999 | xargs mkdir ) || fail "could not make 100,000 folders"
cp kit/bd/a.wav "$BIG/one.wav.src"
for i in $(seq -f '%06g' 0 100 99999); do ln "$BIG/one.wav.src" "$BIG/k$i/a.wav" || fail "could not link"; done
"$VORN" --list-samples --samples "$BIG" >"$OUT/list.txt" 2>"$OUT/list.err" || fail "100,000 folders: status $?"
[ "$(head -n 1 "$OUT/list.txt")" = "samples root $BIG: 1000 sample folders, 1000 WAV files" ] ||
    { head -n 3 "$OUT/list.txt"; fail "100,000 folders: the totals"; }
[ "$(wc -l <"$OUT/list.txt")" -eq 100001 ] || fail "100,000 folders: not one line each"
rm -rf "$BIG"

# --- The demo kit: started where tools/dev.sh run starts it.
cd "$SOURCE" || exit 1
[ -d samples ] && [ -z "$(find samples -mindepth 2 -iname '*.wav' -print -quit)" ] || fail "the source tree's samples/ is not what the test expects"
KIT=$(cd "$BUILD/demo-kit" && pwd)
"$VORN" --list-samples -v >"$OUT/kit.txt" 2>"$OUT/kit.err" || fail "--list-samples in the source tree: status $?"
head -n 1 "$OUT/kit.txt" | grep -qE "^samples root $KIT \(the demo kit, as \./samples/ holds no sample folders\): ([4-9]|[1-9][0-9]+) sample folders, [0-9]+ WAV files$" ||
    { cat "$OUT/kit.txt"; fail "the source tree does not take the demo kit"; }
for folder in bd sn hh pad; do
    grep -qE "^$folder +[1-9]" "$OUT/kit.txt" || { cat "$OUT/kit.txt"; fail "the demo kit has no $folder"; }
done
count=0
for f in "$KIT"/*/*.wav; do
    [ "$(soxi -t "$f")" = wav ] && [ "$(soxi -r "$f")" = 44100 ] || fail "$f is not a 44100 Hz WAV file"
    above "$(soxi -D "$f")" 0.05 || fail "$f is too short"
    above 5 "$(soxi -D "$f")" || fail "$f is too long for a demo sound"
    peak=$(sox "$f" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
    above "$peak" 0.3 || fail "$f is nearly silent ($peak)"
    count=$((count + 1))
done
[ "$count" -ge 12 ] || fail "the demo kit holds $count files"
headless_start kit --port 7791
has_line() { grep -qxF -- "$1" "$OUT/err.txt" || fail "no line \"$1\""; }
has_line "samples root: the demo kit, as ./samples/ holds no sample folders (--samples DIR names another)"
grep -qE "^samples: $KIT holds [0-9]+ sample folders and [0-9]+ WAV files$" "$OUT/err.txt" || fail "the banner's samples line"
send_play 7791 bd || fail "oscsend failed"
loud() { od -An -v -f "$OUT/kit.raw" | awk '{ for (i = 1; i <= NF; i++) if ($i > 0.05 || $i < -0.05) { found = 1; exit } } END { exit !found }'; }
wait_for 100 loud || fail "the demo kit's bd is not heard"
headless_stop TERM
cd "$OUT" || exit 1

# --- Missing names point to the fix, once per name.
headless_start names --samples kit/ --port 7792
for name in snn snn snn bdd:2 nosuch; do send_play 7792 "$name" || fail "oscsend failed"; done
has_log() { grep -qE -- "^$STAMP$1\$" "$OUT/err.txt"; }
STAMP='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} '
wait_for 100 has_log "no folder 'nosuch' in samples root kit" || fail "no line for nosuch"
has_log "no folder 'snn' in samples root kit \(did you mean 'sn'\?\)" || fail "no suggestion for snn"
has_log "no folder 'bdd' in samples root kit \(did you mean 'bd'\?\)" || fail "no suggestion for bdd"
[ "$(grep -c "no folder 'snn'" "$OUT/err.txt")" -eq 1 ] || fail "snn is told more than once"
grep -q 'kit//' "$OUT/err.txt" && fail "a doubled slash in a message"
# An index past the end: told once for the folder.
send_play 7792 bd:7 || fail "oscsend failed"
wait_for 100 has_log "folder 'bd' has 2 files; bd:7 wraps to bd:1" || fail "no line for the wrap"
headless_stop TERM

# --- Changed files play their new content.
mkdir -p live/tone
sox -n -r 44100 -c 1 live/tone/a.wav synth 0.3 sine 440 || fail "sox could not make the tone"
headless_start live --samples live --port 7793
send_play 7793 tone || fail "oscsend failed"
wait_for 100 sound_in "$OUT/live.raw" 440 >/dev/null || fail "the first tone is not heard"
# The same size, another pitch, the old modification time set back.
size=$(stat -c %s live/tone/a.wav)
sox -n -r 44100 -c 1 "$OUT/new.wav" synth 0.3 sine 660 || fail "sox could not make the new tone"
[ "$(stat -c %s "$OUT/new.wav")" -eq "$size" ] || fail "the new tone is not of the same size"
touch -r live/tone/a.wav "$OUT/stamp"
cp "$OUT/new.wav" live/tone/a.wav && touch -r "$OUT/stamp" live/tone/a.wav || fail "could not rewrite the tone"
wait_for 100 grep -q "picked up the changed file live/tone/a.wav$" "$OUT/err.txt" || fail "the changed file was not picked up"
send_play 7793 tone || fail "oscsend failed"
# The last sound of the capture is the new one.
last_pitch() {
    python3 - "$OUT/live.raw" <<'EOF'
import array, sys
a = array.array("f")
with open(sys.argv[1], "rb") as f:
    a.frombytes(f.read())
x = a[0::2]
loud = [i for i, v in enumerate(x) if abs(v) > 0.01]
if not loud:
    sys.exit(1)
# The sounds, split where 0.1 s of quiet lies between them.
starts = [loud[0]] + [b for a_, b in zip(loud, loud[1:]) if b - a_ > 4410]
last = starts[-1]
end = max(i for i in loud if i >= last)
if len(x) - end < 4410 or len(starts) < 2:
    sys.exit(1)
seg = x[last:end]
crossings = sum(1 for u, v in zip(seg, seg[1:]) if (u > 0) != (v > 0))
print(round(crossings / 2 / (len(seg) / 44100)))
EOF
}
wait_for 100 last_pitch >/dev/null || fail "the second tone is not heard"
pitch=$(last_pitch)
[ "$pitch" -gt 620 ] && [ "$pitch" -lt 700 ] || fail "the second /play sounded at $pitch Hz, not the new 660 Hz"
# A folder added joins: its sound is the last one heard.
mkdir -p live/kick
sox -n -r 44100 -c 1 live/kick/k.wav synth 0.3 sine 220 || fail "sox could not make the kick"
send_play 7793 kick || fail "oscsend failed"
low() { p=$(last_pitch) && [ "$p" -gt 200 ] && [ "$p" -lt 240 ]; }
wait_for 100 low || fail "the new folder's sound is not heard"
# A folder removed leaves: its name finds nothing, and says so.
rm -rf live/tone
forgotten() { send_play 7793 tone >/dev/null 2>&1; grep -q "no folder 'tone' in samples root live" "$OUT/err.txt"; }
wait_for 100 forgotten || fail "the removed folder still plays"
# SIGUSR1: a rescan, and Vorn goes on.
kill -USR1 "$VORN_PID"
wait_for 50 grep -q 'SIGUSR1: rescanning the samples root$' "$OUT/err.txt" || fail "SIGUSR1 is not told"
kill -0 "$VORN_PID" || fail "SIGUSR1 ended vorn"
headless_stop TERM
grep -q "without their sample" "$OUT/err.txt" || fail "no count at the end"
echo "ok"
