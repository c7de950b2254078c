// The audio engine: the Sound record and its fixed pool, the lists a Sound
// passes through (loading, waiting, playing), preparation of a Sound's derived
// values, the per-frame renderer with its effect chain, and the output bus
// (delay lines, compressor, output gain).
//
// Threads: the OSC server thread allocates Sounds and calls audio_play; the
// sample-loading workers run on_sample_loaded; the audio thread calls
// render_block (render_frame and start_due_sounds for every frame). Locks, in
// nesting order: loading_lock before waiting_lock; pool_lock alone. The audio
// thread takes only waiting_lock. Fields shared with the audio thread without
// a lock go through relaxed_load and relaxed_store on every thread.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <pthread.h>

// relaxed_load and relaxed_store, which every user of the engine's shared
// fields needs.
#include "base/base.h"

struct Sample;
struct WorkerPool;

// VORN_COUNTERS 0 leaves the audio thread's per-block counter work (peaks,
// clip flags, DSP load) out of the build, so that a benchmark can weigh what
// it costs.
#ifndef VORN_COUNTERS
#define VORN_COUNTERS 1
#endif

// The pool's records when nothing else is asked for, and the fewest a pool
// may have; engine_pool_create makes one of up to MAX_POOL.
constexpr int MAX_SOUNDS = 512;
constexpr int MAX_POOL = 16384;
// Sounds that may play before taking a record shortens the oldest, when
// nothing else is asked for.
constexpr int DEFAULT_POLYPHONY = 8;
// Levels of the index over waiting: level 0 is the list itself, each level
// above skips about three in four of the one below, enough for MAX_POOL.
constexpr int SKIP_LEVELS = 8;
constexpr int MAX_CHANNELS = 16;
constexpr int FADE_FRAMES = 16;
// A playing list this long can only be a corrupt (circular) one, with a pool
// of up to 4096 records; a larger pool counts one more than its records.
constexpr int BIG_QUEUE = 4097;
// Slots of one delay line, whatever the engine's sample rate.
constexpr int DELAY_LENGTH = 44100;
// Seconds: a /play message due later than this after the engine clock is
// dropped. No sequencer schedules that far ahead, and a sender whose clock is
// hours off would otherwise hold records for as long.
constexpr double MAX_AHEAD = 60.0;
// Sounds that may wait on loading for one sample. A long file takes seconds
// to load; a sender that keeps asking for it meanwhile would otherwise park
// a Sound per message until the pool is full and nothing else can play.
constexpr int MAX_PARKED = 64;

// A four-pole ladder filter of one channel: its tuning from cutoff and
// resonance (k, p, r), each pole's output (y) and what each pole keeps of
// the frame before (old). The low-pass and the high-pass are each one.
struct Ladder {
    float k, p, r;
    float y[4];
    float old[4];
};

// Filter, coarse and pan state of one channel of one Sound.
struct ChannelFx {
    double formant_memory[10];
    Ladder lowpass;
    int32_t coarse_count;
    float coarse_held;
    float coarse_sum;
    Ladder highpass;
    float bp_c, bp_d, bp_g;
    float bp_y2, bp_y1;
    float bp_x1;
    int32_t out_a;
    float gain_a;
    int32_t out_b;
    float gain_b;
};

