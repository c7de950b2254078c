// The AVX2 lane kernel: eight lanes. Only this file's own code is compiled
// for AVX2 (by target options from here on, not for the whole file), and the
// renderer calls it only where the CPU has AVX2. FMA stays off: AVX2 does
// not imply it, and the build forbids contraction anyway.
#if defined(__x86_64__)

#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "engine/voice.h"

// Every header is in: what follows is the AVX2 code, and nothing of a header
// (whose inline functions other files share) is compiled under it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

struct Avx2 {
    static constexpr int W = 8;
    typedef float F __attribute__((vector_size(32)));
    typedef int32_t I __attribute__((vector_size(32)));
    typedef double D __attribute__((vector_size(64)));
    static unsigned bits(I mask) { return (unsigned)_mm256_movemask_ps((__m256)mask); }
    static F loads(float *const *at) {
        return F{relaxed_load(*at[0]), relaxed_load(*at[1]), relaxed_load(*at[2]), relaxed_load(*at[3]),
                 relaxed_load(*at[4]), relaxed_load(*at[5]), relaxed_load(*at[6]), relaxed_load(*at[7])};
    }
    static void stores(float *const *at, F v) {
        alignas(32) float p[8];
        *(F *)p = v;
        __asm__("" : "+m"(p));
#pragma GCC unroll 8
        for (int l = 0; l < 8; l++) relaxed_store(*at[l], p[l]);
    }
    static void transpose(F *rows) {
        __m256 t[8], u[8];
        for (int r = 0; r < 8; r += 2) {
            t[r] = _mm256_unpacklo_ps((__m256)rows[r], (__m256)rows[r + 1]);
            t[r + 1] = _mm256_unpackhi_ps((__m256)rows[r], (__m256)rows[r + 1]);
        }
        for (int r = 0; r < 8; r += 4) {
            u[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
            u[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xee);
            u[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
            u[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xee);
        }
        for (int r = 0; r < 4; r++) {
            rows[r] = (F)_mm256_permute2f128_ps(u[r], u[r + 4], 0x20);
            rows[r + 4] = (F)_mm256_permute2f128_ps(u[r], u[r + 4], 0x31);
        }
    }
    static void pairs(const float *base, I at, F &lo, F &hi) {
        alignas(32) int32_t i[8];
        *(I *)i = at;
        // Through memory: eight loads are cheaper than eight extractions.
        __asm__("" : "+m"(i));
        double p[8];
#pragma GCC unroll 8
        for (int l = 0; l < 8; l++) memcpy(&p[l], base + i[l], sizeof p[l]);
        const __m256 a = _mm256_castpd_ps(_mm256_set_pd(p[3], p[2], p[1], p[0]));
        const __m256 b = _mm256_castpd_ps(_mm256_set_pd(p[7], p[6], p[5], p[4]));
        // Lanes 0 1 4 5 | 2 3 6 7, then in order.
        const __m256 e = _mm256_shuffle_ps(a, b, 0x88), o = _mm256_shuffle_ps(a, b, 0xdd);
        lo = (F)_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xd8));
        hi = (F)_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xd8));
    }
    static F permute(F v, I idx) { return (F)_mm256_permutevar8x32_ps((__m256)v, (__m256i)idx); }
    // One load per lane: on the AMD cores measured, faster than vgatherdps.
    // A lane whose mask is clear reads base[0] and is cleared.
    static F gather(const float *base, I idx, I mask) {
        alignas(32) int32_t at[8];
        *(I *)at = idx & mask;
        __asm__("" : "+m"(at));
        const F v = {base[at[0]], base[at[1]], base[at[2]], base[at[3]],
                     base[at[4]], base[at[5]], base[at[6]], base[at[7]]};
        return (F)((I)v & mask);
    }
};

}  // namespace

#include "engine/lanes.h"

void lanes_run_avx2(LaneJob *job) { lanes_dispatch<Avx2>(job); }
uint64_t lanes_exp_check_avx2(uint64_t first, uint64_t count, uint64_t step) {
    return lanes_exp_mismatches<Avx2>(first, count, step);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
