// Behind engine/audio.h, shared by the renderer (audio_render.cpp) and its
// lane kernels (lanes_*.cpp) only: a playing Sound's values as the renderer
// keeps them, the end of a pass, and the record through which a run hands a
// group of Sounds to a lane kernel; and, with audio.cpp's scheduling, the
// stop of one Sound and the Sample a record plays.
//
// Threads: the audio thread only. A kernel reads each Sound's shared end and
// publishes its position every frame, through relaxed_load and relaxed_store
// as the rest of the renderer does.
#pragma once

#include <cstdint>

#include "engine/audio.h"

// Audio thread: whether audio_stop_sound asked for s to end; s starts its
// fade (Silence all's, for this one Sound); the Sample s plays from now on
// (nullptr once it has ended), for audio_playing_samples. The last two do
// nothing for a Sound outside sound_pool.
int sound_stop_asked(const Sound *s);
void sound_stop_playing(Sound *s);
void sound_playing_sample(const Sound *s, const Sample *sample);

// Longest run rendered Sound by Sound rather than frame by frame.
constexpr int32_t RUN_FRAMES = 1024;
// Lanes of the widest kernel: eight floats of an AVX2 register.
constexpr int32_t MAX_LANES = 8;

// A Sound's fields as the renderer keeps them while it works on the Sound
// for a frame or a run: read once and written back once, except the shared
// end and position, which are read and published every frame.
struct Voice {
    float position, speed, elapsed;
    int32_t loops;
    float end;
    // Frames a stolen or cut Sound may still render; 0 while it is not
    // stopping. Such a Sound renders frame by frame (voice_frame), the
    // only path that counts them.
    int32_t stop;
    // Unchanged while the Sound plays:
    float begin, accelerate, send;
    int32_t C, channels;
    int64_t N, NC;
    const float *D;
    bool reverse, fx_on;
    // Pan pairs of the first two sample channels, all that a prepared Sound
    // renders; any further ones are read from their records.
    int32_t out_a[2], out_b[2];
    float gain_a[2], gain_b[2];
};

// Below this speed (sample frames per output frame) a playhead moves less
// than a sample frame in a second of output: rate R gives 1 / R. Such a
// Sound crawls through the fade-in, barely heard, for minutes or hours; the
// stand-still rule treats it as standing.
static inline float crawl_speed(int32_t second) { return 1.0f / (float)second; }

// The cold end of advancing: a pass that ended, a playhead that does not
// move or crawls, or one that is no number. P is the playhead the frame was
// read at, old_speed the speed before this frame's acceleration, second the
// output frames in a second. Returns false when the Sound has finished. The
// standing-still count lives in the Sound, as only this path touches it.
static inline bool advance_rare(Sound *s, Voice &v, float P, float old_speed, int32_t second) {
    // A playhead that neither moves nor can ever move again (rate and
    // accelerate 0, or float rounding swallowing the step far into a long
    // sample) would hold the voice forever, as would one that is no number.
    if ((v.position == P && v.speed == old_speed) || !(v.position - v.position == 0.0f)) return false;
    // Written so that a speed that is no number counts as crawling.
    if (v.position == P || !(fabsf(v.speed) >= crawl_speed(second))) {
        // Rounding swallows the step while accelerate still changes the
        // speed, or the speed is below a sample frame per second: the
        // playhead may stand or crawl for minutes or hours before the speed
        // is large enough to move it on or stops changing. A second of it
        // ends the Sound. The count goes on while each such frame starts
        // where the one before it left the playhead; a frame that moved on
        // at a speed above the crawl (it never comes here) or a new pass
        // starts it anew.
        if (s->still_frames == 0 || s->still_position != P) s->still_frames = 0;
        s->still_position = v.position;
        s->still_frames = s->still_frames + 1;
        if (s->still_frames >= second) return false;
    }
    // Written negated so that a begin or end that is no number also ends
    // the pass instead of never ending it.
    if (!(v.position < v.end && v.position >= v.begin)) {
        // Tested before lowering, so that a count at the bottom of the int32
        // range cannot wrap round to two thousand million passes.
        if (v.loops <= 1) return false;
        v.loops = v.loops - 1;
        v.position = v.begin;
        s->still_frames = 0;
        if (!(v.position - v.position == 0.0f)) return false;
    }
    return true;
}

