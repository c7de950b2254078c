// The Sound pool with its voice stealing, the three scheduling lists
// (loading, waiting, playing) with cut groups, and the preparation of a
// Sound's derived values before it is scheduled.
//
// Threads: sound_alloc and audio_play run on the OSC thread; on_sample_loaded
// on the loader workers; start_due_sounds and apply_cut_groups on the audio
// thread. loading is guarded by loading_lock, waiting by waiting_lock (taken
// inside loading_lock, never the other way round), playing belongs to the
// audio thread. pool_lock only orders allocations among themselves. A
// Sound's in_use, is_playing, start_time, position, end and stop_frames, and
// the engine-wide values below, go through relaxed_load / relaxed_store, except
// that the release of a record stores in_use with release ordering and
// sound_alloc loads it with acquire ordering, so that zeroing a record for
// reuse happens after every access of its previous life.
#include "engine/audio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <bit>
#include <cstdint>

#include "log/log.h"
#include "jobs/jobqueue.h"
#include "samples/samples.h"
#include "engine/voice.h"

int32_t engine_sample_rate = 44100;
int32_t channel_count = 2;
// 16 * 10^(-18/20): the mix of up to sixteen voices lands near full scale.
float output_gain = 2.0142806f;
bool compressor_on = false;
bool shape_gain_compensation = false;
bool late_trigger = false;
bool limiter_on = false;
char *samples_root = nullptr;
double clock_offset = 0;
double engine_clock = NAN;
uint32_t take_overs = 0;
int32_t active_sounds = 0;
uint32_t ends_moved = 0;
float bus_delay_time = 0.1f;
float bus_delay_feedback = 0.7f;
uint32_t silence_requests = 0;
WorkerPool *read_file_pool = nullptr;
// Each record's serial, its playing Sample and its stop, for the default
// pool; engine_pool_create makes them afresh with a pool of another size.
static uint32_t default_serials[MAX_SOUNDS];
static const Sample *default_playing[MAX_SOUNDS];
static uint32_t default_stops[MAX_SOUNDS];
uint32_t *sound_serials = default_serials;
const Sample **playing_samples = default_playing;
bool engine_hands_over = false;
void (*engine_note_hook)(const EngineNote *note) = nullptr;
int64_t engine_frames = 0;
double engine_clock_anchor = 0;
int64_t engine_anchor_frame = 0;
uint32_t bus_note_requests = 0;

// Prepared Sounds handed over to the audio thread, in the order they came;
// guarded by waiting_lock.
static Sound *handed = nullptr;
static Sound *handed_last = nullptr;
uint32_t stop_requests = 0;
uint32_t *stop_serials = default_stops;
// The serial the next record handed out gets. Guarded by pool_lock.
static uint32_t next_serial = 0;

// The records of the default pool, reserved with the program.
static Sound default_pool[MAX_SOUNDS];
Sound *sound_pool = default_pool;
int32_t sound_pool_size = MAX_SOUNDS;
int32_t polyphony = DEFAULT_POLYPHONY;
Sound *loading = nullptr;
Sound *waiting = nullptr;
Sound *playing = nullptr;
pthread_mutex_t waiting_lock;
pthread_mutex_t loading_lock;
pthread_mutex_t pool_lock;

// The samples folder when no root has been handed over.
static const char DEFAULT_SAMPLES_ROOT[] = "./samples/";

// The list invariants are programmer errors, so they stay checked in release
// builds: a corrupt list would otherwise hang or crash the audio thread later,
// far from the cause.
[[noreturn]] static void assert_failed(const char *what, const char *file, int line) {
    fprintf(stderr, "audio: %s (%s:%d)\n", what, file, line);
    fflush(stderr);
    abort();
}
#define AUDIO_ASSERT(cond, what) ((cond) ? (void)0 : assert_failed(what, __FILE__, __LINE__))

// The output frames a stolen or cut Sound may still render: a second, and
// never less than its fade.
static int32_t stop_budget(void) {
    const int32_t rate = relaxed_load(engine_sample_rate);
    return rate > FADE_FRAMES ? rate : FADE_FRAMES;
}

// Starts the count of a stolen or cut Sound's last frames, unless it runs
// already: a voice that keeps being chosen must not keep its record.
static void start_stopping(Sound *s) {
    if (relaxed_load(s->stop_frames) == 0) relaxed_store(s->stop_frames, stop_budget());
}

// The place of s in sound_pool, or -1 for a Sound of some other memory.
static int32_t pool_index(const Sound *s) {
    const uintptr_t at = (uintptr_t)s, first = (uintptr_t)sound_pool;
    if (at < first || at >= first + (uintptr_t)sound_pool_size * sizeof(Sound)) return -1;
    return (int32_t)((at - first) / sizeof(Sound));
}

// Gives a record just handed out its serial. Caller holds pool_lock.
static void give_serial(Sound *s) {
    if (++next_serial == 0) next_serial = 1;
    relaxed_store(sound_serials[pool_index(s)], next_serial);
}

SoundRef sound_ref(const Sound *s) {
    const int32_t i = pool_index(s);
    if (i < 0) return {-1, 0};
    return {i, relaxed_load(sound_serials[i])};
}

int audio_sound_alive(SoundRef ref) {
    if (ref.index < 0 || ref.index >= sound_pool_size || ref.serial == 0) return 0;
    // The record may be released and handed out again meanwhile: in use
    // with another serial is another Sound.
    return relaxed_load(sound_pool[ref.index].in_use) != 0 && relaxed_load(sound_serials[ref.index]) == ref.serial;
}

void audio_stop_sound(SoundRef ref) {
    if (ref.index < 0 || ref.index >= sound_pool_size || ref.serial == 0) return;
    relaxed_store(stop_serials[ref.index], ref.serial);
    // The audio thread looks at playing when the count moves, and at each
    // Sound as it starts.
    std::atomic_ref<uint32_t>(stop_requests).fetch_add(1, std::memory_order_relaxed);
}

int32_t audio_playing_samples(const Sample **out, int32_t max) {
    int32_t n = 0;
    for (int32_t i = 0; i < sound_pool_size && n < max; i++)
        if (const Sample *s = relaxed_load(playing_samples[i])) out[n++] = s;
    return n;
}

