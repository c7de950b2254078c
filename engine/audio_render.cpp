// The per-frame renderer with its effect chain (whose stages chain.h holds),
// and the output bus: the delay lines, the compressor and the output gain.
// render_block renders a block in runs of frames wherever that gives bit for
// bit what rendering frame by frame gives (see run_length); elsewhere frame
// by frame. Within a run, groups of Sounds go side by side through a lane
// kernel (lanes.h) for their playheads, reads, chains and fades, which then
// mixes and sends them one after the other, in the order of the playing list
// (see render_group).
//
// Threads: everything here but delays_create and delays_destroy runs on the
// audio thread, which alone walks and unlinks `playing`. A playing Sound's
// in_use, is_playing, start_time, position, end and stop_frames are also
// seen by sound_alloc on the OSC thread, so they go through relaxed_load and
// relaxed_store (in_use with a release store, see release_sound); so do the
// bus delay settings, which sound_prepare writes. The delay lines and
// compressor_gain belong to the audio thread. Nothing here allocates, locks
// or calls into the system.
#include "engine/audio.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>


#include "engine/voice.h"
#include "engine/chain.h"
#include "samples/samples.h"

float compressor_gain = 0;
DelayLine *delays = nullptr;

// Lines actually allocated: the bus never touches more, even if
// channel_count is changed after delays_create.
static int32_t delay_line_count = 0;

// --- Output bus ---

int delays_create(void) {
    delays_destroy();
    int32_t n = channel_count;
    if (n < 1) n = 1;
    if (n > MAX_CHANNELS) n = MAX_CHANNELS;
    delays = (DelayLine *)calloc((size_t)n, sizeof(DelayLine));
    if (!delays) return 0;
    delay_line_count = n;
    return 1;
}

void delays_destroy(void) {
    free(delays);
    delays = nullptr;
    delay_line_count = 0;
}

int audio_delay_lines_silent(void) {
    for (int32_t c = 0; c < delay_line_count; c++)
        for (int32_t k = 0; k < DELAY_LENGTH; k++)
            if (delays[c].slots[k] != 0.0f) return 0;
    return 1;
}

// Slot offset of a write at time (units of DELAY_LENGTH slots) ahead of the
// cursor: trunc(time * 44100) mod 44100. A time out of every sensible range
// (non-finite, or so large the integer conversion would be undefined) writes
// at offset 0; a negative one wraps back into the line instead of writing
// before it.
static inline int32_t delay_offset(float time) {
    const float slots = time * (float)DELAY_LENGTH;
    if (!(slots > -2147483520.0f && slots < 2147483520.0f)) return 0;
    int32_t off = (int32_t)slots % DELAY_LENGTH;
    if (off < 0) off += DELAY_LENGTH;
    return off;
}

// Adds add to the slot off ahead of the cursor. A sum that is not finite is
// dropped: once in a line it would circle through the feedback and reach the
// output for the rest of the run.
static inline void delay_add(DelayLine *line, int32_t off, float add) {
    int32_t slot = line->cursor + off;
    if (slot >= DELAY_LENGTH) slot -= DELAY_LENGTH;
    const float sum = line->slots[slot] + add;
    if (sum - sum == 0.0f) line->slots[slot] = sum;
}

void delay_write(DelayLine *line, float value, float time, float amount) {
    delay_add(line, delay_offset(time), value * amount);
}

float delay_read(DelayLine *line) {
    const int32_t cursor = line->cursor;
    const float v = line->slots[cursor];
    line->slots[cursor] = 0;
    line->cursor = cursor + 1 == DELAY_LENGTH ? 0 : cursor + 1;
    return v;
}

void audio_set_output_gain(float gain) { relaxed_store(output_gain, gain); }

// --- Limiter ---
//
// A look-ahead peak limiter on the bus's output, linked across channels:
// each frame waits limiter_delay frames (1 ms) in a line while the gain it
// will get is worked out from the frames behind it. A frame whose peak p
// exceeds LIMIT_CEILING needs a gain of at most LIMIT_CEILING / p; the gain
// falls towards it in a straight line over the look-ahead, so that it is
// reached when that frame comes out, and climbs back at LIMIT_RELEASE_SECONDS
// per unit. A frame that needs nothing while no louder one is near leaves
// with gain 1 exactly: below the ceiling the output is the input, delayed.
// Audio thread only.
constexpr float LIMIT_CEILING = 0.98855309f;           // -0.1 dBFS
constexpr double LIMIT_RELEASE_SECONDS = 0.1;          // from no gain to full gain
// Frames of look-ahead at the highest rate a render takes (384 kHz, 1 ms).
constexpr int32_t LIMIT_MAX_DELAY = 384;
struct Limiter {
    float line[LIMIT_MAX_DELAY + 1][MAX_CHANNELS];
    float need[LIMIT_MAX_DELAY + 1];  // the gain each frame in the line needs
    int32_t at;                       // the slot of the frame that leaves next
    int32_t delay;                    // frames of look-ahead; 0 until the first frame
    float gain;                       // the gain of the frame that left last
    float release;                    // gain regained per frame
    float lowest;                     // the least gain since the window last read it
};
static Limiter limiter;

static void limiter_reset(void) {
    memset(&limiter, 0, sizeof limiter);
    for (float &need : limiter.need) need = 1.0f;
    limiter.gain = 1.0f;
    limiter.lowest = 1.0f;
}

static int32_t look_ahead(void) {
    const int32_t frames = (int32_t)(0.001 * (double)engine_sample_rate);
    return frames < 1 ? 1 : frames > LIMIT_MAX_DELAY ? LIMIT_MAX_DELAY : frames;
}

