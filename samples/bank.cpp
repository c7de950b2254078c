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

#include <ctype.h>
#include <fcntl.h>
#include <samplerate.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>

#include "base/base.h"
#include "log/log.h"

// Statically initialised, so the lock is ready before the first load however
// many threads start loading at once.
static SampleRegistry registry = {{}, {0}, {}, 0, 0, {}, {}, 0, {0}, {0}, PTHREAD_MUTEX_INITIALIZER,
                                  PTHREAD_COND_INITIALIZER};

static constexpr size_t PATH_SIZE = SAMPLE_PATH_SIZE;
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
    // The Sample a name leads to changes when its file does; each one is
    // complete before it is stored with release ordering.
    return entry ? entry->sample.load(std::memory_order_acquire) : nullptr;
}

// Something the bank holds changed; a view looks again.
static void changed(void) { registry.generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t sample_bank_generation(void) { return registry.generation.load(std::memory_order_relaxed); }

// Remembers name (cut to 255 characters) for sample unless it leads to a
// Sample already; with repoint, points it at sample even then. Caller holds
// registry.lock. 0 when the table is full or memory runs out: the name then
// stays unknown and is resolved again when asked for.
static int add_name(const char *name, Sample *sample, int repoint = 0) {
    char cut[MAX_NAME_LENGTH + 1];
    snprintf(cut, sizeof cut, "%s", name);
    const uint32_t hash = hash_name(cut);
    const uint32_t slot = name_slot(cut, hash);
    if (SampleName *known = registry.names[slot].load(std::memory_order_relaxed)) {
        if (repoint || !known->sample.load(std::memory_order_relaxed)) {
            if (known->sample.load(std::memory_order_relaxed) != sample) changed();
            known->sample.store(sample, std::memory_order_release);
        }
        return 1;
    }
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
    new (&entry->sample) std::atomic<Sample *>(sample);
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
    registry.bytes.fetch_add(sample_bank_sample_bytes(sample), std::memory_order_relaxed);
    changed();
    add_name(sample->name, sample);
    return 1;
}

int64_t sample_bank_sample_bytes(const Sample *sample) {
    return sample ? (int64_t)sample->info.frames * (int64_t)sample->info.channels * (int64_t)sizeof(float) : 0;
}

// Remembers that file could not be loaded, and why, for the view. Caller
// holds registry.lock.
static void remember_refusal(const SampleFile &file, const char *reason) {
    SampleRefusal &r = registry.refusals[registry.refusal_count % MAX_REFUSALS];
    r.file = file;
    snprintf(r.reason, sizeof r.reason, "%s", reason);
    registry.refusal_count++;
    changed();
}

static void refuse(const SampleFile &file, const char *reason) {
    pthread_mutex_lock(&registry.lock);
    remember_refusal(file, reason);
    pthread_mutex_unlock(&registry.lock);
}

void sample_bank_states(SampleBankStates *out) {
    pthread_mutex_lock(&registry.lock);
    const int32_t count = registry.count.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; i++) out->samples[i] = registry.entries[i];
    out->sample_count = count;
    out->loading_count = 0;
    for (const SampleLoad &load : registry.loads)
        if (load.under_way) out->loading[out->loading_count++] = load.file;
    const int64_t refused = registry.refusal_count < MAX_REFUSALS ? registry.refusal_count : MAX_REFUSALS;
    // Oldest first, so that a later refusal of a file stands over an earlier.
    for (int64_t k = 0; k < refused; k++)
        out->refused[k] = registry.refusals[(registry.refusal_count - refused + k) % MAX_REFUSALS];
    out->refused_count = (int32_t)refused;
    out->bytes = registry.bytes.load(std::memory_order_relaxed);
    out->generation = registry.generation.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&registry.lock);
}

