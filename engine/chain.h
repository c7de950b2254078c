// Behind engine/audio.h, for the renderer (audio_render.cpp) and its lane
// kernels (lanes.h) only: the stages of a Sound's effect chain. Each stage is
// one small record holding its coefficients and state, with one step, written
// once over a number type N: Scalar, one value, for the frame-by-frame path
// (effect_chain), and Vector<O>, one sample channel of a Sound in each lane,
// for every lane kernel. Both paths make their values with the same text, so
// they agree bit for bit by construction.
//
// The precision and the order of the operations are part of the output: no
// fused multiply-add (the build has -ffp-contract=off and no kernel enables
// FMA), no reassociation, exp and pow taken in double as written.
//
// A record's load fills lane l from a Sound and the record of one of its
// sample channels; store gives that lane's state back. The scalar path has
// the one lane 0, and runs a stage only when the Sound has it; the lanes run
// a stage for every lane when any lane has it, and only the lanes that have
// it take its result and give back its state.
//
// Everything here is in an anonymous namespace and the file includes nothing
// but engine/vexp.h, which is written the same way (its includer brings
// <cmath>, <cstdint> and engine/audio.h): a kernel
// compiles it under its own target options (AVX2), and no function compiled
// so may be merged at link time with a copy compiled for another instruction
// set.
#pragma once

#include "engine/vexp.h"