int sound_stop_asked(const Sound *s) {
    const int32_t i = pool_index(s);
    if (i < 0) return 0;
    const uint32_t asked = relaxed_load(stop_serials[i]);
    return asked != 0 && asked == relaxed_load(sound_serials[i]);
}

void sound_playing_sample(const Sound *s, const Sample *sample) {
    const int32_t i = pool_index(s);
    if (i >= 0) relaxed_store(playing_samples[i], sample);
}

// --- The free set ---
//
// One bit per free record (free_words), and one bit per word that may hold
// one (free_summary): the first free record in pool order is two
// count-trailing-zeros away, whatever the size of the pool. Any thread
// releases (sets bits, atomically, without a lock); only sound_take_record
// clears them, under pool_lock. A releaser sets the record's bit before its
// word's summary bit, and the taker that empties a word clears the summary
// bit before it looks at the word again, so no free record is ever hidden:
// at worst a summary bit stands for an empty word, which the taker clears.
constexpr int FREE_WORDS = MAX_POOL / 64;
constexpr int SUMMARY_WORDS = (FREE_WORDS + 63) / 64;
// Constant-initialised to the default pool, all free, so that it holds
// whatever order the program's static initialisers run in.
struct FreeSet {
    uint64_t words[FREE_WORDS];
    uint64_t summary[SUMMARY_WORDS];
};
static constexpr FreeSet default_free_set(void) {
    FreeSet set = {};
    for (int32_t i = 0; i < MAX_SOUNDS; i++) {
        set.words[i / 64] |= (uint64_t)1 << (i % 64);
        set.summary[i / 4096] |= (uint64_t)1 << (i / 64 % 64);
    }
    return set;
}
static constinit FreeSet free_set = default_free_set();
static uint64_t *const free_words = free_set.words;
static uint64_t *const free_summary = free_set.summary;

static void free_set_fill(int32_t records) {
    free_set = {};
    for (int32_t i = 0; i < records; i++) {
        free_words[i / 64] |= (uint64_t)1 << (i % 64);
        free_summary[i / 4096] |= (uint64_t)1 << (i / 64 % 64);
    }
}

static void free_set_add(int32_t i) {
    std::atomic_ref<uint64_t>(free_words[i / 64]).fetch_or((uint64_t)1 << (i % 64), std::memory_order_release);
    std::atomic_ref<uint64_t>(free_summary[i / 4096]).fetch_or((uint64_t)1 << (i / 64 % 64),
                                                                std::memory_order_release);
}

// Clears word w's summary bit, and sets it again should a release have
// filled the word meanwhile.
static void summary_drop(int32_t w) {
    std::atomic_ref<uint64_t> summary(free_summary[w / 64]);
    const uint64_t bit = (uint64_t)1 << (w % 64);
    summary.fetch_and(~bit, std::memory_order_acq_rel);
    if (std::atomic_ref<uint64_t>(free_words[w]).load(std::memory_order_acquire) != 0)
        summary.fetch_or(bit, std::memory_order_release);
}

// The first free record's index, taken out of the set, or -1. Under pool_lock.
static int32_t free_set_take(void) {
    for (int32_t sw = 0; sw < SUMMARY_WORDS; sw++) {
        for (;;) {
            const uint64_t sum = std::atomic_ref<uint64_t>(free_summary[sw]).load(std::memory_order_acquire);
            if (sum == 0) break;
            const int32_t w = sw * 64 + std::countr_zero(sum);
            std::atomic_ref<uint64_t> word(free_words[w]);
            const uint64_t bits = word.load(std::memory_order_acquire);
            if (bits == 0) {
                summary_drop(w);
                continue;
            }
            const int32_t b = std::countr_zero(bits);
            const uint64_t bit = (uint64_t)1 << b;
            // Only this taker clears bits, so the bit is still set.
            const uint64_t before = word.fetch_and(~bit, std::memory_order_acq_rel);
            if ((before & ~bit) == 0) summary_drop(w);
            return w * 64 + b;
        }
    }
    return -1;
}

void sound_release(Sound *s) {
    relaxed_store(s->is_playing, 0);
    // Release order: the record's plain fields written in its life must be
    // complete before the next sound_alloc, seeing it free, zeroes it.
    std::atomic_ref<int32_t>(s->in_use).store(0, std::memory_order_release);
    free_set_add((int32_t)(s - sound_pool));
}

static void release_sound(Sound *s) { sound_release(s); }

int engine_pool_create(int32_t records) {
    if (records < MAX_SOUNDS || records > MAX_POOL) return 0;
    Sound *pool = default_pool;
    uint32_t *serials = default_serials, *stops = default_stops;
    const Sample **samples = default_playing;
    if (records != MAX_SOUNDS) {
        pool = (Sound *)calloc((size_t)records, sizeof(Sound));
        serials = (uint32_t *)calloc((size_t)records, sizeof *serials);
        stops = (uint32_t *)calloc((size_t)records, sizeof *stops);
        samples = (const Sample **)calloc((size_t)records, sizeof *samples);
        if (!pool || !serials || !stops || !samples) {
            free(pool);
            free(serials);
            free(stops);
            free(samples);
            return 0;
        }
    }
    if (sound_pool != default_pool) {
        free(sound_pool);
        free(sound_serials);
        free(stop_serials);
        free(playing_samples);
    }
    sound_pool = pool;
    sound_serials = serials;
    stop_serials = stops;
    playing_samples = samples;
    sound_pool_size = records;
    memset(sound_serials, 0, (size_t)records * sizeof *sound_serials);
    memset(stop_serials, 0, (size_t)records * sizeof *stop_serials);
    memset(playing_samples, 0, (size_t)records * sizeof *playing_samples);
    // Touched now, rather than page by page as records are first taken.
    memset(sound_pool, 0, (size_t)records * sizeof(Sound));
    free_set_fill(records);
    if (polyphony > records) polyphony = records;
    return 1;
}

