// Vorn without a window.
#include "app/headless.h"

#include <SDL.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "app/figures.h"
#include "app/settings.h"
#include "app/start.h"
#include "app/teardown.h"
#include "engine/audio.h"
#include "log/log.h"
#include "osc/server.h"
#include "output/output.h"
#include "record/record.h"
#include "samples/samples.h"

namespace fs = std::filesystem;

// Runs the program from a terminal: starts audio and the OSC server, describes the result on
// standard error, then waits for signals until told to stop. run_headless drives it all: it blocks
// the signals first, lets Starter bring both halves up, and calls print_banner only when both run,
// because the banner reports what was granted. The banner in turn calls summarize_samples, which
// counts the WAV files in the root and one level below. Both the failed start and the normal stop
// go through program_teardown; after a normal stop the engine's counters are summed up last.
SamplesSummary summarize_samples(const fs::path &root) {
    SamplesSummary summary;
    std::error_code ec;
    summary.exists = fs::exists(root, ec);
    summary.is_folder = fs::is_directory(root, ec);
    if (!summary.is_folder) return summary;
    WavListing listing = {};
    if (sample_bank_list_folder(root.c_str(), &listing) > 0) summary.wav_files += listing.count;
    // The same listing is filled again for each folder below, so each filling is released before
    // the next.
    wav_listing_free(&listing);
    // An error while opening or stepping ends the walk, and what was counted so far is still
    // returned.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that one entry whose type cannot be read is passed over without
        // ending the walk.
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        // The count is copied out here because the listing is freed before it is used.
        const int32_t count = sample_bank_list_folder(it->path().c_str(), &listing);
        wav_listing_free(&listing);
        if (count > 0) {
            summary.folders++;
            summary.wav_files += count;
        }
    }
    return summary;
}

static void print_banner(const LaunchOptions &options) {
    const AppSettings &settings = options.settings;
    fprintf(stderr, "Vorn %s, without a window\n", VORN_VERSION);
    if (!options.config_file.empty()) fprintf(stderr, "settings file: %s\n", options.config_file.c_str());
    char listening[512];
    server_listening(listening, sizeof listening);
    fprintf(stderr, "listening on %s\n", listening);
    // Both sizes are cut to whole KiB before they are compared: 212992 bytes granted of 213000
    // asked is 208 KiB either way and gives no warning.
    const int32_t asked = server_receive_buffer / 1024, granted = server_receive_granted() / 1024;
    if (granted >= asked)
        fprintf(stderr, "receive buffer: %d KiB, as asked\n", (int)granted);
    else
        fprintf(stderr,
                "warning: receive buffer: %d KiB granted of %d KiB asked: the system's limit "
                "(net.core.rmem_max; raise it, or run as root)\n",
                (int)granted, (int)asked);
    const char *backend = backend_name(settings);
    std::string driver;
    // SDL returns null when no audio driver is initialised, and a null pointer must not be joined
    // to a std::string.
    if (sdl2_running() && SDL_GetCurrentAudioDriver())
        driver = std::string(" (SDL audio driver ") + SDL_GetCurrentAudioDriver() + ")";
    fprintf(stderr, "audio: %s%s, device %s, %d Hz, %d %s\n", backend, driver.c_str(), audio_device,
            (int)engine_sample_rate, (int)channel_count, noun(channel_count, "channel", "channels"));
    if (block_granted != block_asked)
        fprintf(stderr, "warning: blocks of %d frames: the driver granted them, not the %d asked\n",
                (int)block_granted, (int)block_asked);
    else
        fprintf(stderr, "blocks of %d frames\n", (int)block_granted);
    fprintf(stderr, "voices: polyphony %d, a pool of %d records%s\n", (int)polyphony, (int)sound_pool_size,
            relaxed_load(limiter_on) ? ", limiter on" : "");
    // u8string gives UTF-8 whatever the locale, but its characters are char8_t, so they are copied
    // into a plain string for printf's %s.
    const std::u8string root_text = settings.samples_root.u8string();
    const std::string root(root_text.begin(), root_text.end());
    // Walks the folders on disk at this moment, so the figures are a snapshot taken once the
    // engine already runs.
    const SamplesSummary samples = summarize_samples(settings.samples_root);
    fprintf(stderr, "samples: %s holds %d sample %s and %d WAV %s\n", root.c_str(), (int)samples.folders,
            noun(samples.folders, "folder", "folders"), (int)samples.wav_files, noun(samples.wav_files, "file", "files"));
    if (!options.samples_given && !options.samples_origin.empty())
        fprintf(stderr, "samples root: %s (--samples DIR names another)\n", options.samples_origin.c_str());
    fprintf(stderr, "changed files in the samples root are picked up while running; SIGUSR1 rescans it\n");
    // The order matters: a missing root also has is_folder false and no WAV files, so the most
    // specific cause is tested first and just one warning appears.
    if (!samples.exists)
        fprintf(stderr, "warning: the samples root %s does not exist: no /play will find its sample\n", root.c_str());
    else if (!samples.is_folder)
        fprintf(stderr, "warning: the samples root %s is not a folder: no /play will find its sample\n", root.c_str());
    else if (samples.wav_files == 0)
        fprintf(stderr, "warning: the samples root %s holds no WAV files: no /play will find its sample\n",
                root.c_str());
    // Asks the recorder itself before the setting, so a recording that was wanted but is not
    // running gets the warning.
    if (record_running())
        fprintf(stderr, "recording the set to %s\n", record_path());
    else if (settings.record_set)
        fprintf(stderr, "warning: the set is not recorded: the log above says why\n");
    fprintf(stderr, "running; Ctrl-C or SIGTERM stops it\n");
    fflush(stderr);
}