// One sound event. Fields marked shared are touched by the audio thread and
// another thread at once and go through relaxed_load / relaxed_store.
struct Sound {
    int32_t in_use;            // shared
    int32_t is_playing;        // shared
    double start_time;         // shared
    char sample_name[256];
    Sample *sample;
    int32_t sample_channels;
    float *sample_data;
    Sound *next;
    Sound *prev;
    float position;            // shared
    float speed;
    int32_t reverse;
    float pan;
    float begin;
    float end;                 // shared
    int32_t vowel;
    float lowpass_cutoff;
    float lowpass_resonance;
    float accelerate;
    int32_t shape_on;
    float shape_amount;
    float delay_send;
    float delay_time;
    float delay_feedback;
    float gain;
    int32_t cut_group;
    int32_t first_channel_only;
    int32_t crush;
    float crush_bits;
    float crush_step;
    int32_t coarse;
    float highpass_cutoff;
    float highpass_resonance;
    float bandpass_freq;
    float bandpass_q;
    int32_t loops;
    // 1 for the Sound a load job was queued for: the job reads its name, so
    // it is never given to another. Under loading_lock.
    int32_t load_job;
    int32_t take_over;
    char unit;
    float cps;
    double timestamp;
    float attack;
    float hold;
    float release;
    float elapsed;
    // Output frames a stolen or cut Sound may still render before it
    // finishes at the latest; 0 while it is not stopping.
    int32_t stop_frames;       // shared
    // Output frames in a row its playhead has stood at still_position while
    // its speed changed. Audio thread.
    int32_t still_frames;
    float still_position;
    // The number the recording gave the message that made this Sound (1 for
    // its first), 0 when none was recorded.
    uint64_t message;
    uint8_t do_formant, do_lowpass, do_highpass, do_bandpass, do_bandreject,
        do_coarse_hold, do_coarse_average, do_shape, do_crush, do_crush_curved,
        do_envelope;
    // The index over waiting: skip[l] is the next Sound at level l + 1, or
    // nullptr. Under waiting_lock, on waiting only.
    Sound *skip[SKIP_LEVELS - 1];
    ChannelFx fx[MAX_CHANNELS];
};

// One delay line of the output bus; one per output channel.
struct DelayLine {
    float slots[DELAY_LENGTH];
    int32_t cursor;
};

// --- Counters the window shows ---
//
// Seconds of output over which the windowed maxima (late starts, DSP load)
// are kept, one slot per second.
constexpr int COUNTER_SECONDS = 10;
// Why a "/play" message made no Sound.
enum DropCause {
    DROP_UNDECODABLE,   // too few arguments, or a type that fits no position
    DROP_SPEED_ZERO,    // speed 0 asks for nothing to be heard
    DROP_NO_RECORD,     // every record of the pool in use (or given to a Sound due sooner)
    DROP_SAMPLE,        // the sample is missing or failed to load
    DROP_TOO_EARLY,     // due more than MAX_AHEAD seconds after the engine clock
    DROP_KERNEL,        // never read: the kernel dropped it, the socket's receive buffer full
    DROP_PARKED,        // MAX_PARKED Sounds wait already for its sample to load
    DROP_CAUSES
};
constexpr int COUNTER_TEXT = 96;

// A short text that one thread at a time writes (counter_text_set) and any
// thread reads whole (counter_text_get): seq is odd while a write is under
// way, and a reader that sees it change reads again.
struct CounterText {
    uint32_t seq;
    char text[COUNTER_TEXT];
};

// What the window shows of the engine at work. Each field is written by the
// thread that owns its event, as noted, and read by the window; every access
// goes through relaxed_load / relaxed_store (the window also clears clip).
// A value a block old is what a meter shows anyway, so nothing here is
// ordered with anything else. Counts only grow (and wrap); the window
// derives rates from their differences.
struct EngineCounters {
    // Audio thread, at the end of every block (render_block):
    float peak[MAX_CHANNELS];              // largest magnitude of the last block after the output gain
    int32_t clip[MAX_CHANNELS];            // 1 once a value reaching the driver had magnitude >= 1
    float limiter_gain;                    // least gain the limiter applied in the last block, 0..1; 0 before
    float dsp_load;                        // share of a block's duration its render took, smoothed, 0..1
    float dsp_load_max[COUNTER_SECONDS];   // largest load of a block in each of the last seconds
    float late_max[COUNTER_SECONDS];       // largest lateness (s) of a late start in each of them
    double late_stamp;                     // the /play time stamp (s) of the latest start as late as any in them
    int32_t second;                        // the slot of the second being filled
    int32_t block_frames;                  // frames of the last block; 0 until one is rendered
    uint32_t blocks;                       // blocks rendered
    // Audio thread, as Sounds start (start_due_sounds):
    uint32_t played;                       // Sounds moved to playing
    uint32_t late_starts;                  // of those, started more than a block after their time
    // Under waiting_lock and loading_lock, by whichever thread changes the list:
    int32_t waiting;                       // Sounds on waiting
    int32_t loading;                       // Sounds on loading
    // OSC thread; DROP_SAMPLE by the loaders too, under loading_lock;
    // DROP_KERNEL by the main thread, which reads the socket's count
    // (server_poll_drops):
    uint32_t received;                     // "/play" messages
    uint32_t dropped[DROP_CAUSES];
    CounterText drop_text[DROP_CAUSES];    // the last dropped sample name, or the reason
    // Output driver (clock_check):
    uint32_t clock_restarts;
    // OSC thread, under pool_lock (sound_alloc):
    uint32_t stolen;                       // playing voices shortened to make room

};

