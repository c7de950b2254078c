// Loading samples with libsndfile, converting them with libsamplerate to the
// rate the caller names, the process-wide registry of loaded Samples and of
// the names that lead to them, and preloading every WAV file under the
// samples root.
//
// Threads: loads run on several worker threads at once (and on the start-up
// thread while it preloads) and hold no lock while they read or convert. A
// load first claims its file in registry.loads under registry.lock, so a
// second thread asking for the same file waits on load_done and then shares
// the Sample instead of reading the file again. An append stores the entry and
// then raises count with release ordering; a name is filled in whole before
// its slot is set with release ordering. sample_bank_find on the OSC thread
// takes no lock: it reads slots with acquire ordering, so it sees only
// complete names and Samples.

#include "samples/samples.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "log/log.h"

// Statically initialised, so the lock is ready before the first load however
// many threads start loading at once.
static SampleRegistry registry = {{}, {0}, {}, 0, 0, {}, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

// Room for any resolved path (535 characters and the NUL).
static constexpr size_t PATH_SIZE = 536;
// Preload's entry paths and generated names are cut at 279 characters.
static constexpr size_t PRELOAD_TEXT_SIZE = 280;
// Names are kept as Samples keep them: cut to 255 characters.
static constexpr size_t MAX_NAME_LENGTH = 255;

// FNV-1a over the name, started from a value the kernel hands every process
// at random: a sender who chooses names cannot aim them all at one probe run.
static uint32_t hash_name(const char *name) {
    static const uint32_t seed = [] {
        uint32_t s = 2166136261u;
        const unsigned char *random = (const unsigned char *)getauxval(AT_RANDOM);
        if (random) memcpy(&s, random, sizeof s);
        return s;
    }();
    uint32_t h = seed;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

static constexpr uint32_t NAME_SLOT_MASK = (uint32_t)SAMPLE_NAME_SLOTS - 1;
static_assert((SAMPLE_NAME_SLOTS & (SAMPLE_NAME_SLOTS - 1)) == 0, "name slots are a power of two");

// The slot that holds name, or the empty slot where it would go.
static uint32_t name_slot(const char *name, uint32_t hash) {
    for (uint32_t i = hash & NAME_SLOT_MASK;; i = (i + 1) & NAME_SLOT_MASK) {
        const SampleName *entry = registry.names[i].load(std::memory_order_acquire);
        if (!entry || (entry->hash == hash && strcmp(entry->name, name) == 0)) return i;
    }
}

Sample *sample_bank_find(const char *name) {
    // The table always keeps empty slots, so the probe ends; a name once set
    // never changes.
    const SampleName *entry = registry.names[name_slot(name, hash_name(name))].load(std::memory_order_acquire);
    return entry ? entry->sample : nullptr;
}

// Remembers name (cut to 255 characters) for sample unless it is known
// already. Caller holds registry.lock. 0 when the table is full or memory
// runs out: the name then stays unknown and is resolved again when asked for.
static int add_name(const char *name, Sample *sample) {
    char cut[MAX_NAME_LENGTH + 1];
    snprintf(cut, sizeof cut, "%s", name);
    const uint32_t hash = hash_name(cut);
    const uint32_t slot = name_slot(cut, hash);
    if (registry.names[slot].load(std::memory_order_relaxed)) return 1;
    if (registry.name_count >= MAX_SAMPLE_NAMES) {
        if (!registry.names_full_logged) {
            registry.names_full_logged = 1;
            log_message(0, "sample name table is full (%d names): sample %s and later new names are looked up on "
                           "disk each time\n", MAX_SAMPLE_NAMES, cut);
        }
        return 0;
    }
    const size_t length = strlen(cut);
    SampleName *entry = (SampleName *)malloc(sizeof(SampleName) + length + 1);
    if (!entry) return 0;
    char *text = (char *)(entry + 1);
    memcpy(text, cut, length + 1);
    entry->sample = sample;
    entry->hash = hash;
    entry->name = text;
    registry.name_count++;
    registry.names[slot].store(entry, std::memory_order_release);
    return 1;
}

// Appends sample and its name. Caller holds registry.lock.
static int append_sample(Sample *sample) {
    const int32_t count = registry.count.load(std::memory_order_relaxed);
    if (count >= MAX_SAMPLES) return 0;
    registry.entries[count] = sample;
    registry.count.store(count + 1, std::memory_order_release);
    add_name(sample->name, sample);
    return 1;
}

int sample_bank_register(Sample *sample) {
    pthread_mutex_lock(&registry.lock);
    const int appended = append_sample(sample);
    pthread_mutex_unlock(&registry.lock);
    if (!appended)
        log_message(0, "sample registry is full (%d samples), could not add sample %s\n", MAX_SAMPLES,
                    sample->name);
    return appended;
}

static int same_file(const SampleFile &a, const SampleFile &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns;
}

// The registered Sample of file at rate, or nullptr. Caller holds the lock.
static Sample *sample_of_file(const SampleFile &file, int32_t rate) {
    const int32_t count = registry.count.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; i++) {
        Sample *s = registry.entries[i];
        if (s->file.inode != 0 && same_file(s->file, file) && s->info.samplerate == rate) return s;
    }
    return nullptr;
}

// The load of file at rate that some thread has under way, or nullptr.
// Caller holds the lock.
static SampleLoad *load_under_way(const SampleFile &file, int32_t rate) {
    for (SampleLoad &load : registry.loads)
        if (load.under_way && load.rate == rate && same_file(load.file, file)) return &load;
    return nullptr;
}

static SampleLoad *free_load() {
    for (SampleLoad &load : registry.loads)
        if (!load.under_way) return &load;
    return nullptr;
}

// Ends a claimed load and wakes whoever waits for it. Caller holds the lock.
static void end_load(SampleLoad *load) {
    load->under_way = 0;
    pthread_cond_broadcast(&registry.load_done);
}

// Converts data to rate in place; see sample_bank_match_rate.
static int convert_to_rate(Sample *sample, int32_t rate) {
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

int sample_bank_match_rate(Sample *sample, int32_t rate) { return convert_to_rate(sample, rate); }

// Whether a file of info's rate and length may be loaded at rate; logs why
// not. Asked before any of its data is read.
static int acceptable(const SF_INFO &info, int32_t rate, const char *path, const char *name) {
    if (info.samplerate < MIN_SAMPLE_RATE) {
        log_message(0, "refusing sound file %s for sample %s: its rate of %d Hz is below %d Hz\n", path, name,
                    info.samplerate, MIN_SAMPLE_RATE);
        return 0;
    }
    // The length it would have once converted, as the conversion sizes it.
    const double ratio = (double)((float)rate / (float)info.samplerate);
    const double converted = (double)info.frames * ratio;
    if (converted > MAX_SAMPLE_SECONDS * (double)rate) {
        log_message(0, "refusing sound file %s for sample %s: at %d Hz it would last %.1f minutes, longer than "
                       "the %.0f minutes a sample may last\n",
                    path, name, rate, converted / (double)rate / 60.0, MAX_SAMPLE_SECONDS / 60.0);
        return 0;
    }
    return 1;
}

// Reads and converts the open file fd into a new, unregistered Sample, or
// nullptr (reason reported). fd stays open.
int sample_bank_hash(int fd, uint64_t *hash) {
    uint64_t h = 14695981039346656037ull;
    unsigned char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 0;
        if (got == 0) break;
        for (ssize_t k = 0; k < got; k++) h = (h ^ buffer[k]) * 1099511628211ull;
        at += got;
    }
    *hash = h;
    return 1;
}

int32_t sample_bank_count(void) { return registry.count.load(std::memory_order_acquire); }

const Sample *sample_bank_entry(int32_t index) {
    return index >= 0 && index < sample_bank_count() ? registry.entries[index] : nullptr;
}

static Sample *read_sample(int fd, const SampleFile &file, int32_t rate, const char *path, const char *name) {
    SF_INFO info = {};
    SNDFILE *sound = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!sound) {
        log_message(0, "could not open sound file %s for sample %s\n", path, name);
        return nullptr;
    }
    if (!acceptable(info, rate, path, name)) {
        sf_close(sound);
        return nullptr;
    }
    const int64_t items = (int64_t)info.channels * (int64_t)info.frames;
    float *data = (float *)calloc((size_t)(items > 0 ? items : 1), sizeof(float));
    Sample *sample = data ? (Sample *)calloc(1, sizeof(Sample)) : nullptr;
    if (!sample) {
        log_message(0, "could not allocate memory for sample %s\n", name);
        free(data);
        sf_close(sound);
        return nullptr;
    }
    const sf_count_t got = sf_read_float(sound, data, items);
    if (got != items) {
        // Reported on the standard error stream, cut at 60 characters.
        char message[61];
        snprintf(message, sizeof message, "didn't get the right number of items: %d vs %d %d\n", (int32_t)got,
                 (int32_t)items, sf_error(sound));
        perror(message);
        free(data);
        free(sample);
        sf_close(sound);
        return nullptr;
    }
    snprintf(sample->name, sizeof sample->name, "%s", name);
    sample->info = info;
    sample->data = data;
    sample->file = file;
    sf_close(sound);
    // What the recording notes of the file; a file that cannot be read
    // twice (no regular file) has none.
    if (!sample_bank_hash(fd, &sample->hash)) sample->hash = 0;
    if (!convert_to_rate(sample, rate)) {
        free(sample->data);
        free(sample);
        return nullptr;
    }
    return sample;
}

