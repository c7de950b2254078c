// The counters the window shows: the record itself and its texts, the clock
// that times each block's render, and the audio thread's accounting at the
// end of a block and as Sounds start.
//
// Threads: every field of engine_counters has the one writer that
// EngineCounters names and is read by the window, all through relaxed_load
// and relaxed_store. The state of the load's smoothing and of the
// per-second slots below belongs to the audio thread; seconds_per_tick is
// written once, on the main thread, before the audio thread reads it.
#include "engine/audio.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#include <x86intrin.h>
#endif

#include <atomic>
#include <cstring>
#include <ctime>

// The block the drivers ask for, until a block has been rendered.
constexpr int32_t DEFAULT_BLOCK_FRAMES = 1024;
// Weight of the newest block in the smoothed load: about ten blocks (a
// quarter of a second) carry it.
constexpr float LOAD_SMOOTHING = 0.1f;

EngineCounters engine_counters = {};

// Seconds per tick of the time-stamp counter; 0 until calibrated.
static double seconds_per_tick = 0;

// Audio thread only.
static float load_smoothed = 0;
static int32_t frames_in_second = 0;  // output frames counted into the slot being filled

uint64_t dsp_ticks(void) {
#if defined(__x86_64__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t ticks;
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
#else
    // A vDSO call on Linux: it does not enter the kernel.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
#endif
}

void dsp_clock_calibrate(void) {
    if (relaxed_load(seconds_per_tick) > 0) return;
    const double from = monotonic_seconds();
    const uint64_t ticks_from = dsp_ticks();
    const timespec pause = {0, 20000000};
    nanosleep(&pause, nullptr);
    const double to = monotonic_seconds();
    const uint64_t ticks_to = dsp_ticks();
    const double seconds = to - from;
    if (ticks_to > ticks_from && seconds > 0) relaxed_store(seconds_per_tick, seconds / (double)(ticks_to - ticks_from));
}

void counters_reset(void) {
    memset(&engine_counters, 0, sizeof engine_counters);
    load_smoothed = 0;
    frames_in_second = 0;
}