int32_t limiter_delay_frames(void) { return look_ahead() + 1; }

// Delays frame i of out by the look-ahead and applies the gain it needs.
static void limit_frame(float *const *out, int32_t i, int32_t n) {
    Limiter &l = limiter;
    if (l.delay == 0) {
        l.delay = look_ahead();
        l.release = (float)(1.0 / (LIMIT_RELEASE_SECONDS * (double)engine_sample_rate));
    }
    const int32_t slots = l.delay + 1;
    float peak = 0.0f;
    for (int32_t c = 0; c < n; c++) {
        const float a = fabsf(out[c][i]);
        if (a > peak) peak = a;
    }
    // The slot of the frame that leaves now takes the one that comes in.
    const int32_t in = l.at;
    float leaving[MAX_CHANNELS];
    for (int32_t c = 0; c < n; c++) {
        leaving[c] = l.line[in][c];
        l.line[in][c] = out[c][i];
    }
    const float need_leaving = l.need[in];
    l.need[in] = peak > LIMIT_CEILING ? LIMIT_CEILING / peak : 1.0f;
    l.at = in + 1 == slots ? 0 : in + 1;
    // The frame leaving needs need_leaving now; each frame d slots behind it
    // needs its own gain d slots from now, and the gain may come down to it
    // in a straight line.
    float gain = need_leaving;
    if (l.gain + l.release < gain) gain = l.gain + l.release;
    const float per_slot = 1.0f / (float)slots;
    for (int32_t d = 1; d < slots; d++) {
        int32_t k = in + d;
        if (k >= slots) k -= slots;
        const float need = l.need[k];
        if (need >= 1.0f) continue;
        const float ramp = need + (1.0f - need) * (float)d * per_slot;
        if (ramp < gain) gain = ramp;
    }
    l.gain = gain;
    if (gain < l.lowest) l.lowest = gain;
    if (gain == 1.0f) {
        for (int32_t c = 0; c < n; c++) out[c][i] = leaving[c];
        return;
    }
    for (int32_t c = 0; c < n; c++) {
        const float v = leaving[c] * gain;
        // Rounding cannot take it past the ceiling by more than a step; held
        // there all the same.
        out[c][i] = v > LIMIT_CEILING ? LIMIT_CEILING : v < -LIMIT_CEILING ? -LIMIT_CEILING : v;
    }
}

// The output gain as the bus applies it. A new output_gain is not applied at
// once, which would be heard as a click: the factor moves to it in even
// steps over GAIN_RAMP_SECONDS. Audio thread only.
struct GainRamp {
    float applied;   // the factor of the last frame
    float from;      // the factor the ramp started at
    float target;    // the output_gain it moves to
    float step;      // (target - from) / frames of the ramp
    int32_t done;    // frames of the ramp rendered
    int32_t left;    // frames until it reaches target; 0 once there
    bool set;        // false until the first frame after bus_reset, which takes output_gain as it is
};
static GainRamp gain_ramp;
// The silence_requests and stop_requests the audio thread has answered.
static uint32_t silence_seen = 0;
// The bus note requests the audio thread has answered.
static uint32_t bus_notes_seen = 0;
static uint32_t stops_seen = 0;

void bus_reset(void) {
    limiter_reset();
    compressor_gain = 0;
    gain_ramp = {};
    silence_seen = relaxed_load(silence_requests);
    bus_notes_seen = relaxed_load(bus_note_requests);
    stops_seen = relaxed_load(stop_requests);
}

// Takes a new output_gain as the target of a ramp from the factor in use.
// Before anything is rendered there is nothing to click: the first value is
// taken as it is, so a render (or a driver) starts at its own gain.
static inline void gain_follow(void) {
    // Set by the window at any moment; a value read a block late only
    // starts its ramp a block later.
    const float target = relaxed_load(output_gain);
    // Compared as bits: a value that is no number equals nothing, not even
    // itself, and would start a ramp on every frame.
    if (gain_ramp.set && std::bit_cast<uint32_t>(target) == std::bit_cast<uint32_t>(gain_ramp.target)) return;
    if (!gain_ramp.set) {
        gain_ramp.applied = target;
        gain_ramp.target = target;
        gain_ramp.left = 0;
        gain_ramp.set = true;
        return;
    }
    int32_t frames = (int32_t)(GAIN_RAMP_SECONDS * (double)engine_sample_rate);
    if (frames < 1) frames = 1;
    gain_ramp.from = gain_ramp.applied;
    gain_ramp.target = target;
    gain_ramp.step = (target - gain_ramp.from) / (float)frames;
    gain_ramp.done = 0;
    gain_ramp.left = frames;
}

// The factor of the next frame.
static inline float gain_next(void) {
    if (gain_ramp.left == 0) return gain_ramp.applied;
    gain_ramp.done++;
    gain_ramp.left--;
    // Formed from the start rather than added up, so that no rounding piles
    // up over the ramp; its last frame lands on the target exactly.
    gain_ramp.applied = gain_ramp.left == 0 ? gain_ramp.target
                                            : gain_ramp.from + gain_ramp.step * (float)gain_ramp.done;
    return gain_ramp.applied;
}

float compress(float peak) {
    float m = 50.0f / (float)engine_sample_rate + compressor_gain;
    const float over = fabsf(peak * m);
    if (over > 1.0f) m = m / over;
    compressor_gain = m;
    return m;
}