// Engine-wide values. They hold their defaults from program start;
// engine_configure sets the first few (from audio_init in output/, or the
// offline renderer) before anything plays.
extern int32_t engine_sample_rate;     // 44100
extern int32_t channel_count;          // 2, 1 to MAX_CHANNELS
extern float output_gain;              // shared; 2.0142806 = 16 * 10^(-18/20)
extern bool compressor_on;             // shared flags, off until published
extern bool shape_gain_compensation;
extern bool late_trigger;              // kept; nothing depends on it
extern bool limiter_on;                // shared; off until published
extern char *samples_root;             // owned by the engine; nullptr until taken over
extern double clock_offset;            // shared; 0 until the SDL2 clock starts
// The engine clock: the time of the first frame of the block render_block
// renders or rendered last, live or offline. NaN before the first block.
extern double engine_clock;            // shared; written by the audio thread
extern int32_t active_sounds;          // shared; written by the audio thread
// Shared: raised before and after another thread moves the end of a playing
// Sound (sound_alloc's steal, under pool_lock), so that it is odd while the
// end moves; the second time with release order. A renderer that holds ends
// across frames reads them again while the count is odd or once it has
// moved (acquire), and so sees every new end as soon as it is stored.
extern uint32_t ends_moved;
extern float bus_delay_time;           // shared; 0.1
extern float bus_delay_feedback;       // shared; 0.7
extern uint32_t silence_requests;      // shared; raised by audio_silence_all, seen by the audio thread
extern float compressor_gain;          // audio thread only; 0 at start
extern DelayLine *delays;              // channel_count lines, or nullptr
extern WorkerPool *read_file_pool;     // the loader pool, or nullptr

extern EngineCounters engine_counters;

