// Recording the set, and the set file's format (record/setfile.cpp), which
// vorn-render reads back.
//
// Recording the set: every "/play" message Vorn receives, as received, and
// every change the performer makes to the output during the set (Gain dB,
// Silence all), into a score file that vorn-render reads. The file starts
// with a header of comment lines (the version, the settings in force, the
// start time), then holds one line per message in oscdump's format: the time
// tag, the address, the type tags and the values (floats with every digit
// they need, so the bounce gets the very values heard). A control is a line
// of the same format with an address of Vorn's own:
//
//   TIMETAG /vorn/gain ff FACTOR DB   the output gain moves to FACTOR (DB dB)
//   TIMETAG /vorn/silence             Silence all
//   TIMETAG /vorn/audition TYPES ...  a sound auditioned from the window,
//                                     with the arguments of a /play
//
// Its time tag is when the output took it: the engine time of the first
// frame of the block rendered after it, plus clock_offset, the scale of the
// /play messages' own times. Its place among the /play lines says which
// messages had arrived before it: a Silence all drops those that were still
// waiting, and not those that came after.
//
// Threads: record_play runs on the OSC server thread, the one producer of a
// bounded ring of bytes: it copies the message in and returns, never waiting
// and never allocating; a message that does not fit is counted as lost. The
// controls run on the main thread, the one producer of a small ring of their
// own, which never waits either (nor writes to disk). A writer thread of the
// recorder's own drains both, formats the lines and writes them, flushing at
// least every RECORD_FLUSH_SECONDS; a failure to write (the disk full, the
// file removed) is logged and ends the recording, while playback goes on:
// from then on every message offered is counted as not recorded, and
// record_stop logs "N written, M not recorded: REASON". record_start, record_stop and the
// queries run on the main thread (or the exit path).
#pragma once

#include <lo/lo.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// The ring between the OSC thread and the writer: room for about 20,000
// full messages, several seconds of the densest pattern.
constexpr uint32_t RECORD_QUEUE_BYTES = 4u << 20;
// The writer flushes what it wrote at least this often.
constexpr double RECORD_FLUSH_SECONDS = 0.25;
// Lost messages are logged at most once in this many seconds.
constexpr double RECORD_LOST_REPORT_SECONDS = 10;
// Controls queued and not yet written: a performer makes a few a second, the
// writer takes them every few milliseconds.
constexpr uint32_t RECORD_CONTROLS = 256;

// Bytes of the ring a recording uses, at most RECORD_QUEUE_BYTES (read by
// record_start; tests make it small).
extern uint32_t record_queue_bytes;
// The block size the header names until the engine has rendered a block:
// the one the driver granted (the start path sets it), 1024 by default.
extern int32_t record_block_frames;

// While not 0, the writer takes nothing from the queues, as a writer stuck on
// a slow disk would not (tests set it; any thread).
extern int32_t record_writer_held;

// The writer looks this often whether its file is still there: writing on
// into a removed file (or a file in a removed folder) would lose the set.
constexpr double RECORD_CHECK_SECONDS = 0.5;

// Whether a recording may go to path: not when it names anything but a
// regular file (a folder, a pipe, a device) or lies inside the samples
// folder samples (nullptr: "./samples/"), where it would be taken for a
// sample. 1, or 0 with the one line that says why in why ("cannot record to
// PATH: ...").
int record_path_allowed(const char *path, const char *samples, char *why, size_t size);