// The delay part of the bus stage for frame i: plays one slot of each of
// lines delay lines and writes its feedback; v receives the played values.
static inline void bus_delays(int32_t lines, int32_t off, float feedback, float *v) {
    for (int32_t c = 0; c < lines; c++) {
        DelayLine *line = &delays[c];
        v[c] = delay_read(line);
        // The cursor has moved on, so a repeat lands one slot later than
        // the send it repeats.
        if (v[c] != 0.0f && feedback > 0.0f) delay_add(line, off, feedback * v[c]);
    }
}

// The rest of the bus stage for frame i: adds the played delay values, then
// the compressor or the plain gain, the frame's factor.
static inline void bus_finish(float *const *out, int32_t i, int32_t n, int32_t lines, const float *v, float gain) {
    for (int32_t c = 0; c < lines; c++) out[c][i] = out[c][i] + v[c];
    // The flag may be published by another thread; either value is a whole
    // frame rendered one way.
    if (relaxed_load(compressor_on)) {
        float peak = 0.0f;
        for (int32_t c = 0; c < n; c++) {
            const float a = fabsf(out[c][i]);
            if (a > peak) peak = a;
        }
        const float m = compress(peak);
        const float scale = gain * m / 5.0f;
        for (int32_t c = 0; c < n; c++) out[c][i] = scale * out[c][i];
    } else {
        for (int32_t c = 0; c < n; c++) out[c][i] = out[c][i] * gain;
    }
    // Finite voices can still sum past the float range; an infinity sent to
    // the sound card is a full-scale click, so the frame goes silent instead.
    for (int32_t c = 0; c < n; c++)
        if (!(out[c][i] - out[c][i] == 0.0f)) out[c][i] = 0.0f;
    // Published by another thread; either value is a whole frame one way.
    if (relaxed_load(limiter_on)) limit_frame(out, i, n);
}

// --- Effect chain ---

// One stage for one value: its record (chain.h) loaded from the Sound and
// the channel's record, one step, its state given back. The compiler keeps
// the record in registers.
template <class Stage, class... Args>
__attribute__((always_inline)) static inline float stage_value(const Sound *s, ChannelFx *F, float x, Args... args) {
    Stage stage;
    stage.load(0, s, *F);
    x = stage.step(x, args...);
    stage.store(0, *F);
    return x;
}

// The whole chain for one value, in its order; compensate is the
// shape_gain_compensation setting the caller read. The lane kernels
// (lanes.h) run the same stages in the same order.
__attribute__((always_inline)) static inline float chain_value(const Sound *s, ChannelFx *F, float x, float elapsed,
                                                               bool compensate) {
    if (s->do_formant) x = stage_value<Formant<Scalar>>(s, F, x);
    if (s->do_lowpass) x = stage_value<LowPass<Scalar>>(s, F, x);
    if (s->do_highpass) x = stage_value<HighPass<Scalar>>(s, F, x);
    if (s->do_bandpass || s->do_bandreject) x = stage_value<Band<Scalar>>(s, F, x);
    if (s->do_coarse_hold || s->do_coarse_average) x = stage_value<Coarse<Scalar>>(s, F, x);
    if (s->do_shape) x = stage_value<Shape<Scalar>>(s, F, x, compensate);
    if (s->do_crush) x = stage_value<Crush<Scalar>>(s, F, x);
    else if (s->do_crush_curved) x = stage_value<CurvedCrush<Scalar>>(s, F, x, true);
    if (s->do_envelope) x = stage_value<Envelope<Scalar>>(s, F, x, elapsed, true);
    return x;
}

__attribute__((noinline)) static float effect_chain(const Sound *s, ChannelFx *F, float x, float elapsed) {
    // The compensation setting may be published from another thread; either
    // value is a valid rendering of this frame.
    return chain_value(s, F, x, elapsed, relaxed_load(shape_gain_compensation));
}

// --- Renderer ---

// Unlinks s from playing and gives its record back. The caller has read
// s->next already: once in_use is 0 the OSC thread may zero and refill the
// record, so nothing here touches it after that store.
static void release_sound(Sound *s) {
    Sound *next = s->next;
    Sound *prev = s->prev;
    if (prev) prev->next = next;
    else playing = next;
    if (next) next->prev = prev;
    // Only this thread writes active_sounds; sound_alloc reads it unlocked.
    relaxed_store(active_sounds, relaxed_load(active_sounds) - 1);
    sound_playing_sample(s, nullptr);
    sound_release(s);
}

// What every Sound of a frame, or of a run of frames, shares.
struct FrameState {
    float *const *out;
    int32_t n;          // output channels written
    int32_t lines;      // delay lines fed
    int32_t delay_off;  // send offset into the delay lines
    // The frame up to which the bus has already played the delay lines: a
    // run plays them before its Sounds send, so a send in frame i lands
    // run_end - i slots short of the cursor's offset. Frame by frame it is i.
    int32_t run_end;
    float rate;         // engine_sample_rate as float
    double inv_rate;    // 1 / engine_sample_rate
    int32_t second;     // output frames in a second, at least 1
    float crawl;        // crawl_speed(second): a slower playhead counts as standing
};

// Fades out every playing Sound within FADE_FRAMES output frames, whatever
// its speed, and plays no further pass of it. One past its fade-in gets the
// cut's fade, to an end FADE_FRAMES sample frames ahead; one still fading in
// keeps its end, since the fade towards an end takes the place of the fade-in
// and would jump up from it: the count of its last frames fades it instead,
// as it does every Sound that does not reach its end in time (too slow, or
// running back).
void sound_stop_playing(Sound *s) {
    const float x = relaxed_load(s->position);
    // sound_alloc may shorten end from the OSC thread at any moment;
    // either value leads to a fade of at most 16 frames from here.
    if (x - s->begin >= (float)FADE_FRAMES && relaxed_load(s->end) > x + (float)FADE_FRAMES)
        relaxed_store(s->end, x + (float)FADE_FRAMES);
    s->loops = 0;
    // A steal may have started a longer count already; the shorter
    // one stands.
    const int32_t left = relaxed_load(s->stop_frames);
    if (left == 0 || left > FADE_FRAMES) relaxed_store(s->stop_frames, (int32_t)FADE_FRAMES);
}

