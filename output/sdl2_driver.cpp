// The SDL2 output driver: opens the default playback device, or one by its
// name, for interleaved 32-bit floats and renders every block through the
// engine on SDL2's audio thread, on the engine's frame clock (sdl2_clock).
//
// Threads: sdl2_init and sdl2_stop run on the main thread (or the exit hook);
// sdl2_callback runs on SDL2's audio thread. frame_buffers and block_time are
// prepared before the device is unpaused and afterwards touched only by the
// callback, until sdl2_stop has closed the device (which waits for a running
// callback to return).
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "engine/audio.h"
#include "output/output.h"

float **frame_buffers = nullptr;
int32_t frame_buffer_length = 0;

static SDL_AudioDeviceID device_id = 0;
static bool subsystem_up = false;

int frame_buffers_create(int32_t frames) {
    frame_buffers_destroy();
    if (frames < 1 || channel_count < 1 || channel_count > MAX_CHANNELS) return 0;
    // One zero-filled block holds every channel, so a failure leaves nothing
    // half-built.
    float **rows = (float **)calloc((size_t)channel_count, sizeof(float *));
    float *data = (float *)calloc((size_t)channel_count * (size_t)frames, sizeof(float));
    if (!rows || !data) {
        free(rows);
        free(data);
        return 0;
    }
    for (int32_t c = 0; c < channel_count; c++) rows[c] = data + (size_t)c * (size_t)frames;
    frame_buffers = rows;
    frame_buffer_length = frames;
    return 1;
}

void frame_buffers_destroy(void) {
    if (frame_buffers) {
        free(frame_buffers[0]);
        free(frame_buffers);
    }
    frame_buffers = nullptr;
    frame_buffer_length = 0;
}

void sdl2_callback(void *user_data, uint8_t *stream, int len) {
    (void)user_data;
    // While the output counts as lost the fallback keeps the engine going.
    if (!output_render_begin()) {
        memset(stream, 0, (size_t)len);
        return;
    }
    clock_check();
    const int32_t channels = channel_count;
    const int32_t rate = engine_sample_rate;
    float *out = (float *)stream;
    const int32_t frames = frame_buffers ? (len / 4) / channels : 0;
    // SDL2 asks for the block length it granted; should it ever ask for more,
    // the block is rendered in buffer-sized pieces rather than overrunning
    // frame_buffers. The first piece starts exactly at block_time.
    for (int32_t done = 0; done < frames;) {
        int32_t n = frames - done;
        if (n > frame_buffer_length) n = frame_buffer_length;
        render_block(frame_buffers, n, frame_clock_time(&sdl2_clock, done, rate));
        for (int32_t i = 0; i < n; i++) {
            float *frame = out + (size_t)(done + i) * (size_t)channels;
            for (int32_t j = 0; j < channels; j++) frame[j] = frame_buffers[j][i];
        }
        done += n;
    }
    // Bytes that make no whole frame are played as silence, not as whatever
    // SDL2 left in its buffer.
    const int used = frames * channels * 4;
    if (len > used) memset(stream + used, 0, (size_t)(len - used));
    clock_advance(frames);
    output_render_end();
}

// What SDL2's thread calls: the block, on a thread that has asked for
// real-time scheduling. Tests call sdl2_callback on their own thread, which
// keeps its scheduling.
static void sdl2_thread_callback(void *user_data, uint8_t *stream, int len) {
    audio_thread_realtime();
    sdl2_callback(user_data, stream, len);
}

// The channels a device has itself, from SDL2's list (0 when it does not
// say, as its ALSA and disk drivers do not). device nullptr: the default.
static int32_t device_channels(const char *device) {
    SDL_AudioSpec spec;
    SDL_zero(spec);
    if (!device) return SDL_GetDefaultAudioInfo(nullptr, &spec, 0) == 0 ? spec.channels : 0;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; i++) {
        const char *name = SDL_GetAudioDeviceName(i, 0);
        if (name && strcmp(name, device) == 0 && SDL_GetAudioDeviceSpec(i, 0, &spec) == 0) return spec.channels;
    }
    return 0;
}

int sdl2_init(const char *device) {
    // SDL2 itself refuses more, with a text that does not say what to do.
    if (channel_count > SDL2_MAX_CHANNELS) {
        audio_fail("SDL2 plays at most %d output channels, %d asked: choose fewer, or PortAudio\n",
                   SDL2_MAX_CHANNELS, channel_count);
        return 0;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        audio_fail("could not initialise SDL audio: %s\n", SDL_GetError());
        return 0;
    }
    subsystem_up = true;

    SDL_AudioSpec want;
    SDL_AudioSpec have;
    SDL_zero(want);
    SDL_zero(have);
    want.freq = engine_sample_rate;
    want.format = AUDIO_F32LSB;
    // channels is an 8-bit field: a count outside 1..MAX_CHANNELS must not
    // wrap into a valid-looking one (0 would even let SDL2 pick its own).
    want.channels = (channel_count >= 1 && channel_count <= MAX_CHANNELS) ? (Uint8)channel_count : 0xFF;
    want.samples = (Uint16)block_asked;
    want.callback = sdl2_thread_callback;
    // SDL2 mixes the channels down to what the device has; the performer
    // should know that the outputs are not separate.
    const int32_t has = device_channels(device);
    if (has > 0 && has < channel_count)
        log_message(0, "SDL2 mixes the %d channels down to the %d of output device %s\n", channel_count, has,
                    device ? device : "default");
    device_id = SDL_OpenAudioDevice(device, 0, &want, &have,
                                    SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device_id == 0) {
        audio_fail("could not open SDL audio device: %s\n", SDL_GetError());
        sdl2_stop();
        return 0;
    }
    log_message(1, "engine sample rate: %d\n", have.freq);
    log_message(1, "engine block size: %d\n", (int)have.samples);
    block_granted = (int32_t)have.samples;
    relaxed_store(engine_sample_rate, (int32_t)have.freq);
    if (!frame_buffers_create((int32_t)have.samples)) {
        audio_fail("no memory for the SDL audio frame buffers\n");
        sdl2_stop();
        return 0;
    }
    // The default's own name where the driver tells it (PulseAudio does).
    char *default_name = nullptr;
    SDL_AudioSpec default_spec;
    if (!device && SDL_GetDefaultAudioInfo(&default_name, &default_spec, 0) == 0 && default_name)
        snprintf(audio_device, sizeof audio_device, "default (%s)", default_name);
    else
        snprintf(audio_device, sizeof audio_device, "%s", device ? device : "default");
    SDL_free(default_name);
    clock_start();
    SDL_PauseAudioDevice(device_id, 0);
    return 1;
}

void sdl2_stop(void) {
    // Closing waits for a callback in progress, so the buffers are free to go
    // afterwards.
    if (device_id != 0) SDL_CloseAudioDevice(device_id);
    device_id = 0;
    frame_buffers_destroy();
    if (subsystem_up) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    subsystem_up = false;
}

int sdl2_running(void) { return device_id != 0; }

// SDL2 marks a device it has lost as stopped; one that is only paused
// counts as there (its callbacks stop, which the watchdog sees apart).
int sdl2_device_playing(void) { return device_id != 0 && SDL_GetAudioDeviceStatus(device_id) != SDL_AUDIO_STOPPED; }

const char *sdl2_audio_driver(void) {
    const char *driver = subsystem_up ? SDL_GetCurrentAudioDriver() : nullptr;
    return driver ? driver : "";
}

void sdl2_thread_done(void) { SDL_TLSCleanup(); }