// Starts recording to path, or to "vorn-set-YYYYMMDD-HHMMSS.txt" in the
// working directory when path is nullptr or empty; record_path_allowed
// refuses it first. An existing regular file is never overwritten:
// "NAME-2.txt", "NAME-3.txt", ... is taken instead and the log says so. The header names the engine's settings as they are now,
// so call it after audio_init. Returns 1 when the file is open, its header
// written and the writer running; 0 with the reason logged ("cannot record
// to ...") and nothing running. A call while a recording runs changes
// nothing and returns 0.
int record_start(const char *path);
// Ends the recording: what is queued is written, the file flushed and
// closed, and one line logged with the count of messages written and lost;
// after a failure, "recording PATH: N written, M not recorded: REASON".
// Waits a few seconds at most for a writer stuck in a write; such a writer
// is left to finish alone, and no new recording starts before it has. Safe
// when none runs, and more than once.
void record_stop(void);
// 1 while messages are being recorded; 0 before, after record_stop, and
// after a write failure ended the recording.
int record_running(void);
// The file of the current or last recording ("" before the first).
const char *record_path(void);
// Messages written to the current or last recording (their lines whole in
// the file; counted as the writer flushes), and lost from it (the queue
// full, a text the line format cannot hold, or after a failure to write,
// every message not in the file). Any thread.
uint64_t record_written(void);
uint64_t record_lost(void);
// Controls written to the current or last recording, and lost from it (their
// queue full). Any thread.
uint64_t record_controls_written(void);
uint64_t record_controls_lost(void);

// Queues one received "/play" message for the writer, with the time tag of
// its bundle, or the time of arrival when it came alone. OSC thread only.
// Returns the message's number in the recording (1 for the first queued,
// as /vorn/admit names it), 0 when it is not recorded.
uint64_t record_play(const char *types, lo_arg **argv, int argc, lo_message msg);

// The performer's controls during a set. Each does what the engine call does
// (audio_set_output_gain, audio_silence_all) and, while a set is recorded,
// queues its line, timed as the file's header says. Main thread only; they
// never wait on the writer or the disk.
void record_set_output_gain(float gain);
void record_silence_all(void);
// Bytes an audition's message may take in the controls' queue: a full
// "/play" with a sample name of 255 characters needs about 500.
constexpr uint32_t RECORD_AUDITION_BYTES = 1024;
// An audition from the window: a "/play" that Vorn made itself (types,
// argv and argc as liblo holds a message), queued with the controls, after
// the messages that arrived before it, and written as a "/vorn/audition"
// line with the message's own arguments, which vorn-render plays as it
// plays a "/play". Main thread only, as the controls; never waits. Counted
// as lost with the controls when the queue is full or the message too big.
void record_audition(const char *types, lo_arg **argv, int argc);
// Auditions written to the current or last recording. Any thread.
uint64_t record_auditions_written(void);

// --- The set file ---------------------------------------------------------------
//
// One unit writes and reads the lines of a recording, so that the recorder
// and vorn-render agree on every byte:
//
//   # Vorn set recording: ...           the mark, the first line
//   # NAME: VALUE                       a header setting (SetKey), before the messages
//   TIMETAG ADDRESS TYPES VALUE ...     one message, as liblo's oscdump prints it
//   TIMETAG /vorn/gain ff FACTOR DB     a control: the output factor and its dB
//   TIMETAG /vorn/silence               a control: Silence all
//   TIMETAG /vorn/audition TYPES ...    a sound auditioned from the window: a /play's arguments
//   00000000.00000001 /vorn/admit hh MESSAGE FRAME
//                                       the engine admitted the MESSAGE-th message recorded
//                                       (1 for the first /play line, counting the lines and
//                                       the text losses) at the block starting at FRAME
//   00000000.00000001 /vorn/clock hdd FRAME ANCHOR OFFSET
//                                       from FRAME on, the block at frame f renders at
//                                       ANCHOR + (f - FRAME) / rate, and Sounds admitted
//                                       start at their time less OFFSET
//   00000000.00000001 /vorn/bus hiff FRAME BLOCK COMPRESSOR GAIN
//                                       the recording begins at FRAME, blocks are BLOCK
//                                       frames long, the bus's compressor and gain were these
//   # lost: N ...                       messages the recording could not keep here
//                                       (or that never reached Vorn: the kernel dropped them)
//   # lost controls: N ...              controls the same
//   # sample: SIZE MTIME HASH PATH      a sample file the set loaded, when it was first loaded
//
// A time tag is oscdump's: 8 hex digits of seconds since 1900, a dot, 8 of
// the 32-bit fraction; "00000000.00000001" means "immediately". Values are
// separated by one blank: i and h in decimal, f with 9 significant digits and
// d with 17 (each reads back as the very value; NaN as "nan" or "-nan"), s in
// double quotes and S after one quote (oscdump 0.31 leaves the closing one
// out; Vorn writes it), nothing escaped; c as 'x', t as a time tag, b as
// [Nb xx xx ...], m as MIDI [0xaa 0xbb 0xcc 0xdd], T F N I as #T #F Nil
// Infinitum. A string's closing quote is the first one followed by a blank or
// the end of the line, and a symbol ends at a blank, so a text holding a line
// break, a quote before a blank, or (a symbol) a blank cannot be written.