namespace {

// Ten-pole formant filters for the vowels a, e, i, o, u. Fixed coefficients,
// whatever the engine's rate.
const double VOWEL_TABLE[5][11] = {
    {3.11044e-06, 8.943665402, -36.83889529, 92.01697887, -154.337906, 181.6233289,
     -151.8651235, 89.09614114, -35.10298511, 8.388101016, -0.923313471},
    {4.36215e-06, 8.90438318, -36.55179099, 91.05750846, -152.422234, 179.1170248,
     -149.6496211, 87.78352223, -34.60687431, 8.282228154, -0.914150747},
    {3.33819e-06, 8.893102966, -36.49532826, 90.96543286, -152.4545478, 179.4835618,
     -150.315433, 88.43409371, -34.98612086, 8.407803364, -0.932568035},
    {1.13572e-06, 8.994734087, -37.2084849, 93.22900521, -156.6929844, 184.596544,
     -154.3755513, 90.49663749, -35.58964535, 8.478996281, -0.929252233},
    {4.09431e-07, 8.997322763, -37.20218544, 93.11385476, -156.2530937, 183.7080141,
     -153.2631681, 89.59539726, -35.12454591, 8.338655623, -0.910251753},
};

// --- Number types ---
//
// What a stage asks of its number type N:
//   N::F, N::I, N::D       float, int32_t and double values
//   N::M                   a mask, what comparing two values gives
//   N::splat(x), N::splati(x)   x as an F or an I
//   N::select(m, a, b)     m ? a : b, of F or of I values; a value that is no
//                          number passes through as it is
//   N::and_not(m, n)       m and not n
//   N::any(m)              whether m holds (in some lane)
//   N::abs(x)              |x|
//   N::trunc_small(x)      trunc(x), -0 for a small negative x; defined for
//                          |x| < 2^23, any value elsewhere
//   N::widen(x, d), N::narrow(d)   float into double, double to float (to nearest)
//   N::each(v, m, fn)      fn(v) where m holds, v elsewhere: a libm call, made
//                          one value at a time and only where it is needed
//   N::exp_each(v, m)      (float)exp((double)v) where m holds, v elsewhere,
//                          to the bit; the lanes compute it side by side
//                          (vexp.h) and ask the library only near a tie
//   N::set(v, l, x), N::get(v, l), N::set_mask(m, l, b)   lane l

// One value: the frame-by-frame path.
struct Scalar {
    typedef float F;
    typedef int32_t I;
    typedef double D;
    typedef bool M;
    __attribute__((always_inline)) static F splat(float x) { return x; }
    __attribute__((always_inline)) static I splati(int32_t x) { return x; }
    __attribute__((always_inline)) static F select(M m, F a, F b) { return m ? a : b; }
    __attribute__((always_inline)) static I select(M m, I a, I b) { return m ? a : b; }
    __attribute__((always_inline)) static M and_not(M m, M n) { return m && !n; }
    __attribute__((always_inline)) static bool any(M m) { return m; }
    __attribute__((always_inline)) static F abs(F x) { return fabsf(x); }
    __attribute__((always_inline)) static F trunc_small(F x) { return truncf(x); }
    __attribute__((always_inline)) static void widen(F x, D &to) { to = (double)x; }
    __attribute__((always_inline)) static F narrow(const D &x) { return (float)x; }
    template <class Fn> __attribute__((always_inline)) static F each(F v, M m, Fn fn) { return m ? fn(v) : v; }
    __attribute__((always_inline)) static F exp_each(F v, M m) { return m ? (float)exp((double)v) : v; }
    template <class T> __attribute__((always_inline)) static void set(T &v, int, T x) { v = x; }
    template <class T> __attribute__((always_inline)) static T get(T v, int) { return v; }
    __attribute__((always_inline)) static void set_mask(M &m, int, bool b) { m = b; }
};

// One value per lane of O's vectors: the lane kernels (see lanes.h for O).
// Masks are I values of all bits or none per lane.
template <class O> struct Vector {
    typedef typename O::F F;
    typedef typename O::I I;
    typedef typename O::D D;
    typedef I M;
    static constexpr int W = O::W;
    // Written as x - 0, which is x exactly (-0 and values that are no number
    // included), so that the compiler broadcasts it rather than inserting it
    // lane by lane.
    __attribute__((always_inline)) static F splat(float x) { return x - F{}; }
    __attribute__((always_inline)) static I splati(int32_t x) { return x + I{}; }
    // By bits.
    __attribute__((always_inline)) static F select(M m, F a, F b) { return (F)(((I)a & m) | ((I)b & ~m)); }
    __attribute__((always_inline)) static I select(M m, I a, I b) { return (a & m) | (b & ~m); }
    __attribute__((always_inline)) static M and_not(M m, M n) { return m & ~n; }
    __attribute__((always_inline)) static bool any(M m) { return O::bits(m) != 0; }
    __attribute__((always_inline)) static F abs(F x) { return (F)((I)x & splati(0x7fffffff)); }
    // Converted to integers only where that is defined; the sign put back,
    // so that a small negative value gives -0 as truncf does.
    __attribute__((always_inline)) static F trunc_small(F x) {
        const F t = __builtin_convertvector(__builtin_convertvector(select(abs(x) < splat(8388608.0f), x, splat(0.0f)), I), F);
        return (F)((I)t | ((I)x & splati((int32_t)0x80000000u)));
    }
    // Doubles by reference: a vector of them can be wider than the
    // registers of the kernel's instruction set.
    __attribute__((always_inline)) static void widen(F x, D &to) { to = __builtin_convertvector(x, D); }
    __attribute__((always_inline)) static F narrow(const D &x) { return __builtin_convertvector(x, F); }
    // (fn takes and gives a float: a lambda's body may not receive a
    // kernel's target options, so none takes or gives vectors.)
    template <class Fn> __attribute__((always_inline)) static F each(F v, M m, Fn fn) {
        const unsigned bits = O::bits(m);
        for (int l = 0; l < W; l++)
            if (bits >> l & 1u) v[l] = fn(v[l]);
        return v;
    }
    __attribute__((always_inline)) static F exp_each(F v, M m) { return exp_lanes<O>(v, m); }
    template <class T, class X> __attribute__((always_inline)) static void set(T &v, int l, X x) { v[l] = x; }
    template <class T> __attribute__((always_inline)) static auto get(const T &v, int l) { return v[l]; }
    __attribute__((always_inline)) static void set_mask(M &m, int l, bool b) { m[l] = b ? -1 : 0; }
};

// --- The stages, in the chain's order ---

// trunc(v * q) / q: the linear crush, and the curved one's step. Products of
// 2^23 or more are whole numbers already and pass unchanged (which also keeps
// the integer-free truncation defined).
template <class N> __attribute__((always_inline)) inline typename N::F quantise(typename N::F v, typename N::F q) {
    const typename N::F y = v * q;
    return N::select(N::abs(y) < N::splat(8388608.0f), N::trunc_small(y), y) / q;
}

// The vowel's ten-pole filter, in double precision: its coefficients and
// its last ten outputs, the latest first.
template <class N> struct Formant {
    typedef typename N::F F;
    typedef typename N::D D;
    D c[11], m[10];
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &fx) {
        // The vowel row was checked when the Sound was loaded.
        const double *row = s->do_formant ? VOWEL_TABLE[s->vowel] : nullptr;
#pragma GCC unroll 11
        for (int q = 0; q < 11; q++) N::set(c[q], l, row ? row[q] : 0.0);
#pragma GCC unroll 10
        for (int q = 0; q < 10; q++) N::set(m[q], l, fx.formant_memory[q]);
    }
    __attribute__((always_inline)) void store(int l, ChannelFx &fx) const {
#pragma GCC unroll 10
        for (int q = 0; q < 10; q++) fx.formant_memory[q] = N::get(m[q], l);
    }
    __attribute__((always_inline)) F step(F x) {
        // Summed left to right.
        D wide;
        N::widen(x, wide);
        D y = c[0] * wide + c[1] * m[0];
#pragma GCC unroll 9
        for (int q = 2; q < 11; q++) y = y + c[q] * m[q - 1];
#pragma GCC unroll 9
        for (int q = 9; q > 0; q--) m[q] = m[q - 1];
        m[0] = y;
        return N::narrow(y);
    }
};

