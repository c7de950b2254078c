// The engine clock: the wall clock the drivers read once per callback, and
// the SDL2 driver's carried block_time with its 0 to 0.25 s window.
//
// Threads: clock_start runs on the main thread before the SDL2 device is
// unpaused; clock_check then runs only on SDL2's audio thread, so block_time
// needs no lock. clock_offset is read by the threads that prepare Sounds and
// is therefore stored whole, with relaxed_store.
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

// The engine runs an eighth of a second behind the wall clock, so a /play
// sent "now" still lands inside a block that has not been rendered yet.
// clock_offset is the difference as computed, not the constant 0.125, so a
// timestamp maps back onto exactly this block_time.
static void start_at(double now) {
    block_time = now - 0.125;
    relaxed_store(clock_offset, now - block_time);
}

void clock_start(void) { start_at(wall_clock()); }

int clock_check(void) {
    const double now = wall_clock();
    // Both comparisons are strict: exactly 0.25 s behind still passes.
    if (block_time > now || now > block_time + 0.25) {
        // Said once in words; later restarts raise the count on that line.
        log_recurring(0, "audio output fell behind; the clock restarted (xrun)\n");
        // Only the audio thread counts restarts; the window reads them.
        relaxed_store(engine_counters.clock_restarts, relaxed_load(engine_counters.clock_restarts) + 1);
        start_at(now);
        return 1;
    }
    return 0;
}