// --- The index over waiting ---
//
// waiting is kept in start order as a list; above it stand SKIP_LEVELS - 1
// sparser lists over the same Sounds (Sound::skip), each holding about one
// in four of the level below, so that an insertion finds its place in
// O(log n) steps instead of walking the list. The levels only shorten the
// walk: the place found is the one the list alone gives (after the last
// Sound that does not start later). That holds while the start times are
// ordered, which a start that is no number breaks: while one waits,
// insertions walk the list itself. Under waiting_lock.
static Sound *skip_head[SKIP_LEVELS - 1];
static int32_t unordered_waiting = 0;   // Sounds on waiting whose start is no number
static uint32_t skip_seed = 0x9e3779b9u;

static void skip_reset(void) {
    for (Sound *&h : skip_head) h = nullptr;
    unordered_waiting = 0;
}

// Levels above the list that a new Sound joins: each one more with odds of
// one in four.
static int32_t skip_levels(void) {
    skip_seed ^= skip_seed << 13;
    skip_seed ^= skip_seed >> 17;
    skip_seed ^= skip_seed << 5;
    uint32_t r = skip_seed;
    int32_t levels = 0;
    while (levels < SKIP_LEVELS - 1 && (r & 3) == 0) {
        levels++;
        r >>= 2;
    }
    return levels;
}

static inline Sound *&skip_next(Sound *x, int32_t l) { return x ? x->skip[l] : skip_head[l]; }

// Takes s, the first Sound of waiting, off the levels above the list.
static void skip_drop_first(Sound *s) {
    for (int32_t l = 0; l < SKIP_LEVELS - 1; l++)
        if (skip_head[l] == s) skip_head[l] = s->skip[l];
}

void engine_locks_init(void) {
    static bool done = false;
    if (done) return;
    pthread_mutex_init(&waiting_lock, nullptr);
    pthread_mutex_init(&loading_lock, nullptr);
    pthread_mutex_init(&pool_lock, nullptr);
    done = true;
}

int engine_configure(const EngineConfig *config) {
    channel_count = config->channel_count;
    relaxed_store(engine_sample_rate, config->sample_rate);
    relaxed_store(output_gain, config->output_gain);
    relaxed_store(clock_offset, 0.0);
    engine_locks_init();
    const int32_t records = config->pool > 0 ? config->pool : MAX_SOUNDS;
    int ok = 1;
    if (records != sound_pool_size && !engine_pool_create(records)) {
        log_message(0, "no memory for a pool of %d sound records\n", (int)records);
        ok = 0;
    }
    int32_t voices = config->polyphony > 0 ? config->polyphony : DEFAULT_POLYPHONY;
    if (voices > sound_pool_size) voices = sound_pool_size;
    relaxed_store(polyphony, voices);
    if (!delays_create()) ok = 0;
    return ok;
}

void engine_publish_flags(const EngineConfig *config) {
    relaxed_store(compressor_on, config->compressor_on);
    relaxed_store(late_trigger, config->late_trigger);
    relaxed_store(shape_gain_compensation, config->shape_gain_compensation);
    relaxed_store(limiter_on, config->limiter_on);
}

void engine_reset(void) {
    memset(sound_pool, 0, (size_t)sound_pool_size * sizeof(Sound));
    free_set_fill(sound_pool_size);
    loading = nullptr;
    waiting = nullptr;
    skip_reset();
    playing = nullptr;
    handed = nullptr;
    handed_last = nullptr;
    active_sounds = 0;
    relaxed_store(engine_frames, (int64_t)0);
    // Made afresh rather than cleared: the lines then match channel_count
    // even if it changed since they were made, which only delays_create
    // knows. Should the memory not be had, delays is left nullptr and the
    // bus runs without lines.
    if (delays) delays_create();
    bus_reset();
    bus_delay_time = 0.1f;
    bus_delay_feedback = 0.7f;
    relaxed_store(engine_clock, (double)NAN);
    counters_reset();
    for (int32_t i = 0; i < sound_pool_size; i++) {
        relaxed_store(playing_samples[i], (const Sample *)nullptr);
        relaxed_store(stop_serials[i], (uint32_t)0);
    }
}

// --- Sound pool ---

// Takes the first free record, zeroed, under pool_lock.
static Sound *take_free(void) {
    const int32_t i = free_set_take();
    if (i < 0) return nullptr;
    Sound *s = &sound_pool[i];
    // Pairs with the release store of its last life's end.
    AUDIO_ASSERT(std::atomic_ref<int32_t>(s->in_use).load(std::memory_order_acquire) == 0, "free record not in use");
    memset(s, 0, sizeof *s);
    give_serial(s);
    relaxed_store(s->in_use, 1);
    return s;
}

Sound *sound_take_record(void) {
    pthread_mutex_lock(&pool_lock);
    Sound *s = take_free();
    pthread_mutex_unlock(&pool_lock);
    return s;
}

// The first free record, zeroed with in_use 1; with steal, sound_alloc's
// steal first.
static Sound *alloc_record(bool steal) {
    // The audio thread changes active_sounds at any moment; this first read
    // only decides whether candidates are gathered, and the count is read
    // again before a voice is actually shortened.
    const int32_t n = steal ? relaxed_load(active_sounds) : 0;
    const int32_t limit = relaxed_load(polyphony);
    pthread_mutex_lock(&pool_lock);
    Sound *candidate = nullptr;
    double candidate_start = 0;
    int32_t ending = 0;
    // Only with the voices all taken is the pool looked through, for the
    // oldest one.
    if (n >= limit) {
        for (int32_t i = 0; i < sound_pool_size; i++) {
            Sound *s = &sound_pool[i];
            if (relaxed_load(s->is_playing) != 1) continue;
            // The renderer moves position and may release the Sound while
            // we look; a stale pair at worst picks a voice a frame off, or
            // shortens one that is about to end anyway.
            const float left = relaxed_load(s->end) - relaxed_load(s->position);
            if (left > (float)FADE_FRAMES) {
                const double start = relaxed_load(s->start_time);
                if (!candidate || start < candidate_start) {
                    candidate = s;
                    candidate_start = start;
                }
            } else {
                ending++;
            }
        }
    }
    if (steal && relaxed_load(active_sounds) - ending >= limit && candidate) {
        // A stolen voice fades over FADE_FRAMES rather than stopping dead: a
        // waveform cut mid-cycle is heard as a click.
        // Odd while the end moves (see ends_moved).
        std::atomic_ref<uint32_t> moved(ends_moved);
        moved.fetch_add(1, std::memory_order_relaxed);
        relaxed_store(candidate->end, relaxed_load(candidate->position) + (float)FADE_FRAMES);
        moved.fetch_add(1, std::memory_order_release);
        start_stopping(candidate);
        relaxed_store(engine_counters.stolen, relaxed_load(engine_counters.stolen) + 1);
    }
    // Taken after the steal: should the candidate have been released
    // meanwhile and be this very record, the new Sound starts clean.
    Sound *free_record = take_free();
    pthread_mutex_unlock(&pool_lock);
    return free_record;
}

