// Audio output: engine start-up with its settings, the engine clock, and the
// SDL2 and PortAudio output drivers that call the engine frame by frame.
//
// Threads: audio_init, the drivers' open operations and audio_shutdown run on
// the main thread (or an exit hook); the drivers' callbacks run on the audio
// library's thread. block_time is touched only by the SDL2 driver; clock_offset
// is written by its callback and read by the threads that prepare Sounds.
#pragma once

#include <pthread.h>

#include <cstdint>

// What the front end hands to audio_init; each value becomes the engine-wide
// value of the same name.
struct EngineSettings {
    const char *output;              // "sdl2" or "portaudio"
    int32_t channel_count;
    int32_t engine_sample_rate;
    float output_gain;
    bool compressor_on;
    bool shape_gain_compensation;
    bool late_trigger;
    int32_t worker_count;
    char *samples_root;              // heap copy; the engine takes it over
    bool preload;
    // The output device by its name as the backend lists it; nullptr or ""
    // opens the backend's default. SDL2 opens it by name; PortAudio by
    // device_index, which must still carry that name (else it is looked up
    // by name again).
    const char *device;
    int32_t device_index;
    int32_t polyphony;               // 0: DEFAULT_POLYPHONY
    int32_t pool;                    // records, 0: MAX_SOUNDS
    int32_t block_frames;            // the block asked of the driver; 0: BLOCK_FRAMES_DEFAULT
    bool limiter_on;
};

// The block size asked of a driver when nothing else is.
constexpr int32_t BLOCK_FRAMES_DEFAULT = 1024;
// The block size audio_init asks of the driver, and the one the running
// driver granted (0 while none runs). Main thread.
extern int32_t block_asked;
extern int32_t block_granted;

// Starts the engine and the named driver. Returns 1 when the driver runs, 0
// for a driver this build lacks, an unknown name, an SDL2 device that cannot
// be opened, a device that is not there or takes fewer channels than asked,
// or a call while a driver already runs (each logged, and the reason kept in
// audio_error; the engine is then not running, or runs on unchanged). A call
// after one that returned 0 keeps the locks and the worker pool and makes the
// delay lines afresh. Ends the process when the delay lines or the worker
// pool cannot be made (status 1) and on any PortAudio failure (status -1,
// unless pa_failure_exits is off).
int audio_init(EngineSettings *settings);
// Why the last audio_init returned 0, as one line without its line end; ""
// after a start that succeeded. Main thread only.
extern char audio_error[256];
// The device the running driver opened, as its backend names it ("default"
// when the backend's default was asked for and its name is not known).
extern char audio_device[256];
// On (the default), a PortAudio failure ends the process with status -1 once
// it is logged. Off, pa_init returns 0 instead, with the stream terminated, so
// a caller without a window can say why and end with its own status.
extern bool pa_failure_exits;
// Logs a start-up failure at level 1 and keeps it in audio_error.
void audio_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The engine stops in an order that cannot deadlock: the audio output, then
// whatever submits load jobs (the OSC server thread; the program stops it),
// then the worker pool, then the engine's memory. audio_output_stop closes
// the driver's device or stream, waiting for a callback in progress;
// audio_shutdown does that too if it has not been done, then stops the
// worker pool, letting its running job finish, and releases the engine's
// memory. Both are safe when nothing was started and when called twice; the
// exit hook that audio_init registers calls audio_shutdown.
void audio_output_stop(void);
void audio_shutdown(void);

