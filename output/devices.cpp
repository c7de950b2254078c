// The output devices each backend offers, for the command line's listing and
// choice and for the panel's "Output Device" box.
//
// Threads: main thread only, under output_lock (the watchdog reopens a lost
// device under it). Both libraries count their initialisations, so
// a listing while a driver plays leaves the driver's device or stream alone.
#include <SDL.h>
#include <portaudio.h>

#include <cstdio>
#include <cstring>

#include "output/output.h"

static const char *const SDL2_DEFAULT_DEVICE_NAME = "System audio output device";

static void list_sdl2(OutputDeviceList *list) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        snprintf(list->error, sizeof list->error, "SDL audio: %s", SDL_GetError());
        return;
    }
    const char *driver = SDL_GetCurrentAudioDriver();
    snprintf(list->driver, sizeof list->driver, "%s", driver ? driver : "");
    // Drivers that know their default say its name (PulseAudio does). Those
    // that have nothing but their default list it under SDL2's own name.
    char *default_name = nullptr;
    SDL_AudioSpec default_spec;
    if (SDL_GetDefaultAudioInfo(&default_name, &default_spec, 0) != 0) default_name = nullptr;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count && list->count < MAX_OUTPUT_DEVICES; i++) {
        const char *name = SDL_GetAudioDeviceName(i, 0);
        if (!name) continue;
        OutputDevice *d = &list->devices[list->count++];
        d->index = i;
        snprintf(d->name, sizeof d->name, "%s", name);
        SDL_AudioSpec spec;
        SDL_zero(spec);
        d->max_channels = SDL_GetAudioDeviceSpec(i, 0, &spec) == 0 ? spec.channels : 0;
        d->is_default = strcmp(default_name ? default_name : SDL2_DEFAULT_DEVICE_NAME, name) == 0;
    }
    SDL_free(default_name);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

static void list_portaudio(OutputDeviceList *list) {
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
        snprintf(list->error, sizeof list->error, "PortAudio: %s", Pa_GetErrorText(err));
        return;
    }
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) snprintf(list->error, sizeof list->error, "PortAudio: %s", Pa_GetErrorText(count));
    const PaDeviceIndex default_device = Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < count && list->count < MAX_OUTPUT_DEVICES; i++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (!info || info->maxOutputChannels < 1) continue;  // input only
        OutputDevice *d = &list->devices[list->count++];
        d->index = i;
        snprintf(d->name, sizeof d->name, "%s", info->name);
        d->max_channels = info->maxOutputChannels;
        const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
        snprintf(d->host_api, sizeof d->host_api, "%s", api ? api->name : "");
        d->default_rate = info->defaultSampleRate;
        d->is_default = i == default_device;
    }
    Pa_Terminate();
}

int output_devices(const char *backend, OutputDeviceList *list) {
    memset(list, 0, sizeof *list);
    // Not while the watchdog opens or closes a device.
    pthread_mutex_lock(&output_lock);
    if (backend && strcmp(backend, "sdl2") == 0)
        list_sdl2(list);
    else if (backend && strcmp(backend, "portaudio") == 0)
        list_portaudio(list);
    else
        snprintf(list->error, sizeof list->error, "unknown output %s", backend ? backend : "(none)");
    pthread_mutex_unlock(&output_lock);
    if (list->error[0] == '\0') return 1;
    list->count = 0;
    return 0;
}
