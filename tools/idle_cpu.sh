#!/usr/bin/env bash
# Measures what the desktop program costs while it waits: its CPU time (user
# and system, from /proc/PID/stat) over SECONDS before Start, and over SECONDS
# after Start (--start, so that no click has to find the button) with
# nothing playing, in a real window on a virtual X display (Xvfb, Mesa's
# software renderer) with SDL2's disk audio driver writing to /dev/null as
# the sound card:
#
#   tools/idle_cpu.sh [BUILD_DIR [SECONDS]]
#
# BUILD_DIR defaults to build (tools/dev.sh test builds it), SECONDS to 10.
# The figures are printed and written to the "idle_cpu" section of
# bench/RESULTS.md. Runs in a private network namespace of its own, since
# the OSC server it starts listens on every interface.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:-build}
seconds=${2:-10}
if [ -z "${VORN_IDLE_NETNS:-}" ]; then
    unshare=(unshare -n)
    [ "$(id -u)" -ne 0 ] && unshare=(unshare -rn)
    VORN_IDLE_NETNS=1 exec "${unshare[@]}" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "$seconds"
fi
vorn="$build/app/vorn"
[ -x "$vorn" ] || { echo "idle_cpu: no $vorn; build it first" >&2; exit 1; }
for tool in Xvfb xdotool ss; do
    command -v "$tool" >/dev/null || { echo "idle_cpu: $tool is missing (tools/packages.txt)" >&2; exit 1; }
done

out=$(mktemp -d)
xvfb_pid=
vorn_pid=
cleanup() {
    [ -n "$vorn_pid" ] && kill "$vorn_pid" 2>/dev/null && wait "$vorn_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$out"
}
trap cleanup EXIT

Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$out/display")"

mkdir -p "$out/run/samples"
# launch [OPTIONS...]: the program in its window, its own settings folder
# empty; waits for the window, then a second for the first frames.
launch() {
    (cd "$out/run" && XDG_CONFIG_HOME="$out/config" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk \
        SDL_DISKAUDIOFILE=/dev/null exec "$top/$vorn" "$@" >"$out/vorn.out" 2>&1) &
    vorn_pid=$!
    wid=$(timeout 20 xdotool search --sync --name '^Vorn$' | head -1)
    [ -n "$wid" ] || { echo "idle_cpu: no window named Vorn" >&2; cat "$out/vorn.out" >&2; exit 1; }
    sleep 1
}
stop() {
    kill "$vorn_pid"
    wait "$vorn_pid" || true
    vorn_pid=
}
launch

ticks() { awk '{ print $14 + $15 }' "/proc/$vorn_pid/stat"; }
hz=$(getconf CLK_TCK)
# cpu_share: percent of one core over $seconds.
cpu_share() {
    local from to
    from=$(ticks)
    sleep "$seconds"
    to=$(ticks)
    awk -v t=$((to - from)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", t / hz / s * 100 }'
}
before=$(cpu_share)
stop

launch --start
for _ in $(seq 100); do ss -uln | grep -q ':7771 ' && break; sleep 0.1; done
ss -uln | grep -q ':7771 ' || { echo "idle_cpu: --start did not open the OSC port" >&2; exit 1; }
after=$(cpu_share)

ok() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "yes" : "no" }'; }
cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
{
    echo "## Idle CPU of the window"
    echo
    echo "Command: \`tools/idle_cpu.sh $build $seconds\`: the program's CPU time (user + system, /proc/PID/stat)"
    echo "over $seconds s, in a 400 x 600 window under Xvfb (Mesa's llvmpipe) with SDL2's disk audio driver"
    echo "writing to /dev/null, the TrueType font at scale 1; \"after Start\" (a second launch, with --start)"
    echo "with the engine and the OSC server running and nothing playing."
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Machine: $cores cores, $cpu"
    echo
    echo "| State | CPU, % of one core | Goal | Met |"
    echo "|---|---|---|---|"
    echo "| before Start | $before | <= 1 | $(ok "$before" 1) |"
    echo "| after Start, nothing playing | $after | <= 5 | $(ok "$after" 5) |"
} >"$out/section.md"
cat "$out/section.md"
python3 tools/record_results.py idle_cpu <"$out/section.md"
echo "written to bench/RESULTS.md"