// The records, sound_pool_size of them (MAX_SOUNDS until engine_pool_create
// makes others).
extern Sound *sound_pool;
extern int32_t sound_pool_size;
// How many Sounds may play before sound_alloc shortens the oldest: 1 to
// sound_pool_size. Set before anything plays.
extern int32_t polyphony;
// --- What the engine did, for the recording ---
//
// The audio thread tells a recording what it decided, on its own grid of
// frames: the engine frame is the count of frames render_block has rendered
// since engine_reset, the first frame of a block when a note is made there.
enum EngineNoteKind {
    NOTE_ADMIT,      // the Sound of message was admitted at the start of the block at frame
    NOTE_CLOCK,      // the clock restarted: from frame on, blocks render at anchor + frames / rate
                     // and Sounds admitted take start_time = timestamp - offset
    NOTE_BUS,        // the output bus's state at frame (compressor)
    NOTE_GAIN,       // the bus took the output gain gain in the block at frame
    NOTE_SILENCE,    // the bus took a Silence all in the block at frame
};
struct EngineNote {
    int32_t kind;
    int64_t frame;
    uint64_t message;        // NOTE_ADMIT: the recording's number; NOTE_BUS: the block's frames
    double anchor;
    int64_t anchor_frame;    // NOTE_BUS: the frame the clock's anchor counts from
    double offset;
    float compressor;
    float gain;
};
// Called on the audio thread for every note, when set (the recorder sets it
// while it records); it must neither wait nor allocate. nullptr: none.
extern void (*engine_note_hook)(const EngineNote *note);
// Frames rendered since engine_reset. Shared; written by the audio thread.
extern int64_t engine_frames;
// The driver's frame clock as its last start or restart set it: the anchor
// and the engine frame it counts from (for the note at a recording's start).
extern double engine_clock_anchor;
extern int64_t engine_anchor_frame;
// The driver's clock (re)started at anchor with offset, from the next block
// on: kept in engine_clock_anchor and engine_anchor_frame, and, for a
// restart, noted (NOTE_CLOCK). The thread that runs the driver's clock.
void engine_clock_anchored(double anchor, double offset, int restarted);
// Audio thread, at a block's start: asks for a NOTE_BUS note (the recorder
// raises bus_note_requests when it starts, as the silence requests are raised).
extern uint32_t bus_note_requests;     // shared
// Hands n to engine_note_hook, when one is set. Audio thread.
void engine_note(const EngineNote &n);

extern Sound *loading;                 // guarded by loading_lock
extern Sound *waiting;                 // guarded by waiting_lock
extern Sound *playing;                 // audio thread only
extern pthread_mutex_t waiting_lock;
extern pthread_mutex_t loading_lock;
extern pthread_mutex_t pool_lock;

// --- Set-up (main thread, before any engine thread runs) ---

// What the engine runs with. Start-up forms it from the front end's
// EngineSettings, the offline renderer from its own settings; each value
// becomes the engine-wide value of the same meaning.
struct EngineConfig {
    int32_t sample_rate;             // engine_sample_rate
    int32_t channel_count;           // 1 to MAX_CHANNELS
    float output_gain;               // the factor (audio_gain_factor), not dB
    bool compressor_on;
    bool shape_gain_compensation;
    bool late_trigger;
    // 0 for each of these: the default (DEFAULT_POLYPHONY, MAX_SOUNDS, off).
    int32_t polyphony;               // 1 to the pool's records
    int32_t pool;                    // MAX_SOUNDS to MAX_POOL records
    bool limiter_on;
};

// The one set-up of the engine's values, for a live start and an offline
// render alike: takes config's rate, channel count and output gain, sets
// clock_offset to 0 (no output clock runs yet), makes the locks (once) and
// channel_count delay lines afresh, and the pool when its size changes
// (engine_pool_create), with the polyphony (held to the pool). Returns 1, or
// 0 when the lines' or the pool's memory cannot be had (logged; delays then
// nullptr, the pool as it was; the values are taken all the same).
// The flags are left as they are: see engine_publish_flags.
int engine_configure(const EngineConfig *config);
// Publishes config's flags (compressor, shape compensation, late trigger,
// limiter),
// which the bus and preparation read as they run. Start-up calls it once its
// output plays, so that a start that fails leaves them as they were; an
// offline render before its first block.
void engine_publish_flags(const EngineConfig *config);

// Makes the pool of records records (MAX_SOUNDS to MAX_POOL), every one
// free, and releases the one before; records MAX_SOUNDS uses the records
// reserved with the program. Every page is touched here, so that no thread
// faults them in later. Returns 1, or 0 for a size out of range or memory
// that cannot be had, which leaves the pool as it was. No engine thread may
// run.
int engine_pool_create(int32_t records);
// Initialises waiting_lock, loading_lock and pool_lock, in that order. A
// second call does nothing.
void engine_locks_init(void);
// Allocates channel_count zero-filled delay lines into delays. Returns 1, or
// 0 when the memory cannot be had (delays then stays nullptr). A second call
// releases the earlier lines first.
int delays_create(void);
// Releases delays and sets it to nullptr.
void delays_destroy(void);
// Puts the engine back to its start: every record free, the lists empty,
// active_sounds 0, the delay lines and compressor at rest, bus delay settings
// at their defaults. For offline renders and tests; no engine thread may run.
void engine_reset(void);

