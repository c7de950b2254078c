// The PortAudio output driver: a non-interleaved 32-bit float stream on the
// default output device or a chosen one; every callback renders straight into PortAudio's
// per-channel buffers on the driver's frame clock.
//
// Threads: pa_init and pa_stop run on the main thread (or the exit hook);
// pa_callback and pa_finished run on PortAudio's audio thread. The stream
// handle is written only while no callback can run.
#include <portaudio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "engine/audio.h"
#include "output/output.h"

static PaStream *stream = nullptr;
static bool pa_up = false;
// The callback's frame clock; anchored by its first callback.
static FrameClock pa_clock = {0, 0};
static bool pa_clock_running = false;

int pa_callback(const void *input, void *output, unsigned long frames,
                const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status, void *user_data) {
    (void)input;
    (void)time_info;
    (void)status;
    (void)user_data;
    // While the output counts as lost the fallback keeps the engine going.
    if (!output_render_begin()) {
        float *const *rows = (float *const *)output;
        for (int32_t c = 0; c < channel_count; c++) memset(rows[c], 0, sizeof(float) * frames);
        return paContinue;
    }
    // One reading per callback, to keep the frame clock within reach of the
    // wall clock; the block's time comes from the frames counted, so blocks
    // follow each other without gap or overlap however the callbacks come.
    // clock_offset stays 0: a Sound starts at its own timestamp.
    const int32_t rate = relaxed_load(engine_sample_rate);
    pa_clock_check(&pa_clock, &pa_clock_running, wall_clock(), rate);
    render_block((float *const *)output, (int32_t)frames, frame_clock_time(&pa_clock, 0, rate));
    pa_clock.frames += (int64_t)frames;
    output_render_end();
    return paContinue;
}

// What PortAudio's thread calls: the block, on a thread that has asked for
// real-time scheduling. Tests call pa_callback on their own thread, which
// keeps its scheduling.
static int pa_thread_callback(const void *input, void *output, unsigned long frames,
                              const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags status,
                              void *user_data) {
    audio_thread_realtime();
    return pa_callback(input, output, frames, time_info, status, user_data);
}

void pa_clock_reset(void) {
    pa_clock = {0, 0};
    pa_clock_running = false;
}

void pa_finished(void *user_data) {
    (void)user_data;
    printf("Stream Completed\n");
    fflush(stdout);
}

bool pa_failure_exits = true;

// Every PortAudio failure ends the process: the engine cannot run without
// its stream. The exit hook then releases what audio_init had built. Without
// pa_failure_exits the caller gets 0 instead, with PortAudio terminated.
static int pa_fail(PaError err) {
    log_message(0, "An error occured while using the portaudio stream\n");
    log_message(0, "Error number: %d\n", err);
    log_message(0, "Error message: %s\n", Pa_GetErrorText(err));
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo *host = Pa_GetLastHostErrorInfo();
        log_message(0, "Host API error = #%ld, hostApiType = %d\n", host->errorCode, (int)host->hostApiType);
        log_message(0, "Host API error = %s\n", host->errorText);
    }
    snprintf(audio_error, sizeof audio_error, "PortAudio: %s", Pa_GetErrorText(err));
    if (stream) Pa_CloseStream(stream);
    stream = nullptr;
    pa_up = false;
    Pa_Terminate();
    if (pa_failure_exits) exit(-1);
    return 0;
}

// A refusal found before anything was opened: PortAudio goes down again and
// the engine does not run; the window shows that, and nothing ends.
static int pa_refuse(void) {
    pa_up = false;
    Pa_Terminate();
    return 0;
}

// The device to open: device_index when it still carries the name, else the
// first output device of that name. -1 when there is none.
static PaDeviceIndex find_device(const char *device, int32_t device_index, PaDeviceIndex count) {
    const PaDeviceInfo *info = device_index >= 0 && device_index < count ? Pa_GetDeviceInfo(device_index) : nullptr;
    if (info && info->maxOutputChannels > 0 && strcmp(info->name, device) == 0) return device_index;
    for (PaDeviceIndex i = 0; i < count; i++) {
        info = Pa_GetDeviceInfo(i);
        if (info && info->maxOutputChannels > 0 && strcmp(info->name, device) == 0) return i;
    }
    return -1;
}