// The float just below sqrt(2), where the ladder's saturation turns back.
constexpr float LADDER_SATURATION_EDGE = 1.41421353816986083984375f;

// One of a channel's two ladders (audio.h's Ladder): the low-pass, or with
// HIGH the high-pass. The last of the four poles saturates.
template <class N, bool HIGH> struct LadderFilter {
    typedef typename N::F F;
    F k, p, r, y[4], old[4];
    __attribute__((always_inline)) void load(int l, const Sound *, const ChannelFx &fx) {
        const Ladder &from = HIGH ? fx.highpass : fx.lowpass;
        N::set(k, l, from.k);
        N::set(p, l, from.p);
        N::set(r, l, from.r);
        for (int q = 0; q < 4; q++) {
            N::set(y[q], l, from.y[q]);
            N::set(old[q], l, from.old[q]);
        }
    }
    __attribute__((always_inline)) void store(int l, ChannelFx &fx) const {
        Ladder &to = HIGH ? fx.highpass : fx.lowpass;
        for (int q = 0; q < 4; q++) {
            to.y[q] = N::get(y[q], l);
            to.old[q] = N::get(old[q], l);
        }
    }
    __attribute__((always_inline)) F step(F x) {
        const F u = x - r * y[3];
        F n1, n2, n3, v;
        if constexpr (HIGH) {
            // Each pole takes the pole before it of this frame.
            n1 = (old[0] * p + u * p) - k * y[0];
            n2 = (old[1] * p + p * n1) - k * y[1];
            n3 = (old[2] * p + p * n2) - k * y[2];
            v = (old[3] * p + p * n3) - k * y[3];
            old[0] = u;
            old[1] = n1;
            old[2] = n2;
            old[3] = n3;
        } else {
            // Each pole takes the pole before it of the previous frame; old
            // holds those inputs already times p.
            n1 = p * u + old[0] - k * y[0];
            n2 = p * y[0] + old[1] - k * y[1];
            n3 = p * y[1] + old[2] - k * y[2];
            v = p * y[2] + old[3] - k * y[3];
            old[0] = p * u;
            old[1] = p * y[0];
            old[2] = p * y[1];
            old[3] = p * y[2];
        }
        // The saturation v - v^3/6 rises up to |v| = sqrt(2) (where its
        // slope 1 - v^2/2 is 0) and turns back beyond, where the ladder's
        // feedback would drive it without bound: its input stops at the
        // float just below sqrt(2), and within that range nothing changes (a
        // NaN passes as it is).
        const F edge = N::splat(LADDER_SATURATION_EDGE);
        v = N::select(v > edge, edge, v);
        v = N::select(v < -edge, -edge, v);
        const F n4 = v - v * v * v / N::splat(6.0f);
        y[0] = n1;
        y[1] = n2;
        y[2] = n3;
        y[3] = n4;
        // The high-pass is the input less what the ladder lets through.
        if constexpr (HIGH) return x - n4;
        return n4;
    }
};
template <class N> using LowPass = LadderFilter<N, false>;
template <class N> using HighPass = LadderFilter<N, true>;

// The band-pass, or where pass does not hold the band-reject.
template <class N> struct Band {
    typedef typename N::F F;
    F c, d, g, y2, y1, x1;
    typename N::M pass;
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &fx) {
        N::set(c, l, fx.bp_c);
        N::set(d, l, fx.bp_d);
        N::set(g, l, fx.bp_g);
        N::set(y2, l, fx.bp_y2);
        N::set(y1, l, fx.bp_y1);
        N::set(x1, l, fx.bp_x1);
        N::set_mask(pass, l, s->do_bandpass);
    }
    __attribute__((always_inline)) void store(int l, ChannelFx &fx) const {
        fx.bp_y2 = N::get(y2, l);
        fx.bp_y1 = N::get(y1, l);
        fx.bp_x1 = N::get(x1, l);
    }
    __attribute__((always_inline)) F step(F x) {
        const F b = g * (c * (x - x1 + y1) + (d * y1 - y2));
        x1 = x;
        y2 = y1;
        y1 = b;
        return N::select(pass, b, x - b);
    }
};

