#!/bin/bash
# The real `vorn --headless`, as a performer's start-up script runs it, with
# SDL2's disk audio driver as the sound card and no display at all: the
# banner's lines, every log line on standard error with its time, a "/play"
# from oscsend heard in the captured audio, SIGTERM and SIGINT both ending
# with status 0 (in a sanitizer build with leak checks on, as ctest runs it);
# a held port and an audio output that cannot start ending with 1 and their
# reason; a missing or empty samples root giving its warning; a bad option
# ending with 2 before anything starts. Runs in a network namespace of its
# own where it may (the OSC server listens on every interface).
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools sox oscsend oscdump ss od awk

OUT=$(mktemp -d)
VORN_PID=
HOLDER_PID=
cleanup() {
    stop_pids "$VORN_PID" "$HOLDER_PID"
    rm -rf "$OUT"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$OUT/err.txt" ] && { echo "--- vorn's standard error"; cat "$OUT/err.txt"; }
    exit 1
}
cd "$OUT" || exit 1
# No display and no user settings file: the run sees only what it is given.
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
export SDL_AUDIODRIVER=disk
VERSION=$("$VORN" --version) || fail "--version failed"
[[ "$VERSION" =~ ^vorn\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed: $VERSION"
VERSION=${VERSION#vorn }

mkdir -p samples/bd samples/sn empty
sox -n -r 44100 -c 1 samples/bd/a.wav synth 0.3 sine 440 || fail "sox could not make the sample"
sox -n -r 44100 -c 1 samples/sn/a.wav synth 0.3 sine 660 || fail "sox could not make the sample"
cp samples/sn/a.wav samples/sn/b.wav
touch samples/notes.txt

has_line() { grep -qxF -- "$1" "$OUT/err.txt" || fail "no line \"$1\""; }
# A log line: the local date and time to the millisecond, then the message.
STAMP='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} '
has_log_line() { grep -qE -- "^$STAMP$1\$" "$OUT/err.txt" || fail "no log line \"$1\" with its time"; }

# --- The banner, the log, a sound heard, SIGTERM.
headless_start term --samples samples --port 7781
has_line "Vorn $VERSION, without a window"
has_line "listening on UDP port 7781 on every interface: 127.0.0.1"
# 4 MiB asked: granted whole, or the system's limit said with a warning.
grep -qxE "receive buffer: 4096 KiB, as asked|warning: receive buffer: [0-9]+ KiB granted of 4096 KiB asked: .*" \
    "$OUT/err.txt" || fail "no receive buffer line"
has_line "audio: sdl2 (SDL audio driver disk), device default, 44100 Hz, 2 channels"
has_line "samples: samples holds 2 sample folders and 3 WAV files"
grep '^warning' "$OUT/err.txt" | grep -qv '^warning: receive buffer: ' && fail "a warning for a good samples root"
has_log_line "engine sample rate: 44100"
has_log_line "engine block size: 1024"
ss -uln | grep -q ':7781 ' || fail "port 7781 is not open"
send_play 7781 bd || fail "oscsend failed"
wait_for 100 sound_in "$OUT/term.raw" 440 >/dev/null
sound_in "$OUT/term.raw" 440 || fail "the captured audio does not hold the 440 Hz sample"
headless_stop TERM
has_log_line "SIGTERM: stopping"
# The count of what the run took in comes last, after everything stopped.
has_log_line "/play messages: 1 received, 1 Sound played; dropped: 0 undecodable, 0 with speed 0, 0 without a free record, 0 without their sample, 0 due too far ahead, 0 by the kernel \(receive buffer full\), 0 while too many waited for their sample to load"
ss -uln | grep -q ':7781 ' && fail "port 7781 is still open"

# --- SIGINT, as Ctrl-C sends it; the settings file named; a samples root
# that is not there.
grep -q '^settings file: ' "$OUT/err.txt" && fail "a settings file named where none was read"
mkdir -p "$XDG_CONFIG_HOME/vorn"
printf '# the rack\nsamples = nowhere\nport = 7782\n' >"$XDG_CONFIG_HOME/vorn/vorn.conf"
headless_start int
has_line "settings file: $XDG_CONFIG_HOME/vorn/vorn.conf"
has_line "listening on UDP port 7782 on every interface: 127.0.0.1"
has_line "samples: nowhere holds 0 sample folders and 0 WAV files"
has_line "warning: the samples root nowhere does not exist: no /play will find its sample"
headless_stop INT
has_log_line "SIGINT: stopping"

rm "$XDG_CONFIG_HOME/vorn/vorn.conf"

# --- A samples root without WAV files.
headless_start empty --samples empty --port 7783
has_line "warning: the samples root empty holds no WAV files: no /play will find its sample"
headless_stop TERM

# --- A port held by another program: status 1 and the reason, and nothing
# left running.
oscdump 7784 >/dev/null 2>&1 &
HOLDER_PID=$!
wait_for 50 sh -c "ss -uln | grep -q ':7784 '" || fail "oscdump did not take port 7784"
timeout 20 env SDL_DISKAUDIOFILE="$OUT/held.raw" "$VORN" --headless --samples samples --port 7784 \
    >"$OUT/out.txt" 2>"$OUT/err.txt"
rc=$?
[ "$rc" -eq 1 ] || fail "a held port gave status $rc, not 1"
[ "$(tail -n 1 "$OUT/err.txt")" = "vorn: cannot listen on UDP port 7784: cannot find free port" ] ||
    fail "the last line is not the held port's reason"
grep -q '^running; ' "$OUT/err.txt" && fail "a banner for a half-started Vorn"
kill "$HOLDER_PID"; wait "$HOLDER_PID" 2>/dev/null; HOLDER_PID=

# --- Audio outputs that cannot start: status 1 and the reason, the OSC port
# closed again. PortAudio's failure, which ends the window program with -1,
# ends this one with 1 as well.
mkdir -p "$OUT/nopulse"
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$OUT/nopulse/asound.conf"
check_no_audio() {
    local reason=$1; shift
    timeout 20 "$@" >"$OUT/out.txt" 2>"$OUT/err.txt"
    local rc=$?
    [ "$rc" -eq 1 ] || fail "$reason: status $rc, not 1"
    [ "$(tail -n 1 "$OUT/err.txt")" = "vorn: the audio output cannot start: $reason" ] ||
        fail "the last line is not \"$reason\""
}
check_no_audio "could not initialise SDL audio: Audio target 'nosuch' not available" \
    env SDL_AUDIODRIVER=nosuch "$VORN" --headless --port 7785
check_no_audio "PortAudio: no default output device" \
    env ALSA_CONFIG_PATH="$OUT/nopulse/asound.conf" PULSE_SERVER="unix:$OUT/nopulse/none" \
    JACK_DEFAULT_SERVER=none XDG_RUNTIME_DIR="$OUT/nopulse" "$VORN" --headless --backend portaudio --port 7785
check_no_audio "SDL2 plays at most 8 output channels, 9 asked: choose fewer, or PortAudio" \
    env SDL_DISKAUDIOFILE="$OUT/nine.raw" "$VORN" --headless --channels 9 --port 7785

# --- A bad option: status 2, one line, nothing started.
timeout 20 "$VORN" --headless --channels 17 >"$OUT/out.txt" 2>"$OUT/err.txt"
rc=$?
[ "$rc" -eq 2 ] || fail "a bad option gave status $rc, not 2"
[ "$(cat "$OUT/err.txt")" = "vorn: --channels 17: out of range (1 to 16)" ] || fail "a bad option's message"
echo "ok"
