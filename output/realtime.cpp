// Real-time scheduling for the drivers' audio thread, as a sound server's
// thread has: on a busy machine a thread at normal priority waits for a core
// often enough that SDL2's disk driver (which sleeps a block's length after
// every block and never makes up lost time) and a late device callback fall
// behind the clock. The thread asks once, from its first callback; where the
// system refuses (no privilege, no real-time budget) it keeps the scheduling
// it has.
//
// Threads: audio_thread_realtime runs on the audio library's thread only.
// pthread_setschedparam neither allocates nor waits on a lock the engine
// knows; the one log line is a rare path.
#include <pthread.h>
#include <sched.h>

#include <cerrno>

#include "log/log.h"
#include "output/output.h"

void audio_thread_realtime(void) {
    // Each thread asks once: a driver restarted by the performer calls back
    // on a new thread, which asks again.
    static thread_local bool asked = false;
    if (asked) return;
    asked = true;
    sched_param param = {};
    param.sched_priority = AUDIO_THREAD_PRIORITY;
    const int err = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (err == 0)
        log_message(LOG_DETAIL, "audio thread: real-time, priority %d\n",
                    AUDIO_THREAD_PRIORITY);
    else
        log_message(LOG_DETAIL, "audio thread: normal priority (real-time refused: %s)\n",
                    err == EPERM ? "not permitted" : "not available");
}
