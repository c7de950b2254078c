// The output's life after start-up: a watchdog that notices when the device
// or stream is lost (the driver says so, the stream ends, or the callbacks
// stop coming), a fallback that keeps the engine's clock running meanwhile,
// and the reopening of the same device, with the same rate and channels,
// once a second until it plays again.
//
// Threads: output_watchdog_start and output_watchdog_stop run on the main
// thread. The watchdog thread checks the output ten times a second, closes a
// lost one and reopens it, under output_lock, which the device listing
// takes too (both libraries' set-up is not safe from two threads at once).
// The fallback thread renders while the output is lost. The drivers'
// callbacks and the fallback each render only while holding render_busy,
// taken without waiting (output_render_begin), so that one of them renders
// at a time and a callback that cannot have it plays silence. output_lost
// and the heartbeat go through relaxed_load / relaxed_store; lost_reason is
// guarded by watch_lock.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/audio.h"
#include "log/log.h"
#include "output/output.h"

pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

// Frames of each block the fallback renders: the drivers' block.
static constexpr int32_t FALLBACK_FRAMES = 1024;
// How often the watchdog looks, and how long the first callback may take
// after the device opened (an idle sound server wakes slowly).
static constexpr double WATCH_SECONDS = 0.1;
static constexpr double FIRST_CALLBACK_SECONDS = 2.0;
static constexpr double RETRY_SECONDS = 1.0;
// A watchdog that wakes this much later than it asked was not running, and
// neither, most likely, was the audio thread: the callbacks get as long
// again before their absence counts.
static constexpr double STARVED_SECONDS = 0.25;

static pthread_mutex_t watch_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t watch_wake = PTHREAD_COND_INITIALIZER;
static pthread_t watch_thread;
static pthread_t fallback_thread;
static bool threads_up = false;
static bool stop_asked = false;           // under watch_lock
static char lost_reason[160] = "";        // under watch_lock

static int32_t output_lost = 0;           // shared
static uint32_t render_busy = 0;          // shared: 1 while someone renders
static double last_callback = 0;          // shared: monotonic seconds

// What to reopen; written before the threads start.
static bool use_sdl2 = false;
static char device_name[256] = "";
static int32_t device_index = -1;
static char sdl_driver[64] = "";
static int32_t opened_rate = 0;
static double first_opened = 0;
static float *scratch = nullptr;          // channel_count x FALLBACK_FRAMES
static float *scratch_rows[MAX_CHANNELS];

int output_render_begin(void) {
    // Written only by the callback thread of the device that plays (one at
    // a time); the watchdog reads them.
    relaxed_store(last_callback, monotonic_seconds());
    if (relaxed_load(output_lost)) return 0;
    uint32_t expected = 0;
    return std::atomic_ref<uint32_t>(render_busy).compare_exchange_strong(expected, 1, std::memory_order_acquire)
               ? 1
               : 0;
}

void output_render_end(void) { std::atomic_ref<uint32_t>(render_busy).store(0, std::memory_order_release); }

int output_is_lost(char *reason, int32_t size) {
    const int lost = relaxed_load(output_lost) ? 1 : 0;
    if (reason && size > 0) {
        pthread_mutex_lock(&watch_lock);
        snprintf(reason, (size_t)size, "%s", lost ? lost_reason : "");
        pthread_mutex_unlock(&watch_lock);
    }
    return lost;
}

void output_declare_lost(const char *why) {
    pthread_mutex_lock(&watch_lock);
    snprintf(lost_reason, sizeof lost_reason, "%s", why);
    relaxed_store(output_lost, 1);
    pthread_cond_broadcast(&watch_wake);
    pthread_mutex_unlock(&watch_lock);
    log_message(0, "audio output lost: %s; retrying\n", why);
}

void output_declare_back(void) {
    relaxed_store(output_lost, 0);
    log_message(0, "audio output back: %s, %d Hz, %d channels\n", audio_device, (int)relaxed_load(engine_sample_rate),
                (int)channel_count);
}

int output_texts(char *device, int32_t device_size, char *error, int32_t error_size) {
    if (pthread_mutex_trylock(&output_lock) != 0) return 0;
    snprintf(device, (size_t)device_size, "%s", audio_device);
    snprintf(error, (size_t)error_size, "%s", audio_error);
    pthread_mutex_unlock(&output_lock);
    return 1;
}

// Waits on watch_wake for up to seconds; the caller holds watch_lock.
static void wait_a_while(double seconds) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    const double whole = floor(seconds);
    until.tv_sec += (time_t)whole;
    until.tv_nsec += (long)((seconds - whole) * 1e9);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&watch_wake, &watch_lock, &until);
}

