// Scores for the offline renderer: the two text formats a set of "/play"
// events can come in, parsed into full 34-argument events.
//
//   1. Lines "SECONDS key=value ...": SECONDS is the event time from the
//      start, the keys are the parameter names of the /play message, and a
//      missing key takes the value a pattern sequencer sends by default.
//      '#' outside double quotes starts a comment.
//   2. The lines liblo's oscdump prints ("[TIMETAG] /play TYPES VALUES..."),
//      so that a set captured live renders offline. Each /play line's own
//      seconds and microseconds give its time; other addresses are skipped.
//
// The format is told from the first line that holds anything.
#pragma once

#include <lo/lo.h>

#include <cstdint>
#include <string>
#include <vector>

// Positions and OSC types of the full /play message.
constexpr int PLAY_ARGC = 34;
extern const char PLAY_TYPES[PLAY_ARGC + 1];   // "iifsffffffsffffffiffffiffffsfffffi"

// One event: the 34 values of its /play message, each held as the type its
// position has in PLAY_TYPES (ints for 'i', floats for 'f', text for 's').
struct ScoreEvent {
    int line;                  // where it was written, for messages
    double time;               // seconds + microseconds / 1e6, as the handler forms it
    int32_t ints[PLAY_ARGC];
    float floats[PLAY_ARGC];
    std::string texts[PLAY_ARGC];
};

struct Score {
    std::vector<ScoreEvent> events;        // in file order
    std::vector<std::string> warnings;     // "FILE:LINE: ..." for lines that make no event
};

// The longest a score may last from its first event to its last, in seconds.
constexpr double SCORE_SPAN_LIMIT = 24 * 3600;

// Parses text (named file_name in messages). Returns true with score filled,
// or false with error set to "FILE:LINE: message" for the first bad line; a
// score without any event, or whose events lie more than SCORE_SPAN_LIMIT
// apart, is an error too.
bool score_parse(const std::string &text, const std::string &file_name, Score *score,
                 std::string *error);
// Reads and parses a file; a file that cannot be read is an error "FILE: ...".
bool score_load(const std::string &path, Score *score, std::string *error);

// The sample name the /play handler builds from positions 3 and 29.
std::string score_sample_name(const ScoreEvent &event);
// The event as a new liblo message with the 34 PLAY_TYPES arguments; the
// caller frees it with lo_message_free. nullptr when liblo runs out of memory.
lo_message score_message(const ScoreEvent &event);