// Largest magnitude among frames values. The bus has made every value
// finite, so a plain maximum of the magnitudes is exact. Four running
// maxima let the comparisons overlap instead of waiting on one another.
static float block_peak(const float *x, int32_t frames) {
    float peak = 0.0f;
    int32_t k = 0;
#if defined(__x86_64__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps(), m2 = _mm_setzero_ps(), m3 = _mm_setzero_ps();
    for (; k + 16 <= frames; k += 16) {
        m0 = _mm_max_ps(m0, _mm_and_ps(_mm_loadu_ps(x + k), magnitude));
        m1 = _mm_max_ps(m1, _mm_and_ps(_mm_loadu_ps(x + k + 4), magnitude));
        m2 = _mm_max_ps(m2, _mm_and_ps(_mm_loadu_ps(x + k + 8), magnitude));
        m3 = _mm_max_ps(m3, _mm_and_ps(_mm_loadu_ps(x + k + 12), magnitude));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
    peak = lanes[0];
    for (int32_t j = 1; j < 4; j++)
        if (lanes[j] > peak) peak = lanes[j];
#endif
    for (; k < frames; k++) {
        const float a = x[k] < 0.0f ? -x[k] : x[k];
        if (a > peak) peak = a;
    }
    return peak;
}

void counters_block_end(float *const *out, int32_t frames, uint64_t began) {
    const uint64_t ended = dsp_ticks();
    EngineCounters &c = engine_counters;
    int32_t n = channel_count;
    if (n < 0) n = 0;
    if (n > MAX_CHANNELS) n = MAX_CHANNELS;
    for (int32_t ch = 0; ch < n; ch++) {
        const float peak = block_peak(out[ch], frames);
        relaxed_store(c.peak[ch], peak);
        // Only ever set here; the window clears it when the user asks.
        if (peak >= 1.0f) relaxed_store(c.clip[ch], 1);
    }

    const int32_t rate = engine_sample_rate;
    float load = 0;
    const double per_tick = relaxed_load(seconds_per_tick);
    if (frames > 0 && rate > 0 && per_tick > 0 && ended > began) {
        const double block_seconds = (double)frames / (double)rate;
        load = (float)((double)(ended - began) * per_tick / block_seconds);
        // Above 1 the audio no longer keeps up; the bar is full either way.
        if (load > 1.0f) load = 1.0f;
    }
    load_smoothed = load_smoothed + (load - load_smoothed) * LOAD_SMOOTHING;
    relaxed_store(c.dsp_load, load_smoothed);

    int32_t second = relaxed_load(c.second);
    frames_in_second += frames;
    if (rate > 0 && frames_in_second >= rate) {
        frames_in_second -= rate;
        if (frames_in_second >= rate) frames_in_second = 0;
        second = second + 1 == COUNTER_SECONDS ? 0 : second + 1;
        relaxed_store(c.dsp_load_max[second], 0.0f);
        relaxed_store(c.late_max[second], 0.0f);
        relaxed_store(c.second, second);
    }
    if (load > relaxed_load(c.dsp_load_max[second])) relaxed_store(c.dsp_load_max[second], load);
    if (frames != relaxed_load(c.block_frames)) relaxed_store(c.block_frames, frames);
    relaxed_store(c.blocks, relaxed_load(c.blocks) + 1);
}

void counters_sound_started(const Sound *s, double t) {
    EngineCounters &c = engine_counters;
    relaxed_store(c.played, relaxed_load(c.played) + 1);
    // Up to a block late is how blocks work: a Sound queued while one is
    // rendered starts at its end at the latest.
    const double lateness = t - relaxed_load(s->start_time);
    const int32_t rate = engine_sample_rate;
    int32_t block = relaxed_load(c.block_frames);
    if (block <= 0) block = DEFAULT_BLOCK_FRAMES;
    if (rate > 0 && lateness > (double)block / (double)rate) {
        relaxed_store(c.late_starts, relaxed_load(c.late_starts) + 1);
        const int32_t second = relaxed_load(c.second);
        // The window shows the stamp beside its largest lateness: a sender
        // whose clock is unset is told by it (a stamp near 0).
        if ((float)lateness >= counters_window_max(c.late_max)) relaxed_store(c.late_stamp, s->timestamp);
        if ((float)lateness > relaxed_load(c.late_max[second])) relaxed_store(c.late_max[second], (float)lateness);
    }
}

void counters_drop(DropCause cause, const char *text) {
    EngineCounters &c = engine_counters;
    relaxed_store(c.dropped[cause], relaxed_load(c.dropped[cause]) + 1);
    if (text) counter_text_set(&c.drop_text[cause], text);
}

float counters_window_max(float *slots) {
    float m = 0;
    for (int32_t k = 0; k < COUNTER_SECONDS; k++) {
        const float v = relaxed_load(slots[k]);
        if (v > m) m = v;
    }
    return m;
}

// A sequence lock without fences: each character is stored with release
// ordering, so a reader that sees one of them (loading it with acquire
// ordering) also sees the odd count stored before it, and tries again.
static void store_char(char &to, char ch) { std::atomic_ref<char>(to).store(ch, std::memory_order_release); }
static char load_char(char &from) { return std::atomic_ref<char>(from).load(std::memory_order_acquire); }

void counter_text_set(CounterText *t, const char *text) {
    const uint32_t seq = relaxed_load(t->seq);
    relaxed_store(t->seq, seq + 1);
    int32_t i = 0;
    for (; i + 1 < COUNTER_TEXT && text[i]; i++) store_char(t->text[i], text[i]);
    store_char(t->text[i], '\0');
    std::atomic_ref<uint32_t>(t->seq).store(seq + 2, std::memory_order_release);
}

void counter_text_get(CounterText *t, char *dest, int32_t size) {
    if (size <= 0) return;
    // A text changes a few times a second at most, so a reader that meets a
    // write under way tries again at once. One that meets writes every time
    // gives up rather than hold the window: an empty text, never a mix.
    for (int attempt = 0; attempt < 64; attempt++) {
        const uint32_t before = std::atomic_ref<uint32_t>(t->seq).load(std::memory_order_acquire);
        int32_t i = 0;
        for (; i + 1 < size && i + 1 < COUNTER_TEXT; i++) {
            const char ch = load_char(t->text[i]);
            if (ch == '\0') break;
            dest[i] = ch;
        }
        dest[i] = '\0';
        if (before % 2 == 0 && relaxed_load(t->seq) == before) return;
    }
    dest[0] = '\0';
}
