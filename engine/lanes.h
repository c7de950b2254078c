// The lane group: the Sounds of a LaneJob side by side, one sample channel
// in each lane of a vector, through the playhead, the reads, the effect
// chain and the fades of every frame of a run. Written once over vector
// extensions; each kernel (lanes_*.cpp) includes it after defining its
// instruction set's few operations in a record O:
//   O::W                    lanes
//   O::F, O::I, O::D        W floats, W int32 (also masks: all bits or none), W doubles
//   O::bits(I mask)         one bit per lane whose mask is set
//   O::gather(base, idx, mask)  base[idx] in each lane whose mask is set, else 0
//                           (base[0] is readable, so a lane may read it)
//   O::pairs(base, at, lo, hi)  base[at] into lo and base[at + 1] into hi, in
//                           every lane (the caller makes every at readable)
//   O::permute(v, idx)      v[idx] in each lane
//   O::transpose(rows)      rows[r][l] becomes rows[l][r]
//   O::loads(at), O::stores(at, v)  relaxed_load(*at[l]) into lane l, and
//                           lane l by relaxed_store into *at[l]: the shared
//                           fields of the lanes' Sounds
//
// The kernel also mixes and sends what the lanes give, one Sound after the
// other (see lanes_mix).
//
// Each lane goes through the very operations, in the very order and
// precision, that voice_frame and effect_chain make for one Sound, so each
// lane's values are bit for bit the ones frame-by-frame rendering gives: no
// fused multiply-add (the build has -ffp-contract=off and no kernel enables
// FMA), no reassociation, the same libm calls for exp and pow. A stage runs
// for every lane when any lane has it, and only the lanes that have it take
// its result and give back its state.
//
// This file defines everything in an anonymous namespace and includes
// nothing: a kernel may include it under its own target options (AVX2), and
// no function compiled so may be merged at link time with a copy compiled
// for another instruction set.

