// The offline render pipeline shared by vorn-render and the benchmark: it
// sets the engine up through engine_configure, as audio_init does, hands a
// score's events to the /play handler on a simulated clock, renders through
// render_block, asks the engine between blocks what still plays or waits,
// and writes WAV.
//
// Threads: everything runs on the calling thread; no engine thread may run
// meanwhile. Samples stay registered between renders in one process, under
// the names they were loaded by, whatever root or rate a later render asks for.
#pragma once

#include <sndfile.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/score.h"

// The most sample bytes a WAV file's 32-bit sizes can count, leaving room
// for the header's chunks.
constexpr int64_t RENDER_WAV_LIMIT_BYTES = 0xFFFFFFFFll - 65536;

struct RenderSettings {
    std::string samples_root = "./samples/";
    int32_t rate = 44100;
    int32_t channels = 2;
    float gain_db = -18;
    // The linear output gain as is, in place of one formed from gain_db: a
    // recording names the very factor the engine applied.
    std::optional<float> output_gain;
    bool compressor = true;
    bool shape_compensation = false;
    // Length in seconds; below 0: until the last Sound has finished, plus the
    // delay lines' tail up to one second.
    double seconds = -1;
    // A default-length render stops this long after its last event's start,
    // however long its Sounds would still ring (loops=1000000 must not fill
    // the disk).
    double ring_limit = 600;
    // How long before its time an event reaches the handler, as a sequencer
    // sends ahead.
    double lead = 0.05;
    // Seconds of silence rendered, and not written, before the first event.
    // A live engine has run in silence before a set starts, and its
    // compressor has opened up meanwhile; a bounce of a recording does the
    // same, so that its first hits are as loud as they were heard.
    double preroll = 0;
    // A recorded set's Gain dB changes: each applied at the factor recorded
    // times gain_scale (1 unless an option gave the render another start gain
    // than the recording's), or all left out, the start gain holding
    // throughout. Silence all presses apply either way.
    bool gain_changes = true;
    double gain_scale = 1;
    // A recording that notes what the engine did (its /vorn/admit, /vorn/clock
    // and /vorn/bus lines) renders on that timeline: each message handed to
    // the engine at the block the live engine admitted it, every block at the
    // time the live clock gave it, from the bus's state at the recording's
    // start; the output then equals the live output sample for sample. Off,
    // or for a score without those notes (or a rate other than the
    // recording's), the ideal timeline: every event reaches the handler lead
    // seconds before its time, as if no block had been late.
    bool recorded_timeline = true;
    int subtype = SF_FORMAT_FLOAT;   // SF_FORMAT_FLOAT, _PCM_16 or _PCM_24
    bool progress = false;           // progress lines on standard error
    bool strict = false;             // a missing sample refuses the render
    int32_t polyphony = 8;           // Sounds that play before a new one shortens the oldest
    int32_t pool = 0;                // records; 0 for max(512, 2 x polyphony)
    int32_t block = 1024;            // frames per render_block call, as a driver's block
    bool limiter = false;            // the output's peak limiter
    // A WAV file's sizes are 32-bit: a render whose samples could pass this
    // many bytes is written as RF64 (the same with 64-bit sizes), which
    // readers of long recordings take.
    int64_t wav_limit_bytes = RENDER_WAV_LIMIT_BYTES;
};

// What a finished render did, for the summary line.
struct RenderReport {
    int64_t frames = 0;              // written
    int64_t events = 0;              // handed to the /play handler
    int64_t left_out = 0;            // events whose sample is missing
    std::vector<std::string> missing;  // the samples that could not be found, once each
    float peak = 0;                  // the largest magnitude written
    int64_t clipped = 0;             // values an integer format clipped (beyond full scale)
    int64_t gain_changes = 0;        // a recorded set's Gain dB changes applied
    int64_t gain_changes_left_out = 0;
    int64_t silences = 0;            // its Silence all presses applied
    int64_t silenced = 0;            // events they kept from starting, as live
    double seconds_taken = 0;        // wall-clock time of the render
    bool recorded_timeline = false;  // rendered on the timeline the recording notes
};

// Set from a signal handler to stop a render; render_score then removes its
// partial file and returns RENDER_INTERRUPTED.
extern volatile sig_atomic_t render_interrupted;

// RENDER_REFUSED: the score or the settings cannot make the render asked for
// (no samples folder, no event's sample found, a missing sample under
// strict); nothing was written.
enum RenderStatus { RENDER_OK = 0, RENDER_FAILED = 1, RENDER_REFUSED = 2, RENDER_INTERRUPTED = 3 };

// The output gain for a gain in dB, formed as the control panel forms it.
float render_output_gain(float gain_db);

// Renders score into a WAV file at out_path. A recorded set's controls apply
// at the frames their times fall on, as the live output took them: a gain
// change starts the bus's ramp there, and a Silence all fades out what plays
// there and drops the events that had arrived before it and were still
// waiting (those that came after it play). The file appears only when the
// whole render has been written: it is written next to out_path under a
// temporary name and renamed at the end, and removed on any failure. Every
// sample the score names is looked up before the first frame. Returns
// RENDER_OK with *report filled, or another status with *error saying why
// (the engine's own messages go to the log).
RenderStatus render_score(const Score &score, const RenderSettings &settings,
                          const std::string &out_path, RenderReport *report, std::string *error);

// Gives the float WAV file at path the fmt chunk that readers expect of a
// format other than integer PCM (the size of its extension after the 16
// bytes libsndfile writes), in place: the samples stay where they are. A
// file of another format, or laid out otherwise than libsndfile lays it out,
// is left as it is. Returns 1, or 0 with errno set when it cannot be read or
// written.
int render_wav_extend_float_header(const char *path);

// The one line vorn-render prints after a render, naming out_path.
std::string render_summary(const RenderReport &report, const RenderSettings &settings,
                           const std::string &out_path);