int sample_file_identify(const char *path, SampleFile *file) {
    struct stat status;
    *file = {};
    if (stat(path, &status) != 0) return 0;
    file->device = (uint64_t)status.st_dev;
    file->inode = (uint64_t)status.st_ino;
    file->size = (int64_t)status.st_size;
    file->modified_ns = (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
    file->changed_ns = (int64_t)status.st_ctim.tv_sec * 1000000000 + status.st_ctim.tv_nsec;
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
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

int sample_file_same(const SampleFile *a, const SampleFile *b) { return same_file(*a, *b); }

// The registered Sample of file at rate, or nullptr. Caller holds the lock.
static Sample *sample_of_file(const SampleFile &file, int32_t rate, int sure_only) {
    const int32_t count = registry.count.load(std::memory_order_relaxed);
    // The newest first: a file read again holds its content better.
    for (int32_t i = count - 1; i >= 0; i--) {
        Sample *s = registry.entries[i];
        if (s->file.inode != 0 && same_file(s->file, file) && s->info.samplerate == rate &&
            !(sure_only && relaxed_load(s->read_ns) - s->file.changed_ns < SAMPLE_UNSURE_NS))
            return s;
    }
    return nullptr;
}

static int64_t wall_ns(void) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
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
    changed();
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
static int acceptable(const SF_INFO &info, int32_t rate, const char *path, const char *name, char *why,
                      size_t size) {
    if (info.samplerate < MIN_SAMPLE_RATE) {
        snprintf(why, size, "its rate of %d Hz is below %d Hz", info.samplerate, MIN_SAMPLE_RATE);
        log_message(0, "refusing sound file %s for sample %s: %s\n", path, name, why);
        return 0;
    }
    // The length it would have once converted, as the conversion sizes it.
    const double ratio = (double)((float)rate / (float)info.samplerate);
    const double converted = (double)info.frames * ratio;
    if (converted > MAX_SAMPLE_SECONDS * (double)rate) {
        snprintf(why, size, "at %d Hz it would last %.1f minutes, longer than the %.0f minutes a sample may last",
                 rate, converted / (double)rate / 60.0, MAX_SAMPLE_SECONDS / 60.0);
        log_message(0, "refusing sound file %s for sample %s: %s\n", path, name, why);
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
    char why[SAMPLE_REASON_SIZE];
    SNDFILE *sound = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!sound) {
        // The system's own text for a file that is there but is no sound.
        log_message(0, "could not open sound file %s for sample %s\n", path, name);
        refuse(file, "not a sound file that libsndfile reads");
        return nullptr;
    }
    if (!acceptable(info, rate, path, name, why, sizeof why)) {
        refuse(file, why);
        sf_close(sound);
        return nullptr;
    }
    const int64_t items = (int64_t)info.channels * (int64_t)info.frames;
    float *data = (float *)calloc((size_t)(items > 0 ? items : 1), sizeof(float));
    Sample *sample = data ? (Sample *)calloc(1, sizeof(Sample)) : nullptr;
    if (!sample) {
        log_message(0, "could not allocate memory for sample %s\n", name);
        refuse(file, "not enough memory");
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
        snprintf(why, sizeof why, "it ends early: %lld of %lld values read", (long long)got, (long long)items);
        refuse(file, why);
        free(data);
        free(sample);
        sf_close(sound);
        return nullptr;
    }
    snprintf(sample->name, sizeof sample->name, "%s", name);
    snprintf(sample->path, sizeof sample->path, "%s", path);
    sample->info = info;
    sample->data = data;
    sample->file = file;
    sf_close(sound);
    // What the recording notes of the file; a file that cannot be read
    // twice (no regular file) has none.
    if (!sample_bank_hash(fd, &sample->hash)) sample->hash = 0;
    if (!convert_to_rate(sample, rate)) {
        snprintf(why, sizeof why, "cannot be converted from %d to %d Hz", info.samplerate, rate);
        refuse(file, why);
        free(sample->data);
        free(sample);
        return nullptr;
    }
    return sample;
}

// --- Notes told once ---
//
// A sender that keeps asking for a missing name must not fill the log with
// one line per request: what is missing, and that an index wraps, is told
// once per name (and folder) until the bank changes. The notes are hashes of
// kind and text, open addressing; when the table fills it starts again, and
// the log's own coalescing takes what repeats then. Guarded by
// registry.lock.
static constexpr int32_t NOTE_SLOTS = 8192;  // a power of two
static constexpr int32_t MAX_NOTES = NOTE_SLOTS / 2;
static uint64_t notes[NOTE_SLOTS];
static int32_t note_count = 0;

static uint64_t hash_note(char kind, const char *text) {
    uint64_t h = 14695981039346656037ull ^ (uint64_t)(unsigned char)kind;
    h *= 1099511628211ull;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) h = (h ^ *p) * 1099511628211ull;
    return h ? h : 1;  // 0 marks an empty slot
}

// 1 the first time a note of kind and text is asked for (it is then
// remembered), 0 after.
static int first_note(char kind, const char *text) {
    const uint64_t h = hash_note(kind, text);
    pthread_mutex_lock(&registry.lock);
    uint32_t i = (uint32_t)h & (NOTE_SLOTS - 1);
    while (notes[i] != 0 && notes[i] != h) i = (i + 1) & (NOTE_SLOTS - 1);
    int first = notes[i] == 0;
    if (first) {
        if (note_count >= MAX_NOTES) {
            memset(notes, 0, sizeof notes);
            note_count = 0;
            i = (uint32_t)h & (NOTE_SLOTS - 1);
        }
        notes[i] = h;
        note_count++;
    }
    pthread_mutex_unlock(&registry.lock);
    return first;
}

void sample_bank_forget_notes(void) {
    pthread_mutex_lock(&registry.lock);
    memset(notes, 0, sizeof notes);
    note_count = 0;
    pthread_mutex_unlock(&registry.lock);
}

void sample_bank_shown_name(const char *name, char *shown, size_t size) {
    if (size == 0) return;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)(name ? name : ""); *p; p++) {
        char piece[8];
        // A control character would break the line or move the cursor.
        if (*p < 0x20 || *p == 0x7f)
            snprintf(piece, sizeof piece, "\\x%02x", *p);
        else
            snprintf(piece, sizeof piece, "%c", *p);
        const size_t k = strlen(piece);
        if (n + k + 1 > size) break;
        memcpy(shown + n, piece, k);
        n += k;
    }
    shown[n] = '\0';
}

