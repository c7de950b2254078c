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
// precision, that voice_frame makes for one Sound, so each lane's values are
// bit for bit the ones frame-by-frame rendering gives: no fused multiply-add
// (the build has -ffp-contract=off and no kernel enables FMA), no
// reassociation, the same libm calls for exp and pow. The effect chain's
// stages are the very records the scalar path uses (chain.h), over vectors
// (Vector<O>); a stage runs for every lane when any lane has it, and only the
// lanes that have it take its result and give back its state.
//
// This file and chain.h define everything in an anonymous namespace and
// include nothing else: a kernel may include them under its own target
// options (AVX2), and no function compiled so may be merged at link time with
// a copy compiled for another instruction set.

#include "engine/chain.h"

namespace {

template <class O> struct Lanes {
    typedef Vector<O> N;
    typedef typename O::F F;
    typedef typename O::I I;
    typedef typename O::D D;
    static constexpr int W = O::W;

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

    // --- The effect chain: the stages' records over the lanes ---
    // Switches per lane, and whether some lane has each stage.
    I formant_on, lowpass_on, highpass_on, band_on, coarse_on, shape_on, crush_on, curved_on, envelope_on;
    bool any_formant, any_lowpass, any_highpass, any_band, any_coarse, any_shape, any_crush, any_curved,
        any_envelope;
    Formant<N> fo;
    LowPass<N> lp;
    HighPass<N> hp;
    Band<N> bp;
    Coarse<N> co;
    Shape<N> sh;
    Crush<N> cr;
    CurvedCrush<N> cc;
    Envelope<N> env;

    // Runs stage over frames 0 .. m - 1 of x, frame by frame, with its
    // record in locals and args after each value; a lane whose switch is off
    // keeps its value. When every lane of the group has the stage (on holds
    // every lane filled), no lane needs keeping: what lanes past the group
    // hold is never read.
    template <class Stage, class... Args>
    __attribute__((always_inline)) void over_frames(Stage &stage, I on, float (*x)[MAX_LANES], int32_t m,
                                                    Args... args) const {
        Stage local = stage;
        if (!N::any(filled & ~on)) {
            for (int32_t k = 0; k < m; k++) *(F *)x[k] = local.step(*(const F *)x[k], args...);
        } else {
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = N::select(on, local.step(v, args...), v);
            }
        }
        stage = local;
    }

    // The chain for one frame, stage after stage on the records as they
    // are, in effect_chain's order; active holds the lanes still rendering
    // (no libm call for the others). For a group whose chains hold at most
    // one filter, run inside the frame loop, where the filter's wait
    // overlaps the playhead's work.
    __attribute__((always_inline)) F chain_frame(F x, F e, I active, bool compensate) {
        if (any_formant) x = N::select(formant_on, fo.step(x), x);
        if (any_lowpass) x = N::select(lowpass_on, lp.step(x), x);
        if (any_highpass) x = N::select(highpass_on, hp.step(x), x);
        if (any_band) x = N::select(band_on, bp.step(x), x);
        if (any_coarse) x = N::select(coarse_on, co.step(x), x);
        if (any_shape) x = N::select(shape_on, sh.step(x, compensate), x);
        if (any_crush) x = N::select(crush_on, cr.step(x), x);
        if (any_curved) x = N::select(curved_on, cc.step(x, curved_on & active), x);
        if (any_envelope) x = N::select(envelope_on, env.step(x, e, envelope_on & active), x);
        return x;
    }

    // Filters (stages with state that waits on itself) some lane has.
    int32_t filters(void) const { return any_formant + any_lowpass + any_highpass + any_band; }

