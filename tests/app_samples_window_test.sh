#!/bin/bash
# The Samples view in the real program, in a window on a virtual X display
# with SDL2's disk audio driver as the sound card: the samples root's folders
# are read off a screenshot (tesseract) with their file counts; a click on a
# folder opens it to its files; a click on a file auditions it, heard in the
# captured output at the folder's light lit, and a second click stops it
# well before its end; the recording marks the audition, and vorn-render
# plays it as a sound like any other. Runs in a private network namespace of
# its own where it may (the OSC server listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
RENDER="$BUILD/render/vorn-render"
need_built "$VORN" "$RENDER"
need_tools Xvfb xdotool import convert tesseract sox od awk python3

OUT=$(mktemp -d)
XVFB_PID=
VORN_PID=
cleanup() {
    stop_pids "$VORN_PID" "$XVFB_PID"
    [ -n "${VORN_KEEP:-}" ] && cp "$OUT"/*.png "$OUT"/vorn.out "$OUT"/run/set.txt "$VORN_KEEP"/ 2>/dev/null
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/vorn.out" ] && { echo "--- vorn output"; cat "$OUT/vorn.out"; }
    exit 1
}

xvfb_up "$OUT" 1280x1024x24 || fail "Xvfb gave no display number"
export LP_NUM_THREADS=0

# A kit whose folder names read well: a long tone (to stop before its end),
# a kick and a snare.
TONE_SECONDS=30
mkdir -p "$OUT/run/kit/tone" "$OUT/run/kit/kick" "$OUT/run/kit/snare"
sox -n -r 44100 -c 1 "$OUT/run/kit/tone/long.wav" synth "$TONE_SECONDS" sine 440 || fail "sox could not make the tone"
sox -n -r 44100 -c 1 "$OUT/run/kit/kick/low.wav" synth 0.3 sine 110 || fail "sox could not make the kick"
sox -n -r 44100 -c 1 "$OUT/run/kit/snare/one.wav" synth 0.2 sine 330 || fail "sox could not make the snare"
sox -n -r 44100 -c 1 "$OUT/run/kit/snare/two.wav" synth 0.2 sine 330 || fail "sox could not make the snare"
cd "$OUT/run" || fail "no run folder"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_CONFIG_HOME="$OUT/config" \
SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$OUT/capture.raw" \
    "$VORN" --samples kit --start --record set.txt >"$OUT/vorn.out" 2>&1 &
VORN_PID=$!
WID=$(timeout 20 xdotool search --sync --name '^Vorn$' | head -1)
[ -n "$WID" ] || fail "no window named Vorn"
# Room for the view: a larger window, where it stands (without a window
# manager SDL is not told of a move, and would place the pointer wrongly).
xdotool windowsize "$WID" 800 900

# words: every word tesseract reads in the window, one a line as "TEXT X Y"
# with X, Y the centre of its box in window pixels (the shot is read at four
# times its size, light on dark turned dark on light, on one thread), into
# $OUT/words.txt.
words() {
    import -window "$WID" "$OUT/shot.png" 2>/dev/null || return 1
    convert "$OUT/shot.png" -colorspace Gray -negate -resize 400% -threshold 70% "$OUT/big.png"
    OMP_THREAD_LIMIT=1 tesseract "$OUT/big.png" - --psm 11 tsv 2>/dev/null |
        awk -F'\t' 'NR > 1 && $12 != "" { printf "%s %d %d\n", $12, ($7 + $9 / 2) / 4, ($8 + $10 / 2) / 4 }' >"$OUT/words.txt"
}
# seen WORD: the centre of the first word of the last reading that starts
# with WORD ("long" for "long.", which tesseract reads apart from "wav"), or
# nothing.
seen() { awk -v w="$1" 'index($1, w) == 1 { print $2, $3; exit }' "$OUT/words.txt"; }
# Each folder name is read, and so is the count beside it.
found_all() {
    words || return 1
    for w in tone kick snare Settings; do grep -q "^$w " "$OUT/words.txt" || return 1; done
}
wait_for 100 found_all || { cat "$OUT/words.txt"; fail "the folders are not in the screenshot"; }
grep -qE '^(2|Z) ' "$OUT/words.txt" || { cat "$OUT/words.txt"; fail "snare's count of 2 files is not read"; }
click() { xdotool mousemove --window "$WID" "$1" "$2" click 1; }

# The settings folded (they are locked once started), the view has the room.
read -r sx sy < <(seen Settings)
click "$sx" "$sy"
x=; y=
folded() {
    words && [ -z "$(seen Channels)" ] || return 1
    read -r x y < <(awk '$1 == "tone" { print $2, $3; exit }' "$OUT/words.txt")
    [ -n "${x:-}" ]
}
wait_for 50 folded || { cat "$OUT/words.txt"; fail "the settings did not fold, or tone is not read after"; }

# The tone folder opens to its file.
click "$x" "$y"
fx=; fy=
opened() { words && read -r fx fy < <(seen long) && [ -n "${fx:-}" ]; }
wait_for 50 opened || { cat "$OUT/words.txt"; fail "the tone folder did not open to long.wav"; }

# A click auditions it: the capture holds the tone, and the folder is lit.
# light: the share of green pixels left of the folder's name, where its light
# is (the light's own size and place are the font's, the name's centre is
# tesseract's).
light() {
    convert "$OUT/shot.png" -crop "$(( x - 24 ))x12+0+$(( y - 6 ))" +repage -fx 'g - r > 0.3 ? 1 : 0' \
        -format '%[fx:mean]' info: 2>/dev/null
}
# The capture from a frame on (what came before is not read again): its
# frames, its loud ones, and the frames after the last loud one, as
# "FRAMES LOUD QUIET_END". A frame is 8 bytes, two floats.
frame_now() { echo $(( $(stat -c %s "$OUT/capture.raw") / 8 )); }
from_frame() {
    tail -c +$(( $1 * 8 + 1 )) "$OUT/capture.raw" | od -An -v -f -w8 |
        awk '{ x = $1 < 0 ? -$1 : $1; n++; if (x > 0.001) { loud++; last = n } } END { print n + 0, loud + 0, n - last }'
}
# heard FROM FRAMES: more than FRAMES loud frames since FROM.
heard() { set -- "$1" "$2" $(from_frame "$1"); [ "$4" -gt "$2" ]; }
before=$(frame_now)
lit() { import -window "$WID" "$OUT/shot.png" 2>/dev/null && above "$(light)" 0.05; }
click "$fx" "$fy"
# The light first: it shows while the tone plays, which a slow machine's
# reading of the capture could outlast.
wait_for 100 lit || fail "the tone folder's light is not lit while it plays"
wait_for 100 heard "$before" 4410 || fail "the audition is not heard in the capture"
# A second click, once half a second of it is out, stops it long before
# its end: what is heard after the click is far less than the tone's rest.
wait_for 100 heard "$before" 22050 || fail "the audition does not go on playing"
second=$(frame_now)
click "$fx" "$fy"
ended() { set -- $(from_frame "$second"); [ "$3" -gt 22050 ]; }
wait_for 100 ended || fail "the audition did not end"
read -r _ loud _ < <(from_frame "$second")
echo "heard $(awk -v n="$loud" 'BEGIN { printf "%.2f", n / 44100 }') s of the audition after the second click"
[ "$loud" -lt $(( 5 * 44100 )) ] || fail "the second click did not stop the audition"
unlit() { import -window "$WID" "$OUT/shot.png" 2>/dev/null && ! above "$(light)" 0.05; }
wait_for 50 unlit || fail "the light stays lit after the audition ended"

kill -TERM "$VORN_PID"
wait "$VORN_PID"
rc=$?
VORN_PID=
[ "$rc" -eq 0 ] || fail "vorn ended with status $rc"

# The recording marks the audition; its bounce plays it.
[ "$(grep -cE '^[0-9a-f]{8}\.[0-9a-f]{8} /vorn/audition iifsffffffsffffffiffffiffffsfffffi [0-9]+ [0-9]+ 1 "tone" ' set.txt)" -eq 1 ] ||
    { cat set.txt; fail "the recording does not mark the audition"; }
"$RENDER" --seconds 2 set.txt bounce.wav >"$OUT/render.out" 2>"$OUT/render.err" ||
    { cat "$OUT/render.err"; fail "vorn-render failed"; }
grep -q ': 1 event rendered, no samples missing' "$OUT/render.out" || { cat "$OUT/render.out"; fail "the bounce does not play the audition"; }
echo "ok"