// --- Sound pool (OSC thread) ---

// A zeroed record with in_use 1, or nullptr when all sound_pool_size are in
// use. With polyphony or more Sounds playing it shortens the oldest playing
// voice (counted in engine_counters.stolen). The free record it takes is the
// first in pool order, found in constant time.
Sound *sound_alloc(void);
// The first free record as sound_alloc takes it, zeroed with in_use 1, but
// without shortening any voice; nullptr when none is free. Takes pool_lock.
Sound *sound_take_record(void);
// Gives back a record that is on no list: is_playing and in_use 0 (in_use
// with release ordering, last but for the free set), and the record free
// for the next sound_alloc. Any thread, the audio thread included: it
// neither locks nor allocates.
void sound_release(Sound *s);
// For a full pool: when the Sound that waits to start last is due later than
// a Sound stamped timestamp (a /play time) would start, takes its record off
// waiting and returns it as sound_alloc does (zeroed, in_use 1). The Sound it
// held never plays; that is logged as a report of the log's, which sums up
// a flood of them. Returns nullptr and changes nothing when waiting is empty
// or its last Sound is due no later. Takes waiting_lock, then pool_lock,
// never both at once.
Sound *sound_take_waiting(double timestamp);
extern uint32_t take_overs;               // Sounds dropped so far; under pool_lock
// For a full pool, once sound_take_waiting found nothing: a Sound on loading
// gives its record up as a waiting one does, when it is due later than a
// Sound stamped timestamp would start, or when its time has passed already
// (it can only start late, once its sample is there); the one due last in
// the first case, the one due first in the second. The Sound a load job was
// queued for keeps its record, and nothing is taken for a Sound of sample
// name (nullptr: any) while MAX_PARKED wait for that one (it would only be
// dropped in its turn). The record comes back as sound_alloc gives
// one; the Sound it held never plays (counted as DROP_NO_RECORD and reported
// as sound_take_waiting reports it). Returns nullptr and changes nothing
// when no Sound qualifies. Takes loading_lock, then pool_lock, never both
// at once. OSC thread.
Sound *sound_take_loading(double timestamp, const char *name);

// --- One Sound, from outside the engine ---
//
// Which Sound a record holds: its place in sound_pool and the serial number
// it was given when the record was handed out. A record handed out again gets
// another, so a SoundRef of a Sound that has ended never reaches the Sound
// that has the record next. Serial 0 is never given.
struct SoundRef {
    int32_t index;
    uint32_t serial;
};
// Shared: each record's serial, written under pool_lock by sound_alloc and
// sound_take_waiting, read by any thread.
extern uint32_t *sound_serials;            // sound_pool_size of them
// Shared: the Sample each record's Sound plays while it is on playing,
// nullptr otherwise; written by the audio thread as Sounds start and end,
// read by any thread (a window lights what plays).
extern const Sample **playing_samples;     // sound_pool_size of them
// The SoundRef of a record of sound_pool, just handed out (OSC or main
// thread, before audio_play). {-1, 0} for any other Sound.
SoundRef sound_ref(const Sound *s);
// 1 while the Sound ref names is in use (loading, waiting or playing), 0
// once it has ended. Any thread; a value a frame old at worst.
int audio_sound_alive(SoundRef ref);
// Ends the Sound ref names as Silence all ends every Sound: it fades out
// within FADE_FRAMES output frames of the next frame rendered (or of its
// start, when it has not started yet) and plays no further pass. Nothing
// happens when it has ended already, whatever has its record now. Any
// thread but the audio thread; it never waits.
void audio_stop_sound(SoundRef ref);
// Copies the Samples of the Sounds playing now into out (at most max, one
// per Sound, so a Sample played twice comes twice). Any thread; a frame old
// at worst.
int32_t audio_playing_samples(const Sample **out, int32_t max);
extern uint32_t stop_requests;                // shared; raised by audio_stop_sound
extern uint32_t *stop_serials;                // shared; the serial each record's stop asks for (sound_pool_size)

