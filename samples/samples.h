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
// size, modification time and change time are part of it, so a file
// rewritten on disk is a new file, even one whose size and modification
// time were set back as they were (nothing sets the change time back). All
// zero: no file.
struct SampleFile {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t modified_ns;
    int64_t changed_ns;
};

// Room for any resolved path (535 characters and the NUL).
constexpr size_t SAMPLE_PATH_SIZE = 536;

// One loaded sample; never changed after registration and never released,
// so a Sound that plays it keeps its data however the file changes.
struct Sample {
    char name[256];            // the name it was first loaded for
    SF_INFO info;              // frames and samplerate as held in data
    float *data;               // info.channels * info.frames, interleaved
    SampleFile file;           // the file data came from
    char path[SAMPLE_PATH_SIZE];  // the file's path as first resolved (as messages show it)
    // When the file was identified (wall clock, ns). A file's times move in
    // steps of a clock tick, so one rewritten within the tick it was read in
    // keeps its identity: a Sample read that soon after its file changed
    // is not trusted to hold its content until it is read again later.
    int64_t read_ns;
};
// How soon after its file's change a Sample's read is not trusted (see
// Sample::read_ns): longer than any file system's time step of note.
constexpr int64_t SAMPLE_UNSURE_NS = 2000000000;

// A name that resolved to a Sample. The text lives in the same block, just
// past the record. The Sample it points at changes when its file changes on
// disk (sample_bank_refresh): nullptr then means "resolve and load again".
struct SampleName {
    std::atomic<Sample *> sample;
    uint32_t hash;
    const char *name;
};

