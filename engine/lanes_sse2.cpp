// The SSE2 lane kernel: four lanes, the x86-64 baseline, so it runs on every
// x86-64 machine.
#if defined(__x86_64__)

#include <cmath>
#include <cstdint>
#include <cstring>

#include <xmmintrin.h>
#include <emmintrin.h>

#include "engine/lane_loops.h"
#include "engine/voice.h"

namespace {

// Supplies the four-lane types and primitives for the templates of engine/lanes.h, with SSE2
// intrinsics where the instruction set has a fitting one and shared lane-by-lane helpers
// elsewhere. The functions at the end are the kernel's entry points.
struct Sse2 {
    static constexpr int W = 4;
    typedef float F __attribute__((vector_size(16)));
    typedef int32_t I __attribute__((vector_size(16)));
    typedef double D __attribute__((vector_size(32)));
    // Takes only the sign bit of each lane, so a mask lane must be all ones or zero, as vector
    // comparisons give; a lane of 1 would count as clear.
    static unsigned bits(I mask) { return (unsigned)_mm_movemask_ps((__m128)mask); }
    static F loads(float *const *at) {
        return F{relaxed_load(*at[0]), relaxed_load(*at[1]), relaxed_load(*at[2]), relaxed_load(*at[3])};
    }
    static void stores(float *const *at, F v) {
        relaxed_store(*at[0], v[0]);
        relaxed_store(*at[1], v[1]);
        relaxed_store(*at[2], v[2]);
        relaxed_store(*at[3], v[3]);
    }
    static void transpose(F *rows) {
        __m128 r0 = (__m128)rows[0], r1 = (__m128)rows[1], r2 = (__m128)rows[2], r3 = (__m128)rows[3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        rows[0] = (F)r0;
        rows[1] = (F)r1;
        rows[2] = (F)r2;
        rows[3] = (F)r3;
    }
    static void pairs(const float *base, I at, F &lo, F &hi) {
        double p[4];
        // Each double merely carries the bits of two neighbouring floats; memcpy allows an address
        // aligned only for float.
        for (int l = 0; l < 4; l++) memcpy(&p[l], base + at[l], sizeof p[l]);
        // _mm_set_pd takes the high half first, so a holds lo0 hi0 lo1 hi1 and b the same for
        // lanes 2 and 3.
        const __m128 a = _mm_castpd_ps(_mm_set_pd(p[1], p[0])), b = _mm_castpd_ps(_mm_set_pd(p[3], p[2]));
        // 0x88 picks elements 0 and 2 of a, then of b; 0xdd below picks 1 and 3.
        lo = (F)_mm_shuffle_ps(a, b, 0x88);
        hi = (F)_mm_shuffle_ps(a, b, 0xdd);
    }
    // SSE2 has neither a float shuffle with run-time indices nor a gather, hence the helpers here
    // and below.
    static F permute(F v, I idx) { return lane_by_lane_permute(v, idx); }
    static F gather(const float *base, I idx, I mask) { return lane_by_lane_gather<F>(base, idx, mask); }
};

}  // namespace

#include "engine/lanes.h"

void lanes_run_sse2(LaneJob *job) { lanes_dispatch<Sse2>(job); }
uint64_t lanes_exp_check_sse2(uint64_t first, uint64_t count, uint64_t step) {
    return lanes_exp_mismatches<Sse2>(first, count, step);
}

#endif
