// Scores for the offline renderer: the text formats a set of "/play" events
// can come in, parsed into full 34-argument events.
//
//   1. Lines "SECONDS key=value ...": SECONDS is the event time from the
//      start, the keys are the parameter names of the /play message or the
//      sequencer's own names for them (SCORE_KEYS), and a missing key takes
//      the value a pattern sequencer sends by default. '#' outside double
//      quotes starts a comment.
//   2. The lines liblo's oscdump prints ("[TIMETAG] /play TYPES VALUES..."),
//      so that a set captured live renders offline. Each /play line's own
//      seconds and microseconds give its time; other addresses are skipped.
//      A set Vorn recorded itself is this format under a header of comment
//      lines that name the settings it was played with (ScoreHeader), with
//      the performer's controls among the messages ("/vorn/gain" and
//      "/vorn/silence" lines, ScoreControl).
//
// The format is told from the first line that holds anything. An event is
// held in a small fixed record, its texts in one table of distinct texts, so
// that a night of a million events stays a few hundred bytes an event.
#pragma once

#include <lo/lo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osc/server.h"   // the /play message: PLAY_ARGC, PLAY_TYPES, its codec

// The longest a score may last from its first event to its last, in seconds.
constexpr double SCORE_SPAN_LIMIT = 24 * 3600;
// Bad lines (and skipped ones) reported one by one; the rest are counted.
constexpr int SCORE_REPORTED_LINES = 20;
// A Vorn recording: events due more than this many seconds after they arrived
// were dropped by the live engine, and are left out of the render too.
constexpr double SCORE_AHEAD_LIMIT = 60;

// The live output's Gain dB range: a recording's gain (its header's, its
// /vorn/gain lines') outside it is a bad line.
constexpr float SCORE_GAIN_DB_MIN = -40;
constexpr float SCORE_GAIN_DB_MAX = 40;

// One value of an event, held as the type its position has in PLAY_TYPES: i
// for 'i', f for 'f', and for 's' the index of its text in Score::texts.
union ScoreValue {
    int32_t i;
    float f;
    uint32_t text;
};

struct ScoreEvent {
    double time;               // seconds + microseconds / 1e6, as the handler forms it
    int64_t line;              // where it was written, for messages
    uint64_t message = 0;      // a recording's: its number, as /vorn/admit names it; else 0
    ScoreValue values[PLAY_ARGC];
};

// A sample file a recorded set played, as it was then ("# sample:" lines).
struct ScoreSampleFile {
    std::string path;                       // under the samples root
    int64_t size;
    int64_t modified_ns;
    uint64_t hash;                          // sample_bank_hash of its bytes
    int64_t line;
};

// What the header of a set Vorn recorded says; each setting only when it is
// there.
struct ScoreHeader {
    bool recorded = false;                  // the file starts with Vorn's recording header
    std::string version;
    std::string started;
    std::optional<int32_t> rate;
    std::optional<int32_t> channels;
    std::optional<float> gain_db;
    std::optional<float> output_gain;       // the linear factor the engine applied
    std::optional<bool> compressor;
    std::optional<bool> shape_compensation;
    std::optional<std::string> samples_root;
    std::optional<int32_t> polyphony;
    std::optional<int32_t> pool;
    std::optional<int32_t> block;
    std::optional<bool> limiter;
    std::optional<bool> with_engine;        // "began": no Sound had played before it
    int64_t lost = 0;                       // /play messages the recording could not keep
    int64_t lost_controls = 0;              // ... and controls
    std::vector<ScoreSampleFile> sample_files;  // in file order, one per file
};

// A control the performer used during a recorded set.
enum ScoreControlKind { SCORE_GAIN, SCORE_SILENCE };
struct ScoreControl {
    // When the live output took it, on the events' time scale: a "/vorn/..."
    // line's time tag.
    double time;
    int64_t line;
    // Events written before it in the file: the messages that had arrived
    // when it was made (a Silence all drops those of them still waiting).
    uint64_t after;
    ScoreControlKind kind;
    float gain;                             // SCORE_GAIN: the output factor moved to, in the live range
};

