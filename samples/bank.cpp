// Loading samples with libsndfile, converting them to the engine's rate with
// libsamplerate, the process-wide registry of loaded Samples, and preloading
// every WAV file under the samples root.
//
// Threads: loads run on several worker threads at once (and on the start-up
// thread while it preloads) and hold no lock while they read or convert. An
// append takes registry.lock, stores the entry and then raises count with
// release ordering; lookups on the OSC thread take no lock and read count
// once with acquire ordering, so they see only complete Samples.

#include "samples/samples.h"

#include <samplerate.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "log/log.h"
#include "engine/audio.h"

// Statically initialised, so the lock is ready before the first load however
// many threads start loading at once.
static SampleRegistry registry = {{}, 0, PTHREAD_MUTEX_INITIALIZER};

// Room for any resolved path (535 characters and the NUL).
static constexpr size_t PATH_SIZE = 536;
// Preload's entry paths and generated names are cut at 279 characters.
static constexpr size_t PRELOAD_TEXT_SIZE = 280;

Sample *sample_bank_find(const char *name) {
    // Entries below count are complete and never change again.
    const int32_t count = registry.count.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; i++)
        if (strcmp(registry.entries[i]->name, name) == 0) return registry.entries[i];
    return nullptr;
}

int sample_bank_register(Sample *sample) {
    pthread_mutex_lock(&registry.lock);
    const int32_t count = registry.count.load(std::memory_order_relaxed);
    if (count >= MAX_SAMPLES) {
        pthread_mutex_unlock(&registry.lock);
        log_message(0, "sample registry is full (%d samples), could not add sample %s\n", MAX_SAMPLES,
                    sample->name);
        return 0;
    }
    registry.entries[count] = sample;
    registry.count.store(count + 1, std::memory_order_release);
    pthread_mutex_unlock(&registry.lock);
    return 1;
}

int sample_bank_match_rate(Sample *sample) {
    // The rate may be set by start-up or the SDL2 driver while workers load;
    // a load converts to whichever value it reads here.
    const int32_t rate = relaxed_load(engine_sample_rate);
    SF_INFO &info = sample->info;
    if (info.samplerate == rate) return 1;
    const double ratio = (double)((float)rate / (float)info.samplerate);
    // 32 frames of headroom past the converter's nominal output.
    const int64_t capacity = (int64_t)((double)info.frames * ratio + 32.0);
    float *out = (float *)calloc((size_t)(capacity > 0 ? capacity : 1) * (size_t)info.channels, sizeof(float));
    if (!out) {
        log_message(0, "could not allocate memory to convert sample %s\n", sample->name);
        return 0;
    }
    SRC_DATA src = {};
    src.data_in = sample->data;
    src.input_frames = (long)info.frames;
    src.data_out = out;
    src.output_frames = (long)capacity;
    src.src_ratio = ratio;
    const int error = src_simple(&src, SRC_SINC_BEST_QUALITY, info.channels);
    if (error != 0) {
        log_message(0, "could not convert sample %s from %d to %d Hz: %s\n", sample->name, info.samplerate, rate,
                    src_strerror(error));
        free(out);
        return 0;
    }
    free(sample->data);
    sample->data = out;
    info.samplerate = rate;
    info.frames = src.output_frames_gen;
    return 1;
}

Sample *sample_bank_load(const char *name, const char *root) {
    char path[PATH_SIZE];
    if (!sample_bank_resolve_path(name, root, path, sizeof path)) return nullptr;

    SF_INFO info = {};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file) {
        log_message(0, "could not open sound file %s for sample %s\n", path, name);
        return nullptr;
    }
    const int64_t items = (int64_t)info.channels * (int64_t)info.frames;
    float *data = (float *)calloc((size_t)(items > 0 ? items : 1), sizeof(float));
    Sample *sample = data ? (Sample *)calloc(1, sizeof(Sample)) : nullptr;
    if (!sample) {
        log_message(0, "could not allocate memory for sample %s\n", name);
        free(data);
        sf_close(file);
        return nullptr;
    }
    const sf_count_t got = sf_read_float(file, data, items);
    if (got != items) {
        // Reported on the standard error stream, cut at 60 characters.
        char message[61];
        snprintf(message, sizeof message, "didn't get the right number of items: %d vs %d %d\n", (int32_t)got,
                 (int32_t)items, sf_error(file));
        perror(message);
        free(data);
        free(sample);
        sf_close(file);
        return nullptr;
    }
    snprintf(sample->name, sizeof sample->name, "%s", name);
    sample->info = info;
    sample->data = data;
    sf_close(file);

    // A conversion that fails or a full registry has been logged; the Sample
    // goes, so the next request for the name tries again.
    if (!sample_bank_match_rate(sample) || !sample_bank_register(sample)) {
        free(sample->data);
        free(sample);
        return nullptr;
    }
    return sample;
}

void sample_bank_reset(void) {
    pthread_mutex_lock(&registry.lock);
    registry.count.store(0, std::memory_order_release);
    pthread_mutex_unlock(&registry.lock);
}

void sample_bank_release(Sample *sample) {
    if (!sample) return;
    free(sample->data);
    free(sample);
}

Sample *sample_bank_find_or_load(const char *name, const char *root) {
    Sample *sample = sample_bank_find(name);
    return sample ? sample : sample_bank_load(name, root);
}

void sample_bank_preload(const char *root) {
    DIR *dir = opendir(root);
    if (!dir) return;
    log_message(1, "preloading ..\n");
    // Entries in the order the folder yields them; only the files inside
    // each folder are counted in sorted order.
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char entry_path[PRELOAD_TEXT_SIZE];
        snprintf(entry_path, sizeof entry_path, "%s/%s", root, entry->d_name);
        struct stat status;
        if (stat(entry_path, &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        char folder[PATH_SIZE];
        snprintf(folder, sizeof folder, "%s/%s", root, entry->d_name);
        WavListing listing;
        const int32_t count = sample_bank_list_folder(folder, &listing);
        if (count < 0) continue;
        wav_listing_free(&listing);
        for (int32_t j = 0; j < count; j++) {
            char name[PRELOAD_TEXT_SIZE];
            snprintf(name, sizeof name, "%s:%d", entry->d_name, j);
            log_message(1, "> %s\n", name);
            if (sample_bank_find(name)) continue;
            sample_bank_load(name, root);
        }
    }
    closedir(dir);
    log_message(1, "preload done.\n");
}
