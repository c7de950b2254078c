// The start path that the window's Start and the program without a window
// share: the settings handed to the engine once, as an EngineSettings, the
// recording, and the OSC server. Main thread only.
#pragma once

#include "app/settings.h"
#include "osc/server.h"
#include "output/output.h"
#include "samples/samples.h"

// The EngineSettings that settings ask for. samples_root is a heap copy for
// audio_init to take over; device points into settings, which must outlive
// the call it is handed to.
EngineSettings engine_settings_for(const AppSettings &settings);

// Starts recording the set to settings' record_file, or to a file named by
// the date and time when it is empty. Returns what record_start returns.
int start_recording(const AppSettings &settings);

class Starter {
public:
    // What run calls; tests put recorders here.
    int (*engine_start)(EngineSettings *settings) = audio_init;
    int (*server_start)(const char *port) = server_init;
    // Follows the samples root for changes once the engine runs, loading
    // changed files at the engine's rate (sample_bank_watch_start).
    int (*watch_start)(const char *root, int32_t rate, int flags) = sample_bank_watch_start;

    // Clears the log and starts whichever of the engine and the OSC server
    // does not run yet; sets each flag that comes true. With "Record set"
    // ticked, the recording starts between the two, so its header names the
    // engine's settings and it has the first message. Once the engine has
    // been asked to start, the program's teardown also runs at process exit.
    // With the engine running, the samples root is watched for changes.
    void run(const AppSettings &settings, bool &engine_running, bool &osc_running);
};
