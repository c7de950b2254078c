// OSC message bytes, as they come off the wire, through liblo's deserialiser
// into the /play handler, with blocks rendered between and after them. Fails
// on output that is not finite, on a Sound that plays past the bound its
// sample, loops and speed allow, on a Sound left waiting more than a minute
// ahead, and on a pool whose every record is taken while nothing plays, so
// that a Sound due now cannot get one.
//
// Input: one byte of engine settings (bits 0-3: output channels - 1; bit 4:
// compressor; bit 5: shape compensation), then records of one byte R, two
// bytes N (big-endian) and N bytes of a message. One block is rendered
// first; then each message is handed to the handler R + 1 times, and one
// block rendered after it; the record's bytes go to liblo whatever they hold.
#include <span>
#include <lo/lo.h>
#include <lo/lo_lowlevel.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/audio.h"
#include "log/log.h"
#include "osc/server.h"
#include "samples/samples.h"

constexpr int32_t RATE = 4000;         // low, so that a second of output is cheap
constexpr int32_t BLOCK = 128;
constexpr int32_t MAX_BLOCKS = 70;     // 2.24 s: past two seconds of standing still
constexpr double START = 1000.0;       // the engine time of the first frame

// The bank: in-memory Samples the handler finds by name, never loaded.
struct Fixture {
    const char *name;
    int32_t channels;
    int32_t frames;
};
constexpr Fixture FIXTURES[] = {
    {"bd", 1, 64}, {"bd:1", 2, 100}, {"sn", 2, 16}, {"one", 1, 1}, {"empty", 1, 0}, {"long", 1, 6000},
};
static Sample samples[sizeof FIXTURES / sizeof FIXTURES[0]];

static float plane_data[MAX_CHANNELS][BLOCK];
static float *planes[MAX_CHANNELS];

// What the harness knows of each record while it plays: the frame by which it
// must be gone, the end it last had (a lowered end is a steal), and where its
// playhead last stood still.
struct Track {
    bool on;
    double deadline;
    float end;
    float still_position;
    int32_t still_loops;
    bool still_forward;
    bool turned;
    double still_since;
};
static Track tracks[MAX_SOUNDS];

[[noreturn]] static void fail(const char *what, const Sound *s) {
    fprintf(stderr, "play_fuzz: %s\n", what);
    if (s)
        fprintf(stderr, "  sound %s: position %g begin %g end %g speed %g accelerate %g loops %d\n",
                s->sample_name, (double)s->position, (double)s->begin, (double)s->end, (double)s->speed,
                (double)s->accelerate, s->loops);
    abort();
}

// The life of a Sound as engine/audio.h bounds it, in output frames from now,
// for a Sound that has not been stolen or cut. Without accelerate a pass
// lasts at most 2 N / v + 1 frames (a frame that moves the playhead moves it
// by at least half its rate), for max(loops, 1) passes. With accelerate the
// stated bound runs to minutes; the stand-still check below covers what could
// hold such a Sound.
static double life_bound(const Sound *s) {
    if (s->accelerate != 0.0f) return INFINITY;
    const double N = s->sample ? (double)s->sample->info.frames : 0.0;
    const double passes = s->loops > 1 ? (double)s->loops : 1.0;
    return passes * (2.0 * N / (double)s->speed + 1.0);
}

// A stolen or cut Sound renders at most max(R, FADE_FRAMES) more frames.
constexpr double STOP_FRAMES = RATE > FADE_FRAMES ? RATE : FADE_FRAMES;
// Checks fall on block ends: what happened inside a block is dated to its end
// or its start, whichever is later for the bound.
constexpr double SLACK = 2.0 * BLOCK;

static void stop_within(Track &t, double now) { t.deadline = std::fmin(t.deadline, now + STOP_FRAMES + SLACK); }

static void make_bank(void) {
    for (size_t k = 0; k < sizeof FIXTURES / sizeof FIXTURES[0]; k++) {
        const Fixture &f = FIXTURES[k];
        Sample &s = samples[k];
        snprintf(s.name, sizeof s.name, "%s", f.name);
        s.info.channels = f.channels;
        s.info.frames = f.frames;
        s.info.samplerate = RATE;
        const size_t items = (size_t)f.frames * (size_t)f.channels;
        s.data = (float *)calloc(items > 0 ? items : 1, sizeof(float));
        for (size_t i = 0; i < items; i++) s.data[i] = (float)std::sin(0.3 * (double)i) * 0.8f;
        if (!sample_bank_register(&s)) exit(1);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_init();
    engine_locks_init();
    relaxed_store(engine_sample_rate, RATE);
    make_bank();
    for (int c = 0; c < MAX_CHANNELS; c++) planes[c] = plane_data[c];
    // A message that is not a /play is never dispatched here: no standard
    // output of the catch-all to silence. The log sums up the undecodable
    // ones past its limit.
    return 0;
}

static int32_t in_use_count(void) {
    int32_t n = 0;
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) n += s.in_use != 0;
    return n;
}