// The root as messages name it: runs of "/" as one and no "/" at the end.
static void shown_root(const char *root, char *shown, size_t size) {
    sample_bank_shown_path(root, shown, size);
    size_t n = strlen(shown);
    while (n > 1 && shown[n - 1] == '/') shown[--n] = '\0';
}

static int is_plain_name(const char *name) {
    if (!*name) return 0;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))) return 0;
    return 1;
}

int32_t sample_bank_edit_distance(const char *a, const char *b, int32_t limit) {
    const size_t n = strlen(a), m = strlen(b);
    if ((n > m ? n - m : m - n) > (size_t)limit) return limit + 1;
    // Names of folders are short: two rows of a fixed size, and anything
    // longer is too far to suggest.
    constexpr size_t MAX = 256;
    if (n >= MAX || m >= MAX) return limit + 1;
    int32_t row[MAX], next[MAX];
    for (size_t j = 0; j <= m; j++) row[j] = (int32_t)j;
    for (size_t i = 1; i <= n; i++) {
        next[0] = (int32_t)i;
        int32_t least = next[0];
        for (size_t j = 1; j <= m; j++) {
            const int same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            int32_t d = row[j - 1] + (same ? 0 : 1);
            if (row[j] + 1 < d) d = row[j] + 1;
            if (next[j - 1] + 1 < d) d = next[j - 1] + 1;
            next[j] = d;
            if (d < least) least = d;
        }
        if (least > limit) return limit + 1;
        memcpy(row, next, (m + 1) * sizeof row[0]);
    }
    return row[m];
}

int sample_bank_suggest_folder(const char *root, const char *folder, char *suggestion, size_t size) {
    if (size > 0) suggestion[0] = '\0';
    const int32_t length = (int32_t)strlen(folder);
    // Close enough to be a slip of the keys, and not most of the name: "sn"
    // for "snn", never "hh" for "bd".
    int32_t limit = SUGGEST_DISTANCE;
    while (limit >= 0 && 2 * limit >= length) limit--;
    if (limit < 0 || !root) return 0;
    DIR *dir = opendir(root);
    if (!dir) return 0;
    int32_t best = limit + 1;
    char path[PATH_SIZE];
    while (struct dirent *entry = readdir(dir)) {
        const char *candidate = entry->d_name;
        // Only a plain name can be asked for, and the name itself was not found.
        if (!is_plain_name(candidate) || strcmp(candidate, folder) == 0) continue;
        const int32_t d = sample_bank_edit_distance(folder, candidate, limit);
        if (d > limit || d > best || (d == best && strcmp(candidate, suggestion) > 0)) continue;
        // A folder that holds something to play.
        snprintf(path, sizeof path, "%s/%s", root, candidate);
        WavListing listing;
        const int32_t count = sample_bank_list_folder(path, &listing);
        wav_listing_free(&listing);
        if (count <= 0) continue;
        best = d;
        snprintf(suggestion, size, "%s", candidate);
    }
    closedir(dir);
    return best <= limit;
}

