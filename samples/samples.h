// The sample bank: resolving a sample name such as "bd:3" to a WAV file under
// the samples root, listing a folder's WAV files, loading and resampling a
// file to engine_sample_rate, and the process-wide registry of loaded Samples.
//
// Threads: sample_bank_find runs on the OSC thread without a lock;
// sample_bank_find_or_load and sample_bank_load run on several worker threads
// at once; appends to the registry are serialised by its lock and published by
// a release store of count, which lookups read with acquire ordering.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sndfile.h>

constexpr int MAX_SAMPLES = 2048;

// One loaded sample; never changed after registration and never released.
struct Sample {
    char name[256];            // the requested name, the registry's key
    SF_INFO info;              // frames and samplerate as held in data
    float *data;               // info.channels * info.frames, interleaved
};

struct SampleRegistry {
    Sample *entries[MAX_SAMPLES];
    std::atomic<int32_t> count;
    pthread_mutex_t lock;      // serialises appends
};

// The qualifying names of one folder in strcoll ("C") order.
struct WavListing {
    char **names;
    int32_t count;
};

// Lists the ".wav" names (any case, longer than 4 characters) directly inside
// folder. Returns their count, or -1 when the folder cannot be opened or
// memory runs out; with -1 listing is left empty.
int32_t sample_bank_list_folder(const char *folder, WavListing *listing);
// Releases the names and the list; the listing is empty afterwards.
void wav_listing_free(WavListing *listing);

// Writes the path that name resolves to under root into path (size bytes, at
// least 536). Returns 1, or 0 when the name would lead outside the root (a
// ".." component): path is then empty and nothing may be opened.
int sample_bank_resolve_path(const char *name, const char *root, char *path, size_t size);

// The registered Sample with exactly this name, or nullptr. Never loads.
Sample *sample_bank_find(const char *name);
// sample_bank_find, and on a miss sample_bank_load.
Sample *sample_bank_find_or_load(const char *name, const char *root);
// Loads, converts and registers a new Sample, or nullptr (reason logged).
Sample *sample_bank_load(const char *name, const char *root);
// Converts data to engine_sample_rate in place. Returns 1, or 0 when the
// conversion fails (the Sample is then unchanged).
int sample_bank_match_rate(Sample *sample);
// Appends a complete Sample to the registry. Returns 1, or 0 when the
// registry is full (logged).
int sample_bank_register(Sample *sample);
// Loads every WAV file of every folder under root not yet registered.
void sample_bank_preload(const char *root);
// Empties the registry; the Samples themselves stay with their owners. For
// tests and fuzzing only: no other thread may use the bank meanwhile.
void sample_bank_reset(void);
// Releases a Sample that sample_bank_load made and that is no longer
// registered (after sample_bank_reset). nullptr is ignored.
void sample_bank_release(Sample *sample);