Sample *sample_bank_load(const char *name, const char *root, int32_t rate) {
    char path[PATH_SIZE];
    if (!sample_bank_resolve_path(name, root, path, sizeof path)) return nullptr;

    // The file is opened once and known by what fstat says of the open
    // descriptor, so the Sample holds the very file that was identified.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        log_message(0, "could not open sound file %s for sample %s\n", path, name);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    SampleFile file = {};
    file.device = (uint64_t)status.st_dev;
    file.inode = (uint64_t)status.st_ino;
    file.size = (int64_t)status.st_size;
    file.modified_ns = (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;

    // Share the Sample of this file if there is one; wait for a load of it
    // that another thread has under way; else claim the load.
    pthread_mutex_lock(&registry.lock);
    SampleLoad *claim = nullptr;
    for (;;) {
        if (Sample *known = sample_of_file(file, rate)) {
            add_name(name, known);
            pthread_mutex_unlock(&registry.lock);
            close(fd);
            return known;
        }
        if (!load_under_way(file, rate) && (claim = free_load())) break;
        pthread_cond_wait(&registry.load_done, &registry.lock);
    }
    claim->file = file;
    claim->rate = rate;
    claim->under_way = 1;
    pthread_mutex_unlock(&registry.lock);

    Sample *sample = read_sample(fd, file, rate, path, name);
    close(fd);
    // The path under the root: the resolved path is the root, '/', then it.
    if (sample) snprintf(sample->path, sizeof sample->path, "%s", path + strlen(root) + 1);

    pthread_mutex_lock(&registry.lock);
    const int appended = sample && append_sample(sample);
    end_load(claim);
    pthread_mutex_unlock(&registry.lock);
    if (sample && !appended) {
        // The next request for the name tries again.
        log_message(0, "sample registry is full (%d samples), could not add sample %s\n", MAX_SAMPLES, name);
        free(sample->data);
        free(sample);
        return nullptr;
    }
    return sample;
}

void sample_bank_reset(void) {
    pthread_mutex_lock(&registry.lock);
    registry.count.store(0, std::memory_order_release);
    // The names belong to the registry and go with it.
    for (std::atomic<SampleName *> &slot : registry.names) {
        SampleName *entry = slot.load(std::memory_order_relaxed);
        if (!entry) continue;
        slot.store(nullptr, std::memory_order_release);
        free(entry);
    }
    registry.name_count = 0;
    registry.names_full_logged = 0;
    pthread_mutex_unlock(&registry.lock);
}

void sample_bank_release(Sample *sample) {
    if (!sample) return;
    free(sample->data);
    free(sample);
}

Sample *sample_bank_find_or_load(const char *name, const char *root, int32_t rate) {
    Sample *sample = sample_bank_find(name);
    return sample ? sample : sample_bank_load(name, root, rate);
}

void sample_bank_preload(const char *root, int32_t rate) {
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
            sample_bank_load(name, root, rate);
        }
    }
    closedir(dir);
    log_message(1, "preload done.\n");
}