// --- Scheduling ---

// Seconds by which a Sound stamped timestamp (a /play time) starts after the
// engine clock, clock_offset taken into account as sound_prepare takes it.
// NaN while the engine has no clock yet, so that no comparison with it holds.
// Any thread.
double audio_time_ahead(double timestamp);
// On (audio_init sets it for a live driver), prepared Sounds are not put on
// waiting by the thread that prepared them but handed over: render_block
// admits them at the start of its next block, in the order they were handed
// over, and takes there what sound_alloc decides at once otherwise (a steal,
// see voice_steal), the bus delay settings and the start time. Decisions are
// then taken on the grid of blocks, and a recording can say which block.
// Off (offline renders, where nothing runs between the handler and the next
// block), they go straight to waiting, which gives the same output.
extern bool engine_hands_over;
// Audio thread, or an offline renderer between blocks: admits every handed
// Sound (render_block calls it first). Takes waiting_lock.
void audio_admit_handed(void);
// The steal sound_alloc makes: with eight or more Sounds playing (not counting
// those in their last 16 frames), the one that started first (the first in
// the pool among equals) is shortened to a fade. Audio thread.
void voice_steal(void);
// A record for a new Sound, as sound_alloc gives it, without its steal: for
// a live engine, which steals at admission. OSC thread.
Sound *sound_record_alloc(void);
// Schedules a filled, unlinked Sound: into waiting when its sample is loaded,
// otherwise into loading with one load job per name, unless MAX_PARKED
// Sounds wait there for that name already: then s is released unplayed,
// counted as DROP_PARKED and, the first time while that sample loads,
// logged. Always returns 1.
int audio_play(Sound *s);
// Body of the load job; the argument is the Sound the job was queued for.
int on_sample_loaded(void *sound);
// Inserts s after the last Sound that does not start later. Caller holds the
// lock of the list. Into waiting it goes through the list's index, in
// O(log n) steps on average.
void waiting_insert(Sound **head, Sound *s);
// Audio thread, after every frame: moves every Sound due at t to playing.
void start_due_sounds(double t);
void apply_cut_groups(Sound *s);

// --- Between blocks: what an offline renderer asks of the lists ---
//
// For the audio thread, or for an offline renderer between render_block
// calls while no other engine thread runs: playing is the audio thread's.

// How many Sounds wait on waiting to start. Takes waiting_lock.
int32_t audio_waiting_count(void);
// The start time (engine time) of the Sound due first on waiting, or NaN
// when none waits. Takes waiting_lock.
double audio_next_start(void);
// One playing Sound as audio_playing_sounds lists it.
struct PlayingSound {
    char sample_name[sizeof Sound::sample_name];
    double timestamp;                // its /play time
};
// Copies the first max Sounds of playing, in the list's order (the latest
// started first), into list. Returns how many play, which may exceed max.
int32_t audio_playing_sounds(PlayingSound *list, int32_t max);
// Frames for which the last of the playing Sounds is sure to go on, when no
// further Sound starts (so nothing cuts, steals or shortens them): a render
// may then go in whole blocks up to there instead of frame by frame. 0 when
// nothing plays or no end can be foreseen.
int64_t audio_frames_left_at_least(void);
// 1 when every delay line holds nothing but zeros (or there are none), so
// that nothing more can come out of the bus without a new Sound; else 0.
int audio_delay_lines_silent(void);

// --- Preparation (OSC or loader thread, before the Sound is on a list) ---