// Coarse: hold counts up to n and keeps every n-th value; average counts
// down to n and keeps the mean of each block of |n|. Hold wins when both
// are asked for.
template <class N> struct Coarse {
    typedef typename N::F F;
    typedef typename N::I I;
    typedef typename N::M M;
    I n, count;
    M hold, average;
    F nf, held, sum;
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &fx) {
        N::set(n, l, s->coarse);
        N::set(nf, l, (float)s->coarse);
        N::set_mask(hold, l, s->do_coarse_hold);
        N::set_mask(average, l, !s->do_coarse_hold && s->do_coarse_average);
        N::set(count, l, fx.coarse_count);
        N::set(held, l, fx.coarse_held);
        N::set(sum, l, fx.coarse_sum);
    }
    __attribute__((always_inline)) void store(int l, ChannelFx &fx) const {
        fx.coarse_count = N::get(count, l);
        fx.coarse_held = N::get(held, l);
        fx.coarse_sum = N::get(sum, l);
    }
    __attribute__((always_inline)) F step(F x) {
        const F less = sum - x;
        const I next = N::select(hold, count + N::splati(1), count - N::splati(1));
        const M due = next == n;
        count = N::select(due, N::splati(0), next);
        held = N::select(due, N::select(hold, x, less / nf), held);
        sum = N::select(average, N::select(due, N::splat(0.0f), less), sum);
        return held;
    }
};

// The wave shaper, with the gain compensation when the engine asks for it.
template <class N> struct Shape {
    typedef typename N::F F;
    F k, k1, g2;  // the amount, amount + 1, and the compensation's factor
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &) {
        const float amount = s->shape_amount;
        const float g = 1.0f - 0.15f * amount / (amount + 2.0f);
        N::set(k, l, amount);
        N::set(k1, l, amount + 1.0f);
        N::set(g2, l, g * g);
    }
    __attribute__((always_inline)) void store(int, ChannelFx &) const {}
    __attribute__((always_inline)) F step(F x, bool compensate) const {
        x = k1 * x / (N::abs(x) * k + N::splat(1.0f));
        if (compensate) x = x * g2;
        return x;
    }
};

// The linear crush: q steps to 1.
template <class N> struct Crush {
    typedef typename N::F F;
    F q;
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &) { N::set(q, l, s->crush_step); }
    __attribute__((always_inline)) void store(int, ChannelFx &) const {}
    __attribute__((always_inline)) F step(F x) const { return quantise<N>(x, q); }
};

// The curved crush: q steps of the eighth root; pow only where on holds.
template <class N> struct CurvedCrush {
    typedef typename N::F F;
    F q;
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &) { N::set(q, l, s->crush_step); }
    __attribute__((always_inline)) void store(int, ChannelFx &) const {}
    __attribute__((always_inline)) F step(F x, typename N::M on) const {
        const F sign = N::select(x < N::splat(0.0f), N::splat(-1.0f), N::splat(1.0f));
        F a = N::each(N::abs(x), on, [](float v) { return (float)pow((double)v, 0.125); });
        a = quantise<N>(a, q);
        a = a * a;
        a = a * a;
        a = a * a;
        return sign * a;
    }
};

// The envelope at elapsed time e: attack, hold, release, then silence; exp
// only where on holds.
template <class N> struct Envelope {
    typedef typename N::F F;
    typedef typename N::M M;
    F a, h, r, ah, ahr;  // attack, hold, release, a + h, (a + h) + r
    __attribute__((always_inline)) void load(int l, const Sound *s, const ChannelFx &) {
        N::set(a, l, s->attack);
        N::set(h, l, s->hold);
        N::set(r, l, s->release);
        N::set(ah, l, s->attack + s->hold);
        N::set(ahr, l, (s->attack + s->hold) + s->release);
    }
    __attribute__((always_inline)) void store(int, ChannelFx &) const {}
    __attribute__((always_inline)) F step(F x, F e, M on) const {
        const M attack = a > e;
        const M dead = N::and_not(e > ahr, attack);
        const M release = N::and_not(e > ah, attack | dead);
        const M timed = (attack | release) & on;
        if (!N::any(timed)) return N::select(dead, x * N::splat(0.0f), x);
        const F q = N::select(attack, e * N::splat(-3.0f) / a, (e - a - h) * N::splat(-3.0f) / r);
        const F E = N::exp_each(q, timed);
        const F factor = N::select(attack, N::splat(1.0523957f) - N::splat(1.0523958f) * E,
                                   N::splat(1.0523957f) * E - N::splat(0.0523957f));
        return N::select(attack | release, x * factor, N::select(dead, x * N::splat(0.0f), x));
    }
};

}  // namespace