// How a Sound came out of a lane kernel's run.
enum LaneEnd : uint8_t {
    LANE_PLAYS,     // rendered every frame of the run and plays on
    LANE_FINISHED,  // finished in the last of its staged frames: release it
};

// A group of Sounds, consecutive on playing and all due throughout the run,
// rendered side by side: one lane per sample channel the Sound renders (one
// or two), a Sound's lanes next to each other. The kernel runs the playhead,
// the reads, the effect chain and the fades of every frame, then mixes and
// sends the lanes' values Sound after Sound, in the group's order.
struct LaneJob {
    // In:
    int32_t sounds;                   // Sounds in the group
    int32_t lanes;                    // lanes in use, 1 .. the kernel's width
    int32_t len;                      // frames of the run, 1 .. RUN_FRAMES
    float rate;                       // engine_sample_rate as float
    double inv_rate;                  // 1 / engine_sample_rate
    int32_t second;                   // output frames in a second, at least 1
    bool compensate;                  // shape_gain_compensation, read once for the run
    bool elapsed;                     // some lane has the envelope: elapsed is formed every frame
    bool fx;                          // some lane has an effect on
    bool accelerate;                  // some lane's speed changes
    bool reverse;                     // some lane plays backwards
    bool pairs;                       // every lane reads frames one float apart (one-channel
                                      // data), and base[0] and base[1] can be read
    const float *base;                // every lane's sample data lies at base + off[lane]
    Sound *sound[MAX_LANES];          // per Sound
    Voice *voice[MAX_LANES];          // per Sound: loaded, and written back by the kernel
    int32_t first_lane[MAX_LANES];    // per Sound
    int32_t lane_sound[MAX_LANES];    // per lane: the index of its Sound
    int32_t channel[MAX_LANES];       // per lane: the sample channel it reads
    int32_t off[MAX_LANES];           // per lane: its Sound's data, in floats from base
    // Where the group mixes and sends:
    float *out[MAX_CHANNELS];         // the output channels from the run's first frame
    int32_t outputs;                  // output channels written
    DelayLine *lines;                 // the delay lines fed, line_count of them
    int32_t line_count;
    int32_t send_first;               // frame 0's send slot ahead of each line's cursor
    // Out, per Sound:
    int32_t staged[MAX_LANES];        // frames rendered, mixed and sent
    LaneEnd end[MAX_LANES];
    // The kernel's room: the lanes' values frame by frame (read, chained,
    // then faded), their fades and elapsed times when a chain runs, and the
    // values lane by lane for the sends.
    float (*y_frames)[MAX_LANES];
    float (*fade_frames)[MAX_LANES];
    float (*elapsed_frames)[MAX_LANES];
    float (*y)[RUN_FRAMES];
};

// The kernels, one per instruction set; each renders lanes up to its width.
// The x86-64 ones exist only there, and the AVX2 one may only run where the
// CPU has AVX2.
constexpr int32_t PORTABLE_LANES = 4;
void lanes_run_portable(LaneJob *job);
uint64_t lanes_exp_check_portable(uint64_t first, uint64_t count, uint64_t step);
#if defined(__x86_64__)
void lanes_run_sse2(LaneJob *job);
void lanes_run_avx2(LaneJob *job);
uint64_t lanes_exp_check_sse2(uint64_t first, uint64_t count, uint64_t step);
uint64_t lanes_exp_check_avx2(uint64_t first, uint64_t count, uint64_t step);
#endif