void sound_prepare(Sound *s);
void set_lowpass(Sound *s);
void set_highpass(Sound *s);
void set_bandpass(Sound *s);
void set_pan_gains(Sound *s);
void set_effect_flags(Sound *s);

// --- Rendering (audio thread) ---

// How long a playing Sound lives, in output frames from the first frame it
// renders. N is its sample's frames, R the engine_sample_rate, v >= 0 its
// playback rate and a its accelerate after preparation (alpha = a / R per
// frame; preparation sets a to 0 when alpha rounds to 0), passes =
// max(loops, 1):
// - Stolen (sound_alloc) or cut (apply_cut_groups): at most max(R,
//   FADE_FRAMES) more frames, counted from the next frame rendered, or up
//   to 1024 frames later for a steal that lands while a block renders. It
//   fades over 16 sample frames to its shortened end as before; if it has
//   not got there (too slow, running back, passes left), it fades over its
//   last FADE_FRAMES output frames instead.
// - A frame that leaves the playhead where it was ends the Sound at once
//   when the speed stayed the same too, and after R such frames in a row
//   (within one pass) when accelerate keeps changing it. A frame whose
//   speed is below one sample frame per second (|speed| < 1 / R, a crawl)
//   counts as such a frame as well, so a Sound that crawls for a second
//   in a row ends after at most R frames of it.
// - A playhead or speed that is no number or infinite ends it in that frame.
// - a = 0: a frame that moves the playhead moves it by at least v / 2 (float
//   rounding cannot take more), so a pass lasts at most 2 (end - begin) / v
//   + 1 <= 2 N / v + 1 frames, the Sound at most passes x (2 N / v + 1),
//   and at most R frames when v < 1 / R.
// - a != 0: each frame changes the speed by |alpha| / 2 to 2 |alpha|, until
//   the change rounds away at a |speed| between 2^24 and 2^25 |alpha|; from
//   then on the bound for a = 0 holds with that speed. Within a pass the
//   speed turns at most once, after at most 2 v / |alpha| frames, and from
//   then on the playhead moves in at most sqrt(8 N / |alpha|) frames; it
//   may stand (under R frames each time) at the turn and at each power of
//   two it passes while its speed is still below half the float step there.

// Renders frame i of out (channel_count buffers) at engine time t, output bus
// included. Every playing Sound renders, whatever t is: a clock that steps
// back never pauses a Sound that has started.
void render_frame(float *const *out, int32_t i, double t);
// The one block entry point of every driver and offline user: for each frame
// i of the block, t = base + i / engine_sample_rate, render_frame(out, i, t),
// then start_due_sounds(t). Sets engine_clock to base first, then takes the
// performer's controls (which hold for the whole block), notes the bus for a
// recording that asked, and admits the Sounds handed over
// (audio_admit_handed); counts the frames into engine_frames at the end.
void render_block(float *const *out, int32_t frames, double base);

// Seconds over which the bus moves to a new output gain.
constexpr double GAIN_RAMP_SECONDS = 0.02;
// Sets the output gain while the engine plays. The bus does not jump to it:
// over GAIN_RAMP_SECONDS of output it moves the factor it applies in even
// steps from the one in use to the new one. Any thread.
void audio_set_output_gain(float gain);
// The output gain factor for a gain in dB, 16 * 10^(dB / 20): the quotient in
// float, the power in double, the factor in float. The precisions are part
// of the value, so that the panel, a bounce and a recording's header give the
// very same factor.
inline float audio_gain_factor(float gain_db) {
    const float exponent = gain_db / 20.0f;
    return (float)std::pow(10.0, (double)exponent) * 16.0f;
}
// Its inverse, in double: the dB a factor stands for; -100 for a factor of 0
// (silence).
inline double audio_gain_db(float factor) {
    return factor > 0 ? 20.0 * std::log10((double)factor / 16.0) : -100.0;
}
// Stops everything that sounds or is about to: every Sound on waiting and
// loading is released unplayed at once, and every playing Sound fades out
// and finishes within FADE_FRAMES output frames of the next frame rendered,
// whatever its speed, with no further pass. Messages that arrive afterwards
// play as usual. Any thread but the audio thread.
void audio_silence_all(void);
// Releases every Sound on waiting unplayed. The caller holds waiting_lock.
void audio_release_waiting_locked(void);

