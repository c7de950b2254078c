// The portable lane kernel: four lanes of plain vector extensions, which the
// compiler maps onto whatever vector unit the machine has (or none).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/lane_loops.h"
#include "engine/voice.h"

namespace {

// Supplies the vector types and lane primitives that the kernel templates of engine/lanes.h are
// instantiated with, as plain loops over W lanes with no intrinsics. The two functions at the end
// bind them to a lane job and to the exp check.
struct Portable {
    static constexpr int W = PORTABLE_LANES;
    typedef float F __attribute__((vector_size(4 * PORTABLE_LANES)));
    typedef int32_t I __attribute__((vector_size(4 * PORTABLE_LANES)));
    typedef double D __attribute__((vector_size(8 * PORTABLE_LANES)));
    // Lane l becomes bit l, so a mask of {-1, 0, -1, 0} gives 5; exp_lanes tests these bits to
    // find the lanes it hands to the library.
    static unsigned bits(I mask) {
        unsigned b = 0;
        for (int l = 0; l < W; l++) b |= (mask[l] != 0 ? 1u : 0u) << l;
        return b;
    }
    static F loads(float *const *at) {
        F v;
        for (int l = 0; l < W; l++) v[l] = relaxed_load(*at[l]);
        return v;
    }
    static void stores(float *const *at, F v) {
        for (int l = 0; l < W; l++) relaxed_store(*at[l], v[l]);
    }
    static void transpose(F *rows) {
        float t[W][W];
        for (int r = 0; r < W; r++)
            for (int l = 0; l < W; l++) t[l][r] = rows[r][l];
        // Written back only once t is complete, since the loop above still reads rows.
        for (int l = 0; l < W; l++) memcpy(&rows[l], t[l], sizeof rows[l]);
    }
    static void pairs(const float *base, I at, F &lo, F &hi) {
        for (int l = 0; l < W; l++) {
            // Both base[at[l]] and the float after it must be readable, in every lane.
            lo[l] = base[at[l]];
            hi[l] = base[at[l] + 1];
        }
    }
    static F permute(F v, I idx) { return lane_by_lane_permute(v, idx); }
    static F gather(const float *base, I idx, I mask) { return lane_by_lane_gather<F>(base, idx, mask); }
};

}  // namespace

#include "engine/lanes.h"

void lanes_run_portable(LaneJob *job) { lanes_dispatch<Portable>(job); }
uint64_t lanes_exp_check_portable(uint64_t first, uint64_t count, uint64_t step) {
    return lanes_exp_mismatches<Portable>(first, count, step);
}