static bool stopping(void) {
    pthread_mutex_lock(&watch_lock);
    const bool stop = stop_asked;
    pthread_mutex_unlock(&watch_lock);
    return stop;
}

// Why the output no longer plays, or nullptr while it does. opened: when
// the device was about to open.
static const char *check_output(double opened) {
    if (use_sdl2 ? !sdl2_device_playing() : !pa_stream_playing())
        return use_sdl2 ? "the device was disconnected" : "the stream ended";
    const double now = monotonic_seconds(), last = relaxed_load(last_callback);
    if (last < opened)
        return now - opened > FIRST_CALLBACK_SECONDS ? "no audio callback since the device opened" : nullptr;
    // A stream that has just started may stall once while the sound server
    // wakes its sink: as long as the first callback may take.
    const double stall = now - opened < FIRST_CALLBACK_SECONDS ? FIRST_CALLBACK_SECONDS : OUTPUT_STALL_SECONDS;
    if (now - last <= stall) return nullptr;
    static char why[64];
    snprintf(why, sizeof why, "no audio callback for %.1f s", stall);
    return why;
}

// Closes what is left of the lost device; its callback, if it still comes,
// renders nothing meanwhile.
static void close_lost(void) {
    pthread_mutex_lock(&output_lock);
    if (use_sdl2)
        sdl2_stop();
    else
        pa_abandon();
    pthread_mutex_unlock(&output_lock);
}

// One attempt at opening the device again as it was. 1 when it plays.
static int reopen(char *why, size_t size) {
    pthread_mutex_lock(&output_lock);
    const bool exits = pa_failure_exits;
    pa_failure_exits = false;
    const char *device = device_name[0] ? device_name : nullptr;
    int ok = use_sdl2 ? sdl2_init(device) : pa_init(device, device_index);
    pa_failure_exits = exits;
    why[0] = '\0';
    if (ok && use_sdl2 && strcmp(sdl2_audio_driver(), sdl_driver) != 0) {
        snprintf(why, size, "SDL2 found audio driver %s, not %s", sdl2_audio_driver(), sdl_driver);
        ok = 0;
    } else if (ok && relaxed_load(engine_sample_rate) != opened_rate) {
        snprintf(why, size, "the device now runs at %d Hz", (int)relaxed_load(engine_sample_rate));
        ok = 0;
    }
    if (!ok) {
        if (use_sdl2)
            sdl2_stop();
        else
            pa_abandon();
        relaxed_store(engine_sample_rate, opened_rate);
    }
    pthread_mutex_unlock(&output_lock);
    return ok;
}

static void *watch(void *) {
    double opened = first_opened;
    double next_try = 0;
    // Until then no callback is missed: the process itself stood still
    // (stopped, or starved on a busy machine), its audio thread with it.
    double trust_from = 0;
    pthread_mutex_lock(&watch_lock);
    while (!stop_asked) {
        const double before = monotonic_seconds();
        wait_a_while(WATCH_SECONDS);
        if (stop_asked) break;
        pthread_mutex_unlock(&watch_lock);
        const double woke = monotonic_seconds();
        if (woke - before > WATCH_SECONDS + STARVED_SECONDS) trust_from = woke + STARVED_SECONDS;
        if (!relaxed_load(output_lost)) {
            if (woke < trust_from) {
                pthread_mutex_lock(&watch_lock);
                continue;
            }
            const char *why = check_output(opened);
            if (why) {
                output_declare_lost(why);
                close_lost();
                next_try = monotonic_seconds() + RETRY_SECONDS;
            }
        } else if (monotonic_seconds() >= next_try) {
            char why[160];
            const double asked = monotonic_seconds();
            if (reopen(why, sizeof why)) {
                opened = asked;
                output_declare_back();
            } else {
                // Said once a second while it lasts: the log counts the
                // repeats on the one line.
                log_message(0, "audio output not reopened: %s; retrying\n",
                            why[0] ? why : audio_error[0] ? audio_error : "the device does not open");
                next_try = monotonic_seconds() + RETRY_SECONDS;
            }
        }
        pthread_mutex_lock(&watch_lock);
    }
    pthread_mutex_unlock(&watch_lock);
    if (use_sdl2) sdl2_thread_done();
    return nullptr;
}