Sound *sound_alloc(void) { return alloc_record(true); }

Sound *sound_record_alloc(void) { return alloc_record(false); }

// The same choice as sound_alloc's, taken from playing, which the audio
// thread owns: the Sounds with is_playing 1 are the ones on it, and the
// first in the pool is the one at the lowest address.
void voice_steal(void) {
    const int32_t n = relaxed_load(active_sounds);
    const int32_t limit = relaxed_load(polyphony);
    if (n < limit) return;
    Sound *candidate = nullptr;
    int32_t ending = 0;
    for (Sound *s = playing; s; s = s->next) {
        const float left = relaxed_load(s->end) - relaxed_load(s->position);
        if (left > (float)FADE_FRAMES) {
            const double start = relaxed_load(s->start_time);
            const double best = candidate ? relaxed_load(candidate->start_time) : 0;
            if (!candidate || start < best || (start == best && s < candidate)) candidate = s;
        } else {
            ending++;
        }
    }
    if (n - ending >= limit && candidate) {
        std::atomic_ref<uint32_t> moved(ends_moved);
        moved.fetch_add(1, std::memory_order_relaxed);
        relaxed_store(candidate->end, relaxed_load(candidate->position) + (float)FADE_FRAMES);
        moved.fetch_add(1, std::memory_order_release);
        start_stopping(candidate);
        relaxed_store(engine_counters.stolen, relaxed_load(engine_counters.stolen) + 1);
    }
}

// The bus delay settings a Sound brings; the last one admitted sets them.
static void take_bus_delay(const Sound *s) {
    if (s->delay_time >= 0) relaxed_store(bus_delay_time, s->delay_time);
    if (s->delay_feedback >= 0) relaxed_store(bus_delay_feedback, s->delay_feedback);
}

void engine_note(const EngineNote &n) {
    void (*hook)(const EngineNote *) = relaxed_load(engine_note_hook);
    if (hook) hook(&n);
}

void engine_clock_anchored(double anchor, double offset, int restarted) {
    relaxed_store(engine_clock_anchor, anchor);
    relaxed_store(engine_anchor_frame, relaxed_load(engine_frames));
    if (!restarted) return;
    EngineNote n = {};
    n.kind = NOTE_CLOCK;
    n.frame = relaxed_load(engine_frames);
    n.anchor = anchor;
    n.offset = offset;
    engine_note(n);
}

// A prepared Sound on its way to waiting; the caller holds waiting_lock.
static void schedule_prepared(Sound *s) {
    if (!relaxed_load(engine_hands_over)) {
        waiting_insert(&waiting, s);
        return;
    }
    s->next = nullptr;
    s->prev = handed_last;
    if (handed_last) handed_last->next = s;
    else handed = s;
    handed_last = s;
}

void audio_admit_handed(void) {
    pthread_mutex_lock(&waiting_lock);
    const int64_t frame = relaxed_load(engine_frames);
    while (handed) {
        Sound *s = handed;
        handed = s->next;
        if (!handed) handed_last = nullptr;
        s->next = nullptr;
        s->prev = nullptr;
        voice_steal();
        // The offset of the clock in force at this block: a restart between
        // preparation and admission moves it.
        relaxed_store(s->start_time, s->timestamp - relaxed_load(clock_offset));
        take_bus_delay(s);
        waiting_insert(&waiting, s);
        if (s->message) {
            EngineNote n = {};
            n.kind = NOTE_ADMIT;
            n.frame = frame;
            n.message = s->message;
            engine_note(n);
        }
    }
    pthread_mutex_unlock(&waiting_lock);
}

// A Sound that waits to start gives its record to one due sooner only when
// the pool is full. Its loss is reported, but a sender that keeps the pool
// full must not fill the log: the report is one of the log's, which sums up
// a flood of them. Guarded by pool_lock.
static void report_take_over(const char *name, double later) {
    take_overs++;
    log_report("Sounds that gave their record to one due sooner", 0,
               "sound pool full: a Sound of '%s' due %.3f s later gave its record to one due sooner\n", name, later);
}

Sound *sound_take_waiting(double timestamp) {
    const double start = timestamp - relaxed_load(clock_offset);
    pthread_mutex_lock(&waiting_lock);
    // The last Sound, found through the levels above the list: the Sound
    // before it at each level that holds it, and the list from the lowest
    // one reached.
    Sound *before[SKIP_LEVELS - 1];
    Sound *x = nullptr;
    for (int32_t l = SKIP_LEVELS - 2; l >= 0; l--) {
        for (Sound *next = skip_next(x, l); next && next->skip[l]; next = next->skip[l]) x = next;
        before[l] = x;
    }
    Sound *last = x ? x : waiting;
    while (last && last->next) last = last->next;
    // Written so that a start that is no number takes nothing.
    if (!last || !(relaxed_load(last->start_time) > start)) {
        pthread_mutex_unlock(&waiting_lock);
        return nullptr;
    }
    for (int32_t l = 0; l < SKIP_LEVELS - 1; l++) {
        Sound *&link = skip_next(before[l], l);
        if (link == last) link = nullptr;
    }
    if (last->prev)
        last->prev->next = nullptr;
    else
        waiting = nullptr;
    relaxed_store(engine_counters.waiting, relaxed_load(engine_counters.waiting) - 1);
    const double later = relaxed_load(last->start_time) - start;
    char name[sizeof last->sample_name];
    snprintf(name, sizeof name, "%s", last->sample_name);
    pthread_mutex_unlock(&waiting_lock);
    // Its message never plays: the pool was full.
    counters_drop(DROP_NO_RECORD, name);

    // On no list now, and still in use, so no one else reaches the record;
    // zeroed under pool_lock, as sound_alloc zeroes one, so that no
    // allocation on another thread reads it meanwhile.
    pthread_mutex_lock(&pool_lock);
    memset(last, 0, sizeof *last);
    give_serial(last);
    relaxed_store(last->in_use, 1);
    report_take_over(name, later);
    pthread_mutex_unlock(&pool_lock);
    return last;
}

