// A sound file at a glance, for a view: its length, channels and rate as
// the file holds them, and its waveform brought down to a few hundred
// stretches, each with its lowest and highest value.
#include "samples/samples.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int sample_file_overview(const char *path, SampleOverview *out, const int32_t *cancel) {
    *out = {};
    SF_INFO info = {};
    SNDFILE *sound = sf_open(path, SFM_READ, &info);
    if (!sound) {
        snprintf(out->error, sizeof out->error, "not a sound file that libsndfile reads");
        return 0;
    }
    out->frames = info.frames;
    out->channels = info.channels;
    out->rate = info.samplerate;
    const int64_t frames = info.frames > 0 ? info.frames : 0;
    const int32_t points = frames < SAMPLE_OVERVIEW_POINTS ? (int32_t)frames : SAMPLE_OVERVIEW_POINTS;
    for (int32_t p = 0; p < points; p++) {
        out->low[p] = 0;
        out->high[p] = 0;
    }
    constexpr int64_t CHUNK = 4096;
    std::vector<float> chunk((size_t)(CHUNK * (info.channels > 0 ? info.channels : 1)));
    int64_t done = 0;
    while (done < frames && points > 0) {
        if (cancel && std::atomic_ref<const int32_t>(*cancel).load(std::memory_order_relaxed)) {
            sf_close(sound);
            snprintf(out->error, sizeof out->error, "stopped");
            return 0;
        }
        const sf_count_t got = sf_readf_float(sound, chunk.data(), CHUNK);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; f++) {
            // The stretch this frame falls in: frames spread evenly over the points.
            const int32_t p = (int32_t)((done + f) * points / frames);
            for (int32_t c = 0; c < info.channels; c++) {
                const float v = chunk[(size_t)(f * info.channels + c)];
                if (v < out->low[p]) out->low[p] = v;
                if (v > out->high[p]) out->high[p] = v;
            }
        }
        done += got;
    }
    sf_close(sound);
    out->points = points;
    return 1;
}