// While the output is lost the engine goes on as if it played: blocks are
// rendered into scratch at the pace of the monotonic clock, so that Sounds
// leave waiting when they are due and their records come free. A stall of
// the fallback itself is caught up, up to two seconds of it.
static void *fallback(void *) {
    pthread_mutex_lock(&watch_lock);
    while (!stop_asked) {
        if (!relaxed_load(output_lost)) {
            wait_a_while(WATCH_SECONDS);
            continue;
        }
        pthread_mutex_unlock(&watch_lock);
        const double rate = (double)relaxed_load(engine_sample_rate);
        const double block = FALLBACK_FRAMES / rate;
        const double start_mono = monotonic_seconds();
        const double start_engine = wall_clock() - relaxed_load(clock_offset);
        // On from where the last block ended.
        double next = relaxed_load(engine_clock);
        const int32_t last = relaxed_load(engine_counters.block_frames);
        next = std::isnan(next) ? start_engine : next + last / rate;
        // A frame clock of its own, as the drivers keep one, noted for a
        // recording as its first block renders (and again when it moves).
        FrameClock clock = {next, 0};
        bool noted = false;
        while (relaxed_load(output_lost) && !stopping()) {
            const double target = start_engine + (monotonic_seconds() - start_mono);
            if (frame_clock_time(&clock, 0, (int32_t)rate) < target - 2.0) {
                clock = {target - 2.0, 0};
                noted = false;
            }
            while (frame_clock_time(&clock, FALLBACK_FRAMES, (int32_t)rate) <= target && relaxed_load(output_lost)) {
                uint32_t expected = 0;
                if (!std::atomic_ref<uint32_t>(render_busy)
                         .compare_exchange_strong(expected, 1, std::memory_order_acquire))
                    break;
                if (!noted) engine_clock_anchored(clock.anchor, relaxed_load(clock_offset), 1);
                noted = true;
                render_block(scratch_rows, FALLBACK_FRAMES, frame_clock_time(&clock, 0, (int32_t)rate));
                output_render_end();
                clock.frames += FALLBACK_FRAMES;
            }
            pthread_mutex_lock(&watch_lock);
            if (!stop_asked) wait_a_while(block / 2);
            pthread_mutex_unlock(&watch_lock);
        }
        pthread_mutex_lock(&watch_lock);
    }
    pthread_mutex_unlock(&watch_lock);
    return nullptr;
}

int output_watchdog_start(const char *output, const char *device, int32_t index, double opened) {
    if (threads_up) return 1;
    first_opened = opened;
    use_sdl2 = output && strcmp(output, "sdl2") == 0;
    snprintf(device_name, sizeof device_name, "%s", device ? device : "");
    device_index = index;
    snprintf(sdl_driver, sizeof sdl_driver, "%s", use_sdl2 ? sdl2_audio_driver() : "");
    opened_rate = relaxed_load(engine_sample_rate);
    const int32_t channels = channel_count < 1 ? 1 : channel_count > MAX_CHANNELS ? MAX_CHANNELS : channel_count;
    scratch = (float *)calloc((size_t)channels * FALLBACK_FRAMES, sizeof(float));
    if (!scratch) {
        log_message(0, "no memory for the audio output's watchdog: a lost output is not noticed\n");
        return 0;
    }
    for (int32_t c = 0; c < MAX_CHANNELS; c++) scratch_rows[c] = scratch + (size_t)(c < channels ? c : 0) * FALLBACK_FRAMES;
    relaxed_store(output_lost, 0);
    stop_asked = false;
    if (pthread_create(&watch_thread, nullptr, watch, nullptr) != 0) {
        log_message(0, "could not start the audio output's watchdog: a lost output is not noticed\n");
        free(scratch);
        scratch = nullptr;
        return 0;
    }
    if (pthread_create(&fallback_thread, nullptr, fallback, nullptr) != 0) {
        pthread_mutex_lock(&watch_lock);
        stop_asked = true;
        pthread_cond_broadcast(&watch_wake);
        pthread_mutex_unlock(&watch_lock);
        pthread_join(watch_thread, nullptr);
        log_message(0, "could not start the audio output's watchdog: a lost output is not noticed\n");
        free(scratch);
        scratch = nullptr;
        return 0;
    }
    threads_up = true;
    return 1;
}

void output_watchdog_stop(void) {
    if (!threads_up) return;
    pthread_mutex_lock(&watch_lock);
    stop_asked = true;
    pthread_cond_broadcast(&watch_wake);
    pthread_mutex_unlock(&watch_lock);
    pthread_join(watch_thread, nullptr);
    pthread_join(fallback_thread, nullptr);
    threads_up = false;
    relaxed_store(output_lost, 0);
    free(scratch);
    scratch = nullptr;
}