// A Sound that waits for its sample gives its record up as a waiting one
// does; reported as sound_take_waiting reports its take-overs. Guarded by
// pool_lock.
static void report_loading_take_over(const char *name, double later) {
    take_overs++;
    if (later > 0)
        log_report("Sounds that gave their record to one due sooner", 0,
                   "sound pool full: a Sound of '%s' waiting for its sample, due %.3f s later, gave its "
                   "record to one due sooner\n",
                   name, later);
    else
        log_report("Sounds that gave their record to one due sooner", 0,
                   "sound pool full: a Sound of '%s' still waiting for its sample %.3f s after its time gave "
                   "its record to one due now\n",
                   name, -later);
}

static void unlink_from(Sound **head, Sound *s);

Sound *sound_take_loading(double timestamp, const char *name) {
    const double start = timestamp - relaxed_load(clock_offset);
    // The audio thread moves the clock on at any moment; a block's
    // difference only decides a moment later that a Sound is late.
    const double now = relaxed_load(engine_clock);
    pthread_mutex_lock(&loading_lock);
    Sound *latest = nullptr, *earliest = nullptr;
    double latest_start = 0, earliest_start = 0;
    // Not prepared yet: a loading Sound's start is its timestamp on the
    // clock the take uses for the new one.
    int32_t same = 0;
    for (Sound *p = loading; p; p = p->next) {
        if (name && strcmp(p->sample_name, name) == 0) same++;
        if (p->load_job) continue;
        const double at = p->timestamp - relaxed_load(clock_offset);
        if (!latest || at > latest_start) {
            latest = p;
            latest_start = at;
        }
        if (!earliest || at < earliest_start) {
            earliest = p;
            earliest_start = at;
        }
    }
    // Written so that a time that is no number takes nothing.
    Sound *taken = nullptr;
    double later = 0;
    // A Sound for a sample that has MAX_PARKED waiting already would only
    // be dropped in its turn.
    if (same >= MAX_PARKED) {
    } else if (latest && latest_start > start) {
        taken = latest;
        later = latest_start - start;
    } else if (earliest && earliest_start < now) {
        taken = earliest;
        later = earliest_start - now;
    }
    if (!taken) {
        pthread_mutex_unlock(&loading_lock);
        return nullptr;
    }
    unlink_from(&loading, taken);
    relaxed_store(engine_counters.loading, relaxed_load(engine_counters.loading) - 1);
    char gone[sizeof taken->sample_name];
    snprintf(gone, sizeof gone, "%s", taken->sample_name);
    pthread_mutex_unlock(&loading_lock);
    counters_drop(DROP_NO_RECORD, gone);

    // As sound_take_waiting: on no list and still in use, zeroed under
    // pool_lock.
    pthread_mutex_lock(&pool_lock);
    memset(taken, 0, sizeof *taken);
    relaxed_store(taken->in_use, 1);
    report_loading_take_over(gone, later);
    pthread_mutex_unlock(&pool_lock);
    return taken;
}

// --- Scheduling ---

// The sample whose cap on parked Sounds was last logged; cleared when its
// load ends, so that each slow load says it once. Guarded by loading_lock.
static char capped_name[sizeof Sound::sample_name] = "";

double audio_time_ahead(double timestamp) {
    return timestamp - relaxed_load(clock_offset) - relaxed_load(engine_clock);
}

static void push_front(Sound **head, Sound *s) {
    s->prev = nullptr;
    s->next = *head;
    if (*head) (*head)->prev = s;
    *head = s;
}

static void unlink_from(Sound **head, Sound *s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        *head = s->next;
    if (s->next) s->next->prev = s->prev;
    s->next = nullptr;
    s->prev = nullptr;
}

int audio_play(Sound *s) {
    Sample *sample = sample_bank_find(s->sample_name);
    if (sample) {
        s->sample = sample;
        sound_prepare(s);
        s->next = nullptr;
        s->prev = nullptr;
        pthread_mutex_lock(&waiting_lock);
        schedule_prepared(s);
        pthread_mutex_unlock(&waiting_lock);
        return 1;
    }

    pthread_mutex_lock(&loading_lock);
    Sound *pending = nullptr;
    int32_t parked = 0;
    for (Sound *p = loading; p; p = p->next) {
        if (strcmp(p->sample_name, s->sample_name) != 0) continue;
        pending = p;
        parked++;
    }
    if (parked >= MAX_PARKED) {
        counters_drop(DROP_PARKED, s->sample_name);
        if (strcmp(capped_name, s->sample_name) != 0) {
            snprintf(capped_name, sizeof capped_name, "%s", s->sample_name);
            log_message(0, "%d Sounds wait for '%s' to load: more are dropped until it has\n", MAX_PARKED,
                        s->sample_name);
        }
        pthread_mutex_unlock(&loading_lock);
        release_sound(s);
        return 1;
    }
    // Marked before the job can run; the job reads the name of this record.
    if (!pending) s->load_job = 1;
    if (!pending && !worker_pool_submit(read_file_pool, on_sample_loaded, s)) {
        log_message(0, "audio_play: Could not add file reading job for '%s'\n", s->sample_name);
        // Every drop of the cause is counted under loading_lock.
        counters_drop(DROP_SAMPLE, s->sample_name);
        // Parked, it would wait for a job that does not exist and hold its
        // record; released, the next request for the name tries again.
        pthread_mutex_unlock(&loading_lock);
        release_sound(s);
        return 1;
    }
    // Either a job for this name is pending already, or the one just queued
    // will find s here: it takes loading_lock before it looks.
    push_front(&loading, s);
    relaxed_store(engine_counters.loading, relaxed_load(engine_counters.loading) + 1);
    pthread_mutex_unlock(&loading_lock);
    return 1;
}