namespace {

template <class O> struct Lanes {
    typedef typename O::F F;
    typedef typename O::I I;
    typedef typename O::D D;
    static constexpr int W = O::W;

    // --- Lane arithmetic ---

    // x in every lane. Written as x - 0, which is x exactly (-0 and values
    // that are no number included), so that the compiler broadcasts it
    // rather than inserting it lane by lane.
    __attribute__((always_inline)) static F splat(float x) { return x - F{}; }
    __attribute__((always_inline)) static I splati(int32_t x) { return x + I{}; }
    // mask ? a : b, lane by lane, by bits: a value that is no number passes
    // through as it is.
    __attribute__((always_inline)) static F sel(I mask, F a, F b) {
        return (F)(((I)a & mask) | ((I)b & ~mask));
    }
    __attribute__((always_inline)) static I seli(I mask, I a, I b) { return (a & mask) | (b & ~mask); }
    __attribute__((always_inline)) static F abs(F x) { return (F)((I)x & splati(0x7fffffff)); }
    __attribute__((always_inline)) static bool any(I mask) { return O::bits(mask) != 0; }

    // trunc(v * q) / q, as quantise: products of 2^23 or more pass
    // unchanged, and a small negative product truncates to -0.
    __attribute__((always_inline)) static F quantise(F v, F q) {
        const F y = v * q;
        const I small = abs(y) < splat(8388608.0f);
        const F t = __builtin_convertvector(__builtin_convertvector(sel(small, y, splat(0.0f)), I), F);
        const F signed_t = (F)((I)t | ((I)y & splati((int32_t)0x80000000u)));
        return sel(small, signed_t, y) / q;
    }

    // --- The playhead and the reads, per lane ---
    F position, speed, begin, accel_step, elapsed;
    I accelerating;   // accelerate is other than 0
    // A frame read at playhead P takes the value at origin + trunc(P) *
    // stride from the job's base, when trunc(P) lies strictly between lo1
    // and hi1, and interpolates towards the value one stride on when it
    // also lies strictly between lo2 and hi2 (see load).
    I origin, stride, lo1, hi1, lo2, hi2;
    // Reversed lanes, and -1 in them: a reversed lane's two frames lie at
    // origin + trunc(P) * stride - 1 and one float on, in the other order.
    I reversed, back;
    // Lanes of two-channel data; narrow: no lane's data has more than two
    // channels, so trunc(P) * channels needs no multiply.
    I two;
    bool narrow;
    I active;         // lanes still rendering
    I filled;         // lanes the group fills

    // --- The effect chain: one small record of lanes per stage ---
    // Each holds a stage's coefficients and state and makes its operation
    // for one frame; chain_frames runs them one after another over a run,
    // each with its record copied into locals that the loop keeps in
    // registers.

    struct Formant {
        D c[11], m[10];
        __attribute__((always_inline)) F run(F x) {
            // Summed left to right, as formant sums its eleven terms.
            D y = c[0] * __builtin_convertvector(x, D) + c[1] * m[0];
            for (int q = 2; q < 11; q++) y = y + c[q] * m[q - 1];
            for (int q = 9; q > 0; q--) m[q] = m[q - 1];
            m[0] = y;
            return __builtin_convertvector(y, F);
        }
    };

    // The low-pass ladder: each stage takes the previous stage's output of
    // the previous frame; old holds the stage inputs already times p.
    struct LowPass {
        F k, p, r, y[4], old[4];
        __attribute__((always_inline)) F run(F x) {
            const F y1 = y[0], y2 = y[1], y3 = y[2], y4 = y[3];
            const F u = x - r * y4;
            const F n1 = p * u + old[0] - k * y1;
            const F n2 = p * y1 + old[1] - k * y2;
            const F n3 = p * y2 + old[2] - k * y3;
            const F v = p * y3 + old[3] - k * y4;
            const F n4 = v - v * v * v / splat(6.0f);
            old[0] = p * u;
            old[1] = p * y1;
            old[2] = p * y2;
            old[3] = p * y3;
            y[0] = n1;
            y[1] = n2;
            y[2] = n3;
            y[3] = n4;
            return n4;
        }
    };

    // The high-pass ladder: each stage takes the stage before it of this
    // frame, and the result is the input less its low-passed part.
    struct HighPass {
        F k, p, r, y[4], old[4];
        __attribute__((always_inline)) F run(F x) {
            const F u = x - r * y[3];
            const F n1 = (old[0] * p + u * p) - k * y[0];
            const F n2 = (old[1] * p + p * n1) - k * y[1];
            const F n3 = (old[2] * p + p * n2) - k * y[2];
            const F v = (old[3] * p + p * n3) - k * y[3];
            const F n4 = v - v * v * v / splat(6.0f);
            old[0] = u;
            old[1] = n1;
            old[2] = n2;
            old[3] = n3;
            y[0] = n1;
            y[1] = n2;
            y[2] = n3;
            y[3] = n4;
            return x - n4;
        }
    };

    struct Band {
        F c, d, g, y2, y1, x1;
        I pass;  // band-pass lanes; the others reject the band
        __attribute__((always_inline)) F run(F x) {
            const F b = g * (c * (x - x1 + y1) + (d * y1 - y2));
            x1 = x;
            y2 = y1;
            y1 = b;
            return sel(pass, b, x - b);
        }
    };

    // Hold lanes count up to n and keep every n-th value; averaging lanes
    // count down to n and keep the mean of each block of |n|.
    struct Coarse {
        I n, count, hold, average;
        F nf, held, sum;
        __attribute__((always_inline)) F run(F x) {
            const F less = sum - x;
            const I next = seli(hold, count + splati(1), count - splati(1));
            const I due = next == n;
            count = seli(due, splati(0), next);
            held = sel(due, sel(hold, x, less / nf), held);
            sum = sel(average, sel(due, splat(0.0f), less), sum);
            return held;
        }
    };

    struct Shape {
        F k, k1, g2;  // the amount, amount + 1, and the compensation's factor
        __attribute__((always_inline)) F run(F x, bool compensate) const {
            x = k1 * x / (abs(x) * k + splat(1.0f));
            if (compensate) x = x * g2;
            return x;
        }
    };

    // Each lane in bits through fn, one at a time (the libm calls).
    template <class Fn> __attribute__((always_inline)) static F each(F v, unsigned bits, Fn fn) {
        for (int l = 0; l < W; l++)
            if (bits >> l & 1u) v[l] = fn(v[l]);
        return v;
    }

    // Curved crush; pow only in the lanes of bits.
    __attribute__((always_inline)) static F curved(F x, F q, unsigned bits) {
        const F sign = sel(x < splat(0.0f), splat(-1.0f), splat(1.0f));
        F a = each(abs(x), bits, [](float v) { return (float)pow((double)v, 0.125); });
        a = quantise(a, q);
        a = a * a;
        a = a * a;
        a = a * a;
        return sign * a;
    }

    struct Envelope {
        F a, h, r, ah, ahr;  // attack, hold, release, a + h, (a + h) + r
        // e: elapsed; exp only in the lanes of timed.
        __attribute__((always_inline)) F run(F x, F e, I on) const {
            const I attack = a > e;
            const I dead = ~attack & (e > ahr);
            const I release = ~attack & ~dead & (e > ah);
            const I timed = (attack | release) & on;
            if (!any(timed)) return sel(dead, x * splat(0.0f), x);
            const F q = sel(attack, e * splat(-3.0f) / a, (e - a - h) * splat(-3.0f) / r);
            const F E = each(q, O::bits(timed), [](float v) { return (float)exp((double)v); });
            const F factor =
                sel(attack, splat(1.0523957f) - splat(1.0523958f) * E, splat(1.0523957f) * E - splat(0.0523957f));
            return sel(attack | release, x * factor, sel(dead, x * splat(0.0f), x));
        }
    };

    // Switches per lane, and whether some lane has each stage.
    I formant_on, lowpass_on, highpass_on, band_on, coarse_on, shape_on, crush_on, curved_on, envelope_on;
    bool any_formant, any_lowpass, any_highpass, any_band, any_coarse, any_shape, any_crush, any_curved,
        any_envelope;
    Formant fo;
    LowPass lp;
    HighPass hp;
    Band bp;
    Coarse co;
    Shape sh;
    F crush_q;
    Envelope env;

    // Runs stage over frames 0 .. m - 1 of x, frame by frame, with its
    // record in locals; a lane whose switch is off keeps its value. When
    // every lane of the group has the stage (on holds every lane filled), no
    // lane needs keeping: what lanes past the group hold is never read.
    template <class Stage>
    __attribute__((always_inline)) void over_frames(Stage &stage, I on, float (*x)[MAX_LANES], int32_t m) const {
        Stage local = stage;
        if (!any(filled & ~on)) {
            for (int32_t k = 0; k < m; k++) *(F *)x[k] = local.run(*(const F *)x[k]);
        } else {
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = sel(on, local.run(v), v);
            }
        }
        stage = local;
    }

