// Lane operations written one lane after the other, for kernels whose
// instruction set has no single instruction for them. In an anonymous
// namespace, for the reason lanes.h gives: each kernel compiles its own copy
// under its own target options.
#pragma once

namespace {

// v[idx] in each lane.
template <class F, class I> inline F lane_by_lane_permute(F v, I idx) {
    F r;
    for (int l = 0; l < (int)(sizeof(F) / sizeof(float)); l++) r[l] = v[idx[l]];
    return r;
}

// One load per lane, without a branch: a lane whose mask is clear reads
// base[0], which is readable, and is cleared.
template <class F, class I> inline F lane_by_lane_gather(const float *base, I idx, I mask) {
    const I at = idx & mask;
    F v;
    for (int l = 0; l < (int)(sizeof(F) / sizeof(float)); l++) v[l] = base[at[l]];
    return (F)((I)v & mask);
}

}  // namespace