int on_sample_loaded(void *sound) {
    const Sound *asked = (const Sound *)sound;
    // The Sound the job was queued for may be served and released by this
    // very job, so the name is kept apart for the whole run.
    char name[sizeof asked->sample_name];
    snprintf(name, sizeof name, "%s", asked->sample_name);

    const char *root = samples_root ? samples_root : DEFAULT_SAMPLES_ROOT;
    // The rate may be set by start-up or the SDL2 driver while workers load;
    // a load converts to whichever value it reads here.
    Sample *sample = sample_bank_find_or_load(name, root, relaxed_load(engine_sample_rate));

    pthread_mutex_lock(&loading_lock);
    if (strcmp(capped_name, name) == 0) capped_name[0] = '\0';
    Sound *s = loading;
    while (s) {
        Sound *next = s->next;
        if (strcmp(s->sample_name, name) == 0) {
            unlink_from(&loading, s);
            relaxed_store(engine_counters.loading, relaxed_load(engine_counters.loading) - 1);
            if (sample) {
                s->sample = sample;
                sound_prepare(s);
                pthread_mutex_lock(&waiting_lock);
                schedule_prepared(s);
                pthread_mutex_unlock(&waiting_lock);
            } else {
                // The sample bank has said why the file did not load.
                counters_drop(DROP_SAMPLE, s->sample_name);
                release_sound(s);
            }
        }
        s = next;
    }
    pthread_mutex_unlock(&loading_lock);
    return 0;
}

// Puts s into the levels above waiting after the Sounds in after, and
// returns the Sound of the list from which the walk to its place goes on
// (nullptr: from the head). The levels' walk stops where the list's would.
static Sound *skip_insert(Sound *s, double start) {
    Sound *after[SKIP_LEVELS - 1];
    Sound *x = nullptr;
    for (int32_t l = SKIP_LEVELS - 2; l >= 0; l--) {
        Sound *next = skip_next(x, l);
        while (next && relaxed_load(next->start_time) <= start) {
            x = next;
            next = x->skip[l];
        }
        after[l] = x;
    }
    for (int32_t l = 0; l < SKIP_LEVELS - 1; l++) s->skip[l] = nullptr;
    const int32_t levels = skip_levels();
    for (int32_t l = 0; l < levels; l++) {
        Sound *&link = skip_next(after[l], l);
        s->skip[l] = link;
        link = s;
    }
    return x;
}

void waiting_insert(Sound **head, Sound *s) {
    AUDIO_ASSERT(s->next != s, "new->next != new");
    AUDIO_ASSERT(s->prev != s, "new->prev != new");
    // Only the engine's own list is counted and indexed; tests sort lists of
    // their own.
    const bool engine_list = head == &waiting;
    if (engine_list) relaxed_store(engine_counters.waiting, relaxed_load(engine_counters.waiting) + 1);
    const double start = relaxed_load(s->start_time);
    Sound *from = nullptr;
    if (engine_list) {
        for (int32_t l = 0; l < SKIP_LEVELS - 1; l++) s->skip[l] = nullptr;
        if (std::isnan(start)) unordered_waiting++;
        else if (unordered_waiting == 0) from = skip_insert(s, start);
    }
    Sound *t = *head;
    if (!t) {
        *head = s;
        return;
    }
    AUDIO_ASSERT(t->prev == nullptr, "tmp->prev == NULL");
    // Insert after the last Sound that does not start later, so two events
    // sent for the same instant start in the order they arrived.
    if (from) t = from;
    while (relaxed_load(t->start_time) <= start) {
        if (!t->next) {
            t->next = s;
            s->prev = t;
            s->next = nullptr;
            return;
        }
        t = t->next;
    }
    s->next = t;
    s->prev = t->prev;
    if (t->prev)
        t->prev->next = s;
    else
        *head = s;
    t->prev = s;
}

void start_due_sounds(double t) {
    pthread_mutex_lock(&waiting_lock);
    AUDIO_ASSERT(waiting == nullptr || waiting->next != waiting, "waiting == NULL || waiting->next != waiting");
    while (waiting && relaxed_load(waiting->start_time) <= t) {
        Sound *s = waiting;
        waiting = s->next;
        if (waiting) waiting->prev = nullptr;
        skip_drop_first(s);
        AUDIO_ASSERT(waiting == nullptr || waiting->next != waiting, "waiting == NULL || waiting->next != waiting");

        // The pool's records cannot make a list this long unless it is
        // circular; the count stops there so that a corrupt list cannot hang us.
        const int32_t runaway = sound_pool_size < BIG_QUEUE ? BIG_QUEUE : sound_pool_size + 1;
        int32_t count = 0;
        for (const Sound *p = playing; p && count < runaway; p = p->next) count++;
        if (count >= runaway) log_message(0, "whoops, big queue %d\n", runaway);

        apply_cut_groups(s);
        relaxed_store(active_sounds, relaxed_load(active_sounds) + 1);
        relaxed_store(s->is_playing, 1);
        push_front(&playing, s);
        sound_playing_sample(s, s->sample);
        // Stopped before it started: it fades out from its first frame.
        if (sound_stop_asked(s)) sound_stop_playing(s);
        relaxed_store(engine_counters.waiting, relaxed_load(engine_counters.waiting) - 1);
        counters_sound_started(s, t);
    }
    pthread_mutex_unlock(&waiting_lock);
}

void audio_release_waiting_locked(void) {
    while (waiting) {
        Sound *s = waiting;
        unlink_from(&waiting, s);
        release_sound(s);
    }
    skip_reset();
    relaxed_store(engine_counters.waiting, 0);
}

void audio_silence_all(void) {
    // Neither list is played yet: their records go straight back to the
    // pool. Each is emptied under its own lock, one after the other.
    pthread_mutex_lock(&loading_lock);
    while (loading) {
        Sound *s = loading;
        unlink_from(&loading, s);
        release_sound(s);
    }
    relaxed_store(engine_counters.loading, 0);
    pthread_mutex_unlock(&loading_lock);

    pthread_mutex_lock(&waiting_lock);
    // Handed over and not yet admitted: they came before the press.
    while (handed) {
        Sound *s = handed;
        handed = s->next;
        release_sound(s);
    }
    handed_last = nullptr;
    // A live engine empties waiting itself, as the block after the press
    // begins, so that a Sound due inside a block either starts in it or is
    // dropped, whichever block the press falls in.
    if (!relaxed_load(engine_hands_over)) audio_release_waiting_locked();
    pthread_mutex_unlock(&waiting_lock);

    // The audio thread alone touches playing: it fades its Sounds out when
    // it sees the count move, as the next block begins (or before the next
    // frame rendered alone).
    std::atomic_ref<uint32_t>(silence_requests).fetch_add(1, std::memory_order_relaxed);
}