// What the live engine did, as a recording notes it on the engine's grid of
// frames (the recorded timeline).
struct ScoreAdmit {
    uint64_t message;          // the message's number (ScoreEvent::message)
    int64_t frame;             // the first frame of the block that admitted it
};
struct ScoreClock {
    int64_t frame;             // from this frame on: block at f renders at anchor + (f - frame) / rate
    double anchor;
    double offset;             // Sounds admitted start at their time less this
};
struct ScoreBus {
    int64_t frame;             // the recording's first frame
    int32_t block_frames;      // the live blocks' length
    float compressor;          // the compressor's state then
    float gain;                // the output factor the bus applied then
};

struct Score {
    std::vector<ScoreEvent> events;        // in file order
    std::vector<std::string> texts;        // every distinct text of the events; "" first
    std::vector<std::string> warnings;     // "FILE:LINE: ..." for lines that make no event, and
                                           // a last line counting those beyond the first ones
    std::vector<std::string> errors;       // "FILE:LINE: ..." for the first bad lines
    int64_t bad_lines = 0;                 // every bad line, reported or not
    ScoreHeader header;
    std::vector<ScoreControl> controls;    // in file order; only a set Vorn recorded has any
    std::vector<ScoreAdmit> admits;        // in file order (the order of admission)
    std::vector<ScoreClock> clocks;        // in file order
    std::optional<ScoreBus> bus;
    // For each of SCORE_IGNORED_KEYS, the first line that gave it; 0 when none did.
    std::vector<int64_t> ignored_lines;
};

// A key of the key=value format and the position it sets. Vorn's names come
// first, then the sequencer's names for the same positions.
struct ScoreKey {
    const char *name;
    int position;
};
extern const ScoreKey SCORE_KEYS[];
extern const int SCORE_KEY_COUNT;

// A key that pattern sequencers send and Vorn has no stage for. A key=value
// line may carry it: the event plays without it, and the score notes which
// line gave it first (Score::ignored_lines).
struct ScoreIgnoredKey {
    const char *name;
    const char *reason;   // why Vorn does without it: "Vorn has no reverb"
};
extern const ScoreIgnoredKey SCORE_IGNORED_KEYS[];
extern const int SCORE_IGNORED_KEY_COUNT;

// Parses text (named file_name in messages). Returns true with score filled,
// or false with error set to the report of every bad line: one "FILE:LINE:
// message" line for each of the first SCORE_REPORTED_LINES, then a line
// counting the rest. A score without any event, or whose events lie more than
// SCORE_SPAN_LIMIT apart, is an error too.
bool score_parse(std::string_view text, const std::string &file_name, Score *score,
                 std::string *error);
// Reads and parses a file a piece at a time (it is never held whole); a file
// that cannot be read is an error "FILE: ...".
bool score_load(const std::string &path, Score *score, std::string *error);

// "ignored: room, size (Vorn has no reverb), orbit (one output bus)": the
// ignored keys the score gave, in the order of SCORE_IGNORED_KEYS, each
// group followed by its reason; "" when it gave none.
std::string score_ignored_summary(const Score &score);

// Text from a score or a command line as a message shows it: control
// characters, and bytes that are not UTF-8, as \xNN; the rest as it is.
std::string score_shown(std::string_view text);

// The text at a text position of the event.
const std::string &score_text(const Score &score, const ScoreEvent &event, int position);
// The event as the /play codec holds it; its texts point into score.texts
// and stay valid while score is not changed.
void score_play_event(const Score &score, const ScoreEvent &event, PlayEvent *out);
// The sample name the /play handler builds from positions 3 and 29.
std::string score_sample_name(const Score &score, const ScoreEvent &event);
// The event as a new liblo message with the 34 PLAY_TYPES arguments; the
// caller frees it with lo_message_free. nullptr when liblo runs out of memory.
lo_message score_message(const Score &score, const ScoreEvent &event);
