#!/usr/bin/env bash
# Weighs what the audio thread's counters (peaks, clip flags, DSP load) cost
# the renderer: builds vorn_bench twice in Release mode, with the counters
# (build-release) and without them (build-release-nocounters, VORN_COUNTERS=OFF),
# runs BM_Render/typical/512 and BM_FrameOverhead/2 in both, alternately, and
# compares the medians as ratios within this one run:
#
#   tools/counters_cost.sh [ROUNDS]
#
# ROUNDS (default 7) runs of each build, interleaved, so that a machine whose
# speed drifts during the run weighs on both alike; each run repeats each
# benchmark three times. Other work on a shared machine only ever adds time,
# so the figure compared is each build's fastest run, with the medians
# beside it. The result is printed and written to the "counters_cost"
# section of bench/RESULTS.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
rounds=${1:-7}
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
for round in $(seq "$rounds"); do
    for variant in with without; do
        dir=build-release
        [ "$variant" = without ] && dir=build-release-nocounters
        "$dir/bench/vorn_bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
            --benchmark_out="$out/$variant-$round.json" --benchmark_out_format=json >/dev/null 2>&1
    done
done

cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
python3 - "$out" "$rounds" "$cores" "$cpu" <<'PY' | tee "$out/section.md"
import glob, json, statistics, sys, datetime
out, rounds, cores, cpu = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
figures = {"BM_Render/typical/512": "ns_per_voice_frame", "BM_FrameOverhead/2": "ns_per_frame"}
values = {(v, name): [] for v in ("with", "without") for name in figures}
for variant in ("with", "without"):
    for path in sorted(glob.glob(f"{out}/{variant}-*.json")):
        for b in json.load(open(path))["benchmarks"]:
            if b["name"].split("_repeats")[0] in figures and b.get("run_type") == "iteration":
                values[(variant, b["name"])].append(b[figures[b["name"]]])
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
print("## Cost of the audio thread's counters")
print()
print("Command: `tools/counters_cost.sh`, which builds vorn_bench in Release mode with the counters")
print("(`build-release`) and without them (`-DVORN_COUNTERS=OFF`, `build-release-nocounters`) and runs")
print(f"both {rounds} times, alternately, each benchmark three times a run. Other work on the shared")
print("machine only adds time, so the ratio compares each build's fastest repetition; the medians follow.")
print()
print(f"- Date: {now}")
print(f"- Machine: {cores} cores, {cpu}")
print()
print("| Figure | With counters | Without | Ratio | Target | Met | Medians with / without |")
print("|---|---|---|---|---|---|---|")
for name, counter in figures.items():
    w, wo = values[("with", name)], values[("without", name)]
    ratio = min(w) / min(wo)
    print(f"| {name} {counter} | {min(w):.3f} | {min(wo):.3f} | {ratio:.3f} | <= 1.02 | "
          f"{'yes' if ratio <= 1.02 else 'no'} | {statistics.median(w):.3f} / {statistics.median(wo):.3f} |")
PY
python3 tools/record_results.py counters_cost < "$out/section.md"
echo "written to bench/RESULTS.md"