// What is wrong with the root itself, for the end of a message: "" when it
// is a folder that can be read.
static void root_trouble(const char *root, char *text, size_t size) {
    text[0] = '\0';
    struct stat status;
    if (stat(root, &status) != 0) {
        snprintf(text, size, errno == ENOENT ? ", which does not exist" : ", which cannot be read (%s)",
                 strerror(errno));
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        snprintf(text, size, ", which is not a folder");
        return;
    }
    DIR *dir = opendir(root);
    if (!dir) {
        snprintf(text, size, ", which cannot be read (%s)", strerror(errno));
        return;
    }
    closedir(dir);
}

// Tells, once per name, that there is nothing under the root for name, and
// what comes near. The folder part is how the name looks for its folder
// (see sample_bank_resolve).
static void report_missing(const char *name, const char *root, const SampleResolution *how) {
    if (!first_note('m', name)) return;
    char where[PATH_SIZE], trouble[160], shown[512], folder[1100];
    shown_root(root, where, sizeof where);
    root_trouble(root, trouble, sizeof trouble);
    sample_bank_shown_name(name, shown, sizeof shown);
    sample_bank_shown_name(how->folder, folder, sizeof folder);
    if (!how->folder[0]) {
        log_message(0, "no file '%s' in samples root %s%s\n", shown, where, trouble);
        return;
    }
    if (!trouble[0]) {
        char path[PATH_SIZE];
        snprintf(path, sizeof path, "%s/%s", root, how->folder);
        struct stat status;
        if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
            if (how->file_count == 0) {
                log_message(0, "folder '%s' in samples root %s holds no WAV files\n", folder, where);
            } else {
                DIR *dir = opendir(path);
                const int why = errno;
                if (dir) closedir(dir);
                log_message(0, "folder '%s' in samples root %s cannot be read (%s)\n", folder, where,
                            strerror(dir ? EIO : why));
            }
            return;
        }
    }
    char hint[1200] = "";
    if (!trouble[0]) {
        char near[256];
        if (sample_bank_suggest_folder(root, how->folder, near, sizeof near)) {
            snprintf(hint, sizeof hint, " (did you mean '%s'?)", near);
        } else if (!how->plain) {
            // "my-kit:0" looks for the folder "my": a folder named with
            // other characters cannot be asked for by name.
            char whole[256];
            const size_t n = strcspn(name, ":/");
            snprintf(whole, sizeof whole, "%.*s", (int)(n < sizeof whole ? n : sizeof whole - 1), name);
            char path[PATH_SIZE];
            snprintf(path, sizeof path, "%s/%s", root, whole);
            struct stat status;
            char shown_whole[1100];
            sample_bank_shown_name(whole, shown_whole, sizeof shown_whole);
            if (strcmp(whole, how->folder) != 0 && stat(path, &status) == 0 && S_ISDIR(status.st_mode))
                snprintf(hint, sizeof hint,
                         " (a name's folder is its leading letters and digits: folder '%s' cannot be named)",
                         shown_whole);
        }
    }
    if (how->plain)
        log_message(0, "no folder '%s' in samples root %s%s%s\n", folder, where, trouble, hint);
    else
        log_message(0, "no folder '%s' or file '%s' in samples root %s%s%s\n", folder, shown, where, trouble,
                    hint);
}

// Tells, once per folder, that an index past its last file wraps around: a
// pattern written for a larger kit then plays other files than meant.
static void report_wrap(const char *name, const SampleResolution *how) {
    if (!first_note('w', how->folder)) return;
    log_message(1, "folder '%s' has %d file%s; %s:%d wraps to %s:%d\n", how->folder, how->file_count,
                how->file_count == 1 ? "" : "s", how->folder, how->index, how->folder, how->pick);
    (void)name;
}

static int still_holds(Sample *was, const char *path, int32_t rate);