    // The chain over frames 0 .. m - 1 of a run, stage after stage, in the
    // chain's order: x holds each frame's values, read and rewritten; e the
    // elapsed time each frame's envelope reads; until, per lane, the frames
    // it renders (no libm call is made for a lane past them).
    void chain_frames(float (*x)[MAX_LANES], const float (*e)[MAX_LANES], int32_t m, I until, bool compensate) {
        if (any_formant) over_frames(fo, formant_on, x, m);
        if (any_lowpass) over_frames(lp, lowpass_on, x, m);
        if (any_highpass) over_frames(hp, highpass_on, x, m);
        if (any_band) over_frames(bp, band_on, x, m);
        if (any_coarse) over_frames(co, coarse_on, x, m);
        if (any_shape) over_frames(sh, shape_on, x, m, compensate);
        if (any_crush) over_frames(cr, crush_on, x, m);
        // The mask of the lanes that still render changes from frame to frame.
        if (any_curved) {
            const CurvedCrush<N> st = cc;
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] = N::select(curved_on, st.step(v, curved_on & (N::splati(k) < until)), v);
            }
        }
        if (any_envelope) {
            const Envelope<N> st = env;
            for (int32_t k = 0; k < m; k++) {
                const F v = *(const F *)x[k];
                *(F *)x[k] =
                    N::select(envelope_on, st.step(v, *(const F *)e[k], envelope_on & (N::splati(k) < until)), v);
            }
        }
    }

    // --- Into and out of the records ---

    void load(const LaneJob &job) {
        fo = Formant<N>();
        lp = LowPass<N>();
        hp = HighPass<N>();
        bp = Band<N>();
        co = Coarse<N>();
        sh = Shape<N>();
        cr = Crush<N>();
        cc = CurvedCrush<N>();
        env = Envelope<N>();
        for (int l = 0; l < W; l++) {
            const bool used = l < job.lanes;
            const int32_t q = used ? job.lane_sound[l] : 0;
            const Sound *s = job.sound[q];
            const Voice &v = *job.voice[q];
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
            const int32_t frames = used ? (int32_t)v.N : 0, C = used ? v.C : 1;
            const int32_t at = used ? job.off[l] + job.channel[l] : 0;
            reversed[l] = used && v.reverse ? -1 : 0;
            back[l] = reversed[l];
            two[l] = used && C == 2 ? -1 : 0;
            if (l == 0) narrow = true;
            narrow = narrow && (!used || C <= 2);
            if (used && v.reverse) {
                origin[l] = at + frames * C;
                stride[l] = -C;
                lo1[l] = 0;
                hi1[l] = frames + 1;
                lo2[l] = 0;
                hi2[l] = frames;
            } else {
                origin[l] = at;
                stride[l] = C;
                lo1[l] = -1;
                hi1[l] = frames;
                lo2[l] = -1;
                hi2[l] = frames - 1;
            }

            const bool fx = used && v.fx_on;
            formant_on[l] = fx && s->do_formant ? -1 : 0;
            lowpass_on[l] = fx && s->do_lowpass ? -1 : 0;
            highpass_on[l] = fx && s->do_highpass ? -1 : 0;
            band_on[l] = fx && (s->do_bandpass || s->do_bandreject) ? -1 : 0;
            coarse_on[l] = fx && (s->do_coarse_hold || s->do_coarse_average) ? -1 : 0;
            shape_on[l] = fx && s->do_shape ? -1 : 0;
            crush_on[l] = fx && s->do_crush ? -1 : 0;
            curved_on[l] = fx && !s->do_crush && s->do_crush_curved ? -1 : 0;
            envelope_on[l] = fx && s->do_envelope ? -1 : 0;
            // The stages' records from the Sound and this lane's channel;
            // the lanes past the group keep them zero.
            if (!used) continue;
            const ChannelFx &Fx = s->fx[job.channel[l]];
            fo.load(l, s, Fx);
            lp.load(l, s, Fx);
            hp.load(l, s, Fx);
            bp.load(l, s, Fx);
            co.load(l, s, Fx);
            sh.load(l, s, Fx);
            cr.load(l, s, Fx);
            cc.load(l, s, Fx);
            env.load(l, s, Fx);
        }
        any_formant = N::any(formant_on);
        any_lowpass = N::any(lowpass_on);
        any_highpass = N::any(highpass_on);
        any_band = N::any(band_on);
        any_coarse = N::any(coarse_on);
        any_shape = N::any(shape_on);
        any_crush = N::any(crush_on);
        any_curved = N::any(curved_on);
        any_envelope = N::any(envelope_on);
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
        if (formant_on[l]) fo.store(l, Fx);
        if (lowpass_on[l]) lp.store(l, Fx);
        if (highpass_on[l]) hp.store(l, Fx);
        if (band_on[l]) bp.store(l, Fx);
        if (coarse_on[l]) co.store(l, Fx);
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
template <class N>
__attribute__((always_inline)) static inline typename N::I finite_pair(typename N::F va, typename N::F vb) {
    typedef typename N::I I;
    return ((I)(va * N::splat(0.0f) + vb * N::splat(0.0f)) & N::splati(0x7fffffff)) == N::splati(0);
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
    typedef Vector<O> N;
    typedef typename N::F F;
    typedef typename N::I I;
    constexpr int W = O::W;
    int32_t slot = line->cursor + first;
    if (slot >= DELAY_LENGTH) slot -= DELAY_LENGTH;
    const F vga = N::splat(ga), vgb = N::splat(gb), vamount = N::splat(amount);
    int32_t k = 0;
    while (k < m) {
        const int32_t stretch = m - k < DELAY_LENGTH - slot ? m - k : DELAY_LENGTH - slot;
        float *to = line->slots + slot;
        const float *ys = y + k;
        int32_t j = 0;
        for (; j + W <= stretch; j += W) {
            const F v = load_frames<F>(ys + j), va = vga * v, vb = vgb * v;
            const F add = N::select(finite_pair<N>(va, vb), B ? vb : va, N::splat(-0.0f)) * vamount;
            const F old = load_frames<F>(to + j), sum = old + add;
            const I finite = ((I)sum & N::splati(0x7f800000)) != N::splati(0x7f800000);
            store_frames(to + j, N::select(finite, sum, old));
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
    typedef Vector<O> N;
    typedef typename N::F F;
    typedef typename N::I I;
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
    const F minus_zero = N::splat(-0.0f);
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
        vga[l] = N::splat(used ? ga[l] : __builtin_nanf(""));
        vgb[l] = N::splat(used ? gb[l] : __builtin_nanf(""));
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
                const I keep = finite_pair<N>(va, vb);
                acc0 = acc0 + N::select(keep, va, minus_zero);
                acc1 = acc1 + N::select(keep, vb, minus_zero);
            }
            store_frames(reg[0] + k, acc0);
            store_frames(reg[1] + k, acc1);
            continue;
        }
        F acc0 = reg[0] ? load_frames<F>(reg[0] + k) : minus_zero;
        F acc1 = reg[1] ? load_frames<F>(reg[1] + k) : minus_zero;
        for (int32_t l = 0; l < lanes; l++) {
            const F va = vga[l] * rows[l], vb = vgb[l] * rows[l];
            I keep = finite_pair<N>(va, vb);
            if (m[l] - k < W) keep = keep & (frame < N::splati(m[l] - k));
            const F A = N::select(keep, va, minus_zero), B = N::select(keep, vb, minus_zero);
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
    typedef Vector<O> N;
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
    const F crawl = N::splat(crawl_speed(job.second));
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
        F fade = N::select(to_end < N::splat(16.0f), to_end,
                        N::select(from_begin < N::splat(16.0f), from_begin, N::splat(16.0f))) *
                 N::splat(0.0625f);
        fade = N::select(fade > N::splat(0.0f), fade, N::splat(0.0f));

        // Advancing. Every lane's begin and end lie inside what the reads
        // can convert (see lanes_take), so a playhead that moves on inside
        // its span is one the next frame can read.
        const F old_speed = speed;
        if (ACCELERATE) speed = N::select(accelerating, speed + g.accel_step, speed);
        position = P + speed;
        const F e = g.elapsed;
        if (ELAPSED) g.elapsed = __builtin_convertvector(inv_rate + __builtin_convertvector(g.elapsed, D), F);
        I moves = (position < end) & (position >= begin) & (position != P);
        // A lane whose speed changes may come to crawl (see lanes_take).
        if (ACCELERATE) moves = moves & ((speed >= crawl) | (speed <= -crawl));
        I finishing = N::splati(0);
        bool retire = false;
        // Rare (a pass's end, a playhead that stands): the frames that only
        // move on fall straight through.
        if (N::any(active & ~moves)) [[unlikely]] {
            for (int32_t q = 0; q < sounds; q++) {
                const int32_t l = job.first_lane[q];
                if (!(active[l] && !moves[l])) continue;
                Voice &v = *job.voice[q];
                v.position = position[l];
                v.speed = speed[l];
                v.end = end[l];
                const I lanes = sound_lanes<O>(job, q);
                if (advance_rare(job.sound[q], v, P[l], old_speed[l], job.second)) {
                    position = N::select(lanes, N::splat(v.position), position);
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
        if (pairs && !N::any(active & ~inside2)) {
            // Every lane reads two frames one float apart: one load each.
            // A lane that no longer renders reads base[0] and base[1].
            F lo, hi;
            // The stride is 1 or -1 here: trunc(P) * stride without a multiply.
            O::pairs(base, (pair_origin + ((ip ^ g.reversed) - g.reversed)) & active, lo, hi);
            const F x1 = reverse ? N::select(g.reversed, hi, lo) : lo;
            const F x2 = reverse ? N::select(g.reversed, lo, hi) : hi;
            x = x1 + (x2 - x1) * frac;
        } else {
            const I valid = active & (ip > g.lo1) & (g.hi1 > ip), valid2 = active & inside2;
            const I at = ip & valid;
            // trunc(P) * stride: without a multiply (which SSE2 lacks) for
            // one or two channels, the sign from the reversed lanes.
            const I idx = g.origin + (narrow ? (((at + (at & g.two)) ^ g.reversed) - g.reversed) : at * stride);
            const F x1 = O::gather(base, idx, valid);
            const F x2 = O::gather(base, idx + stride, valid2);
            x = N::select(valid2, x1 + (x2 - x1) * frac, x1);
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
            position = N::select(finishing, N::splat(0.0f), position);
            speed = N::select(finishing, N::splat(0.0f), speed);
            if (!N::any(active)) {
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

// The envelope's exp in this kernel's lanes against the library's, over the
// float bit patterns first, first + step, ... below first + count * step
// (wrapping at 2^32): how many differ. Every other lane is left out of the
// call's mask and must come back as it went in.
template <class O> static uint64_t lanes_exp_mismatches(uint64_t first, uint64_t count, uint64_t step) {
    typedef typename O::F F;
    typedef typename O::I I;
    uint64_t wrong = 0;
    for (uint64_t k = 0; k < count; k += (uint64_t)O::W) {
        F q;
        I all, odd;
        for (int l = 0; l < O::W; l++) {
            const uint32_t bits = (uint32_t)(first + (k + (uint64_t)l) * step);
            float v;
            memcpy(&v, &bits, sizeof v);
            q[l] = v;
            all[l] = -1;
            odd[l] = (l & 1) ? -1 : 0;
        }
        const F got = exp_lanes<O>(q, all), some = exp_lanes<O>(q, odd);
        for (int l = 0; l < O::W && k + (uint64_t)l < count; l++) {
            const float want = (float)exp((double)q[l]), g = got[l], h = some[l], x = q[l];
            uint32_t a, b, c, d;
            memcpy(&a, &want, sizeof a);
            memcpy(&b, &g, sizeof b);
            memcpy(&c, &h, sizeof c);
            memcpy(&d, &x, sizeof d);
            const bool nan = std::isnan(want) && std::isnan(g);
            if (a != b && !nan) wrong++;
            else if ((l & 1) ? (c != b && !nan) : c != d) wrong++;
        }
    }
    return wrong;
}

}  // namespace