static void silence_playing(void) {
    for (Sound *s = playing; s; s = s->next) sound_stop_playing(s);
}

// Ends the playing Sounds that audio_stop_sound asked to end.
static void stop_asked(void) {
    for (Sound *s = playing; s; s = s->next)
        if (sound_stop_asked(s)) sound_stop_playing(s);
}

// True while render_block renders: the controls were taken as its block
// began and hold for the whole block.
static bool in_block = false;

// The performer's controls, taken between blocks: a Silence all fades out
// what plays (and, on a live engine, drops what waits), a new output gain
// starts its ramp.
static void take_controls(void) {
    // audio_silence_all raises the count from another thread; seen a block
    // late, the fade only starts a block later.
    const uint32_t silence = relaxed_load(silence_requests);
    if (silence != silence_seen) {
        silence_seen = silence;
        if (relaxed_load(engine_hands_over)) {
            pthread_mutex_lock(&waiting_lock);
            audio_release_waiting_locked();
            pthread_mutex_unlock(&waiting_lock);
        }
        silence_playing();
    }
    // audio_stop_sound raises it from another thread; seen a block late,
    // the fade starts a block later.
    const uint32_t stops = relaxed_load(stop_requests);
    if (stops != stops_seen) {
        stops_seen = stops;
        stop_asked();
    }
    gain_follow();
}

// Read before every frame, or run of frames, is rendered.
static inline void frame_state(FrameState &fs, float *const *out) {
    if (!in_block) take_controls();
    int32_t n = channel_count;
    if (n < 0) n = 0;
    if (n > MAX_CHANNELS) n = MAX_CHANNELS;
    fs.out = out;
    fs.n = n;
    fs.lines = delays ? (n < delay_line_count ? n : delay_line_count) : 0;
    // sound_prepare may change the bus delay time from another thread at any
    // moment; a value a few frames old only moves an echo by those frames.
    fs.delay_off = delay_offset(relaxed_load(bus_delay_time));
    fs.rate = (float)engine_sample_rate;
    fs.inv_rate = 1.0 / (double)engine_sample_rate;
    fs.second = engine_sample_rate > 0 ? engine_sample_rate : 1;
    fs.crawl = crawl_speed(fs.second);
}

// Any effect switch on: the eleven flags are adjacent bytes, read as two
// overlapping words instead of eleven loads.
static inline bool any_effect(const Sound *s) {
    static_assert(offsetof(Sound, do_envelope) == offsetof(Sound, do_formant) + 10,
                  "the effect switches are eleven adjacent bytes");
    uint64_t lo;
    uint32_t hi;
    memcpy(&lo, &s->do_formant, sizeof lo);
    memcpy(&hi, &s->do_formant + 7, sizeof hi);
    return (lo | hi) != 0;
}

static inline void voice_load(Voice &v, Sound *s) {
    // Only the audio thread writes a playing Sound's position; the relaxed
    // load pairs with sound_alloc's unlocked read of it.
    v.position = relaxed_load(s->position);
    v.speed = s->speed;
    v.elapsed = s->elapsed;
    v.loops = s->loops;
    // sound_alloc may shorten end from the OSC thread at any moment; an old
    // value only lets this voice run on until the next time it is read.
    v.end = relaxed_load(s->end);
    // sound_alloc may set it from the OSC thread; a steal seen a run late
    // only starts the count that much later.
    v.stop = relaxed_load(s->stop_frames);
    v.begin = s->begin;
    v.accelerate = s->accelerate;
    v.send = s->delay_send;
    v.C = s->sample_channels;
    int32_t channels = s->first_channel_only ? (v.C > 0 ? 1 : 0) : v.C;
    if (channels > MAX_CHANNELS) channels = MAX_CHANNELS;
    v.fx_on = any_effect(s);
    // The vowel row is checked here, once, for the table read.
    if (v.fx_on && s->do_formant && (uint32_t)s->vowel >= 5) channels = 0;
    v.channels = channels;
    v.N = s->sample ? (int64_t)s->sample->info.frames : 0;
    v.NC = v.N * (int64_t)v.C;
    v.D = s->sample_data;
    v.reverse = s->reverse;
    for (int32_t j = 0; j < 2; j++) {
        v.out_a[j] = s->fx[j].out_a;
        v.out_b[j] = s->fx[j].out_b;
        v.gain_a[j] = s->fx[j].gain_a;
        v.gain_b[j] = s->fx[j].gain_b;
    }
}

static inline void voice_store(const Voice &v, Sound *s) {
    s->speed = v.speed;
    s->elapsed = v.elapsed;
    s->loops = v.loops;
    relaxed_store(s->position, v.position);
    // Never stored while 0, which would undo a steal made since the load.
    if (v.stop != 0) relaxed_store(s->stop_frames, v.stop);
}

