// The tables of the program's settings.
#include "app/settings.h"

const int32_t SAMPLE_RATES[SAMPLE_RATE_COUNT] = {16000, 22050, 32000, 44100, 48000, 88200, 96000};
const char *const BACKEND_NAMES[BACKEND_COUNT] = {"sdl2", "portaudio"};

const char *backend_name(const AppSettings &settings) { return BACKEND_NAMES[settings.backend_index == 1 ? 1 : 0]; }
const int32_t BLOCK_SIZES[BLOCK_SIZE_COUNT] = {64, 128, 256, 512, 1024, 2048};

int32_t pool_records(const AppSettings &settings) {
    if (settings.pool > 0) return settings.pool;
    const int32_t twice = settings.polyphony * 2;
    return twice < 512 ? 512 : twice > 16384 ? 16384 : twice;
}
