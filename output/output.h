// Audio output: engine start-up with its settings, the engine clock, and the
// SDL2 and PortAudio output drivers that call the engine frame by frame.
//
// Threads: audio_init, the drivers' open operations and audio_shutdown run on
// the main thread (or an exit hook); the drivers' callbacks run on the audio
// library's thread. block_time is touched only by the SDL2 driver; clock_offset
// is written by its callback and read by the threads that prepare Sounds.
#pragma once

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
};

// Starts the engine and the named driver. Returns 1 when the driver runs, 0
// for a driver this build lacks, an unknown name, an SDL2 device that cannot
// be opened, or a call while a driver already runs (each logged; the engine
// is then not running, or runs on unchanged). A call after one that returned
// 0 keeps the locks and the worker pool and makes the delay lines afresh.
// Ends the process when the delay lines or the worker pool cannot be made
// (status 1) and on any PortAudio failure (status -1).
int audio_init(EngineSettings *settings);
// Brings everything to a stop in an order that cannot deadlock: the audio
// output, the OSC server thread, the worker pool, then the engine's memory.
// Safe when nothing was started and when called twice; the exit hook that
// audio_init registers calls it too.
void audio_shutdown(void);

// The wall clock in seconds since the Unix epoch (whole seconds +
// microseconds / 1e6). Tests replace it to drive the clock window.
extern double (*wall_clock)(void);
extern double block_time;
// now - 0.125 into block_time, now - block_time into clock_offset.
void clock_start(void);
// Restarts the clock with one "xrun?" line when block_time lies after now or
// more than 0.25 s before it. Returns 1 when it restarted.
int clock_check(void);

// Driver open operations, called by audio_init. sdl2_init returns 1 when the
// device plays, 0 on failure (logged with SDL's error text; nothing is left
// open). pa_init returns only with the stream running; it ends the process
// on failure.
int sdl2_init(void);
int pa_init(void);
// SDL2 audio callback: fills len bytes of interleaved float frames. Renders
// through frame_buffers, which must exist (frame_buffers_create).
void sdl2_callback(void *user_data, uint8_t *stream, int len);

struct PaStreamCallbackTimeInfo;
// PortAudio stream callback: reads the wall clock once and renders the block
// into the non-interleaved buffers of output. Returns paContinue (0).
int pa_callback(const void *input, void *output, unsigned long frames,
                const PaStreamCallbackTimeInfo *time_info, unsigned long status, void *user_data);
// PortAudio's stream-finished callback: "Stream Completed" on standard output.
void pa_finished(void *user_data);

// Closes the driver's device or stream (waiting for a callback in progress)
// and releases what its open operation built. Safe when it never ran.
void sdl2_stop(void);
void pa_stop(void);
// 1 while the driver's device or stream is open.
int sdl2_running(void);
int pa_running(void);

// The SDL2 driver's render buffers: channel_count rows of
// frame_buffer_length floats. Main thread only, while no callback runs.
extern float **frame_buffers;
extern int32_t frame_buffer_length;
// Allocates zero-filled frame_buffers of channel_count x frames, releasing
// earlier ones. Returns 1, or 0 (nothing allocated) when memory runs out or
// channel_count lies outside 1..16.
int frame_buffers_create(int32_t frames);
void frame_buffers_destroy(void);
