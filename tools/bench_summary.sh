#!/usr/bin/env bash
# Runs vorn_bench from a build folder and summarises every figure the project
# tracks, with its target and whether it is met:
#
#   tools/bench_summary.sh BUILD_DIR [vorn_bench options...]
#
# With no vorn_bench options the summary is also written to its section of
# bench/RESULTS.md (see tools/record_results.py), with the command, the date,
# the core count and the CPU model; with options
# (a --benchmark_filter, say) it is only printed, so a partial run never
# replaces the record (VORN_BENCH_RECORD names another file to write instead).
# VORN_BENCH_MIN_TIME sets --benchmark_min_time (seconds,
# default 0.5). tools/dev.sh bench builds build-release and calls this inside a
# private network namespace, since BM_OscLoopback runs an OSC server.
#
# The renderer's ratios to the plain scalar references (BM_RenderReference)
# come from a second run of just those six benchmarks, repeated
# VORN_BENCH_REPETITIONS times (default 9) in random interleaving: the
# medians of the two sides of a ratio then share the machine's moments,
# which on a shared machine move by whole factors within minutes. A run with
# vorn_bench options takes them from its own figures instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${1:?usage: tools/bench_summary.sh BUILD_DIR [vorn_bench options...]}
shift
bench="$build/bench/vorn_bench"
if [ ! -x "$bench" ]; then
    echo "bench_summary: no $bench; build it first (tools/dev.sh bench does)" >&2
    exit 1
fi
if ! command -v python3 >/dev/null; then
    echo "bench_summary: python3 is needed to read the results (tools/packages.txt lists it)" >&2
    exit 1
fi

json="$build/bench/vorn_bench.json"
min_time=${VORN_BENCH_MIN_TIME:-0.5}
"$bench" --benchmark_min_time="$min_time" --benchmark_out="$json" --benchmark_out_format=json "$@"

