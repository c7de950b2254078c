// Engine start-up and shutdown: audio_init configures the engine from an
// EngineSettings (engine_configure, as the offline renderer does) and builds
// the loader pool and one output driver;
// audio_output_stop and audio_shutdown take it all down again, the OSC
// server stopped between them by the program.
//
// Threads: all run on the main thread (audio_shutdown also from the exit
// hook). Once a driver runs, its callback reads the state built here, so
// nothing that it or a worker touches is released before they are stopped.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "engine/audio.h"
#include "jobs/jobqueue.h"
#include "output/output.h"
#include "samples/samples.h"

enum Driver { DRIVER_NONE, DRIVER_SDL2, DRIVER_PORTAUDIO };

static bool exit_hook_registered = false;
static Driver running = DRIVER_NONE;

// Roots handed over by earlier calls while the pool already ran: a worker may
// still be reading one, so they are released only after the pool has stopped.
static char **retired_roots = nullptr;
static int32_t retired_count = 0;

char audio_error[256] = "";
int32_t block_asked = BLOCK_FRAMES_DEFAULT;
int32_t block_granted = 0;
char audio_device[256] = "";

static void exit_hook(void) { audio_shutdown(); }

void audio_fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_message(0, "%s", text);
    // The kept reason is one line: without its line end.
    const size_t length = strcspn(text, "\n");
    snprintf(audio_error, sizeof audio_error, "%.*s", (int)length, text);
}

static void take_over_root(char *root) {
    char *old = samples_root;
    samples_root = root;
    if (!old || old == root) return;
    if (!read_file_pool) {
        free(old);
        return;
    }
    char **grown = (char **)realloc(retired_roots, sizeof(char *) * (size_t)(retired_count + 1));
    if (!grown) return;  // a few bytes kept for the life of the process beat a use after free
    retired_roots = grown;
    retired_roots[retired_count++] = old;
}

int audio_init(EngineSettings *settings) {
    if (!exit_hook_registered) {
        atexit(exit_hook);
        exit_hook_registered = true;
    }
    // The callbacks, the delay lines and the frame buffers are sized from the
    // running settings; they cannot change under a driver that plays.
    if (running != DRIVER_NONE) {
        audio_fail("audio engine already running\n");
        if (settings->samples_root != samples_root) free(settings->samples_root);
        settings->samples_root = nullptr;
        return 0;
    }
    audio_error[0] = '\0';
    audio_device[0] = '\0';
    const EngineConfig config = {
        .sample_rate = settings->engine_sample_rate,
        .channel_count = settings->channel_count,
        .output_gain = settings->output_gain,
        .compressor_on = settings->compressor_on,
        .shape_gain_compensation = settings->shape_gain_compensation,
        .late_trigger = settings->late_trigger,
        .polyphony = settings->polyphony,
        .pool = settings->pool,
        .limiter_on = settings->limiter_on,
    };
    block_asked = settings->block_frames > 0 ? settings->block_frames : BLOCK_FRAMES_DEFAULT;
    // The rate, channels and gain are taken at once, the flags only once the
    // output plays.
    if (!engine_configure(&config)) {
        if (!delays) log_message(0, "no memory to allocate `delays' array\n");
        exit(1);
    }

    // Without a root the sample bank would have nothing to resolve against;
    // fall back to the front end's default folder.
    char *root = settings->samples_root ? settings->samples_root : strdup("./samples/");
    take_over_root(root);

    if (settings->preload && samples_root) sample_bank_preload(samples_root, engine_sample_rate);

    // A pool left by an earlier call that returned 0 is kept: shutting it down
    // would drop its queued load jobs and strand their Sounds in loading.
    if (!read_file_pool) {
        const uint32_t workers = settings->worker_count > 0 ? (uint32_t)settings->worker_count : 0;
        read_file_pool = worker_pool_create(workers);
        if (!read_file_pool) {
            log_message(0, "could not initialize `read_file_pool'\n");
            exit(1);
        }
    }

    // Before any driver runs: the audio thread times each block with it.
    dsp_clock_calibrate();
    // A live engine takes its decisions at block boundaries, which a
    // recording can then name.
    relaxed_store(engine_hands_over, true);

    const double opened = monotonic_seconds();
    const char *output = settings->output ? settings->output : "";
    const char *device = settings->device && settings->device[0] ? settings->device : nullptr;
    if (strcmp(output, "jack") == 0) {
        audio_fail("not compiled with jack support\n");
        return 0;
    } else if (strcmp(output, "portaudio") == 0) {
        if (!pa_init(device, settings->device_index)) return 0;
        running = DRIVER_PORTAUDIO;
    } else if (strcmp(output, "pulse") == 0) {
        audio_fail("not compiled with pulse support\n");
        return 0;
    } else if (strcmp(output, "sdl2") == 0) {
        if (!sdl2_init(device)) return 0;
        running = DRIVER_SDL2;
    } else {
        audio_fail("unknown output %s\n", output);
        return 0;
    }

    // The drivers may grant another size; the performer is told.
    if (block_granted != block_asked)
        log_message(0, "the driver granted blocks of %d frames instead of the %d asked\n", (int)block_granted,
                    (int)block_asked);
    engine_publish_flags(&config);
    output_watchdog_start(output, device, settings->device_index, opened);
    return 1;
}

void audio_output_stop(void) {
    // The watchdog first: it may be closing or opening the device.
    output_watchdog_stop();
    sdl2_stop();
    pa_stop();
    running = DRIVER_NONE;
    audio_device[0] = '\0';
    block_granted = 0;
}

void audio_shutdown(void) {
    // The audio thread first: it reads the delay lines, the frame buffers and
    // the Sounds; the OSC thread, which submits jobs, has been stopped by
    // now; then the workers, whose running job is allowed to finish. Only
    // then is memory released.
    audio_output_stop();
    if (read_file_pool) {
        worker_pool_shutdown(read_file_pool);
        read_file_pool = nullptr;
    }
    delays_destroy();
    for (int32_t i = 0; i < retired_count; i++) free(retired_roots[i]);
    free(retired_roots);
    retired_roots = nullptr;
    retired_count = 0;
    free(samples_root);
    samples_root = nullptr;
}