// Renders block k and checks its output and every playing Sound's life.
static void render_and_check(int32_t k) {
    const int32_t n = relaxed_load(channel_count);
    for (int c = 0; c < n; c++) memset(plane_data[c], 0, sizeof plane_data[c]);
    render_block(planes, BLOCK, START + (double)k * BLOCK / RATE);
    for (int c = 0; c < n; c++)
        for (int i = 0; i < BLOCK; i++)
            if (!std::isfinite(plane_data[c][i])) fail("an output value that is not finite", nullptr);

    const double now = (double)(k + 1) * BLOCK;
    bool listed[MAX_SOUNDS] = {};
    // playing runs from the Sound started last to the one started first.
    for (const Sound *s = playing; s; s = s->next) {
        Track &t = tracks[s - sound_pool];
        listed[s - sound_pool] = true;
        if (!t.on) {
            // New since the last check: its cut group has cut every Sound of
            // the group that started before it.
            t = {true, now + life_bound(s) + SLACK, s->end, s->position, s->loops, s->speed >= 0, false, now};
            if (s->cut_group != 0)
                for (const Sound *p = s->next; p; p = p->next)
                    if (p->cut_group == s->cut_group && (s->cut_group > 0 || p->sample == s->sample))
                        stop_within(tracks[p - sound_pool], now);
            continue;
        }
        if (!std::isfinite(s->position) || !std::isfinite(s->speed))
            fail("a Sound whose playhead or speed is no number still plays", s);
        if (s->end < t.end) stop_within(t, now);  // stolen
        t.end = s->end;
        // A playhead found at the same place check after check has stood
        // still, but for one turn of its speed within the pass, around which
        // it may step one float up and back down unseen: it may stand for a
        // second on either side of that turn.
        const bool forward = s->speed >= 0;
        if (s->position != t.still_position || s->loops != t.still_loops || (forward != t.still_forward && t.turned)) {
            t.still_position = s->position;
            t.still_loops = s->loops;
            t.still_forward = forward;
            t.turned = false;
            t.still_since = now;
        } else if (forward != t.still_forward) {
            t.still_forward = forward;
            t.turned = true;
        }
        if (now - t.still_since > (t.turned ? 2 : 1) * RATE + SLACK)
            fail("a playhead that stood still for a second still plays", s);
        if (now > t.deadline) fail("a Sound plays past its bound", s);
    }
    for (int i = 0; i < MAX_SOUNDS; i++)
        if (!listed[i]) tracks[i].on = false;
}

static void hand_over(lo_message m, int times) {
    for (int r = 0; r < times; r++)
        play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m,
                     nullptr);
}

// A kick due at the start of block k, after the pool was found full with
// nothing playing: it must get a record.
static void probe_full_pool(int32_t k) {
    const int64_t us = (int64_t)k * BLOCK * 1000000 / RATE;
    const int32_t seconds = (int32_t)START + (int32_t)(us / 1000000), micros = (int32_t)(us % 1000000);
    PlayEvent e;
    play_event_plain(&e, "bd");
    e.values[PLAY_SECONDS].i = seconds;
    e.values[PLAY_MICROSECONDS].i = micros;
    e.values[PLAY_CPS].f = 1;
    lo_message m = play_message_new(&e);
    if (!m) fail("liblo ran out of memory", nullptr);
    hand_over(m, 1);
    lo_message_free(m);
    const double time = play_time(seconds, micros);
    bool found = false;
    for (const Sound *s = waiting; s && !found; s = s->next)
        found = s->timestamp == time && strcmp(s->sample_name, "bd") == 0;
    if (!found) fail("every record is held by Sounds not due, and a Sound due now got none", waiting);
}

// Every record in use is on a list: nothing loads here, so on waiting or
// playing. No Sound waits to start more than MAX_AHEAD after the engine clock
// as it stood when the last message came (clock_offset is 0 here).
static void check_records(double last_clock) {
    int32_t listed = 0;
    for (const Sound *s = waiting; s; s = s->next) {
        listed++;
        if (s->start_time - last_clock > MAX_AHEAD) fail("a Sound waits to start more than a minute ahead", s);
    }
    for (const Sound *s = playing; s; s = s->next) listed++;
    if (listed != in_use_count()) fail("a record in use on no list", nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int32_t channels = 1 + (data[0] & 15);
    if (channels != relaxed_load(channel_count) || !delays) {
        relaxed_store(channel_count, channels);
        if (!delays_create()) exit(1);
    }
    relaxed_store(compressor_on, (data[0] & 16) != 0);
    relaxed_store(shape_gain_compensation, (data[0] & 32) != 0);
    engine_reset();
    memset(tracks, 0, sizeof tracks);

    // The engine runs before messages come, as live: the first block sets
    // its clock.
    render_and_check(0);
    double last_clock = relaxed_load(engine_clock);
    int32_t k = 1;
    size_t at = 1;
    while (at + 3 <= size && k < MAX_BLOCKS) {
        const int times = data[at] + 1;
        const size_t n = (size_t)data[at + 1] << 8 | data[at + 2];
        at += 3;
        if (n > size - at) break;
        // The deserialiser reads from a buffer of its own size, as from the
        // datagram liblo received.
        void *bytes = malloc(n > 0 ? n : 1);
        memcpy(bytes, data + at, n);
        at += n;
        int result = 0;
        lo_message m = lo_message_deserialise(bytes, n, &result);
        if (m) {
            hand_over(m, times);
            lo_message_free(m);
        }
        free(bytes);
        last_clock = relaxed_load(engine_clock);
        render_and_check(k++);
    }
    for (; k < MAX_BLOCKS; k++) {
        // Nothing plays and nothing more comes due within the run: done.
        if (!playing) {
            pthread_mutex_lock(&waiting_lock);
            const double due = waiting ? waiting->start_time : INFINITY;
            pthread_mutex_unlock(&waiting_lock);
            if (!(due < START + (double)MAX_BLOCKS * BLOCK / RATE)) break;
        }
        render_and_check(k);
    }
    check_records(last_clock);
    if (!playing && in_use_count() == MAX_SOUNDS) probe_full_pool(k);
    log_clear();
    return 0;
}