// The wall clock in seconds since the Unix epoch (whole seconds +
// microseconds / 1e6). Tests replace it to drive the clock window.
extern double (*wall_clock)(void);
// A clock that counts frames: a block frames after the anchor renders at
// anchor + frames / rate, so that no rounding piles up from block to block.
struct FrameClock {
    double anchor;     // engine time of frame 0 since the last (re)start
    int64_t frames;    // frames rendered since then
};
// The time of the frame more frames after c's count.
double frame_clock_time(const FrameClock *c, int64_t more, int32_t rate);
// The SDL2 driver's clock, and block_time, its time now (the first frame of
// the next block): anchor + frames / engine_sample_rate.
extern FrameClock sdl2_clock;
extern double block_time;
// The anchor to now - 0.125, the count to 0, now - anchor into clock_offset.
// clock_start reads now from wall_clock.
void clock_start(void);
void clock_start_at(double now);
// Restarts the clock when block_time lies after now or more than 0.25 s
// before it, and says so in the log: the first time with a line, later times
// by that line's count; the recording notes the new anchor. Returns 1 when
// it restarted.
int clock_check(void);
// Counts frames more rendered and forms block_time from the count.
void clock_advance(int32_t frames);
// The PortAudio clock at a callback that read now: the first one anchors it
// at now (*running set); later ones leave it alone unless it has fallen more
// than 0.25 s behind now, when it restarts at now (logged and noted as
// clock_check does; returns 1). It never moves back.
int pa_clock_check(FrameClock *c, bool *running, double now, int32_t rate);

// The drivers' audio thread asks for round-robin real-time scheduling at this
// priority: above every normal thread, below what the kernel's own threads
// and a sound server take.
constexpr int AUDIO_THREAD_PRIORITY = 10;
// Called at the top of every callback the audio library's thread makes (not
// by sdl2_callback and pa_callback themselves, which tests call on their own
// thread): on a thread's first call, asks for real-time scheduling for it and
// logs at detail level what it got; the system refusing leaves the thread as
// it was. Later calls do nothing.
void audio_thread_realtime(void);

// SDL2 converts at most this many channels to what a device has.
constexpr int32_t SDL2_MAX_CHANNELS = 8;

// Driver open operations, called by audio_init on device (nullptr or "" for
// the default; see EngineSettings). sdl2_init returns 1 when the device
// plays, 0 on failure (logged with SDL's error text; nothing is left open).
// pa_init returns 1 with the stream running, and 0 (logged, PortAudio
// terminated) when the device is not there or takes fewer channels than
// channel_count; it ends the process on a PortAudio failure.
int sdl2_init(const char *device);
int pa_init(const char *device, int32_t device_index);
// SDL2 audio callback: fills len bytes of interleaved float frames. Renders
// through frame_buffers, which must exist (frame_buffers_create).
void sdl2_callback(void *user_data, uint8_t *stream, int len);

struct PaStreamCallbackTimeInfo;
// PortAudio stream callback: reads the wall clock once (pa_clock_check) and
// renders the block into the non-interleaved buffers of output at its frame
// clock's time. Returns paContinue (0).
int pa_callback(const void *input, void *output, unsigned long frames,
                const PaStreamCallbackTimeInfo *time_info, unsigned long status, void *user_data);
// Puts the PortAudio callback's clock back to unanchored: the next callback
// anchors it. Only while no callback runs.
void pa_clock_reset(void);
// PortAudio's stream-finished callback: "Stream Completed" on standard output.
void pa_finished(void *user_data);

// Closes the driver's device or stream (waiting for a callback in progress)
// and releases what its open operation built. Safe when it never ran.
void sdl2_stop(void);
void pa_stop(void);
// 1 while the driver's device or stream is open.
int sdl2_running(void);
int pa_running(void);

// --- A lost output (watchdog.cpp) ---
//
// After audio_init has started a driver, a watchdog thread looks at it ten
// times a second. When the device is disconnected (SDL2), the stream has
// ended (PortAudio), or no callback has come for OUTPUT_STALL_SECONDS, it
// logs "audio output lost: <why>; retrying", closes what is left of the
// device, and a fallback thread renders the engine into a scratch buffer at
// the pace of the monotonic clock, so that Sounds due meanwhile start and
// finish as if played and nothing piles up. Once a second it opens the same
// device (same name, rate and channels) again; when that plays, it logs
// "audio output back: ..." and the callbacks render again.

