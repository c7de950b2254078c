#!/usr/bin/env bash
# Weighs what the audio thread's counters (peaks, clip flags, DSP load) cost
# the renderer: builds vorn_bench twice in Release mode, with the counters
# (build-release) and without them (build-release-nocounters, VORN_COUNTERS=OFF),
# runs BM_Render/typical/512 and BM_FrameOverhead/2 in both, alternately, and
# compares the medians as ratios within this one run:
#
#   tools/counters_cost.sh [ROUNDS]
#
# ROUNDS (default 11) runs of each build, interleaved, each repeating each
# benchmark five times. Other work on a shared machine only ever adds time,
# so each run counts by its fastest repetition; and the machine's speed
# drifts, so each round compares its two runs, made back to back, as a
# ratio. The figure is the median of those ratios; the fastest repetitions
# of all follow. The result is printed and written to the "counters_cost"
# section of bench/RESULTS.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
rounds=${1:-11}
jobs=${VORN_JOBS:-$(nproc)}

build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target vorn_bench >/dev/null
}
build build-release -DVORN_COUNTERS=ON
build build-release-nocounters -DVORN_COUNTERS=OFF

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
filter='^BM_Render/typical/512$|^BM_FrameOverhead/2$'
# Both builds run on the one core that was idlest over half a second, so
# that neither moves between cores nor meets a busier one than the other.
core=$(python3 - <<'PY'
import time
def idle():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            v = list(map(int, f[1:]))
            out[int(f[0][3:])] = (v[3] + v[4], sum(v))
    return out
a = idle(); time.sleep(0.5); b = idle()
print(max(b, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1])))
PY
)
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")
for round in $(seq "$rounds"); do
    for variant in with without; do
        dir=build-release
        [ "$variant" = without ] && dir=build-release-nocounters
        "${pin[@]}" "$dir/bench/vorn_bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
            --benchmark_out="$out/$variant-$round.json" --benchmark_out_format=json >/dev/null 2>&1
    done
done

cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
python3 - "$out" "$rounds" "$cores" "$cpu" <<'PY' | tee "$out/section.md"
import glob, json, statistics, sys, datetime
out, rounds, cores, cpu = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
figures = {"BM_Render/typical/512": "ns_per_voice_frame", "BM_FrameOverhead/2": "ns_per_frame"}
# values[(variant, name)][round] = the fastest repetition of that run.
values = {(v, name): {} for v in ("with", "without") for name in figures}
for variant in ("with", "without"):
    for path in glob.glob(f"{out}/{variant}-*.json"):
        rnd = int(path.rsplit("-", 1)[1].split(".")[0])
        for b in json.load(open(path))["benchmarks"]:
            name = b.get("run_name", b["name"])
            if name in figures and b.get("run_type") == "iteration":
                got = values[(variant, name)]
                got[rnd] = min(got.get(rnd, float("inf")), b[figures[name]])
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
print("## Cost of the audio thread's counters")
print()
print("Command: `tools/counters_cost.sh`, which builds vorn_bench in Release mode with the counters")
print("(`build-release`) and without them (`-DVORN_COUNTERS=OFF`, `build-release-nocounters`) and runs")
print(f"both {rounds} times, alternately, on the one core that was idlest when the run began, each")
print("benchmark five times a run. A run counts by its fastest repetition (other work on the shared")
print("machine only adds time); each round's two runs, made back to back, give a ratio, and the figure")
print("is the median of the rounds' ratios.")
print()
print(f"- Date: {now}")
print(f"- Machine: {cores} cores, {cpu}")
print()
print("| Figure | Ratio with / without (median of rounds) | Target | Met | Fastest with | Fastest without |")
print("|---|---|---|---|---|---|")
for name, counter in figures.items():
    w, wo = values[("with", name)], values[("without", name)]
    rounds_seen = sorted(set(w) & set(wo))
    ratio = statistics.median(w[r] / wo[r] for r in rounds_seen)
    print(f"| {name} {counter} | {ratio:.3f} | <= 1.02 | {'yes' if ratio <= 1.02 else 'no'} | "
          f"{min(w.values()):.3f} | {min(wo.values()):.3f} |")
print()
print("Each round, with / without:")
print()
for name in figures:
    w, wo = values[("with", name)], values[("without", name)]
    print(f"- {name}: " + ", ".join(f"{w[r]:.2f} / {wo[r]:.2f}" for r in sorted(set(w) & set(wo))))
PY
python3 tools/record_results.py counters_cost < "$out/section.md"
echo "written to bench/RESULTS.md"