// Files that could not be loaded, and why, as the bank remembers them for
// whoever shows the state of each file: the newest this many.
constexpr int MAX_REFUSALS = 256;
constexpr size_t SAMPLE_REASON_SIZE = 160;
struct SampleRefusal {
    SampleFile file;
    char reason[SAMPLE_REASON_SIZE];  // "its rate of 500 Hz is below 1000 Hz"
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
    SampleRefusal refusals[MAX_REFUSALS];  // a ring: refusal_count % MAX_REFUSALS is the next
    int64_t refusal_count;
    std::atomic<int64_t> bytes;            // data of every registered Sample
    std::atomic<uint64_t> generation;      // raised by every change of what the bank holds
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

// The entries of a samples root that are folders (links followed), in byte
// order, and those that cannot be looked at ("loop: Too many levels of
// symbolic links"), in the order met.
struct RootListing {
    char **folders;
    int32_t folder_count;
    char **problems;
    int32_t problem_count;
    int32_t error;        // why the root cannot be listed (errno: ENOENT, ENOTDIR, EACCES, ELOOP ...); 0
};
// Lists root. Returns the folder count, or -1 with listing->error set and
// nothing else in it: the root cannot be listed, memory ran out (ENOMEM),
// or *cancel (when given, read as a relaxed atomic) became nonzero
// (ECANCELED). Any thread.
int32_t sample_bank_list_root(const char *root, RootListing *listing, const int32_t *cancel);
void root_listing_free(RootListing *listing);

// Writes the path that name resolves to under root into path (size bytes, at
// least 536). Returns 1, or 0 when the name would lead outside the root (a
// ".." component): path is then empty and nothing may be opened.
int sample_bank_resolve_path(const char *name, const char *root, char *path, size_t size);
// How a name resolved, for the messages of a load that finds nothing there.
struct SampleResolution {
    char folder[256];     // the folder part: the leading ASCII letters and digits ("" when none)
    int32_t plain;        // 1 when nothing but ":" or "/" and an index follows the folder part
    int32_t index;        // the index asked for (0 when none)
    int32_t file_count;   // WAV files in the folder part's folder; -1 when it cannot be listed
    int32_t pick;         // the file taken, 0 .. file_count - 1, when file_count > 0
};
// sample_bank_resolve_path, saying in *how (when not nullptr) how the path
// was found.
int sample_bank_resolve(const char *name, const char *root, char *path, size_t size, SampleResolution *how);
// One folder's listing kept while several names of that folder are
// resolved in a row. Zero it before use; free it after.
struct SampleFolderCache {
    char folder[SAMPLE_PATH_SIZE];
    WavListing listing;
    int32_t count;
    int32_t valid;
};
// sample_bank_resolve, listing a folder only when cache does not hold its
// listing already (cache may be nullptr).
int sample_bank_resolve_cached(const char *name, const char *root, char *path, size_t size, SampleResolution *how,
                               SampleFolderCache *cache);
void sample_folder_cache_free(SampleFolderCache *cache);
// A path as messages show it: runs of "/" as one, so that a root given with
// a trailing "/" does not read "samples//bd". The file meant is the same.
void sample_bank_shown_path(const char *path, char *shown, size_t size);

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
// What the bank holds at one moment, for a view of each file's state: every
// registered Sample (the data of those the names no longer lead to stays
// for the Sounds that play it), the files being loaded, the newest
// refusals, and the memory of all Samples' data.
struct SampleBankStates {
    const Sample *samples[MAX_SAMPLES];
    int32_t sample_count;
    SampleFile loading[MAX_LOADS_UNDER_WAY];
    int32_t loading_count;
    SampleRefusal refused[MAX_REFUSALS];
    int32_t refused_count;
    int64_t bytes;
    uint64_t generation;
};
// Fills *states (a large record: give it a heap one) under the registry's
// lock, held for the copy only. Any thread.
void sample_bank_states(SampleBankStates *states);
// Raised by every registration, load begun or ended, refusal and change of
// what a name leads to; a view polls it to know when to look again. Any
// thread, no lock.
uint64_t sample_bank_generation(void);
// Bytes of one Sample's data.
int64_t sample_bank_sample_bytes(const Sample *sample);
// The file at path as SampleFile identifies it (following links). Returns 1,
// or 0 when it cannot be stat'ed (errno set).
int sample_file_identify(const char *path, SampleFile *file);
// Whether two identities are the same file with the same content.
int sample_file_same(const SampleFile *a, const SampleFile *b);

// Looks again at every name the bank knows whose folder part is one of
// folders (count of them; -1: every name), and at names without a folder
// part: a name whose file has changed on disk (another file, or the same
// one rewritten) gets the new content, read in now, and is pointed at it for
// every later find; a name that leads to nothing any more is forgotten, so
// that the next request for it resolves, loads and reports afresh. Sounds
// that already play keep the Sample they have. Returns how many names were
// pointed elsewhere. Runs on whichever thread calls it (the watcher's) and
// reads files; holds the registry's lock only for each change.
int32_t sample_bank_refresh(const char *root, int32_t rate, const char *const *folders, int32_t count);

// --- A file at a glance (samples/overview.cpp) ---

constexpr int32_t SAMPLE_OVERVIEW_POINTS = 240;
// A sound file as it is on disk: length, channels and rate, and its
// waveform in points stretches (all channels together), each with its
// lowest and highest value.
struct SampleOverview {
    int64_t frames;
    int32_t channels;
    int32_t rate;
    int32_t points;                    // SAMPLE_OVERVIEW_POINTS, or fewer for a shorter file
    float low[SAMPLE_OVERVIEW_POINTS];
    float high[SAMPLE_OVERVIEW_POINTS];
    char error[SAMPLE_REASON_SIZE];    // why not, when it cannot be read
};
// Reads path whole, a piece at a time, into *out. Returns 1, or 0 with
// out->error set (also when *cancel, a relaxed atomic, becomes nonzero).
// Registers nothing. Any thread.
int sample_file_overview(const char *path, SampleOverview *out, const int32_t *cancel);

// --- Watching the root for changes (samples/watch.cpp) ---
//
// A thread of the bank's own follows the samples root: with inotify, the
// root and each of its folders (at most MAX_WATCHED_FOLDERS of them); where
// inotify is missing or cannot follow them all, it looks at them every few
// seconds (more rarely when there are many), by their size,
// times and inode. When something changes it points the names of the
// changed folders at their new content (sample_bank_refresh, at the rate it
// was given; 0: nothing is loaded, the bank only tells what changed) and
// records which root entries changed.
constexpr int32_t MAX_WATCHED_FOLDERS = 16384;
enum SampleWatchMode { SAMPLE_WATCH_OFF, SAMPLE_WATCH_INOTIFY, SAMPLE_WATCH_POLL };
// sample_bank_watch_start's flags: look every few seconds even where
// inotify works.
constexpr int SAMPLE_WATCH_NO_INOTIFY = 1;
// Starts watching root, loading changed files at rate (Hz). While one runs
// for the same root, only takes the new rate (0 leaves the one it has); for
// another root, stops it first. Returns 1, or 0 (logged) when no thread could be started. Main
// thread.
int sample_bank_watch_start(const char *root, int32_t rate, int flags);
// Stops the thread, if one runs, and waits for it. Main thread.
void sample_bank_watch_stop(void);
// How the root is being watched: SAMPLE_WATCH_OFF before the thread has
// begun (and after it stopped), then INOTIFY or POLL. Any thread.
int sample_bank_watch_mode(void);
// Asks the watcher for a full rescan: every folder and every name looked at
// again. Any thread, a signal handler's too; nothing happens while no
// watcher runs.
void sample_bank_rescan(void);

// One change: a root entry (a folder, or a file directly in the root) that
// came, went or changed inside; "" for "anything may have changed".
constexpr int32_t MAX_SAMPLE_CHANGES = 1024;
struct SampleChange {
    uint64_t seq;
    char entry[256];
};
// The sequence number of the newest change; a view polls it. Any thread.
uint64_t sample_bank_change_count(void);
// The changes after *seen (which becomes the newest's number), at most max,
// into out. Returns their count, or -1 when everything must be looked at
// again: a rescan, or more changes than max or than are kept. Any thread.
int32_t sample_bank_changes(uint64_t *seen, SampleChange *out, int32_t max);

// Loads every WAV file of every folder under root not yet registered, at
// rate (Hz).
void sample_bank_preload(const char *root, int32_t rate);
// Names and folders whose trouble the log has been told of (a missing
// name, an index that wraps) are told once; this forgets them, so that the
// next request tells again. A rescan and a change on disk call it.
void sample_bank_forget_notes(void);
// Edit distance (insertions, deletions, substitutions; letters of either
// case alike) between a and b, or limit + 1 when it exceeds limit.
int32_t sample_bank_edit_distance(const char *a, const char *b, int32_t limit);
// A folder name is suggested for a missing one only this close, and only
// when fewer than half its letters differ.
constexpr int32_t SUGGEST_DISTANCE = 2;
// The folder of root that holds WAV files and whose plain name is nearest
// folder, into suggestion (size bytes). Returns 1, or 0 (suggestion empty)
// when none is close enough.
int sample_bank_suggest_folder(const char *root, const char *folder, char *suggestion, size_t size);
// A name as messages and lists show it: a control character as "\xNN".
void sample_bank_shown_name(const char *name, char *shown, size_t size);
// Empties the registry; the Samples themselves stay with their owners. For
// tests and fuzzing only: no other thread may use the bank meanwhile.
void sample_bank_reset(void);
// Releases a Sample that sample_bank_load made and that is no longer
// registered (after sample_bank_reset). nullptr is ignored.
void sample_bank_release(Sample *sample);