// Renders frame i of one Sound and advances it. Returns false when it has
// finished (the caller then releases it). The variants are compiled for a
// run's common cases, so that their loops carry only what they use: ONE, the
// Sound renders exactly one sample channel; FX, an effect may be on; SEND, it
// may send to the delay lines. With all three true it does everything.
template <bool ONE, bool FX, bool SEND>
static inline bool voice_frame(Sound *s, Voice &v, const FrameState &fs, int32_t i) {
    // Read every frame, even in a run: a voice that sound_alloc steals
    // must start its fade where it is, not where a run began.
    v.end = relaxed_load(s->end);
    const float P = v.position;
    // Fade factor: ramps over FADE_FRAMES sample frames at both ends so a
    // voice never starts or stops mid-wave; at or past either end silent.
    float fade = 1.0f;
    const float to_end = v.end - P;
    if (to_end < 16.0f) fade = to_end * 0.0625f;
    else if (P - v.begin < 16.0f) fade = (P - v.begin) * 0.0625f;
    if (!(fade > 0.0f)) fade = 0.0f;
    // A stopping Sound that runs out of frames before it reaches its end
    // (too slow, or running back) fades over its last FADE_FRAMES output
    // frames instead, whichever fade is further down.
    if (v.stop != 0 && v.stop < FADE_FRAMES && (float)v.stop * 0.0625f < fade) fade = (float)v.stop * 0.0625f;

    // A playhead that is no number, negative or beyond any sample reads
    // silence without an integer conversion; the data bounds do the rest.
    const int32_t channels = (P > -1.0f && P < 2147483648.0f) ? (ONE ? 1 : v.channels) : 0;
    if (channels > 0) {
        const int32_t ip = (int32_t)P;
        const float frac = P - (float)ip;
        const int64_t f = v.reverse ? v.N - ip : (int64_t)ip;
        const int64_t step = v.reverse ? -(int64_t)v.C : (int64_t)v.C;
        for (int32_t j = 0; j < (ONE ? 1 : channels); j++) {
            ChannelFx *F = &s->fx[j];
            float x = 0.0f;
            const int64_t k = f * v.C + j;
            if ((uint64_t)k < (uint64_t)v.NC) {
                x = v.D[k];
                const int64_t k2 = k + step;
                if ((uint64_t)k2 < (uint64_t)v.NC) x = x + (v.D[k2] - x) * frac;
            }
            if (FX && v.fx_on) x = effect_chain(s, F, x, v.elapsed);
            if (fade != 1.0f) x = x * fade;

            const bool near = j < 2;
            const float va = (near ? v.gain_a[j] : F->gain_a) * x;
            const float vb = (near ? v.gain_b[j] : F->gain_b) * x;
            // One test per channel keeps a NaN or infinity, from whatever
            // value of this Sound, out of the mix and the delay lines.
            if (!(va * 0.0f + vb * 0.0f == 0.0f)) continue;
            const int32_t a = near ? v.out_a[j] : F->out_a, b = near ? v.out_b[j] : F->out_b;
            if ((uint32_t)a < (uint32_t)fs.n) fs.out[a][i] = fs.out[a][i] + va;
            if ((uint32_t)b < (uint32_t)fs.n) fs.out[b][i] = fs.out[b][i] + vb;
            if (SEND && v.send > 0.0f) {
                const int32_t off = fs.delay_off - (fs.run_end - i);
                if ((uint32_t)a < (uint32_t)fs.lines) delay_add(&delays[a], off, va * v.send);
                if ((uint32_t)b < (uint32_t)fs.lines) delay_add(&delays[b], off, vb * v.send);
            }
        }
    }

    // Advancing.
    const float old_speed = v.speed;
    if (v.accelerate != 0.0f) v.speed = v.speed + v.accelerate / fs.rate;
    v.position = P + v.speed;
    v.elapsed = (float)(fs.inv_rate + (double)v.elapsed);
    if (!(v.position < v.end && v.position >= v.begin && v.position != P && fabsf(v.speed) >= fs.crawl) &&
        !advance_rare(s, v, P, old_speed, fs.second))
        return false;
    // A stolen or cut Sound leaves within a bounded number of frames,
    // whatever its speed: one so slow that it does not reach its shortened
    // end, or one running back from it, would otherwise hold its voice.
    if (v.stop != 0 && --v.stop == 0) return false;
    // Published every frame for sound_alloc, which shortens a stolen voice
    // to 16 frames past the playhead it reads.
    relaxed_store(s->position, v.position);
    return true;
}

// Frames i0 .. i0 + len - 1 of a Sound due throughout; false when it has
// finished.
template <bool ONE, bool FX, bool SEND>
static bool voice_run(Sound *s, Voice &v, const FrameState &fs, int32_t i0, int32_t len) {
    for (int32_t i = i0; i < i0 + len; i++)
        if (!voice_frame<ONE, FX, SEND>(s, v, fs, i)) return false;
    return true;
}

static inline void prefetch_sound(const Sound *s) {
    const char *p = (const char *)s;
    __builtin_prefetch(p + offsetof(Sound, in_use));
    __builtin_prefetch(p + offsetof(Sound, sample));
    __builtin_prefetch(p + offsetof(Sound, position));
    __builtin_prefetch(p + offsetof(Sound, gain));
    __builtin_prefetch(p + offsetof(Sound, elapsed));
    __builtin_prefetch(p + offsetof(Sound, fx) + offsetof(ChannelFx, out_a));
}

void render_frame(float *const *out, int32_t i, double t) {
    // The time decides only when a Sound starts (start_due_sounds).
    (void)t;
    FrameState fs;
    frame_state(fs, out);
    fs.run_end = i;
    for (int32_t c = 0; c < fs.n; c++) out[c][i] = 0.0f;

    Sound *s = playing;
    while (s) {
        // Read before s may be released: the record may be reused at once.
        Sound *next = s->next;
        // A record spans some sixty cache lines of which a frame touches
        // six; fetching the next one's while this one renders hides the
        // misses that 512 voices cost (prefetching changes no value).
        if (next) prefetch_sound(next);
        // A playing Sound renders every frame from the one after its start,
        // whatever time the frame bears: a started Sound never pauses.
        Voice v;
        voice_load(v, s);
        if (voice_frame<false, true, true>(s, v, fs, i)) voice_store(v, s);
        else release_sound(s);
        s = next;
    }

    float played[MAX_CHANNELS];
    bus_delays(fs.lines, fs.delay_off, relaxed_load(bus_delay_feedback), played);
    bus_finish(out, i, fs.n, fs.lines, played, gain_next());
}