ratios="$build/bench/vorn_bench_ratios.json"
repetitions=${VORN_BENCH_REPETITIONS:-9}
rm -f "$ratios"
if [ $# -eq 0 ]; then
    "$bench" --benchmark_filter='^BM_Render(Reference)?/(bare|typical|ladder|envelope)/512$' \
        --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
        --benchmark_out="$ratios" --benchmark_out_format=json >/dev/null
fi

record=""
[ $# -eq 0 ] && record=${VORN_BENCH_RECORD:-bench/RESULTS.md}
cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
[ -z "$cpu" ] && cpu=$(uname -m)

python3 - "$json" "$record" "$cores" "$cpu" "$min_time" "$build" "$ratios" "$repetitions" <<'EOF'
import json, sys, datetime

path, record, cores, cpu, min_time, build, ratios_path, repetitions = sys.argv[1:9]
with open(path) as f:
    data = json.load(f)
runs = [b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]

def variants(base):
    """Every run of the benchmark base, or of base/<args>."""
    return [b for b in runs if b["name"] == base or b["name"].startswith(base + "/")]

def fmt(v):
    if v is None:
        return "missing"
    if isinstance(v, str):
        return v
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"

rows = []   # (figure, value, target, met)

def row(figure, value, target="", met=""):
    rows.append((figure, fmt(value), target, met))

def check(value, target, ok):
    if value is None or isinstance(value, str):
        return "missing" if value is None else "no"
    return "yes" if ok(value) else "no"

def counter(name, key):
    found = variants(name)
    exact = [b for b in found if b["name"] == name or b["name"].startswith(name + "/real_time")]
    b = (exact or found or [None])[0]
    if b is None:
        return None
    if b.get("error_occurred"):
        return "error: " + b.get("error_message", "")
    return b.get(key)

# Renderer: ns per voice and frame, three chains, three voice counts.
for chain in ("bare", "typical", "full"):
    for n in (8, 64, 512):
        name = f"BM_Render/{chain}/{n}"
        v = counter(name, "ns_per_voice_frame")
        if chain == "bare" and n == 512:
            row(name + " ns_per_voice_frame", v, "<= 4", check(v, 4, lambda x: x <= 4))
        elif chain == "typical" and n == 512:
            row(name + " ns_per_voice_frame", v, "<= 12", check(v, 12, lambda x: x <= 12))
        else:
            row(name + " ns_per_voice_frame", v)

# The renderer against the plain scalar loops of the same voices: medians of
# the interleaved repetitions where there are some, else this run's figures.
try:
    with open(ratios_path) as f:
        medians = {b["run_name"]: b for b in json.load(f).get("benchmarks", [])
                   if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
    ratio_source = f"medians of {repetitions} interleaved repetitions"
except (OSError, ValueError):
    medians = {}
    ratio_source = "this run"

def per_voice_frame(name):
    b = medians.get(name)
    if b is None:
        return counter(name, "ns_per_voice_frame")
    return ("error: " + b.get("error_message", "")) if b.get("error_occurred") else b.get("ns_per_voice_frame")

for reference, rendered, target in (("BM_RenderReference/bare/512", "BM_Render/bare/512", 0.6),
                                    ("BM_RenderReference/ladder/512", "BM_Render/typical/512", 0.8)):
    ref, got = per_voice_frame(reference), per_voice_frame(rendered)
    row(reference + " ns_per_voice_frame", ref)
    ratio = got / ref if isinstance(got, float) and isinstance(ref, float) and ref > 0 else None
    row(f"{rendered} / {reference}", f"{ratio:.3f}" if ratio is not None else None,
        f"<= {target}", check(ratio, target, lambda x, t=target: x <= t))

ref, got = per_voice_frame("BM_RenderReference/envelope/512"), per_voice_frame("BM_Render/envelope/512")
row("BM_RenderReference/envelope/512 ns_per_voice_frame", ref)
row("BM_Render/envelope/512 ns_per_voice_frame", got)
ratio = got / ref if isinstance(got, float) and isinstance(ref, float) and ref > 0 else None
row("BM_Render/envelope/512 / BM_RenderReference/envelope/512", f"{ratio:.3f}" if ratio is not None else None,
    "<= 0.8", check(ratio, 0.8, lambda x: x <= 0.8))

# Voices by the thousand: the cost per voice and frame must stay flat.
for chain in ("bare", "typical", "full"):
    for n in (2048, 4096):
        row(f"BM_Render/{chain}/{n} ns_per_voice_frame", counter(f"BM_Render/{chain}/{n}", "ns_per_voice_frame"))
few, many = counter("BM_Render/full/512", "ns_per_voice_frame"), counter("BM_Render/full/4096", "ns_per_voice_frame")
ratio = many / few if isinstance(many, float) and isinstance(few, float) and few > 0 else None
row("BM_Render/full/4096 / full/512 per voice-frame", f"{ratio:.3f}" if ratio is not None else None, "<= 1.1",
    check(ratio, 1.1, lambda x: x <= 1.1))

# Shorter blocks at 512 voices, and the voices one core holds at 70 % of a
# block's time at 44.1 kHz: 0.7 * (1e9 / 44100) ns over the cost per voice
# and frame.
FRAME_NS = 1e9 / 44100
for chain in ("bare", "typical", "full", "envelope"):
    costs = {b: counter(f"BM_RenderBlocks/{chain}/{b}", "ns_per_voice_frame") for b in (64, 256, 1024)}
    for b in (64, 256, 1024):
        row(f"BM_RenderBlocks/{chain}/{b} ns_per_voice_frame", costs[b])
    short, long_ = costs[64], costs[1024]
    ratio = short / long_ if isinstance(short, float) and isinstance(long_, float) and long_ > 0 else None
    row(f"BM_RenderBlocks/{chain} 64 / 1024 frames", f"{ratio:.3f}" if ratio is not None else None, "<= 1.1",
        check(ratio, 1.1, lambda x: x <= 1.1))
    for b in (64, 256):
        c = costs[b]
        row(f"{chain}: voices at 70 % of one core, {b}-frame blocks",
            0.7 * FRAME_NS / c if isinstance(c, float) and c > 0 else None)

# Each kind of lanes on its own (BM_Render takes the widest there is).
for kind in ("portable", "sse2", "avx2"):
    for chain in ("bare", "typical", "full"):
        name = f"BM_RenderLanes/{kind}/{chain}/512"
        if variants(name):
            row(name + " ns_per_voice_frame", counter(name, "ns_per_voice_frame"))

for c in (2, 16):
    name = f"BM_FrameOverhead/{c}"
    v = counter(name, "ns_per_frame")
    if c == 2:
        row(name + " ns_per_frame", v, "<= 60", check(v, 60, lambda x: x <= 60))
    else:
        row(name + " ns_per_frame", v)

# Decode and schedule: every variant must reach the rate.
found = variants("BM_PlayDecodeSchedule")
if not found:
    row("BM_PlayDecodeSchedule messages_per_s", None, ">= 500,000", "missing")
for b in found:
    v = ("error: " + b.get("error_message", "")) if b.get("error_occurred") else b.get("messages_per_s")
    row(b["name"] + " messages_per_s", v, ">= 500,000", check(v, 0, lambda x: x >= 500000))
small, large = counter("BM_PlayDecodeSchedule/64", "messages_per_s"), counter("BM_PlayDecodeSchedule/256", "messages_per_s")
ratio = large / small if isinstance(large, float) and isinstance(small, float) and small > 0 else None
row("BM_PlayDecodeSchedule 256 / 64 messages_per_s (4096 records held)", f"{ratio:.3f}" if ratio is not None else None,
    ">= 0.9", check(ratio, 0.9, lambda x: x >= 0.9))

# Loopback: the rate reached, with nothing lost at that rate.
found = variants("BM_OscLoopback")
if not found:
    row("BM_OscLoopback messages_per_s", None)
    row("BM_OscLoopback lost", None, "0", "missing")
for b in found:
    if b.get("error_occurred"):
        row(b["name"], "error: " + b.get("error_message", ""), "", "no")
        continue
    row(b["name"] + " messages_per_s", b.get("messages_per_s"))
    lost = b.get("lost")
    row(b["name"] + " lost", lost, "0", check(lost, 0, lambda x: x == 0))

# Sample loading against the bare library call, in the same run.
def seconds(name):
    b = next((b for b in runs if b["name"] == name), None)
    if b is None:
        return None
    if b.get("error_occurred"):
        return "error: " + b.get("error_message", "")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale

vorn = seconds("BM_SampleLoad/vorn")
bare = seconds("BM_SampleLoad/src_simple")
row("BM_SampleLoad/vorn ms", vorn * 1e3 if isinstance(vorn, float) else vorn)
row("BM_SampleLoad/src_simple ms", bare * 1e3 if isinstance(bare, float) else bare)
ratio = vorn / bare if isinstance(vorn, float) and isinstance(bare, float) and bare > 0 else None
row("BM_SampleLoad vorn / src_simple", f"{ratio:.3f}" if ratio is not None else None, "<= 1.05",
    check(ratio, 1.05, lambda x: x <= 1.05))

# One frame of log drawing: 2,000 lines against 10, both a full view.
few = seconds("BM_LogDraw/10")
many = seconds("BM_LogDraw/2000")
row("BM_LogDraw/10 us", few * 1e6 if isinstance(few, float) else few)
row("BM_LogDraw/2000 us", many * 1e6 if isinstance(many, float) else many)
ratio = many / few if isinstance(many, float) and isinstance(few, float) and few > 0 else None
row("BM_LogDraw 2000 / 10 lines", f"{ratio:.3f}" if ratio is not None else None, "<= 1.2",
    check(ratio, 1.2, lambda x: x <= 1.2))

# One frame of the Samples view: 2,000 folders against 10, both a full view,
# and a frame drawn while 100,000 folders are being listed.
few = seconds("BM_SamplesViewDraw/10")
many = seconds("BM_SamplesViewDraw/2000")
listing = seconds("BM_SamplesViewDrawWhileListing/min_time:2.000")
row("BM_SamplesViewDraw/10 us", few * 1e6 if isinstance(few, float) else few)
row("BM_SamplesViewDraw/2000 us", many * 1e6 if isinstance(many, float) else many)
ratio = many / few if isinstance(many, float) and isinstance(few, float) and few > 0 else None
row("BM_SamplesViewDraw 2000 / 10 folders", f"{ratio:.3f}" if ratio is not None else None, "<= 1.2",
    check(ratio, 1.2, lambda x: x <= 1.2))
row("BM_SamplesViewDrawWhileListing us (100,000 folders)", listing * 1e6 if isinstance(listing, float) else listing)
ratio = listing / few if isinstance(listing, float) and isinstance(few, float) and few > 0 else None
row("BM_SamplesViewDrawWhileListing / BM_SamplesViewDraw/10", f"{ratio:.3f}" if ratio is not None else None,
    "<= 1.5", check(ratio, 1.5, lambda x: x <= 1.5))

v = counter("BM_RenderScore", "realtime_factor")
row("BM_RenderScore realtime_factor", v, ">= 300", check(v, 300, lambda x: x >= 300))

# A long bounce is measured in a process of its own, for its peak resident
# memory, by tools/render_night.py; the table takes the figures it last
# recorded in bench/RESULTS.md.
import os, re
night = {}
try:
    with open(os.path.join("bench", "RESULTS.md")) as f:
        section = re.search(r"<!-- render-night -->(.*?)<!-- /render-night -->", f.read(), re.S)
    figures = re.search(r"^Figures: (.*)$", section.group(1), re.M) if section else None
    if figures:
        night = {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", figures.group(1))}
except OSError:
    pass
peak = night.get("peak_resident_mb")
events = f"{night['events']:,.0f} events" if "events" in night else "no run"
row(f"render_night peak resident MB, {events} (last tools/render_night.py)", peak, "< 400",
    check(peak, 400, lambda x: x < 400))
row("render_night realtime_factor (last tools/render_night.py)", night.get("realtime_factor"))

width = [max(len(r[i]) for r in rows + [("Figure", "Value", "Target", "Met")]) for i in range(4)]
def line(cells):
    return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, width)) + " |"
table = [line(("Figure", "Value", "Target", "Met")), "|" + "|".join("-" * (w + 2) for w in width) + "|"]
table += [line(r) for r in rows]

ctx = data.get("context", {})
notes = []
if ctx.get("library_build_type", "") == "debug":
    notes.append("Google Benchmark's library reports a debug build (Debian's package); "
                 "Vorn's code is built in Release mode.")
if ctx.get("vorn_build_warning"):
    notes.append("vorn_bench warns: " + ctx["vorn_build_warning"] + ".")
if ctx.get("vorn_lanes"):
    notes.append("The renderer ran in " + ctx["vorn_lanes"] + "; the ratios to the references are "
                 + ratio_source + ".")

now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
print()
print("\n".join(table))
for n in notes:
    print(n)
if record:
    import subprocess
    body = ["## Summary", "",
            "Command: `tools/dev.sh bench`, which builds `build-release` in Release mode and runs",
            "`tools/bench_summary.sh build-release` inside a private network namespace.",
            f"This run: `tools/bench_summary.sh {build}`, vorn_bench with `--benchmark_min_time={min_time}`.",
            "", f"- Date: {now}", f"- Machine: {cores} cores, {cpu}", ""]
    body += table
    if notes:
        body += [""] + notes
    subprocess.run([sys.executable, "tools/record_results.py", "summary", record],
                   input="\n".join(body) + "\n", text=True, check=True)
    print(f"\nwritten to {record}")
EOF
