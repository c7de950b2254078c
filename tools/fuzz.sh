#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/fuzz for SECONDS (default 600), all at
# once, each with VORN_FUZZ_WORKERS workers (default: a quarter of VORN_JOBS or
# of the cores, at least 2), then prints executions, coverage and findings per
# target. Called by `tools/dev.sh fuzz [SECONDS]`, which builds the targets.
#
# Each target reads its committed corpus (fuzz/corpus/<input>) and keeps what
# it finds new in build-fuzz/corpus/<input>, so a later run goes on from there.
# Findings (crash-*, leak-*, timeout-*, oom-* files) land in
# build-fuzz/findings/<input>/; one that matters becomes a minimised file in
# fuzz/corpus/<input>/ and a unit test in tests/. Exits 1 when anything was
# found.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-600}
jobs=${VORN_JOBS:-$(nproc)}
workers=${VORN_FUZZ_WORKERS:-$(( jobs / 4 > 2 ? jobs / 4 : 2 ))}

targets=()
for bin in build-fuzz/fuzz/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in build-fuzz/fuzz" >&2; exit 2; }

pids=()
for t in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$t"
    rm -rf "build-fuzz/findings/$t"
    mkdir -p "build-fuzz/findings/$t"
    # A unit slower than 30 s or using more than 2 GB is a finding too. A
    # request for more memory than that is not, as long as it is not used: a
    # sound file's header may claim any length, and the loader asks for it
    # before reading what is really there, which the C library grants
    # without touching it. ASan would touch an eighth of it for its shadow,
    # so it refuses requests past 4 GB instead, as a C library may. Fork mode
    # goes on after each finding, so every target runs its whole time.
    ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=4096 \
    "build-fuzz/fuzz/${t}_fuzz" -fork="$workers" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -malloc_limit_mb=1048576 \
        -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -artifact_prefix="build-fuzz/findings/$t/" \
        "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/findings/$t.log" 2>&1 &
    pids+=($!)
done
echo "fuzzing ${targets[*]} for $seconds s, $workers workers each"
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

printf '%-12s %14s %10s %10s %8s  %s\n' target executions coverage features corpus findings
found=0
for t in "${targets[@]}"; do
    # The last status line: "#N: cov: C ft: F corp: K exec/s E oom/timeout/crash: a/b/c time: ..."
    line=$(grep -E '^#[0-9]+: cov:' "build-fuzz/findings/$t.log" | tail -1 || true)
    execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$line")
    cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$line")
    ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$line")
    corp=$(sed -E 's/.* corp: ([0-9]+).*/\1/' <<<"$line")
    files=$(find "build-fuzz/findings/$t" -type f | wc -l)
    found=$((found + files))
    printf '%-12s %14s %10s %10s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$files"
done
if [ "$found" -gt 0 ]; then
    echo "findings:"
    find build-fuzz/findings -mindepth 2 -type f | sort
    echo "minimise one with: build-fuzz/fuzz/<input>_fuzz -minimize_crash=1 -runs=100000 FILE"
    exit 1
fi
[ "$status" -eq 0 ] || { echo "a fuzzer ended with an error; see build-fuzz/findings/*.log" >&2; exit 1; }
echo "nothing found"
