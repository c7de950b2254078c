// exp for a vector of floats, lane by lane, whose every value is the one
// (float)exp((double)q) gives with the C library's exp: the envelope's
// attack and release take it every frame in every lane, and a libm call per
// lane leaves the lanes no faster than one Sound at a time.
//
// The lanes compute exp in double to about 2^-40, well short of what the
// library gives, but rounding to float drops 29 of the double's 52 fraction
// bits, so the two round to the same float unless the exact value lies
// within their errors of a point halfway between two floats. Such a lane is
// recognised by the bits it drops and handed to the library, as is every
// lane outside [-87, 88] (results near or past the ends of the float range,
// infinities, values that are no number). Of values spread over [-3, 0],
// about one lane in 16,000 goes to the library.
//
// Written over the lane record O of a kernel (O::W lanes, O::F floats, O::I
// int32 masks, O::D doubles, O::bits), so the portable, SSE2 and AVX2
// kernels share it; every operation is spelt out, and the build's
// -ffp-contract=off keeps it free of fused multiply-adds. Like the lanes, it
// sits in an anonymous namespace and includes nothing (the kernel includes
// <cmath> and <cstdint> first). tests/engine_vexp_test.cpp checks it against
// the library densely; its exhaustive mode goes through all 2^32 floats.
#pragma once

namespace {

// The polynomial's coefficients, lowest first: exp on [-ln 2 / 2, ln 2 / 2]
// within a relative 2^-40.2 (a minimax fit, rounded to double).
constexpr double EXP_C[9] = {
    0x1.ffffffffff7a3p-1,  0x1.ffffffffd5637p-1,  0x1.0000000087f40p-1,
    0x1.555555a081de1p-3,  0x1.555554051101ep-5,  0x1.111082af041b9p-7,
    0x1.6c18b339b122fp-10, 0x1.a1a81c4141fb4p-13, 0x1.9eda94f3140e4p-16,
};

// How near, in units of the double's last place, a lane's value may lie to a
// point halfway between two floats and still be handed to the library. When
// it lies farther than its own error (at most 6,576 units over every float
// of [-87, 88]) plus the library's (under 1), the exact value and so the
// library's lie on the same side of that point, and round to the same float.
constexpr int32_t EXP_NEAR = 1 << 14;

// exp(q) in double in every lane, for q within [-87, 88], to about 2^-40.
// (The doubles go out through a reference: a vector wider than the
// instruction set's registers passed by value changes the calling
// convention, and the compiler warns.)
template <class O>
__attribute__((always_inline)) static inline void exp_double_lanes(typename O::F q, typename O::D &y) {
    typedef typename O::D D;
    typedef uint64_t L __attribute__((vector_size(sizeof(D))));

    // x = k ln 2 + r with k whole and |r| <= ln 2 / 2, so exp(x) = 2^k
    // exp(r). Adding 1.5 * 2^52 rounds x / ln 2 to the nearest whole
    // number and leaves it in the low bits. x less k ln 2 is exact (the two
    // lie within a factor of two), and ln 2 in one double errs by under
    // 2^-46 in r for |k| <= 127: little beside the polynomial's error.
    const D x = __builtin_convertvector(q, D);
    const D shift = 0x1.8p52 - D{};
    const D t = x * (0x1.71547652b82fep0 - D{}) + shift;
    const D k = t - shift;
    const D r = x - k * (0x1.62e42fefa39efp-1 - D{});

    // Estrin's scheme: four short chains rather than one of nine steps, so
    // that successive frames' lanes overlap.
    const D r2 = r * r;
    const D r4 = r2 * r2;
    const D a0 = (EXP_C[1] - D{}) * r + (EXP_C[0] - D{});
    const D a1 = (EXP_C[3] - D{}) * r + (EXP_C[2] - D{});
    const D a2 = (EXP_C[5] - D{}) * r + (EXP_C[4] - D{});
    const D a3 = (EXP_C[7] - D{}) * r + (EXP_C[6] - D{});
    const D b0 = a1 * r2 + a0;
    const D b1 = a3 * r2 + a2;
    const D p = ((EXP_C[8] - D{}) * r4 + b1) * r4 + b0;

    // 2^k: the low bits of t hold k; shifted into the exponent field
    // (|k| <= 127, so the double is normal).
    const L scale = ((L)t << 52) + (0x3ff0000000000000u + L{});
    y = p * (D)scale;
}

// (float)exp((double)q) lane by lane in the lanes of want; the other lanes
// keep q, as when the library is called for the lanes of want alone.
template <class O>
__attribute__((always_inline)) static inline typename O::F exp_lanes(typename O::F q, typename O::I want) {
    typedef typename O::F F;
    typedef typename O::I I;
    typedef typename O::D D;
    typedef int64_t L __attribute__((vector_size(sizeof(D))));
    typedef uint32_t U __attribute__((vector_size(sizeof(I))));

    // Outside the range the lanes compute exp(0) instead (their own k would
    // not fit the exponent field); the library gives theirs.
    const I inside = (q >= -87.0f - F{}) & (q <= 88.0f - F{});
    D y;
    exp_double_lanes<O>((F)((I)q & inside), y);

    // The 29 bits that rounding to float drops, against the halfway pattern
    // (a one and 28 zeros): within EXP_NEAR of it, the library decides. The
    // sum is unsigned, as it may wrap.
    const U low = (U)__builtin_convertvector((L)y, I);
    const I near = 2 * EXP_NEAR + 1 + I{} > (I)((low + (EXP_NEAR - 0x10000000u + U{})) & (0x1fffffffu + U{}));

    F E = __builtin_convertvector(y, F);
    const unsigned bits = O::bits((~inside | near) & want);
    if (bits != 0) {
        for (int l = 0; l < O::W; l++)
            if (bits >> l & 1u) E[l] = (float)exp((double)q[l]);
    }
    return (F)(((I)E & want) | ((I)q & ~want));
}

}  // namespace