// Resolves name, reads its file unless a Sample of it is registered (or
// being read by another thread, which is waited for), and remembers the
// name for the Sample: as a new name (refresh 0), or, when the file it led
// to has changed (refresh 1), pointed at the new Sample for every later find;
// a name whose file is gone is then forgotten, and nothing is logged for it.
static Sample *load_name(const char *name, const char *root, int32_t rate, int refresh, int *read_now = nullptr) {
    if (read_now) *read_now = 0;
    char path[PATH_SIZE];
    SampleResolution how;
    if (!sample_bank_resolve(name, root, path, sizeof path, &how)) return nullptr;

    // The file is opened once and known by what fstat says of the open
    // descriptor, so the Sample holds the very file that was identified.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 && refresh) {
        pthread_mutex_lock(&registry.lock);
        add_name(name, nullptr, 1);
        pthread_mutex_unlock(&registry.lock);
        return nullptr;
    }
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) && how.file_count <= 0) {
        // Nothing there to open: say what is missing and what is near.
        report_missing(name, root ? root : "", &how);
        return nullptr;
    }
    if (fd < 0 || fstat(fd, &status) != 0) {
        char shown[PATH_SIZE];
        sample_bank_shown_path(path, shown, sizeof shown);
        log_message(0, "could not open sound file %s for sample %s\n", shown, name);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (!refresh && how.file_count > 0 && how.index >= how.file_count) report_wrap(name, &how);
    SampleFile file = {};
    file.device = (uint64_t)status.st_dev;
    file.inode = (uint64_t)status.st_ino;
    file.size = (int64_t)status.st_size;
    file.modified_ns = (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
    file.changed_ns = (int64_t)status.st_ctim.tv_sec * 1000000000 + status.st_ctim.tv_nsec;
    const int64_t identified = wall_ns();

    // Share the Sample of this file if there is one; wait for a load of it
    // that another thread has under way; else claim the load.
    // A refresh shares only a Sample it can be sure of: one read well after
    // its file's last change, or one found the same when read again.
    pthread_mutex_lock(&registry.lock);
    SampleLoad *claim = nullptr;
    int checked = 0;
    for (;;) {
        Sample *known = sample_of_file(file, rate, 0);
        if (known && (!refresh || relaxed_load(known->read_ns) - known->file.changed_ns >= SAMPLE_UNSURE_NS)) {
            add_name(name, known, refresh);
            pthread_mutex_unlock(&registry.lock);
            close(fd);
            return known;
        }
        if (known && !checked) {
            checked = 1;
            pthread_mutex_unlock(&registry.lock);
            const int holds = still_holds(known, path, rate);
            pthread_mutex_lock(&registry.lock);
            if (holds) {
                add_name(name, known, 1);
                pthread_mutex_unlock(&registry.lock);
                close(fd);
                return known;
            }
            continue;
        }
        if (!load_under_way(file, rate) && (claim = free_load())) break;
        pthread_cond_wait(&registry.load_done, &registry.lock);
    }
    claim->file = file;
    claim->rate = rate;
    claim->under_way = 1;
    changed();
    pthread_mutex_unlock(&registry.lock);

    char shown[PATH_SIZE];
    sample_bank_shown_path(path, shown, sizeof shown);
    Sample *sample = read_sample(fd, file, rate, shown, name);
    if (sample) sample->read_ns = identified;
    close(fd);
    if (read_now) *read_now = sample != nullptr;
    // The path under the root: the resolved path is the root, '/', then it.
    const size_t root_length = root ? strlen(root) : 0;
    if (sample && root_length > 0 && strncmp(path, root, root_length) == 0 && path[root_length] == '/')
        snprintf(sample->under_root, sizeof sample->under_root, "%s", path + root_length + 1);

    pthread_mutex_lock(&registry.lock);
    const int appended = sample && append_sample(sample);
    if (appended) add_name(name, sample, refresh);
    if (sample && !appended) remember_refusal(file, "the bank is full (2048 samples)");
    // A file caught while it is being written (changed moments ago) keeps
    // its name on the content before, and the next look reads it again.
    const bool settling = identified - file.changed_ns < SAMPLE_UNSURE_NS;
    if (!sample && refresh && !settling) add_name(name, nullptr, 1);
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

Sample *sample_bank_load(const char *name, const char *root, int32_t rate) { return load_name(name, root, rate, 0); }

// A name the refresh looks at, with the Sample it leads to now.
struct LookedAt {
    const char *name;
    Sample *sample;
};

static int by_name(const void *a, const void *b) {
    return strcmp(((const LookedAt *)a)->name, ((const LookedAt *)b)->name);
}

// The folder part of name, as resolution takes it, is one of folders.
static int in_folders(const char *name, const char *const *folders, int32_t count) {
    size_t n = 0;
    while ((name[n] >= 'a' && name[n] <= 'z') || (name[n] >= 'A' && name[n] <= 'Z') || (name[n] >= '0' && name[n] <= '9'))
        n++;
    // Without a folder part a name is a path under the root, which any change there may touch.
    if (n == 0 || count < 0) return 1;
    for (int32_t i = 0; i < count; i++)
        if (strlen(folders[i]) == n && strncmp(folders[i], name, n) == 0) return 1;
    return 0;
}

// Whether was, read too soon after its file last changed to be sure of it,
// still holds the file's content: the file is read again and compared.
// When it does, was is trusted from then on (its read_ns moves, a relaxed
// store: finds and refreshes read it unlocked). 0 when the file is another
// now, differs, or cannot be read.
static int still_holds(Sample *was, const char *path, int32_t rate) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return 0;
    }
    SampleFile file = {};
    file.device = (uint64_t)status.st_dev;
    file.inode = (uint64_t)status.st_ino;
    file.size = (int64_t)status.st_size;
    file.modified_ns = (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
    file.changed_ns = (int64_t)status.st_ctim.tv_sec * 1000000000 + status.st_ctim.tv_nsec;
    const int64_t identified = wall_ns();
    Sample *fresh = same_file(file, was->file) ? read_sample(fd, file, rate, was->path, was->name) : nullptr;
    close(fd);
    if (!fresh) return 0;
    const int same = fresh->info.frames == was->info.frames && fresh->info.channels == was->info.channels &&
                     memcmp(fresh->data, was->data, (size_t)sample_bank_sample_bytes(was)) == 0;
    sample_bank_release(fresh);
    if (same) relaxed_store(was->read_ns, identified);
    return same;
}

int32_t sample_bank_refresh(const char *root, int32_t rate, const char *const *folders, int32_t count) {
    // Names are never removed and their texts never move, so they can be
    // gathered without the lock and looked at one by one.
    int32_t capacity = 0, looked = 0;
    LookedAt *names = nullptr;
    for (std::atomic<SampleName *> &slot : registry.names) {
        const SampleName *entry = slot.load(std::memory_order_acquire);
        if (!entry) continue;
        Sample *sample = entry->sample.load(std::memory_order_acquire);
        // A forgotten name resolves afresh when it is asked for.
        if (!sample || !in_folders(entry->name, folders, count)) continue;
        if (looked == capacity) {
            const int32_t grown = capacity ? capacity * 2 : 64;
            LookedAt *more = (LookedAt *)realloc(names, (size_t)grown * sizeof *names);
            if (!more) break;
            names = more;
            capacity = grown;
        }
        names[looked++] = {entry->name, sample};
    }
    // Names of one folder side by side, so that each folder is listed once.
    if (looked > 1) qsort(names, (size_t)looked, sizeof *names, by_name);
    SampleFolderCache cache = {};
    int32_t moved = 0;
    for (int32_t i = 0; i < looked; i++) {
        char path[PATH_SIZE];
        SampleFile now;
        const int resolved = sample_bank_resolve_cached(names[i].name, root, path, sizeof path, nullptr, &cache);
        Sample *was = names[i].sample;
        // Unchanged: read long enough after its last change to be sure, or
        // read again now and found the same.
        if (resolved && sample_file_identify(path, &now) && sample_file_same(&now, &was->file) &&
            was->info.samplerate == rate &&
            (relaxed_load(was->read_ns) - was->file.changed_ns >= SAMPLE_UNSURE_NS || still_holds(was, path, rate)))
            continue;
        int read_now = 0;
        const Sample *now_sample = load_name(names[i].name, root, rate, 1, &read_now);
        // Told once per file read anew, however many names lead to it.
        if (read_now) log_message(0, "picked up the changed file %s\n", now_sample->path);
        if (sample_bank_find(names[i].name) != was) moved++;
    }
    sample_folder_cache_free(&cache);
    free(names);
    return moved;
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
    registry.refusal_count = 0;
    registry.bytes.store(0, std::memory_order_relaxed);
    changed();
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
