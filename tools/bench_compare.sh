#!/usr/bin/env bash
# Compares the renderer of this tree with the renderer of another commit, in
# one session on one machine:
#
#   tools/bench_compare.sh REV [ROUNDS]
#
# Builds vorn_bench at REV in a temporary worktree (Release, no tests) and in
# build-release here, then runs the two binaries one after the other ROUNDS
# times (default 7), each round in a random order, on the renderer
# benchmarks. Prints, per benchmark, the median of each binary and the median
# of the rounds' ratios (this tree / REV): ratios within one round share the
# machine's moment, which on a shared machine moves by whole factors within
# minutes. Writes the table to the "renderer-comparison" section of
# bench/RESULTS.md (see tools/record_results.py), unless VORN_COMPARE_RECORD
# is empty. VORN_JOBS limits the parallel build jobs. The temporary worktree
# is removed on the way out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
rev=${1:?usage: tools/bench_compare.sh REV [ROUNDS]}
rounds=${2:-7}
jobs=${VORN_JOBS:-$(nproc)}
record=${VORN_COMPARE_RECORD-bench/RESULTS.md}
commit=$(git rev-parse --verify "$rev^{commit}")
subject=$(git log -1 --format=%s "$commit")
filter='BM_Render/(bare|typical|full)/(8|512)$|BM_FrameOverhead/2$|BM_RenderScore'

old=$(mktemp -d)
cleanup() {
    git worktree remove --force "$old/src" >/dev/null 2>&1 || true
    rm -rf "$old"
}
trap cleanup EXIT INT TERM
git worktree add --detach "$old/src" "$commit" >/dev/null
echo "building vorn_bench at ${commit:0:12} ($subject)" >&2
cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$old/build" --target vorn_bench -j "$jobs" >/dev/null
echo "building vorn_bench of this tree" >&2
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release --target vorn_bench -j "$jobs" >/dev/null

runs="$old/runs"
mkdir -p "$runs"
for r in $(seq "$rounds"); do
    order="new old"
    [ $((RANDOM % 2)) -eq 0 ] && order="old new"
    for which in $order; do
        bin=build-release/bench/vorn_bench
        [ "$which" = old ] && bin="$old/build/bench/vorn_bench"
        "$bin" --benchmark_filter="$filter" --benchmark_min_time=0.3 \
            --benchmark_out="$runs/$which-$r.json" --benchmark_out_format=json >/dev/null 2>&1
    done
    echo "round $r of $rounds done" >&2
done

cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
[ -z "$cpu" ] && cpu=$(uname -m)
table=$(python3 - "$runs" "$rounds" <<'EOF'
import json, os, statistics, sys
runs, rounds = sys.argv[1], int(sys.argv[2])
def figures(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        for key in ("ns_per_voice_frame", "ns_per_frame", "realtime_factor"):
            if key in b:
                out[b["name"]] = (key, b[key])
    return out
rows = {}
for r in range(1, rounds + 1):
    new, old = figures(f"{runs}/new-{r}.json"), figures(f"{runs}/old-{r}.json")
    for name, (key, v) in new.items():
        if name in old:
            rows.setdefault(name, (key, [], [], []))
            rows[name][1].append(v)
            rows[name][2].append(old[name][1])
            rows[name][3].append(v / old[name][1])
# Times per voice-frame or frame: lower is faster. BM_RenderScore gives a
# real-time factor, higher for faster, so its ratio reads the other way.
targets = {"BM_Render/full/512": ("<= 0.8", lambda x: x <= 0.8),
           "BM_FrameOverhead/2": ("<= 1.05 (no growth beyond noise)", lambda x: x <= 1.05)}
head = ("Benchmark", "Counter", "REV", "this tree", "this / REV", "Target", "Met")
lines = []
for name in sorted(rows, key=lambda n: (not n.startswith("BM_Render/"), n)):
    key, new, old, ratio = rows[name]
    m = statistics.median(ratio)
    target, ok = targets.get(name, ("", None))
    lines.append((name, key, f"{statistics.median(old):.3g}", f"{statistics.median(new):.3g}", f"{m:.3f}",
                  target, ("yes" if ok(m) else "no") if ok else ""))
width = [max(len(str(r[i])) for r in lines + [head]) for i in range(len(head))]
fmt = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, width)) + " |"
print(fmt(head))
print("|" + "|".join("-" * (w + 2) for w in width) + "|")
for l in lines:
    print(fmt(l))
EOF
)
now=$(date -u '+%Y-%m-%d %H:%M UTC')
section="## Renderer against an earlier commit

Command: \`tools/bench_compare.sh ${commit:0:12} $rounds\` (REV: ${commit:0:12}, \"$subject\").
Both builds Release; $rounds rounds, each running both binaries once in a random order with
\`--benchmark_min_time=0.3\`; medians of the figures and of the rounds' ratios. Times per
voice-frame or frame are lower when faster; BM_RenderScore's real-time factor is higher, so
there a ratio above 1 means this tree is faster.

- Date: $now
- Machine: $cores cores, $cpu

$table"
echo
echo "$section"
if [ -n "$record" ]; then
    python3 tools/record_results.py renderer-comparison "$record" <<<"$section"
    echo
    echo "written to $record"
fi