    // The chain for one frame, stage after stage on the records as they
    // are; active holds the lanes still rendering (no libm call for the
    // others). For a group whose chains hold at most one filter, run inside
    // the frame loop, where the filter's wait overlaps the playhead's work.
    __attribute__((always_inline)) F chain_frame(F x, F e, I active, bool compensate) {
        if (any_formant) x = sel(formant_on, fo.run(x), x);
        if (any_lowpass) x = sel(lowpass_on, lp.run(x), x);
        if (any_highpass) x = sel(highpass_on, hp.run(x), x);
        if (any_band) x = sel(band_on, bp.run(x), x);
        if (any_coarse) x = sel(coarse_on, co.run(x), x);
        if (any_shape) x = sel(shape_on, sh.run(x, compensate), x);
        if (any_crush) x = sel(crush_on, quantise(x, crush_q), x);
        if (any_curved) x = sel(curved_on, curved(x, crush_q, O::bits(curved_on & active)), x);
        if (any_envelope) x = sel(envelope_on, env.run(x, e, envelope_on & active), x);
        return x;
    }

    // Filters (stages with state that waits on itself) some lane has.
    int32_t filters(void) const { return any_formant + any_lowpass + any_highpass + any_band; }

    // The chain over frames 0 .. m - 1 of a run, stage after stage, in the
    // chain's order: x holds each frame's values, read and rewritten; e the
    // elapsed time each frame's envelope reads; until, per lane, the frames
    // it renders (no libm call is made for a lane past them). (No lambda
    // here takes or gives vectors: a kernel's target options would not
    // reach it.)
    void chain_frames(float (*x)[MAX_LANES], const float (*e)[MAX_LANES], int32_t m, I until, bool compensate) {
        if (any_formant) over_frames(fo, formant_on, x, m);
        if (any_lowpass) over_frames(lp, lowpass_on, x, m);
        if (any_highpass) over_frames(hp, highpass_on, x, m);
        if (any_band) over_frames(bp, band_on, x, m);
        if (any_coarse) over_frames(co, coarse_on, x, m);
        if (any_shape) {
            const Shape st = sh;
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = sel(shape_on, st.run(v, compensate), v);
            }
        }
        if (any_crush) {
            const F q = crush_q;
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = sel(crush_on, quantise(v, q), v);
            }
        }
        if (any_curved) {
            const F q = crush_q;
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = sel(curved_on, curved(v, q, O::bits(curved_on & (splati(k) < until))), v);
            }
        }
        if (any_envelope) {
            const Envelope st = env;
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = sel(envelope_on, st.run(v, *(const F *)e[k], envelope_on & (splati(k) < until)), v);
            }
        }
    }

    // --- Into and out of the records ---

    void load(const LaneJob &job) {
        for (int l = 0; l < W; l++) {
            const bool used = l < job.lanes;
            const int32_t q = used ? job.lane_sound[l] : 0;
            const Sound *s = job.sound[q];
            const Voice &v = *job.voice[q];
            const ChannelFx Z = {};
            const ChannelFx &Fx = used ? s->fx[job.channel[l]] : Z;
            position[l] = used ? v.position : 0.0f;
            speed[l] = used ? v.speed : 0.0f;
            begin[l] = used ? v.begin : 0.0f;
            accel_step[l] = used ? v.accelerate / job.rate : 0.0f;
            accelerating[l] = used && v.accelerate != 0.0f ? -1 : 0;
            elapsed[l] = used ? v.elapsed : 0.0f;
            active[l] = used ? -1 : 0;
            filled[l] = used ? -1 : 0;
            // The reads of voice_frame, in terms of ip = trunc(P): frame f =
            // ip (reversed: N - ip) is read when 0 <= f < N, and frame f + 1
            // (reversed: f - 1) as well when it is in range too. The value of
            // frame f of channel j lies at off + f * C + j.
            const int32_t N = used ? (int32_t)v.N : 0, C = used ? v.C : 1;
            const int32_t at = used ? job.off[l] + job.channel[l] : 0;
            reversed[l] = used && v.reverse ? -1 : 0;
            back[l] = reversed[l];
            two[l] = used && C == 2 ? -1 : 0;
            if (l == 0) narrow = true;
            narrow = narrow && (!used || C <= 2);
            if (used && v.reverse) {
                origin[l] = at + N * C;
                stride[l] = -C;
                lo1[l] = 0;
                hi1[l] = N + 1;
                lo2[l] = 0;
                hi2[l] = N;
            } else {
                origin[l] = at;
                stride[l] = C;
                lo1[l] = -1;
                hi1[l] = N;
                lo2[l] = -1;
                hi2[l] = N - 1;
            }

            const bool fx = used && v.fx_on;
            formant_on[l] = fx && s->do_formant ? -1 : 0;
            lowpass_on[l] = fx && s->do_lowpass ? -1 : 0;
            highpass_on[l] = fx && s->do_highpass ? -1 : 0;
            band_on[l] = fx && (s->do_bandpass || s->do_bandreject) ? -1 : 0;
            bp.pass[l] = fx && s->do_bandpass ? -1 : 0;
            co.hold[l] = fx && s->do_coarse_hold ? -1 : 0;
            co.average[l] = fx && !s->do_coarse_hold && s->do_coarse_average ? -1 : 0;
            coarse_on[l] = co.hold[l] | co.average[l];
            shape_on[l] = fx && s->do_shape ? -1 : 0;
            crush_on[l] = fx && s->do_crush ? -1 : 0;
            curved_on[l] = fx && !s->do_crush && s->do_crush_curved ? -1 : 0;
            envelope_on[l] = fx && s->do_envelope ? -1 : 0;

            const double *row = used ? job.vowel[q] : nullptr;
            for (int c = 0; c < 11; c++) fo.c[c][l] = row ? row[c] : 0.0;
            for (int c = 0; c < 10; c++) fo.m[c][l] = Fx.formant_memory[c];
            lp.k[l] = Fx.lowpass.k;
            lp.p[l] = Fx.lowpass.p;
            lp.r[l] = Fx.lowpass.r;
            hp.k[l] = Fx.highpass.k;
            hp.p[l] = Fx.highpass.p;
            hp.r[l] = Fx.highpass.r;
            for (int c = 0; c < 4; c++) {
                lp.y[c][l] = Fx.lowpass.y[c];
                lp.old[c][l] = Fx.lowpass.old[c];
                hp.y[c][l] = Fx.highpass.y[c];
                hp.old[c][l] = Fx.highpass.old[c];
            }
            bp.c[l] = Fx.bp_c;
            bp.d[l] = Fx.bp_d;
            bp.g[l] = Fx.bp_g;
            bp.y2[l] = Fx.bp_y2;
            bp.y1[l] = Fx.bp_y1;
            bp.x1[l] = Fx.bp_x1;
            const int32_t n = used ? s->coarse : 0;
            co.n[l] = n;
            co.nf[l] = (float)n;
            co.count[l] = Fx.coarse_count;
            co.held[l] = Fx.coarse_held;
            co.sum[l] = Fx.coarse_sum;
            // As shape forms them, once for the run.
            const float k = used ? s->shape_amount : 0.0f;
            const float g = 1.0f - 0.15f * k / (k + 2.0f);
            sh.k[l] = k;
            sh.k1[l] = k + 1.0f;
            sh.g2[l] = g * g;
            crush_q[l] = used ? s->crush_step : 1.0f;
            const float A = used ? s->attack : 0.0f, H = used ? s->hold : 0.0f, R = used ? s->release : 0.0f;
            env.a[l] = A;
            env.h[l] = H;
            env.r[l] = R;
            env.ah[l] = A + H;
            env.ahr[l] = (A + H) + R;
        }
        any_formant = any(formant_on);
        any_lowpass = any(lowpass_on);
        any_highpass = any(highpass_on);
        any_band = any(band_on);
        any_coarse = any(coarse_on);
        any_shape = any(shape_on);
        any_crush = any(crush_on);
        any_curved = any(curved_on);
        any_envelope = any(envelope_on);
    }

    // Gives lane l's state back to its Sound's records: the chain's state of
    // the stages it has, and, from a Sound's first lane, the playhead.
    void store_lane(const LaneJob &job, int l) {
        const int32_t q = job.lane_sound[l];
        Sound *s = job.sound[q];
        ChannelFx &Fx = s->fx[job.channel[l]];
        if (job.first_lane[q] == l) {
            Voice &v = *job.voice[q];
            v.position = position[l];
            v.speed = speed[l];
            if (job.elapsed) v.elapsed = elapsed[l];
        }
        if (formant_on[l])
            for (int c = 0; c < 10; c++) Fx.formant_memory[c] = fo.m[c][l];
        if (lowpass_on[l])
            for (int c = 0; c < 4; c++) {
                Fx.lowpass.y[c] = lp.y[c][l];
                Fx.lowpass.old[c] = lp.old[c][l];
            }
        if (highpass_on[l])
            for (int c = 0; c < 4; c++) {
                Fx.highpass.y[c] = hp.y[c][l];
                Fx.highpass.old[c] = hp.old[c][l];
            }
        if (band_on[l]) {
            Fx.bp_y2 = bp.y2[l];
            Fx.bp_y1 = bp.y1[l];
            Fx.bp_x1 = bp.x1[l];
        }
        if (coarse_on[l]) {
            Fx.coarse_count = co.count[l];
            Fx.coarse_held = co.held[l];
            Fx.coarse_sum = co.sum[l];
        }
    }
};