extern const char SET_MARK[];             // "# Vorn set recording"
extern const char SET_GAIN_ADDRESS[];     // "/vorn/gain"
extern const char SET_SILENCE_ADDRESS[];  // "/vorn/silence"
extern const char SET_AUDITION_ADDRESS[]; // "/vorn/audition"
extern const char SET_CONTROL_PREFIX[];   // "/vorn/", which later controls will share
extern const char SET_ADMIT_ADDRESS[];    // "/vorn/admit"
extern const char SET_CLOCK_ADDRESS[];    // "/vorn/clock"
extern const char SET_BUS_ADDRESS[];      // "/vorn/bus"
extern const char SET_BEGAN_WITH_ENGINE[];  // "with the engine": no Sound had played before
extern const char SET_BEGAN_AFTER_START[];  // "after Start": Sounds had played before it

// What a "# NAME: VALUE" comment names. The settings stand in the header,
// before the first message; the lost counts anywhere.
enum SetKey {
    SET_VERSION,
    SET_STARTED,
    SET_RATE,
    SET_CHANNELS,
    SET_GAIN_DB,
    SET_OUTPUT_GAIN,
    SET_COMPRESSOR,
    SET_SHAPE_COMPENSATION,
    SET_SAMPLES,
    SET_POLYPHONY,
    SET_POOL,
    SET_BLOCK,
    SET_LIMITER,
    SET_BEGAN,
    SET_LOST,
    SET_LOST_CONTROLS,
    SET_SAMPLE,
    SET_NO_KEY,
};
extern const char *const SET_KEY_NAMES[SET_NO_KEY];  // "version", ..., "lost controls", "sample"

// --- Writing

// What the header says: the settings the set was played with.
struct SetHeader {
    const char *file_name;   // the recording's own name, for the bounce command shown
    const char *version;
    const char *started;
    int32_t rate;
    int32_t channels;
    float output_gain;       // the factor; its dB (audio_gain_db) is written beside it
    bool compressor;
    bool shape_compensation;
    const char *samples;
    int32_t polyphony;
    int32_t pool;            // records
    int32_t block;           // frames per block the driver granted
    bool limiter;
    bool with_engine;        // no Sound had played or waited when the recording began
};
// Writes the mark and the header lines. 1, or 0 when the stream failed.
int setfile_write_header(FILE *f, const SetHeader *h);

// A line being formatted, grown as needed; zero it before its first use and
// release it with setfile_line_free.
struct SetLine {
    char *text;
    size_t length;
    size_t capacity;
};
// Starts line anew with a message's time tag, address and count type tags.
// 1, or -1 when memory ran out.
int setfile_line_start(SetLine *line, uint32_t sec, uint32_t frac, const char *address,
                       const char *types, uint32_t count);
// Appends one value of type. bytes hold it as liblo does, in host order: 4
// bytes for i f c m, 8 for h d and t (seconds, then fraction), the characters
// of s S and the data of b (size bytes), nothing for T F N I. 1; 0 when the
// format cannot hold it (an unknown type, a text that cannot be written, a
// line break as a c); -1 when memory ran out.
int setfile_line_value(SetLine *line, char type, const uint8_t *bytes, uint32_t size);
// Ends the line with its line break. 1, or -1 when memory ran out.
int setfile_line_end(SetLine *line);
void setfile_line_free(SetLine *line);

