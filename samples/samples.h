// The sample bank: resolving a sample name such as "bd:3" to a WAV file under
// the samples root, listing a folder's WAV files, loading and resampling a
// file to the rate its caller names (the engine's), and the process-wide
// registry of loaded Samples. The bank knows nothing of the engine.
//
// The registry holds one Sample per file and rate, and a table of names: every
// name that resolved to a loaded file points at its Sample, so "pad:0" and
// "pad:7" in a folder of one file share one copy.
//
// Threads: sample_bank_find runs on the OSC thread without a lock;
// sample_bank_find_or_load and sample_bank_load run on several worker threads
// at once. Changes to the registry are serialised by its lock; a Sample or a
// name is complete before it is published by a release store, which lookups
// read with acquire ordering.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sndfile.h>

// Distinct Samples (files at a rate) the registry can hold.
constexpr int MAX_SAMPLES = 2048;
// Names the table remembers. Random indices into a folder ("pad:0" to
// "pad:99999") are ordinary use, each a name of its own for one of a few
// files; past this many, a new name still plays its file but is resolved on
// disk each time it is asked for.
constexpr int MAX_SAMPLE_NAMES = 65536;
// Slots of the name table: a power of two, twice the names, so that probe
// runs stay short and every run ends at an empty slot.
constexpr int SAMPLE_NAME_SLOTS = 2 * MAX_SAMPLE_NAMES;
// Files whose loads may be under way at the same moment; one more waits.
constexpr int MAX_LOADS_UNDER_WAY = 64;
// Files below this rate, or longer than this once converted, are refused
// before their data is read: converting them costs minutes and hundreds of MB.
constexpr int32_t MIN_SAMPLE_RATE = 1000;
constexpr double MAX_SAMPLE_SECONDS = 30.0 * 60.0;

// Which file a Sample was read from, as the file system tells files apart:
// links and other spellings of a path lead to the same device and inode. The
// size and modification time are part of it, so a file rewritten on disk is
// a new file for names not yet loaded. All zero: no file.
struct SampleFile {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t modified_ns;
};

// One loaded sample; never changed after registration and never released.
struct Sample {
    char name[256];            // the name it was first loaded for
    SF_INFO info;              // frames and samplerate as held in data
    float *data;               // info.channels * info.frames, interleaved
    SampleFile file;           // the file data came from
    char path[540];            // that file's path under the samples root ("bd/kick.wav")
    uint64_t hash;             // sample_bank_hash of its bytes as they were read
};

// A name that resolved to a Sample. The text lives in the same block, just
// past the record.
struct SampleName {
    Sample *sample;
    uint32_t hash;
    const char *name;
};

// A file being read and converted by one worker; others asking for the same
// file at the same rate wait for it instead of reading it too.
struct SampleLoad {
    SampleFile file;
    int32_t rate;
    int32_t under_way;
};

struct SampleRegistry {
    Sample *entries[MAX_SAMPLES];
    std::atomic<int32_t> count;
    std::atomic<SampleName *> names[SAMPLE_NAME_SLOTS];  // open addressing, never removed
    int32_t name_count;
    int32_t names_full_logged;
    SampleLoad loads[MAX_LOADS_UNDER_WAY];
    pthread_mutex_t lock;      // guards everything above but the lock-free reads
    pthread_cond_t load_done;  // signalled when a load under way ends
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

// The Sample registered under exactly this name, or nullptr. Never loads,
// never locks, and costs one hash of the name and a short probe.
Sample *sample_bank_find(const char *name);
// sample_bank_find, and on a miss sample_bank_load.
Sample *sample_bank_find_or_load(const char *name, const char *root, int32_t rate);
// Resolves name and gives the Sample of the file it leads to at rate (Hz):
// the registered one when that file is loaded already at that rate (or being
// loaded by another thread, which is waited for), else a new one that is
// read, converted and registered. The name is remembered for the Sample
// either way. nullptr when the file cannot be had (reason logged).
Sample *sample_bank_load(const char *name, const char *root, int32_t rate);
// Converts data to rate (Hz) in place. Returns 1, or 0 when the conversion
// fails (the Sample is then unchanged).
int sample_bank_match_rate(Sample *sample, int32_t rate);
// Appends a complete Sample to the registry under its name. Returns 1, or 0
// when the registry is full (logged). A name already known keeps its Sample.
int sample_bank_register(Sample *sample);
// Loads every WAV file of every folder under root not yet registered, at
// rate (Hz).
void sample_bank_preload(const char *root, int32_t rate);
// The Samples registered so far, in the order they were: the count, and the
// one at index (below the count). The registry only grows and a Sample never
// changes, so any thread may read them without a lock, as a queue of the
// files loaded (the set recorder notes each file as it is first loaded).
int32_t sample_bank_count(void);
const Sample *sample_bank_entry(int32_t index);
// A hash of a file's bytes (64-bit FNV-1a), read from fd's start without
// moving its offset: what tells a file rewritten since from the one that was
// played. 1 with *hash, or 0 when the file could not be read.
int sample_bank_hash(int fd, uint64_t *hash);

// Empties the registry; the Samples themselves stay with their owners. For
// tests and fuzzing only: no other thread may use the bank meanwhile.
void sample_bank_reset(void);
// Releases a Sample that sample_bank_load made and that is no longer
// registered (after sample_bank_reset). nullptr is ignored.
void sample_bank_release(Sample *sample);