// The lanes of Sound q of the job, as a mask.
template <class O> static inline typename O::I sound_lanes(const LaneJob &job, int32_t q) {
    const int32_t from = job.first_lane[q];
    const int32_t to = q + 1 < job.sounds ? job.first_lane[q + 1] : job.lanes;
    typename O::I m;
    for (int l = 0; l < O::W; l++) m[l] = l >= from && l < to ? -1 : 0;
    return m;
}

// Unaligned loads and stores of W floats.
template <class F> __attribute__((always_inline)) static inline F load_frames(const float *p) {
    F v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <class F> __attribute__((always_inline)) static inline void store_frames(float *p, F v) {
    memcpy(p, &v, sizeof v);
}

// What a frame adds to one output or delay value: v, or -0 (which leaves
// every sum as it is, where adding +0 would turn a -0 sum into +0) when va *
// 0 + vb * 0 == 0, voice_frame's test that both of a channel's values are
// finite, fails.
static inline float kept(float va, float vb, float v) {
    uint32_t t;
    const float z = va * 0.0f + vb * 0.0f;
    memcpy(&t, &z, sizeof t);
    return (t & 0x7fffffffu) == 0 ? v : -0.0f;
}

// The same test for W frames: the mask of the frames whose two values are
// both finite.
template <class G>
__attribute__((always_inline)) static inline typename G::I finite_pair(typename G::F va, typename G::F vb) {
    typedef typename G::I I;
    return ((I)(va * G::splat(0.0f) + vb * G::splat(0.0f)) & G::splati(0x7fffffff)) == G::splati(0);
}

// delay_add's sum: to + add, unless that is not finite.
static inline float slot_sum(float to, float add) {
    const float sum = to + add;
    uint32_t bits;
    memcpy(&bits, &sum, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u ? sum : to;
}

// The sends of frames 0 .. m - 1 of a lane to one line, channel b's when B,
// as delay_add makes them. Frame k's slot is first + k ahead of the cursor,
// so the slots run in at most two stretches, split where the line wraps.
template <class O, bool B>
static void lane_send(const float *y, DelayLine *line, int32_t first, float ga, float gb, float amount, int32_t m) {
    typedef Lanes<O> G;
    typedef typename G::F F;
    typedef typename G::I I;
    constexpr int W = O::W;
    int32_t slot = line->cursor + first;
    if (slot >= DELAY_LENGTH) slot -= DELAY_LENGTH;
    const F vga = G::splat(ga), vgb = G::splat(gb), vamount = G::splat(amount);
    int32_t k = 0;
    while (k < m) {
        const int32_t stretch = m - k < DELAY_LENGTH - slot ? m - k : DELAY_LENGTH - slot;
        float *to = line->slots + slot;
        const float *ys = y + k;
        int32_t j = 0;
        for (; j + W <= stretch; j += W) {
            const F v = load_frames<F>(ys + j), va = vga * v, vb = vgb * v;
            const F add = G::sel(finite_pair<G>(va, vb), B ? vb : va, G::splat(-0.0f)) * vamount;
            const F old = load_frames<F>(to + j), sum = old + add;
            const I finite = ((I)sum & G::splati(0x7f800000)) != G::splati(0x7f800000);
            store_frames(to + j, G::sel(finite, sum, old));
        }
        for (; j < stretch; j++) {
            const float va = ga * ys[j], vb = gb * ys[j];
            to[j] = slot_sum(to[j], kept(va, vb, B ? vb : va) * amount);
        }
        k += stretch;
        slot = 0;
    }
}

// Gains, mixing and sends of the run's frames 0 .. frames - 1, from the
// faded values the lanes left frame by frame: W frames at a time, lane
// after lane (which is Sound after Sound, and a Sound's channel 0 before
// its channel 1), channel a before channel b, as voice_frame adds them, so
// that every output and delay value receives its sums in the order of the
// playing list. A lane's value that is no number or infinite is left out,
// as voice_frame leaves it out. The two output channels of the first lane,
// where most lanes mix, are summed in registers over each W frames.
template <class O> static void lanes_mix(LaneJob &job, int32_t frames) {
    typedef Lanes<O> G;
    typedef typename G::F F;
    typedef typename G::I I;
    constexpr int W = O::W;
    float (*const yk)[MAX_LANES] = job.y_frames;
    float (*const y)[RUN_FRAMES] = job.y;
    const int32_t lanes = job.lanes;
    // Per lane and channel a, b: where it mixes: 0 or 1, a register; 2,
    // memory at out; 3, nowhere.
    float *oa[MAX_LANES], *ob[MAX_LANES];
    int8_t ra[MAX_LANES], rb[MAX_LANES];
    float ga[MAX_LANES], gb[MAX_LANES], send[MAX_LANES];
    int32_t m[MAX_LANES], la[MAX_LANES], lb[MAX_LANES];
    float *reg[2] = {nullptr, nullptr};
    bool sends = false;
    for (int32_t l = 0; l < lanes; l++) {
        const int32_t q = job.lane_sound[l], j = job.channel[l];
        const Voice &v = *job.voice[q];
        const int32_t a = v.out_a[j], b = v.out_b[j];
        oa[l] = (uint32_t)a < (uint32_t)job.outputs ? job.out[a] : nullptr;
        ob[l] = (uint32_t)b < (uint32_t)job.outputs ? job.out[b] : nullptr;
        if (l == 0) {
            reg[0] = oa[0];
            reg[1] = ob[0] != oa[0] ? ob[0] : nullptr;
        }
        ra[l] = !oa[l] ? 3 : oa[l] == reg[0] ? 0 : oa[l] == reg[1] ? 1 : 2;
        rb[l] = !ob[l] ? 3 : ob[l] == reg[0] ? 0 : ob[l] == reg[1] ? 1 : 2;
        la[l] = (uint32_t)a < (uint32_t)job.line_count ? a : -1;
        lb[l] = (uint32_t)b < (uint32_t)job.line_count ? b : -1;
        ga[l] = v.gain_a[j];
        gb[l] = v.gain_b[j];
        send[l] = v.send > 0.0f && job.line_count > 0 ? v.send : 0.0f;
        sends = sends || send[l] > 0.0f;
        m[l] = job.staged[q];
    }
    const F minus_zero = G::splat(-0.0f);
    I frame;
    for (int w = 0; w < W; w++) frame[w] = w;
    // The common case: every lane mixes into the first lane's two channels,
    // a then b. Its gains per lane, NaN in lanes past the group's, whose
    // values the finiteness test then leaves out.
    bool two = reg[0] && reg[1];
    int32_t fewest = frames;
    F vga[W], vgb[W];
    for (int l = 0; l < W; l++) {
        const bool used = l < lanes;
        vga[l] = G::splat(used ? ga[l] : __builtin_nanf(""));
        vgb[l] = G::splat(used ? gb[l] : __builtin_nanf(""));
        if (used) {
            two = two && ra[l] == 0 && rb[l] == 1;
            if (m[l] < fewest) fewest = m[l];
        }
    }
    int32_t k = 0;
    for (; k < frames && k + W <= job.len; k += W) {
        F rows[W];
        for (int r = 0; r < W; r++) rows[r] = *(const F *)yk[k + r];
        O::transpose(rows);
        if (sends)
            for (int l = 0; l < W; l++) *(F *)&y[l][k] = rows[l];
        if (two && k + W <= fewest) {
            F acc0 = load_frames<F>(reg[0] + k), acc1 = load_frames<F>(reg[1] + k);
#pragma GCC unroll 8
            for (int l = 0; l < W; l++) {
                const F va = vga[l] * rows[l], vb = vgb[l] * rows[l];
                const I keep = finite_pair<G>(va, vb);
                acc0 = acc0 + G::sel(keep, va, minus_zero);
                acc1 = acc1 + G::sel(keep, vb, minus_zero);
            }
            store_frames(reg[0] + k, acc0);
            store_frames(reg[1] + k, acc1);
            continue;
        }
        F acc0 = reg[0] ? load_frames<F>(reg[0] + k) : minus_zero;
        F acc1 = reg[1] ? load_frames<F>(reg[1] + k) : minus_zero;
        for (int32_t l = 0; l < lanes; l++) {
            const F va = vga[l] * rows[l], vb = vgb[l] * rows[l];
            I keep = finite_pair<G>(va, vb);
            if (m[l] - k < W) keep = keep & (frame < G::splati(m[l] - k));
            const F A = G::sel(keep, va, minus_zero), B = G::sel(keep, vb, minus_zero);
            if (ra[l] == 0) acc0 = acc0 + A;
            else if (ra[l] == 1) acc1 = acc1 + A;
            else if (ra[l] == 2) store_frames(oa[l] + k, load_frames<F>(oa[l] + k) + A);
            if (rb[l] == 0) acc0 = acc0 + B;
            else if (rb[l] == 1) acc1 = acc1 + B;
            else if (rb[l] == 2) store_frames(ob[l] + k, load_frames<F>(ob[l] + k) + B);
        }
        if (reg[0]) store_frames(reg[0] + k, acc0);
        if (reg[1]) store_frames(reg[1] + k, acc1);
    }
    // The run's last frames, fewer than W: one at a time, lane after lane.
    for (; k < frames; k++)
        for (int32_t l = 0; l < lanes; l++) {
            if (sends) y[l][k] = yk[k][l];
            if (k >= m[l]) continue;
            const float va = ga[l] * yk[k][l], vb = gb[l] * yk[k][l];
            if (oa[l]) oa[l][k] = oa[l][k] + kept(va, vb, va);
            if (ob[l]) ob[l][k] = ob[l][k] + kept(va, vb, vb);
        }
    if (!sends) return;
    // Each frame sends to a slot of its own, so line b after line a gives
    // every slot its sums in voice_frame's order, even when a and b are one.
    for (int32_t l = 0; l < lanes; l++) {
        if (!(send[l] > 0.0f)) continue;
        if (la[l] >= 0) lane_send<O, false>(y[l], &job.lines[la[l]], job.send_first, ga[l], gb[l], send[l], m[l]);
        if (lb[l] >= 0) lane_send<O, true>(y[l], &job.lines[lb[l]], job.send_first, ga[l], gb[l], send[l], m[l]);
    }
}

// The run: frames 0 .. len - 1 of every lane. FX: some lane has an effect;
// ELAPSED: some lane has the envelope, so elapsed is formed every frame
// (otherwise the caller brings it up to date once the run is done);
// ACCELERATE: some lane's speed changes.
template <class O, bool FX, bool ELAPSED, bool ACCELERATE> static void lanes_run(LaneJob &job) {
    typedef Lanes<O> G;
    typedef typename G::F F;
    typedef typename G::I I;
    typedef typename G::D D;
    constexpr int W = O::W;
    G g;
    g.load(job);

    const int32_t len = job.len, sounds = job.sounds;
    const float *const base = job.base;
    const bool compensate = job.compensate;
    const bool pairs = job.pairs, reverse = job.reverse, narrow = g.narrow;
    // Several filters overflow the registers in one loop: they run after
    // it, each over the whole run.
    const bool fused = FX && g.filters() <= 1;
    D inv_rate;
    for (int l = 0; l < W; l++) inv_rate[l] = job.inv_rate;
    // Where each Sound's end is read (per Sound slot q < W) and where each
    // lane publishes its playhead: a Sound's first lane into the Sound,
    // every other lane (a second channel, a lane past the group, a Sound
    // that has finished) into a spare float, so that every frame does the
    // same W stores. In a group with a two-channel Sound the slots are not
    // the lanes: each lane takes its Sound's end through a permutation.
    float spare = 0.0f;
    float *end_at[W], *position_at[W];
    I lane_slot;
    bool permute = false;
    for (int q = 0; q < W; q++) {
        end_at[q] = q < sounds ? &job.sound[q]->end : &spare;
        position_at[q] = &spare;
        lane_slot[q] = q < job.lanes ? job.lane_sound[q] : 0;
        permute = permute || (q < job.lanes && job.lane_sound[q] != q);
    }
    for (int32_t q = 0; q < sounds; q++) position_at[job.first_lane[q]] = &job.sound[q]->position;
    for (int32_t q = 0; q < sounds; q++) {
        job.staged[q] = len;
        job.end[q] = LANE_PLAYS;
    }

    // The lanes' ends, read again only while another thread moves one or
    // after it has (ends_moved): a voice that sound_alloc steals must start
    // its fade where it is, not where a run began. The count is read first,
    // so that a move after it is seen in the next frame.
    uint32_t seen = std::atomic_ref<uint32_t>(ends_moved).load(std::memory_order_acquire);
    F end = O::loads(end_at);
    if (permute) end = O::permute(end, lane_slot);
    // A move under way: read the ends again every frame until it is done.
    if (seen & 1u) seen = seen - 1u;
    float (*const yk)[MAX_LANES] = job.y_frames;
    float (*const fk)[MAX_LANES] = job.fade_frames;
    float (*const ek)[MAX_LANES] = job.elapsed_frames;
    int32_t staged = len;
    // The moving values and those every frame reads, out of the record so
    // that the loop can keep them in registers.
    F position = g.position, speed = g.speed;
    I active = g.active, accelerating = g.accelerating;
    const F begin = g.begin;
    const I lo2 = g.lo2, hi2 = g.hi2, stride = g.stride, pair_origin = g.origin + g.back;
    for (int32_t k = 0; k < len; k++) {
        const uint32_t moved = std::atomic_ref<uint32_t>(ends_moved).load(std::memory_order_acquire);
        if (moved != seen) {
            if (!(moved & 1u)) seen = moved;
            end = O::loads(end_at);
            if (permute) end = O::permute(end, lane_slot);
        }
        const F P = position;

        // Fade factor: ramps over FADE_FRAMES sample frames at both ends
        // (16 * 0.0625 is 1 exactly).
        const F to_end = end - P, from_begin = P - begin;
        F fade = G::sel(to_end < G::splat(16.0f), to_end,
                        G::sel(from_begin < G::splat(16.0f), from_begin, G::splat(16.0f))) *
                 G::splat(0.0625f);
        fade = G::sel(fade > G::splat(0.0f), fade, G::splat(0.0f));

        // Advancing. Every lane's begin and end lie inside what the reads
        // can convert (see lanes_take), so a playhead that moves on inside
        // its span is one the next frame can read.
        const F old_speed = speed;
        if (ACCELERATE) speed = G::sel(accelerating, speed + g.accel_step, speed);
        position = P + speed;
        const F e = g.elapsed;
        if (ELAPSED) g.elapsed = __builtin_convertvector(inv_rate + __builtin_convertvector(g.elapsed, D), F);
        const I moves = (position < end) & (position >= begin) & (position != P);
        I finishing = G::splati(0);
        bool retire = false;
        // Rare (a pass's end, a playhead that stands): the frames that only
        // move on fall straight through.
        if (G::any(active & ~moves)) [[unlikely]] {
            for (int32_t q = 0; q < sounds; q++) {
                const int32_t l = job.first_lane[q];
                if (!(active[l] && !moves[l])) continue;
                Voice &v = *job.voice[q];
                v.position = position[l];
                v.speed = speed[l];
                v.end = end[l];
                const I lanes = sound_lanes<O>(job, q);
                if (advance_rare(job.sound[q], v, P[l], old_speed[l], job.second)) {
                    position = G::sel(lanes, G::splat(v.position), position);
                } else {
                    job.staged[q] = k + 1;
                    job.end[q] = LANE_FINISHED;
                    finishing = finishing | lanes;
                    position_at[l] = &spare;
                    retire = true;
                }
            }
        }
        // Published every frame for sound_alloc, which shortens a stolen
        // voice to 16 frames past the playhead it reads.
        O::stores(position_at, position);

        // The reads, with linear interpolation; a frame outside the data
        // reads 0, and the one after the last is not interpolated towards.
        // A lane that no longer renders stands at 0.
        const I ip = __builtin_convertvector(P, I);
        const F frac = P - __builtin_convertvector(ip, F);
        const I inside2 = (ip > lo2) & (hi2 > ip);
        F x;
        if (pairs && !G::any(active & ~inside2)) {
            // Every lane reads two frames one float apart: one load each.
            // A lane that no longer renders reads base[0] and base[1].
            F lo, hi;
            // The stride is 1 or -1 here: trunc(P) * stride without a multiply.
            O::pairs(base, (pair_origin + ((ip ^ g.reversed) - g.reversed)) & active, lo, hi);
            const F x1 = reverse ? G::sel(g.reversed, hi, lo) : lo;
            const F x2 = reverse ? G::sel(g.reversed, lo, hi) : hi;
            x = x1 + (x2 - x1) * frac;
        } else {
            const I valid = active & (ip > g.lo1) & (g.hi1 > ip), valid2 = active & inside2;
            const I at = ip & valid;
            // trunc(P) * stride: without a multiply (which SSE2 lacks) for
            // one or two channels, the sign from the reversed lanes.
            const I idx = g.origin + (narrow ? (((at + (at & g.two)) ^ g.reversed) - g.reversed) : at * stride);
            const F x1 = O::gather(base, idx, valid);
            const F x2 = O::gather(base, idx + stride, valid2);
            x = G::sel(valid2, x1 + (x2 - x1) * frac, x1);
        }

        if (FX && !fused) {
            // The chain runs after the loop, stage after stage.
            *(F *)yk[k] = x;
            *(F *)fk[k] = fade;
            if (ELAPSED) *(F *)ek[k] = e;
        } else {
            if (FX) x = g.chain_frame(x, e, active, compensate);
            *(F *)yk[k] = x * fade;
        }

        if (retire) {
            // A lane that no longer renders stands at 0, which converts.
            active = active & ~finishing;
            accelerating = accelerating & ~finishing;
            position = G::sel(finishing, G::splat(0.0f), position);
            speed = G::sel(finishing, G::splat(0.0f), speed);
            if (!G::any(active)) {
                staged = k + 1;
                break;
            }
        }
    }
    g.position = position;
    g.speed = speed;
    if (FX && !fused) {
        I until;
        for (int l = 0; l < W; l++) until[l] = l < job.lanes ? job.staged[job.lane_sound[l]] : 0;
        g.chain_frames(yk, ek, staged, until, compensate);
        for (int32_t k = 0; k < staged; k++) *(F *)yk[k] = *(const F *)yk[k] * *(const F *)fk[k];
    }

    for (int32_t q = 0; q < sounds; q++) {
        if (job.end[q] != LANE_PLAYS) continue;
        const I lanes = sound_lanes<O>(job, q);
        for (int m = 0; m < W; m++)
            if (lanes[m]) g.store_lane(job, m);
    }
    lanes_mix<O>(job, staged);
}

// The kernel's entry: the variant the job's chains need.
template <class O, bool ACCELERATE> static void lanes_dispatch_fx(LaneJob *job) {
    if (!job->fx) lanes_run<O, false, false, ACCELERATE>(*job);
    else if (!job->elapsed) lanes_run<O, true, false, ACCELERATE>(*job);
    else lanes_run<O, true, true, ACCELERATE>(*job);
}

template <class O> static void lanes_dispatch(LaneJob *job) {
    if (job->accelerate) lanes_dispatch_fx<O, true>(job);
    else lanes_dispatch_fx<O, false>(job);
}

}  // namespace