// A control's line into line (size bytes): time is when the output took it,
// in Unix seconds (on the scale of the messages' times). Returns the length
// snprintf gives.
int setfile_gain_line(char *line, size_t size, double time, float factor);
int setfile_silence_line(char *line, size_t size, double time);
// A note of what the recording lost at this point of the file.
enum SetLoss {
    SET_LOSS_QUEUE_FULL,  // count /play messages: the queue was full
    SET_LOSS_TEXT,        // one /play message whose text the format cannot hold
    SET_LOSS_CONTROLS,    // count controls: their queue was full
    SET_LOSS_KERNEL,      // count /play messages: the kernel dropped them, Vorn's receive buffer full
};
int setfile_lost_line(char *line, size_t size, SetLoss why, uint64_t count);
// The engine's notes (see the format above).
int setfile_admit_line(char *line, size_t size, uint64_t message, int64_t frame);
int setfile_clock_line(char *line, size_t size, int64_t frame, double anchor, double offset);
int setfile_bus_line(char *line, size_t size, int64_t frame, int32_t block_frames, float compressor,
                     float gain);
// Whether a comment is the note of one message lost for its text (which the
// message numbers of /vorn/admit count).
int setfile_is_text_loss(std::string_view comment);

// A sample file the set played, as it was when it was loaded: its path under
// the samples root, its size in bytes, its modification time in nanoseconds
// since 1970 (written as seconds with nine decimals) and the hash of its
// bytes (sample_bank_hash, 16 hex digits). The path comes last, as it is: it
// may hold blanks, and it ends the line.
struct SetSample {
    std::string_view path;
    int64_t size;
    int64_t modified_ns;
    uint64_t hash;
};
// Its line ("# sample: ..."). Returns the length snprintf gives.
int setfile_sample_line(char *line, size_t size, const SetSample *sample);
// Reads a "sample" comment's value (setfile_comment_key's) back. 1, or 0
// when it is not one; out->path points into value.
int setfile_read_sample(std::string_view value, SetSample *out);

// --- Reading

// A place in one line being read (the line without its line break).
struct SetCursor {
    std::string_view line;
    size_t pos;
};
// The next word (up to a blank); "" at the end of the line.
std::string_view setfile_word(SetCursor *c);
// 1 when only blanks are left.
int setfile_at_end(SetCursor *c);
// Whether word is a time tag, and its time in Unix seconds (0 for
// "immediately").
int setfile_is_time_tag(std::string_view word);
double setfile_time_tag_seconds(std::string_view word);
// The start of a message line: its address, "" or a word that does not start
// with '/' when the line holds no message, after the time tag if there is
// one (its seconds into *time; 0 without one).
std::string_view setfile_address(SetCursor *c, double *time);

// One value as read: i and h give whole, f and d number, s and S text (a view
// into the line), c whole (the character), t whole (seconds << 32 | fraction),
// b and m text (what stands between the brackets); the rest nothing.
struct SetValue {
    char type;
    bool is_number;          // i, h, f or d
    int64_t whole;
    double number;
    std::string_view text;
};
// Reads the next value, of type. 1, or 0 when what stands there is no value
// of that type.
int setfile_read_value(SetCursor *c, char type, SetValue *v);

// Numbers in text, as the set file and a score write them: each reads the
// whole word as strtod, strtof and strtoll would, and refuses a word with a
// leading blank or anything after the number. 1 with *out set, or 0. A float
// that overflows to infinity is refused (a typo, not a request for
// infinity), as is an integer beyond its type.
int setfile_read_double(std::string_view text, double *out);
int setfile_read_float(std::string_view text, float *out);
int setfile_read_int64(std::string_view text, int64_t *out);
int setfile_read_int32(std::string_view text, int32_t *out);

// Whether a comment line (blanks around it allowed) is the recording's mark.
int setfile_is_mark(std::string_view comment);
// The key a comment line "# NAME: VALUE" names, with its value (blanks
// around it taken off) into *value; SET_NO_KEY for any other comment.
SetKey setfile_comment_key(std::string_view comment, std::string_view *value);
