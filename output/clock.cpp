// The engine clock: the wall clock the drivers read once per callback, and
// the frame clocks both drivers carry from block to block.
//
// A block's time is never added up from block lengths: a double at the
// epoch's magnitude would round each sum, and the rounding piles up (about a
// fifth of a frame a second). Each driver counts the frames it has rendered
// since its clock's anchor in an integer and forms every block's time as
// anchor + frames / rate, one rounding however long the set; the anchor moves
// to the wall clock only when the clock restarts.
//
// Threads: clock_start runs on the main thread before the SDL2 device is
// unpaused; clock_check and clock_advance then run only on SDL2's audio
// thread, so block_time and the SDL2 frame clock need no lock. The PortAudio
// clock is its callback's alone. clock_offset is read by the threads that
// prepare Sounds and is therefore stored whole, with relaxed_store.
#include <sys/time.h>

#include "log/log.h"
#include "engine/audio.h"
#include "output/output.h"

// Whole seconds + microseconds / 1e6: the scale /play timestamps use.
static double gettimeofday_seconds(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
}

double (*wall_clock)(void) = gettimeofday_seconds;
double block_time = 0;
FrameClock sdl2_clock = {0, 0};
// Set by clock_start_at, cleared by the first clock_check after it. Written
// before the device plays, then by its callback alone.
static bool sdl2_clock_fresh = false;

double frame_clock_time(const FrameClock *c, int64_t more, int32_t rate) {
    return c->anchor + (double)(c->frames + more) / (double)rate;
}

// Said once in words; later restarts raise the count on that line. Only the
// audio thread counts restarts; the window reads them. The recording notes
// the new anchor and the offset that Sounds admitted from now on take.
static void note_restart(double anchor, double offset) {
    log_recurring(0, "audio output fell behind; the clock restarted (xrun)\n");
    relaxed_store(engine_counters.clock_restarts, relaxed_load(engine_counters.clock_restarts) + 1);
    engine_clock_anchored(anchor, offset, 1);
}

// The engine runs an eighth of a second behind the wall clock, so a /play
// sent "now" still lands inside a block that has not been rendered yet.
// clock_offset is the difference as computed, not the constant 0.125, so a
// timestamp maps back onto exactly this block_time.
void clock_start_at(double now) {
    sdl2_clock.anchor = now - 0.125;
    sdl2_clock.frames = 0;
    block_time = sdl2_clock.anchor;
    relaxed_store(clock_offset, now - block_time);
    // The first callback notes it (a device opened again starts a new
    // clock), on the thread that renders.
    sdl2_clock_fresh = true;
}

void clock_start(void) { clock_start_at(wall_clock()); }

int clock_check(void) {
    if (sdl2_clock_fresh) {
        sdl2_clock_fresh = false;
        engine_clock_anchored(sdl2_clock.anchor, relaxed_load(clock_offset), 1);
    }
    const double now = wall_clock();
    // Both comparisons are strict: exactly 0.25 s behind still passes.
    if (block_time > now || now > block_time + 0.25) {
        sdl2_clock.anchor = now - 0.125;
        sdl2_clock.frames = 0;
        block_time = sdl2_clock.anchor;
        relaxed_store(clock_offset, now - block_time);
        note_restart(sdl2_clock.anchor, now - block_time);
        return 1;
    }
    return 0;
}

void clock_advance(int32_t frames) {
    sdl2_clock.frames += frames;
    block_time = frame_clock_time(&sdl2_clock, 0, relaxed_load(engine_sample_rate));
}

int pa_clock_check(FrameClock *c, bool *running, double now, int32_t rate) {
    if (!*running) {
        // Its first block plays from the first reading: PortAudio's clock
        // carries no offset, and a Sound starts at its own timestamp.
        c->anchor = now;
        c->frames = 0;
        *running = true;
        engine_clock_anchored(now, 0.0, 1);
        return 0;
    }
    const double t = frame_clock_time(c, 0, rate);
    // Only a clock that fell behind moves, and then forward: callbacks come
    // in bursts, and a block rendered ahead of the wall clock is simply early.
    // A clock moved back would play again frames that were played.
    if (now > t + 0.25) {
        c->anchor = now;
        c->frames = 0;
        note_restart(now, 0.0);
        return 1;
    }
    return 0;
}