int pa_init(const char *device_name, int32_t device_index) {
    log_message(1, "init pa\n");
    PaError err = Pa_Initialize();
    if (err != paNoError) return pa_fail(err);
    pa_up = true;

    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return pa_fail(count);
    log_message(1, "Devices = #%d\n", count);
    for (PaDeviceIndex i = 0; i < count; i++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (info) log_message(1, "%d = %s: %fHz\n", i, info->name, info->defaultSampleRate);
    }

    PaDeviceIndex device = paNoDevice;
    if (device_name) {
        device = find_device(device_name, device_index, count);
        if (device < 0) {
            audio_fail("no PortAudio output device is named \"%s\" now\n", device_name);
            return pa_refuse();
        }
        log_message(1, "output device: %d = %s\n", device, device_name);
    } else {
        device = Pa_GetDefaultOutputDevice();
        if (device == paNoDevice) {
            log_message(0, "Error: No default output device.\n");
            log_message(0, "An error occured while using the portaudio stream\n");
            log_message(0, "Error number: %d\n", 0);
            log_message(0, "Error message: %s\n", Pa_GetErrorText(0));
            snprintf(audio_error, sizeof audio_error, "PortAudio: no default output device");
            pa_up = false;
            Pa_Terminate();
            if (pa_failure_exits) exit(-1);
            return 0;
        }
    }
    const PaDeviceInfo *info = Pa_GetDeviceInfo(device);
    if (!device_name) log_message(1, "default device: %s\n", info ? info->name : "");
    // Asked before opening: PortAudio's own refusal says only "Invalid number
    // of channels".
    if (info && info->maxOutputChannels < channel_count) {
        audio_fail("output device %s takes at most %d channels, %d asked\n", info->name, info->maxOutputChannels,
                   channel_count);
        return pa_refuse();
    }
    snprintf(audio_device, sizeof audio_device, "%s", info ? info->name : "");

    PaStreamParameters params = {};
    params.device = device;
    params.channelCount = channel_count;
    params.sampleFormat = paFloat32 | paNonInterleaved;
    params.suggestedLatency = 0.05;
    params.hostApiSpecificStreamInfo = nullptr;
    err = Pa_OpenStream(&stream, nullptr, &params, (double)engine_sample_rate, (unsigned long)block_asked, paNoFlag,
                        pa_thread_callback, nullptr);
    if (err != paNoError) {
        log_message(0, "failed to open stream.\n");
        stream = nullptr;
        return pa_fail(err);
    }
    pa_clock_reset();
    err = Pa_SetStreamFinishedCallback(stream, pa_finished);
    if (err != paNoError) return pa_fail(err);
    err = Pa_StartStream(stream);
    if (err != paNoError) return pa_fail(err);
    // A fixed frames-per-buffer is what every callback gets: PortAudio
    // adapts the host's buffers to it.
    block_granted = block_asked;
    log_message(1, "engine block size: %d\n", (int)block_granted);
    return 1;
}

void pa_stop(void) {
    // Stopping waits for the last callback; the finished callback prints its
    // line on the way.
    if (stream) {
        Pa_StopStream(stream);
        Pa_CloseStream(stream);
    }
    stream = nullptr;
    if (pa_up) Pa_Terminate();
    pa_up = false;
}

int pa_running(void) { return stream != nullptr; }

int pa_stream_playing(void) { return stream && Pa_IsStreamActive(stream) == 1; }

void pa_abandon(void) {
    if (stream) {
        Pa_AbortStream(stream);
        Pa_CloseStream(stream);
    }
    stream = nullptr;
    if (pa_up) Pa_Terminate();
    pa_up = false;
}