// --- Blocks ---

// The delay values the bus plays during a run, per channel and frame. Audio
// thread only; reserved here so that a run allocates nothing.
static float run_played[RUN_FRAMES][MAX_CHANNELS];

static inline double frame_time(double base, int32_t i) {
    return base + (double)i / (double)engine_sample_rate;
}

// How many frames from i on can be rendered as one run, Sound by Sound,
// with the very values (and sums in the very order) that frame-by-frame
// rendering gives. Within a run no Sound may become due before its last
// frame, since starting one (and its cut group) changes the list between
// frames; and a send must not reach a delay slot that the run itself plays,
// since the run plays its slots before any Sound sends.
static int32_t run_length(int32_t i, int32_t frames, double base, int32_t delay_off) {
    int32_t limit = frames - i < RUN_FRAMES ? frames - i : RUN_FRAMES;
    if (limit < 2) return 1;
    for (const Sound *s = playing; s; s = s->next)
        if (s->delay_send > 0.0f) {
            if (delay_off < limit) limit = delay_off;
            break;
        }
    if (limit < 2) return 1;
    pthread_mutex_lock(&waiting_lock);
    // A Sound queued after this look starts at the end of the run, as if it
    // had come in that much later.
    const double due = waiting ? relaxed_load(waiting->start_time) : INFINITY;
    pthread_mutex_unlock(&waiting_lock);
    int32_t len = 1;
    while (len < limit && frame_time(base, i + len - 1) < due) len++;
    return len;
}

static inline double power_of_two(int32_t k) {
    return std::bit_cast<double>((uint64_t)(k + 1023) << 52);
}

// elapsed after n more frames of voice_frame's advancing, e = 1 / rate + e
// in double precision rounded to single, without n serial steps, for a run
// in which no envelope reads it. Within one binade [2^q, 2^(q+1)) of e, every step adds
// the same amount: e and the double sum lie on grids that e's own
// multiples fill, so both roundings depend on 1 / rate and the binade
// alone, unless the float rounding is an exact tie (then it turns on e's
// last bit). So after each step, the steps that surely stay inside the
// binade are taken at once, as exact multiples of that amount; every other
// step (the first from 0, a tie, a binade's edge, values no number) is
// taken one at a time.
static float elapsed_steps(float e, int32_t n, double step) {
    int32_t k = 0;
    while (k < n) {
        const float next = (float)(step + (double)e);
        k++;
        if (k == n) return next;
        if (next == e) {
            // Rounding swallows the step: e stays as it is.
            return e;
        }
        const uint32_t be = std::bit_cast<uint32_t>(e), bn = std::bit_cast<uint32_t>(next);
        e = next;
        if (!(bn >= 0x00800000u && bn < 0x7f000000u && step > 0.0) || be >> 23 != bn >> 23) continue;
        const int32_t q = (int32_t)(bn >> 23) - 127;  // next lies in [2^q, 2^(q+1))
        const double top = power_of_two(q + 1), ulp = power_of_two(q - 23);
        const double start = std::bit_cast<float>(be);
        const double delta = (double)next - start;
        const double t = ((step + start) - start) / ulp;
        const bool tie = t < 4503599627370496.0 && t - (double)(int64_t)t == 0.5;
        // delta + ulp bounds the exact step from above, so a sum from at
        // most top - delta - ulp stays in the binade.
        const double room = top - delta - ulp - (double)next;
        if (tie || room < 0.0) continue;
        int64_t jumps = (int64_t)(room / delta) + 1;
        if (jumps > n - k) jumps = n - k;
        e = (float)((double)next + (double)jumps * delta);
        k += (int32_t)jumps;
    }
    return e;
}

// --- Lanes ---

// The widest kind of lanes this machine has.
static int32_t best_lanes(void) {
#if defined(__x86_64__)
    // Also before constructors have run, the CPU's features must be read
    // first (a second call returns at once).
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return LANES_AVX2;
    return LANES_SSE2;
#else
    return LANES_PORTABLE;
#endif
}

// The kind selected, LANES_BEST until render_lanes_select names another. A
// constant at start, so that it holds whatever order the program's static
// initialisers run in; the audio thread reads it once per run.
static int32_t lanes_kind = LANES_BEST;

int render_lanes_select(int kind) {
    switch (kind) {
    case LANES_BEST:
    case LANES_PORTABLE:
        break;
#if defined(__x86_64__)
    case LANES_SSE2:
        break;
    case LANES_AVX2:
        if (best_lanes() != LANES_AVX2) return 0;
        break;
#endif
    default:
        return 0;
    }
    relaxed_store(lanes_kind, (int32_t)kind);
    return 1;
}

int render_lanes_kind(void) {
    const int32_t kind = relaxed_load(lanes_kind);
    return kind == LANES_BEST ? best_lanes() : kind;
}