// render_block works on groups of Sounds side by side, one in each lane of a
// vector unit. Every kind of lanes gives the same output, bit for bit; the
// default is the widest the CPU offers, found by a CPU check.
enum RenderLanes {
    LANES_BEST,      // AVX2 where the CPU has it (SSE2 for groups of four lanes or fewer), else SSE2
    LANES_PORTABLE,  // four lanes of plain C++ vectors, on any machine
    LANES_SSE2,      // four lanes, on every x86-64 machine
    LANES_AVX2,      // eight lanes, where the CPU has AVX2
};
// Selects the lanes of the renders that follow (tests and benchmarks compare
// them). Returns 1, or 0 when this machine or build lacks that kind, which
// leaves the selection as it was. Call it while nothing renders.
int render_lanes_select(int kind);
// The kind in use (never LANES_BEST), and its number of lanes.
int render_lanes_kind(void);
int render_lanes_width(void);
// The envelope's exponential as the lanes of kind compute it, against
// (float)exp((double)q): over the float bit patterns first, first + step,
// ... (count of them, wrapping at 2^32), how many differ (or -1 when this
// machine or build lacks the kind). Every float: first 0, count 2^32, step 1.
int64_t render_lanes_exp_check(int kind, uint64_t first, uint64_t count, uint64_t step);

// --- Output bus ---

// The limiter (limiter_on): after the output gain, every value within
// -0.1 dBFS, 1 ms later; the output below that ceiling unchanged but for the
// delay. Off, the bus does not touch it.
//
// Brings the bus's own running state to rest: the compressor, the limiter, the gain
// (the next frame takes output_gain as it is) and the silence requests seen.
// engine_reset calls it.
void bus_reset(void);
// Frames by which the limiter delays the output at engine_sample_rate: 1 ms
// of look-ahead and the frame itself (45 at 44.1 kHz, 1.02 ms).
int32_t limiter_delay_frames(void);
void delay_write(DelayLine *line, float value, float time, float amount);
float delay_read(DelayLine *line);
float compress(float peak);

// --- Counters ---

// Calibrates the clock that times each block's render for the DSP load (the
// processor's time-stamp counter, read without a system call) against the
// system's monotonic clock, over about 20 ms. Until it has run once the load
// reads 0. Main thread, before the audio thread starts.
void dsp_clock_calibrate(void);
// The clock that times a block's render: x86-64's time-stamp counter or
// ARMv8's virtual counter, both read without a system call; elsewhere the
// monotonic clock, in nanoseconds. Any thread.
uint64_t dsp_ticks(void);
// Audio thread, at the end of render_block: peaks and clip flags of the
// block's frames in out, its DSP load from the counter value began read at
// its start, and the per-second slots.
void counters_block_end(float *const *out, int32_t frames, uint64_t began);
// Audio thread, in start_due_sounds: counts a Sound started at t.
void counters_sound_started(const Sound *s, double t);
// Puts every counter back to 0 (engine_reset calls it).
void counters_reset(void);
// Counts a dropped "/play" message with its sample name or reason (text may
// be nullptr). One thread at a time per cause (see EngineCounters).
void counters_drop(DropCause cause, const char *text);
// Window: the largest value of the COUNTER_SECONDS slots of a windowed maximum.
float counters_window_max(float *slots);

// One writer at a time; any thread reads. get copies at most size - 1 bytes
// and always terminates; should writes keep coming while it reads, it gives
// an empty text rather than a mix of two.
void counter_text_set(CounterText *t, const char *text);
void counter_text_get(CounterText *t, char *dest, int32_t size);