int run_headless(const LaunchOptions &options) {
    log_mirror(stderr, LOG_MIRROR_TIMED);
    // Blocked before any thread starts, so every thread of the engine, the
    // server and the audio libraries inherits the mask and the two signals
    // wait for sigwait below instead of ending the process mid-write.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Not a stop: a full rescan of the samples root.
    sigaddset(&stop_signals, SIGUSR1);
    // sigtimedwait below also relies on this: a signal left unblocked could take its default
    // action, which ends the process, between two waits.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Half a start is no start here: a failure is told and ends with 1.
    pa_failure_exits = false;

    Starter starter;
    bool engine_running = false;
    bool osc_running = false;
    // The outcome comes back through the two flags, which start as false and are both checked
    // next.
    starter.run(options.settings, engine_running, osc_running);
    if (!engine_running || !osc_running) {
        std::string reason;
        // When both halves failed, only the audio reason is told.
        if (!engine_running)
            reason = std::string("the audio output cannot start: ") + (audio_error[0] ? audio_error : "unknown reason");
        else
            reason = std::string("cannot listen on UDP port ") + options.settings.osc_port_text + ": " +
                     (server_error[0] ? server_error : "unknown reason");
        // One half may be running although the other failed, so the teardown is needed here too.
        // The reason was copied into a string beforehand and does not depend on the error buffers
        // any more.
        program_teardown();
        log_mirror(nullptr);
        fprintf(stderr, "vorn: %s\n", reason.c_str());
        return 1;
    }
    print_banner(options);

    // Once a second, while waiting for a stop: the kernel's drops are
    // counted and the log sums up a flood that has stopped; SIGUSR1
    // rescans the samples root.
    int signal_number = 0;
    const timespec second = {1, 0};
    for (;;) {
        // Returns -1 when the second passes without a signal, which matches neither test below and
        // goes on to the polling. A SIGUSR1 cuts the wait short, so the polling can also come
        // sooner. Several SIGUSR1 that arrive before the next wait merge into one rescan.
        signal_number = sigtimedwait(&stop_signals, nullptr, &second);
        if (signal_number == SIGINT || signal_number == SIGTERM) break;
        if (signal_number == SIGUSR1) {
            log_message(LOG_PERFORMER, "SIGUSR1: rescanning the samples root\n");
            sample_bank_rescan();
        }
        server_poll_drops();
        log_tick();
    }
    // The loop ends on SIGINT or SIGTERM alone, so whatever is not SIGINT here is SIGTERM.
    log_message(0, "%s: stopping\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    // In the program's order: the recording ends after the server, so it
    // holds every message the server took.
    program_teardown();
    // The floods' counts before the last line.
    log_flush();
    // What the run took in, for the performer's terminal and for scripts
    // that check nothing was lost; nothing counts any more.
    EngineCounters &c = engine_counters;
    // Read only after the teardown, so the figures agree with one another, even those loaded twice
    // such as played.
    log_message(0,
                "/play messages: %u received, %u %s played; dropped: %u undecodable, %u with speed 0, "
                "%u without a free record, %u without their sample, %u due too far ahead, %u by the kernel "
                "(receive buffer full), %u while too many waited for their sample to load\n",
                relaxed_load(c.received), relaxed_load(c.played), noun(relaxed_load(c.played), "Sound", "Sounds"),
                relaxed_load(c.dropped[DROP_UNDECODABLE]),
                relaxed_load(c.dropped[DROP_SPEED_ZERO]), relaxed_load(c.dropped[DROP_NO_RECORD]),
                relaxed_load(c.dropped[DROP_SAMPLE]), relaxed_load(c.dropped[DROP_TOO_EARLY]),
                relaxed_load(c.dropped[DROP_KERNEL]), relaxed_load(c.dropped[DROP_PARKED]));
    // Detached last, so that the summary above still reaches standard error.
    log_mirror(nullptr);
    return 0;
}
