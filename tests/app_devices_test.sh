#!/bin/bash
# Output devices as a performer meets them, on a PulseAudio server of the
# test's own with two null sinks, "vorn" (the default) and "stage" (the
# interface on stage): `vorn --list-devices` lists them through SDL2's
# PulseAudio driver and PortAudio's ALSA, and SDL2's disk driver's one
# device; `--device` with a name that matches nothing, or several, ends with
# 2 and the candidates; a device chosen by part of its name is the one that
# plays, through PortAudio by index and through SDL2 by name: the stage
# sink's capture holds the sound and the default's stays silent. Runs in a
# network namespace of its own where it may.
set -u
BUILD=$(cd "${1:?build folder}" && pwd) || exit 1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/script_helpers.sh"
own_network_namespace "$BUILD"
VORN="$BUILD/app/vorn"
need_built "$VORN"
need_tools sox oscsend pulseaudio pactl parec od awk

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
    for f in list.txt err.txt; do [ -f "$OUT/$f" ] && { echo "--- $f"; cat "$OUT/$f"; }; done
    exit 1
}
cd "$OUT" || exit 1
unset DISPLAY WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$OUT/config"
# The PulseAudio and ALSA libraries keep blocks until the process ends, which
# a sanitizer build would report as leaks of Vorn's; the headless test checks
# Vorn's own shutdown for leaks with SDL2's disk driver.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

mkdir -p samples/bd
sox -n -r 44100 -c 1 samples/bd/a.wav synth 0.3 sine 440 || fail "sox could not make the sample"
# ALSA's default goes to the server's default sink; "stage_usb" to the stage.
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\npcm.stage_usb { type pulse device stage }\n' \
    >"$OUT/asound.conf"
export ALSA_CONFIG_PATH="$OUT/asound.conf"
pulse_up "$OUT" vorn:2:Null_Output stage:2:Stage_USB || fail "pulseaudio did not come up"

# --- The listing: each backend, the default marked, then status 0.
SDL_AUDIODRIVER=pulseaudio "$VORN" --list-devices >"$OUT/list.txt" 2>"$OUT/err.txt" || fail "--list-devices failed"
listed() { grep -qE -- "$1" "$OUT/list.txt" || fail "--list-devices shows no line like: $1"; }
listed '^SDL2 output devices \(audio driver pulseaudio\):$'
listed '^  [0-9]+  "Null_Output"  max 2 channels  \(default\)$'
listed '^  [0-9]+  "Stage_USB"  max 2 channels$'
listed '^PortAudio output devices:$'
listed '^  [0-9]+  "default"  max [0-9]+ channels  ALSA  [0-9]+ Hz  \(default\)$'
listed '^  [0-9]+  "stage_usb"  max [0-9]+ channels  ALSA  [0-9]+ Hz$'
SDL_AUDIODRIVER=disk "$VORN" --list-devices >"$OUT/list.txt" 2>"$OUT/err.txt" || fail "--list-devices failed"
listed '^SDL2 output devices \(audio driver disk\):$'
listed '^  0  "System audio output device"  max \? channels  \(default\)$'

# --- Names that match nothing, or more than one: status 2 and the candidates.
device_error() {
    local backend=$1 wanted=$2; shift 2
    SDL_AUDIODRIVER=pulseaudio timeout 20 "$VORN" --headless --backend "$backend" --device "$wanted" \
        >"$OUT/list.txt" 2>"$OUT/err.txt"
    local rc=$?
    [ "$rc" -eq 2 ] || fail "--device $wanted gave status $rc, not 2"
    local line
    for line in "$@"; do grep -qxF -- "$line" "$OUT/err.txt" || fail "--device $wanted: no line \"$line\""; done
}
device_error portaudio firewire 'vorn: --device "firewire": no portaudio output device matches; the devices are:' \
    '  0  "stage_usb"' '  1  "default"'
device_error sdl2 _ 'vorn: --device "_": 2 sdl2 output devices match; name one of them:'

# --- The chosen device is the one that plays, with either backend.
play_on_stage() {
    local backend=$1 wanted=$2 opened=$3
    # The banner is waited for in err.txt, so the last run's goes first:
    # the shell started in the background empties it only once it runs.
    : >"$OUT/vorn.raw"; : >"$OUT/stage.raw"; : >"$OUT/list.txt"; : >"$OUT/err.txt"
    SDL_AUDIODRIVER=pulseaudio "$VORN" --headless --samples samples --backend "$backend" --device "$wanted" \
        --port 7791 >"$OUT/list.txt" 2>"$OUT/err.txt" &
    VORN_PID=$!
    wait_for 150 grep -q '^running; ' "$OUT/err.txt" || fail "$backend: no banner within 15 s"
    grep -qE "^audio: $backend.*, device $opened, 44100 Hz, 2 channels\$" "$OUT/err.txt" ||
        fail "$backend: the banner does not name device $opened"
    send_play 7791 bd || fail "oscsend failed"
    wait_for 100 sound_in "$OUT/stage.raw" 440 >/dev/null
    kill -TERM "$VORN_PID"; wait "$VORN_PID"
    local rc=$?
    VORN_PID=
    [ "$rc" -eq 0 ] || fail "$backend: status $rc after SIGTERM"
    sound_in "$OUT/stage.raw" 440 || fail "$backend: the stage sink did not get the sound"
    silent_in "$OUT/vorn.raw" || fail "$backend: the default sink got sound too"
}
play_on_stage portaudio STAGE stage_usb
play_on_stage sdl2 stage Stage_USB
echo "ok"