// Long enough for a callback held up on a busy machine (they come every
// 10 to 50 ms), short enough that with the watchdog's tenth of a second a
// loss is noticed within a second.
constexpr double OUTPUT_STALL_SECONDS = 0.8;

// Starts the watchdog for the driver output ("sdl2" or "portaudio") that
// has just opened device (nullptr or "" for the default; index as
// EngineSettings has it); opened is the monotonic time just before it was
// asked to open. Returns 1, or 0 (logged) when its threads or their buffer
// cannot be had: the output then plays unwatched. Main thread.
int output_watchdog_start(const char *output, const char *device, int32_t index, double opened);
// Stops both threads; the driver stays as it is (open, or closed when it
// was lost). Safe when never started. Main thread.
void output_watchdog_stop(void);
// Called by every driver callback before it renders: 1 when it may render
// (then output_render_end after the block), 0 when it must play silence
// (the output counts as lost, or the fallback renders this moment). Never
// waits. Audio thread.
int output_render_begin(void);
void output_render_end(void);
// 1 while the output is lost, with the reason copied into reason (size
// bytes, "" while it plays); else 0. Any thread but the audio thread.
int output_is_lost(char *reason, int32_t size);
// The watchdog's two transitions, each logged: the output is lost for why
// (callbacks then play silence and the fallback renders), or plays again.
// Any thread but the audio thread.
void output_declare_lost(const char *why);
void output_declare_back(void);
// Copies audio_device and audio_error, which the watchdog rewrites as it
// reopens a device. Returns 1, or 0 (nothing copied) while it is at work.
// Never waits. Main thread.
int output_texts(char *device, int32_t device_size, char *error, int32_t error_size);
// Held by the watchdog while it closes or opens a device, and by the
// device listing: neither library's set-up may run on two threads at once.
extern pthread_mutex_t output_lock;

// Driver helpers for the watchdog: whether the device or stream still
// plays by its library's own account, and the SDL2 audio driver in use.
int sdl2_device_playing(void);
const char *sdl2_audio_driver(void);
// Releases what SDL2 keeps for the calling thread (its error text); for a
// thread of ours that called SDL2, before it ends.
void sdl2_thread_done(void);
int pa_stream_playing(void);
// Aborts and closes the stream without waiting for it to drain (a lost
// device may never drain), then terminates PortAudio. Safe when closed.
void pa_abandon(void);

// The SDL2 driver's render buffers: channel_count rows of
// frame_buffer_length floats. Main thread only, while no callback runs.
extern float **frame_buffers;
extern int32_t frame_buffer_length;
// Allocates zero-filled frame_buffers of channel_count x frames, releasing
// earlier ones. Returns 1, or 0 (nothing allocated) when memory runs out or
// channel_count lies outside 1..16.
int frame_buffers_create(int32_t frames);
void frame_buffers_destroy(void);

// --- Output devices ---

constexpr int32_t MAX_OUTPUT_DEVICES = 64;

// One output device as its backend lists it.
struct OutputDevice {
    int32_t index;           // the backend's own index: SDL2's, or PortAudio's
    char name[256];
    int32_t max_channels;    // 0 when the backend does not say (SDL2's ALSA, disk)
    char host_api[64];       // PortAudio only
    double default_rate;     // PortAudio only
    bool is_default;         // what the backend opens when no device is named
};

struct OutputDeviceList {
    OutputDevice devices[MAX_OUTPUT_DEVICES];
    int32_t count;
    char driver[64];         // SDL2's audio driver in use; "" for PortAudio
    char error[256];         // why the backend could not list, when it could not
};

// Lists the output devices of backend ("sdl2" or "portaudio") into list,
// at most MAX_OUTPUT_DEVICES of them. Returns 1, or 0 with the reason in
// list->error and count 0 (the caller shows it where it belongs; nothing is
// logged). Main thread; safe while a driver runs.
int output_devices(const char *backend, OutputDeviceList *list);
