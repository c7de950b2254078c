#!/bin/bash
# What the build of the engine's lane kernels must keep, checked on the
# objects themselves:
# - no fused multiply-add anywhere in the engine: its values are formed
#   operation by operation, as frame-by-frame rendering forms them;
# - the AVX2 kernel holds AVX2 code and exports nothing but its entry, so no
#   function compiled for AVX2 (an inline function of a header, say) can be
#   picked by the linker for callers on machines without AVX2;
# - the SSE2 kernel holds no AVX code, since every x86-64 machine runs it.
set -u
BUILD=${1:?build folder}
LIB="$BUILD/engine/libvorn_engine.a"
[ -f "$LIB" ] || { echo "$LIB is not built"; exit 1; }
command -v objdump >/dev/null && command -v nm >/dev/null || { echo "objdump and nm (binutils) are missing"; exit 1; }
case "$(uname -m)" in
x86_64) ;;
*) echo "not an x86-64 build: only the portable kernel"; exit 0 ;;
esac
fail=0

fma=$(objdump -d --no-show-raw-insn "$LIB" | grep -cE '\bv?f(n)?m(add|sub)[0-9a-z]*')
if [ "$fma" -ne 0 ]; then
    echo "the engine holds $fma fused multiply-add instructions"
    objdump -d --no-show-raw-insn "$LIB" | grep -E '\bv?f(n)?m(add|sub)' | head -5
    fail=1
fi

# Code only: sanitizer builds add a reference to the exception personality.
exported=$(nm -A -g --defined-only "$LIB" | grep ':lanes_avx2\.cpp\.o:' | awk '$(NF-1) ~ /^[TtWwi]$/ {print $NF}' | sort -u)
if [ "$exported" != "$(printf '%s\n' _Z14lanes_run_avx2P7LaneJob _Z20lanes_exp_check_avx2mmm | sort)" ]; then
    echo "the AVX2 kernel exports more than its entry and its exp check:"
    echo "$exported"
    fail=1
fi

# One object's disassembly at a time: the archive member's name heads it.
member() { objdump -d --no-show-raw-insn "$LIB" | awk -v m="$1" '/file format/ {on = index($0, m) > 0} on'; }
if [ "$(member lanes_avx2.cpp.o | grep -c ymm)" -eq 0 ]; then
    echo "the AVX2 kernel holds no AVX2 code"
    fail=1
fi
if [ "$(member lanes_sse2.cpp.o | grep -cE 'ymm|\bv[a-z]+ps\b')" -ne 0 ]; then
    echo "the SSE2 kernel holds AVX code"
    fail=1
fi
[ "$fail" -eq 0 ] && echo "lane kernels: no FMA, AVX2 confined to its kernel"
exit "$fail"
