// Vorn without a window: the engine and the OSC server started at once with
// the launch's settings, through the start path the window's Start takes, a
// banner and the log on standard error, a clean stop on SIGINT or SIGTERM,
// and a rescan of the samples root on SIGUSR1.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/options.h"

// Runs until SIGINT or SIGTERM and returns the exit status: 0 after either,
// with the audio output, the OSC server and the workers stopped; 1, with one
// line saying why on standard error, when the audio output or the OSC server
// cannot start. Initialises no video and no GL. Call after log_init, on the
// main thread, before any other thread of Vorn's runs.
int run_headless(const LaunchOptions &options);

// What a samples root holds, as the sample bank lists it.
struct SamplesSummary {
    bool is_folder = false;
    bool exists = false;
    int32_t folders = 0;     // folders directly inside that hold WAV files
    int32_t wav_files = 0;   // in those folders and directly in the root
};
SamplesSummary summarize_samples(const std::filesystem::path &root);