void apply_cut_groups(Sound *s) {
    const int32_t g = s->cut_group;
    if (g == 0) return;
    for (Sound *p = playing; p; p = p->next) {
        if (p->cut_group != g) continue;
        if (g < 0 && p->sample != s->sample) continue;
        const float x = relaxed_load(p->position);
        // sound_alloc may shorten end from the OSC thread at any moment;
        // either value leads to a fade of at most 16 frames from here.
        if (relaxed_load(p->end) > x + (float)FADE_FRAMES) {
            relaxed_store(p->end, x + (float)FADE_FRAMES);
            if (s->take_over > 0 && relaxed_load(s->end) > x) {
                s->take_over = 0;
                s->begin = x;
                relaxed_store(s->position, x);
            }
        }
        p->loops = 0;
        start_stopping(p);
    }
}

// --- Between blocks ---

int32_t audio_waiting_count(void) {
    int32_t count = 0;
    pthread_mutex_lock(&waiting_lock);
    for (const Sound *s = waiting; s; s = s->next) count++;
    pthread_mutex_unlock(&waiting_lock);
    return count;
}

double audio_next_start(void) {
    pthread_mutex_lock(&waiting_lock);
    const double start = waiting ? relaxed_load(waiting->start_time) : (double)NAN;
    pthread_mutex_unlock(&waiting_lock);
    return start;
}

int32_t audio_playing_sounds(PlayingSound *list, int32_t max) {
    int32_t count = 0;
    for (const Sound *s = playing; s; s = s->next, count++) {
        if (count >= max) continue;
        snprintf(list[count].sample_name, sizeof list[count].sample_name, "%s", s->sample_name);
        list[count].timestamp = s->timestamp;
    }
    return count;
}

// Each Sound's remaining playhead travel (or a stopping Sound's last frames,
// if fewer) is halved to cover rounding in its sums, and a Sound whose end
// cannot be foreseen (a glide, a playhead too slow for its float steps to be
// trusted) counts for nothing.
int64_t audio_frames_left_at_least(void) {
    double longest = 0;
    for (const Sound *s = playing; s; s = s->next) {
        const float speed = s->speed;
        const float position = relaxed_load(s->position);
        const float end = relaxed_load(s->end);
        const float begin = s->begin;
        if (s->accelerate != 0.0f || !(speed > 0.0f) || !std::isfinite(position) ||
            !std::isfinite(end) || !std::isfinite(begin))
            continue;
        const float reach = fmaxf(fabsf(end), fmaxf(fabsf(position), fabsf(begin)));
        if (speed < 4.0f * (std::nextafter(reach, INFINITY) - reach)) continue;
        double travel = (double)end - (double)position;
        if (s->loops > 1 && end > begin) travel += (double)(s->loops - 1) * ((double)end - (double)begin);
        double left = travel / (double)speed;
        // A stolen or cut Sound finishes after its last frames at the latest.
        const int32_t stop = relaxed_load(s->stop_frames);
        if (stop > 0 && (double)stop < left) left = (double)stop;
        if (left > longest) longest = left;
    }
    const double sure = floor(longest * 0.5) - 2;
    if (!(sure > 0)) return 0;
    return (int64_t)(sure < 1e15 ? sure : 1e15);
}

// --- Preparation ---

// The channel records that preparation sets up: one per output channel.
static int32_t prepared_channels(void) {
    const int32_t n = relaxed_load(channel_count);
    if (n < 0) return 0;
    return n < MAX_CHANNELS ? n : MAX_CHANNELS;
}

void sound_prepare(Sound *s) {
    const Sample *sample = s->sample;
    const float frames = (float)sample->info.frames;
    const float b_received = s->begin;
    // end is shared: once this record plays, sound_alloc may write it from
    // the OSC thread, and nothing orders that write after this read.
    const float e_received = relaxed_load(s->end);

    s->sample_data = sample->data;
    s->sample_channels = sample->info.channels;
    relaxed_store(s->in_use, 1);
    s->begin = 0;
    relaxed_store(s->end, frames);

    if (s->delay_send > 1) s->delay_send = 1;
    if (s->delay_time > 1) s->delay_time = 1;
    if (s->delay_feedback >= 1) s->delay_feedback = 0.9999f;

    relaxed_store(s->start_time, s->timestamp - relaxed_load(clock_offset));

    const int32_t rate = relaxed_load(engine_sample_rate);
    float v;
    if (s->unit == 's') {
        s->accelerate = s->accelerate / s->speed;
        v = (frames / s->speed) / (float)rate;
    } else if (s->unit == 'c') {
        s->accelerate = s->accelerate * s->speed * s->cps;
        v = s->speed * frames * s->cps / (float)rate;
    } else {
        v = s->speed;
    }

    // A change per frame that rounds to 0 in single precision changes
    // nothing; counted as none, the Sound ends as one of constant speed
    // does, instead of being taken for one that glides.
    if (s->accelerate / (float)rate == 0.0f) s->accelerate = 0.0f;

    s->next = nullptr;
    s->prev = nullptr;
    s->speed = fabsf(v);
    s->reverse = v < 0 ? 1 : 0;

    const int32_t outputs = relaxed_load(channel_count);
    if (s->sample_channels == 2 && outputs == 2) {
        // A centred stereo sample goes channel for channel to the outputs.
        if (s->pan == 0.5f)
            s->pan = 0;
        else
            s->first_channel_only = 1;
    } else {
        s->first_channel_only = 1;
        if (outputs > 2) s->pan = s->pan * (float)outputs;
    }

    const int32_t records = prepared_channels();
    for (int32_t c = 0; c < records; c++) memset(&s->fx[c], 0, sizeof s->fx[c]);
    set_lowpass(s);
    set_highpass(s);
    set_bandpass(s);

    if (s->crush != 0) {
        // Through float: the magnitude of the most negative int32 has no
        // int32 of its own.
        s->crush_bits = fabsf((float)s->crush);
        s->crush = s->crush > 0 ? 1 : -1;
    }

    float b = b_received;
    if (b < 0) {
        s->take_over = 1;
        b = 0;
    }

    // A live engine takes them as it admits the Sound.
    if (!relaxed_load(engine_hands_over)) take_bus_delay(s);

    float b2 = b, e2 = e_received;
    if (v < 0) {
        // Mirrored, so that the forward-running playhead covers the asked-for
        // part once the renderer reads the sample from its end.
        b2 = 1 - e_received;
        e2 = 1 - b;
    }
    if (b2 > 0 && b2 <= 1) s->begin = b2 * frames;
    if (e2 > 0 && e2 < 1) relaxed_store(s->end, frames * e2);

    s->elapsed = 0;
    relaxed_store(s->position, s->begin);

    set_pan_gains(s);
    set_effect_flags(s);
}

