#!/bin/bash
# The sound server dies mid-set and comes back, with either backend: on a
# PulseAudio server of the test's own, `vorn --headless` plays; the server
# is killed (SIGKILL); within a second Vorn logs "audio output lost: ...;
# retrying", and the Sounds sent meanwhile still leave the pool as if they
# played; once an attempt to reopen it has failed ("audio output not
# reopened: ..."), a new server on the same socket is started, and within two
# seconds of it Vorn logs "audio output back: ...", holds a stream on it,
# and the next /play is heard on its null sink. Every message sent counts
# as played in the summary at the end. Runs in a network namespace of its
# own where it may.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools sox oscsend pulseaudio pactl parec od awk date

OUT=$(mktemp -d)
VORN_PID=
PULSE_PID=
PAREC_PIDS=()
cleanup() {
    stop_pids "$VORN_PID"
    pulse_down
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for f in err.txt pulse.log; do [ -f "$OUT/$f" ] && { echo "--- $f"; tail -n 60 "$OUT/$f"; }; done
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
# The PulseAudio and ALSA libraries keep blocks until the process ends,
# which a sanitizer build would report as leaks of Vorn's.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

mkdir -p samples/bd
sox -n -r 44100 -c 1 samples/bd/a.wav synth 0.3 sine 440 || fail "sox could not make the sample"
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$OUT/asound.conf"
export ALSA_CONFIG_PATH="$OUT/asound.conf"

# seconds_of STAMP: a log line's local time as seconds since the epoch.
seconds_of() { date -d "$1" +%s.%N; }
# stamp_of TEXT: the time of the first log line holding TEXT.
stamp_of() { grep -m1 -F -- "$1" "$OUT/err.txt" | cut -c1-23; }
# played_summary: "received played" from the summary line.
summary() { sed -nE 's/.*\/play messages: ([0-9]+) received, ([0-9]+) Sounds played;.*/\1 \2/p' "$OUT/err.txt"; }
# has_stream: the server holds a stream (of Vorn's: nothing else plays).
has_stream() { [ "$(timeout 10 pactl list short sink-inputs 2>/dev/null | wc -l)" -ge 1 ]; }
# capture_at: where the recording of the sink stands now, in whole frames.
capture_at() { echo $(($(stat -c %s "$OUT/vorn.raw") / 8 * 8)); }
# sound_after BYTES: the two seconds recorded from BYTES on are not silent
# (nothing but Vorn plays on the sink). Only those are read, and only up to
# the first loud value: a slow od on a busy machine would never reach the end
# of a recording that keeps growing. The tone's shape is not looked at: on a
# busy machine the server may play it with gaps.
sound_after() {
    [ "$(stat -c %s "$OUT/vorn.raw")" -ge $(($1 + 705600)) ] || return 1
    tail -c +$(($1 + 1)) "$OUT/vorn.raw" | head -c 705600 | od -An -v -f -w8 |
        awk '{ x = $1 + 0; if (x > 0.1 || x < -0.1) { loud = 1; exit } } END { exit !loud }'
}

lose_and_recover() {
    local backend=$1 port=$2
    pulse_up "$OUT" vorn:2:Null_Output || fail "$backend: pulseaudio did not come up"
    : >"$OUT/err.txt"
    SDL_AUDIODRIVER=pulseaudio "$VORN" --headless --samples samples --backend "$backend" --port "$port" \
        >"$OUT/out.txt" 2>"$OUT/err.txt" &
    VORN_PID=$!
    wait_for 150 grep -q '^running; ' "$OUT/err.txt" || fail "$backend: no banner within 15 s"
    local at
    at=$(capture_at)
    send_play "$port" bd || fail "oscsend failed"
    wait_for 100 sound_after "$at" >/dev/null || fail "$backend: no sound before the loss"

    # The server dies: its recorders go with it.
    local killed
    killed=$(date +%s.%N)
    kill -KILL "$PULSE_PID"
    wait "$PULSE_PID" 2>/dev/null
    PULSE_PID=
    stop_pids "${PAREC_PIDS[@]}"
    PAREC_PIDS=()
    wait_for 100 grep -qE "^.{24}audio output lost: .+; retrying$" "$OUT/err.txt" ||
        fail "$backend: no line saying the output is lost"
    local lost
    lost=$(seconds_of "$(stamp_of 'audio output lost: ')")
    above "$(awk -v a="$lost" -v b="$killed" 'BEGIN { print a - b }')" 1.0 &&
        fail "$backend: the loss was noticed $(awk -v a="$lost" -v b="$killed" 'BEGIN { print a - b }') s after the kill"

    # Sounds due while it is lost leave the pool as if played.
    local sent=1 k
    for k in $(seq 10); do
        send_play "$port" bd || fail "oscsend failed"
        sent=$((sent + 1))
    done

    # At least one attempt fails while no server answers.
    wait_for 100 grep -qE "^.{24}audio output not reopened: .+; retrying$" "$OUT/err.txt" ||
        fail "$backend: no failed attempt to reopen while the server is down"
    pulse_up "$OUT" vorn:2:Null_Output || fail "$backend: pulseaudio did not come up again"
    local up=$PULSE_ANSWERED
    wait_for 100 grep -q 'audio output back: ' "$OUT/err.txt" || fail "$backend: the output did not come back"
    local back
    back=$(seconds_of "$(stamp_of 'audio output back: ')")
    above "$(awk -v a="$back" -v b="$up" 'BEGIN { print a - b }')" 2.0 &&
        fail "$backend: the output came back $(awk -v a="$back" -v b="$up" 'BEGIN { print a - b }') s after the server"
    wait_for 50 has_stream || fail "$backend: the new server holds no stream of Vorn's"
    at=$(capture_at)
    send_play "$port" bd || fail "oscsend failed"
    sent=$((sent + 1))
    wait_for 100 sound_after "$at" >/dev/null || fail "$backend: no sound on the new server's sink"

    kill -TERM "$VORN_PID"; wait "$VORN_PID"
    local rc=$?
    VORN_PID=
    [ "$rc" -eq 0 ] || fail "$backend: status $rc after SIGTERM"
    [ "$(summary)" = "$sent $sent" ] || fail "$backend: summary \"$(summary)\" after $sent messages sent"
    grep -q 'sound pool full' "$OUT/err.txt" && fail "$backend: the pool filled up"
    pulse_down
    echo "$backend: lost $(awk -v a="$lost" -v b="$killed" 'BEGIN { print a - b }') s after the kill," \
        "back $(awk -v a="$back" -v b="$up" 'BEGIN { print a - b }') s after the new server"
}
lose_and_recover sdl2 7795
lose_and_recover portaudio 7796
echo "ok"