// The kernel of a kind and its width.
typedef void LaneKernel(LaneJob *job);
static inline LaneKernel *lane_kernel(int32_t kind, int32_t *width) {
#if defined(__x86_64__)
    if (kind == LANES_AVX2) {
        *width = 8;
        return lanes_run_avx2;
    }
    if (kind == LANES_SSE2) {
        *width = 4;
        return lanes_run_sse2;
    }
#else
    (void)kind;
#endif
    *width = PORTABLE_LANES;
    return lanes_run_portable;
}

int64_t render_lanes_exp_check(int kind, uint64_t first, uint64_t count, uint64_t step) {
    switch (kind) {
    case LANES_PORTABLE: return (int64_t)lanes_exp_check_portable(first, count, step);
#if defined(__x86_64__)
    case LANES_SSE2: return (int64_t)lanes_exp_check_sse2(first, count, step);
    case LANES_AVX2:
        if (best_lanes() != LANES_AVX2) return -1;
        return (int64_t)lanes_exp_check_avx2(first, count, step);
#endif
    default: return -1;
    }
}

int render_lanes_width(void) {
    int32_t width;
    lane_kernel(render_lanes_kind(), &width);
    return width;
}

// The kernel's room for a run's values, fades and elapsed times frame by
// frame, and for the values lane by lane. Audio thread only; reserved here
// so that a run allocates nothing.
alignas(64) static float lane_out[MAX_LANES][RUN_FRAMES];
alignas(64) static float lane_frames[RUN_FRAMES][MAX_LANES];
alignas(64) static float lane_fades[RUN_FRAMES][MAX_LANES];
alignas(64) static float lane_elapsed[RUN_FRAMES][MAX_LANES];

// Whether a Sound, loaded into v, can render in lanes whose sample data is
// read from base: it is not stopping (a stolen or cut Sound goes frame by
// frame, where its last frames are counted); it renders one or two sample
// channels; its playhead, its begin and its end lie inside what the lanes'
// reads convert to integers (so a playhead that moves on inside its span
// always does, which spares the lanes a test per frame; a steal's end, 16
// frames past a playhead inside, stays inside too); and its data lies
// within 32-bit offsets of base, which gives off. Any other Sound renders
// frame by frame.
static inline bool lanes_take(const Voice &v, const float *base, int32_t *off, float crawl) {
    if (v.stop != 0 || v.channels < 1 || v.channels > 2) return false;
    // A crawling playhead takes advancing's rare path every frame; lanes
    // test for it only where accelerate changes the speed.
    if (v.accelerate == 0.0f && !(fabsf(v.speed) >= crawl)) return false;
    const float low = -1.0f, high = 2147483648.0f;
    if (!(v.position > low && v.position < high && v.begin > low && v.begin < high && v.end <= high)) return false;
    if (v.N >= INT32_MAX || v.NC > INT32_MAX) return false;
    if (v.N == 0) {
        *off = 0;
        return true;
    }
    if (!v.D) return false;
    // As integers: the data of different samples are different objects.
    const intptr_t bytes = (intptr_t)v.D - (intptr_t)base;
    if (bytes % (intptr_t)sizeof(float) != 0) return false;
    const intptr_t floats = bytes / (intptr_t)sizeof(float);
    // Room for the reversed reads' origin, one frame past the data.
    if (floats < INT32_MIN || floats > (intptr_t)INT32_MAX - (intptr_t)v.NC - (intptr_t)v.C) return false;
    *off = (int32_t)floats;
    return true;
}

// Renders the group of Sounds that starts at s, all due throughout frames
// i0 .. i0 + len - 1, side by side in the lanes of one kernel; returns the
// Sound after the group, or s itself when s cannot go in lanes (the caller
// then renders it alone). The kernel still mixes and sends each Sound before
// the one after it, so that every sum comes out as if they had been
// rendered one after the other.
static Sound *render_group(Sound *s, const FrameState &fs, int32_t i0, int32_t len) {
    int32_t width;
    const int32_t kind = render_lanes_kind();
    LaneKernel *kernel = lane_kernel(kind, &width);
    LaneJob job;
    Voice voices[MAX_LANES];
    job.sounds = 0;
    job.lanes = 0;
    job.base = nullptr;
    job.fx = false;
    job.elapsed = false;
    job.accelerate = false;
    job.reverse = false;
    job.pairs = true;
    Sound *after = s;
    while (after && job.lanes < width) {
        Voice &v = voices[job.sounds];
        voice_load(v, after);
        if (job.lanes + v.channels > width) break;
        // The first Sound with data to read gives the group its base.
        int32_t off;
        if (!lanes_take(v, job.base || v.N == 0 ? job.base : v.D, &off, fs.crawl)) break;
        if (!job.base && v.N > 0) {
            job.base = v.D;
            // base[1] is read by lanes that no longer render.
            if (v.NC < 2) job.pairs = false;
        }
        const int32_t q = job.sounds++;
        job.sound[q] = after;
        job.voice[q] = &v;
        job.first_lane[q] = job.lanes;
        for (int32_t j = 0; j < v.channels; j++) {
            job.lane_sound[job.lanes] = q;
            job.channel[job.lanes] = j;
            job.off[job.lanes] = off;
            job.lanes++;
        }
        job.fx = job.fx || v.fx_on;
        job.elapsed = job.elapsed || (v.fx_on && after->do_envelope);
        job.accelerate = job.accelerate || v.accelerate != 0.0f;
        job.reverse = job.reverse || v.reverse;
        job.pairs = job.pairs && v.C == 1;
        after = after->next;
        if (after) prefetch_sound(after);
    }
    if (job.sounds == 0) return s;
    // No Sound has data to read: any readable float will do.
    if (!job.base) job.base = &lane_out[0][0];
    job.len = len;
    job.rate = fs.rate;
    job.inv_rate = fs.inv_rate;
    job.second = fs.second;
    // Published from another thread; a run renders with one value.
    job.compensate = relaxed_load(shape_gain_compensation);
    for (int32_t c = 0; c < fs.n; c++) job.out[c] = fs.out[c] + i0;
    job.outputs = fs.n;
    job.lines = delays;
    job.line_count = fs.lines;
    job.send_first = fs.delay_off - (fs.run_end - i0);
    job.y = lane_out;
    job.y_frames = lane_frames;
    job.fade_frames = lane_fades;
    job.elapsed_frames = lane_elapsed;
#if defined(__x86_64__)
    // Left to choose, a group that fills no more than four lanes takes
    // SSE2's four, which cost about half of AVX2's eight per frame.
    if (relaxed_load(lanes_kind) == LANES_BEST && kind == LANES_AVX2 && job.lanes <= 4) kernel = lanes_run_sse2;
#endif
    kernel(&job);

    for (int32_t q = 0; q < job.sounds; q++) {
        Sound *g = job.sound[q];
        Voice &v = voices[q];
        if (!job.elapsed) v.elapsed = elapsed_steps(v.elapsed, job.staged[q], fs.inv_rate);
        if (job.end[q] == LANE_PLAYS) voice_store(v, g);
        else release_sound(g);
    }
    return after;
}