// Moog-style ladder tuning of one of the ladders of every channel record
// preparation uses. The exponent is formed in single precision and exp taken
// in double, so the coefficients come out the same on every build.
static void tune_ladder(Sound *s, Ladder ChannelFx::*ladder, float cutoff, float resonance) {
    const float f = 2.0f * cutoff;
    const float k = 3.6f * f - 1.6f * f * f - 1.0f;
    const float p = (k + 1.0f) * 0.5f;
    const float exponent = (1.0f - p) * 1.386249f;
    const float scale = (float)exp((double)exponent);
    const float r = resonance * scale;
    const int32_t records = prepared_channels();
    for (int32_t c = 0; c < records; c++) {
        Ladder &l = s->fx[c].*ladder;
        l.k = k;
        l.p = p;
        l.r = r;
    }
}

void set_lowpass(Sound *s) { tune_ladder(s, &ChannelFx::lowpass, s->lowpass_cutoff, s->lowpass_resonance); }

void set_highpass(Sound *s) {
    // The high-pass cutoff arrives unscaled, unlike the low-pass one; senders
    // rely on that, so it is used as it is.
    tune_ladder(s, &ChannelFx::highpass, s->highpass_cutoff, s->highpass_resonance);
}

void set_bandpass(Sound *s) {
    const float f = s->bandpass_freq;
    const float c = fabsf(f) / s->bandpass_q;
    const float d = 2.0f - f * f;
    const float g = 1.0f / (c + 1.0f);
    const int32_t records = prepared_channels();
    for (int32_t ch = 0; ch < records; ch++) {
        s->fx[ch].bp_c = c;
        s->fx[ch].bp_d = d;
        s->fx[ch].bp_g = g;
    }
}

void set_pan_gains(Sound *s) {
    const float g = s->gain;
    // A channel count outside 1..16 never comes from the panel; clamped here
    // only so that the remainder below is always defined.
    int32_t n = relaxed_load(channel_count);
    if (n < 1) n = 1;
    if (n > MAX_CHANNELS) n = MAX_CHANNELS;
    // Channels past the sixteenth have no record and are never rendered.
    const int32_t channels = s->sample_channels < MAX_CHANNELS ? s->sample_channels : MAX_CHANNELS;
    for (int32_t i = 0; i < channels; i++) {
        ChannelFx *fx = &s->fx[i];
        const float d = (float)i + s->pan;
        if (!std::isfinite(d)) {
            // No channel pair to speak of: a defined one, and silence.
            fx->out_a = 0;
            fx->out_b = 1 % n;
            fx->gain_a = 0;
            fx->gain_b = 0;
            continue;
        }
        const float frac = d - floorf(d);
        // The pair is trunc(d) mod n and the next one. Taken as an exact
        // remainder in double, so that a pan beyond the int32 range gives the
        // same pair as arithmetic on unbounded integers would.
        int32_t a = (int32_t)fmod((double)truncf(d), (double)n);
        if (a < 0) a += n;
        fx->out_a = a;
        fx->out_b = (a + 1) % n;
        if (frac == 0.5f) {
            fx->gain_a = 0.70710677f * g;
            fx->gain_b = 0.70710677f * g;
        } else if (frac == 0.0f) {
            fx->gain_a = g;
            fx->gain_b = 0;
        } else if (frac == 1.0f) {
            fx->gain_a = 0;
            fx->gain_b = g;
        } else {
            fx->gain_a = cosf(frac * 1.5707964f) * g;
            fx->gain_b = sinf(frac * 1.5707964f) * g;
        }
    }
}

void set_effect_flags(Sound *s) {
    s->do_formant = s->vowel >= 0;
    s->do_lowpass = s->lowpass_resonance > 0 && s->lowpass_resonance < 1 && s->lowpass_cutoff > 0 &&
                    s->lowpass_cutoff < 1;
    s->do_highpass = s->highpass_resonance > 0 && s->highpass_resonance < 1 && s->highpass_cutoff > 0 &&
                     s->highpass_cutoff < 1;
    s->do_bandpass = s->bandpass_freq > 0 && s->bandpass_freq < 1 && s->bandpass_q > 0;
    s->do_bandreject = s->bandpass_freq > -1 && s->bandpass_freq < 0 && s->bandpass_q > 0;
    s->do_coarse_hold = s->coarse > 0;
    s->do_coarse_average = s->coarse < 0;
    s->do_shape = s->shape_on != 0;
    if (s->crush != 0) s->crush_step = (float)pow(2.0, (double)s->crush_bits - 1.0);
    // From 129 bits on the step is past the float range: infinite, it would
    // turn every value into a NaN. Crushing with more bits than a float holds
    // leaves the value as it is, so the stage stays off.
    const bool step_finite = std::isfinite(s->crush_step);
    s->do_crush = s->crush > 0 && step_finite;
    s->do_crush_curved = s->crush < 0 && step_finite;
    // Attack and release 0 switch the envelope on; a sender turns it off
    // with a negative value, and a NaN leaves it off.
    s->do_envelope = s->attack >= 0 && s->release >= 0;
}