// Renders frames i0 .. i0 + len - 1, one group of Sounds at a time. See
// run_length for why the result is the one render_frame would give frame by
// frame.
__attribute__((always_inline)) static inline void render_run(FrameState &fs, float *const *out, int32_t i0,
                                                              int32_t len) {
    fs.run_end = i0 + len;
    for (int32_t c = 0; c < fs.n; c++)
        for (int32_t i = i0; i < i0 + len; i++) out[c][i] = 0.0f;

    // The bus plays its slots first: no send of the run lands in them, and
    // each feedback must reach its slot before the sends of the frame after.
    const float feedback = relaxed_load(bus_delay_feedback);
    for (int32_t k = 0; k < len; k++) bus_delays(fs.lines, fs.delay_off, feedback, run_played[k]);

    Sound *s = playing;
    while (s) {
        Sound *after = render_group(s, fs, i0, len);
        if (after != s) {
            s = after;
            continue;
        }
        // Alone, frame by frame: a Sound the lanes do not read.
        // Read before s may be released: the record may be reused at once.
        Sound *next = s->next;
        if (next) prefetch_sound(next);
        Voice v;
        voice_load(v, s);
        bool alive = true;
        for (int32_t i = i0; i < i0 + len; i++) {
            if (!voice_frame<false, true, true>(s, v, fs, i)) {
                alive = false;
                break;
            }
        }
        if (alive) voice_store(v, s);
        else release_sound(s);
        s = next;
    }

    if (gain_ramp.left == 0) {
        const float gain = gain_ramp.applied;
        for (int32_t k = 0; k < len; k++) bus_finish(out, i0 + k, fs.n, fs.lines, run_played[k], gain);
    } else {
        for (int32_t k = 0; k < len; k++) bus_finish(out, i0 + k, fs.n, fs.lines, run_played[k], gain_next());
    }
}

// The frames of a block, in runs or one by one. Kept out of render_block,
// whose counter work around it then leaves its code as it is.
__attribute__((noinline)) static void render_frames(float *const *out, int32_t frames, double base) {
    int32_t i = 0;
    while (i < frames) {
        FrameState fs;
        frame_state(fs, out);
        const int32_t len = run_length(i, frames, base, fs.delay_off);
        if (len == 1) {
            const double t = frame_time(base, i);
            render_frame(out, i, t);
            start_due_sounds(t);
        } else {
            // The same delay offset that run_length judged the run by.
            render_run(fs, out, i, len);
            // Nothing was due before the run's last frame: the calls for the
            // frames before it would have found nothing to start.
            start_due_sounds(frame_time(base, i + len - 1));
        }
        i += len;
    }
}

// The least gain of the block, for the meters.
static inline void limiter_block_end(void) {
    if (!relaxed_load(limiter_on)) return;
    relaxed_store(engine_counters.limiter_gain, limiter.lowest);
    limiter.lowest = limiter.gain;
}

// What a block takes as it begins, in this order: the controls, the bus's
// state for a recording that has just started, the Sounds handed over.
static void block_start(int32_t frames) {
    take_controls();
    const uint32_t asked = relaxed_load(bus_note_requests);
    if (asked != bus_notes_seen) {
        bus_notes_seen = asked;
        EngineNote n = {};
        n.kind = NOTE_BUS;
        n.frame = relaxed_load(engine_frames);
        n.anchor = relaxed_load(engine_clock_anchor);
        n.anchor_frame = relaxed_load(engine_anchor_frame);
        n.offset = relaxed_load(clock_offset);
        n.message = (uint64_t)(frames > 0 ? frames : 0);   // the block's length
        n.compressor = compressor_gain;
        n.gain = gain_ramp.applied;
        engine_note(n);
    }
    audio_admit_handed();
}

void render_block(float *const *out, int32_t frames, double base) {
    // Read by the OSC thread to judge how far ahead a message is due.
    relaxed_store(engine_clock, base);
    block_start(frames);
    in_block = true;
#if VORN_COUNTERS
    // Read without a system call.
    const uint64_t began = dsp_ticks();
    render_frames(out, frames, base);
    limiter_block_end();
    counters_block_end(out, frames, began);
#else
    render_frames(out, frames, base);
    limiter_block_end();
#endif
    in_block = false;
    relaxed_store(engine_frames, relaxed_load(engine_frames) + (int64_t)frames);
}
