// The message log: the last lines that every subsystem appends from any
// thread and the window's view of it shows. It keeps bounded memory: at most
// LOG_MAX_LINES lines of at most LOG_MAX_LINE_CHARS characters each, each
// with its level and the time of day it came. It bounds what a flood can do
// too: a line that repeats a recent one is counted on it, and past
// LOG_FLOOD_LINES lines of one kind in LOG_FLOOD_SECONDS the rest are only
// counted and summed up in one line. Its lock is the innermost lock of the
// program. It knows no window: the view (in app/) reads the lines in place
// through log_visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The two levels a message is logged at. A performer's line (0) says what
// went wrong, what is lost or what the performer did: the window shows it in
// full colour. A detail (1) tells how start-up went (the audio library's
// devices, the granted block, preloading): the window shows it dim and can
// hide it. Details are never summed up as a flood: only the program's own
// start-up writes them, never a sender.
constexpr int32_t LOG_PERFORMER = 0;
constexpr int32_t LOG_DETAIL = 1;

// The log keeps the newest this many lines; older ones go.
constexpr int32_t LOG_MAX_LINES = 2000;
// A longer line is cut to this many characters (UTF-8 code points), the last
// of which is "…"; what follows on that line is dropped.
constexpr int32_t LOG_MAX_LINE_CHARS = 1000;
// A complete line equal to a recent line (one of this many newest lines, or
// one that came within LOG_FLOOD_SECONDS, added or counted) raises that
// line's count instead of being added.
constexpr int32_t LOG_RECENT_LINES = 64;
// Of the performer's lines of one kind (one place in the code, or one report
// named by log_report), the first LOG_FLOOD_LINES within LOG_FLOOD_SECONDS
// are added; the others are counted and, once the period is over, summed up
// in one line: "4,210 more messages to other addresses in the last 10 s".
// While the flood goes on each period gives one such line and no others.
constexpr int32_t LOG_FLOOD_LINES = 20;
constexpr double LOG_FLOOD_SECONDS = 10.0;
// "2025-03-14 21:07:09.042": the local time of day a line came, to the
// millisecond, with its NUL.
constexpr int32_t LOG_STAMP_BYTES = 24;
// Bytes of the longest line as shown: its stamp and a blank,
// LOG_MAX_LINE_CHARS - 1 characters of at most 4 bytes, the "…", and a
// count " (×2147483647)" with room to spare.
constexpr int32_t LOG_SHOWN_BYTES = LOG_STAMP_BYTES + (LOG_MAX_LINE_CHARS - 1) * 4 + 3 + 16;

void log_init(void);
// Formats printf-style and appends the result at level (LOG_PERFORMER or
// LOG_DETAIL; any other value counts as LOG_PERFORMER). Messages carry their
// own line ends; one without is continued by the next message. A complete
// line equal to a recent line of the same level (LOG_RECENT_LINES) is not
// added again: that line counts it, and shows the count as " (×N)". A
// performer's message past the flood limit of its kind (its format) is
// counted for the summary instead. A message that formats to nothing, one
// for which memory cannot be had, and one that arrives after log_shutdown
// are dropped.
void log_message(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same for a report that can come in floods of distinct lines (other
// addresses, undecodable datagrams, ...): its kind is noun, which the
// summary counts ("messages to other addresses"), whatever the format. noun
// must live as long as the program (a literal). Returns 1 when the message
// was added as a line, 0 when it was only counted (a repeat, or within a
// flood), -1 when it was dropped: what goes elsewhere with the line (values
// on standard output) can follow the same bound.
int32_t log_report(const char *noun, int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// For one whole line that reports a condition which recurs (the clock
// restarting): the first time it is added like any other line; while the log
// still holds that line, later times raise its count where it stands instead
// of adding lines between the others. Once the line has left the log the
// next time adds it anew with the count so far, so the count never starts
// over until log_clear.
void log_recurring(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sums up every flood whose period is over (and, with a mirror, writes the
// counts that rose on lines already written). Appends do this too; call it
// about once a second from a thread that is idle anyway (the frame loop, the
// headless wait), so that a summary comes when a flood stops. Cheap when
// nothing is due.
void log_tick(void);
// Sums up every flood now, however far into its period, and writes every
// count that rose to the mirror: before a final report, so that it comes
// last.
void log_flush(void);
// Discards all lines, the floods' counts and the recurring counts, and
// releases the lines' storage.
void log_clear(void);
// log_clear, then the lock is destroyed; later messages are dropped.
void log_shutdown(void);

// How the log shows a line (log_read, log_line_shown): flags to combine.
enum {
    LOG_SHOW_TEXT = 0,       // the text and its count
    LOG_SHOW_PLAIN_CUT = 1,  // a cut line ends in "..." instead of "…", for a font without that glyph
    LOG_SHOW_TIME = 2,       // the time of day before it: "21:07:09.042 "
    LOG_SHOW_DATE = 4,       // the date and time before it: "2025-03-14 21:07:09.042 "
};
// Copies the log's text into dest (at most size - 1 bytes, always terminated
// when size > 0) and returns the text's whole length: the lines as shown
// (each as flags say, with its count when it has one) and each line's end
// ("\n") once it has one.
int32_t log_read(char *dest, int32_t size, int32_t flags = LOG_SHOW_TEXT);
// Copies text into dest (size bytes, terminated when size > 0) cut as the
// log cuts a line: beyond LOG_MAX_LINE_CHARS characters it keeps the first
// LOG_MAX_LINE_CHARS - 1 and adds "…". Never splits a character. Returns the
// bytes written. For output that goes elsewhere, such as values on standard
// output.
int32_t log_cut(char *dest, int32_t size, const char *text);
// How log_mirror writes: each message exactly as appended, or with the local
// time to the millisecond ("2025-03-14 21:07:09.042 ") before every line.
enum { LOG_MIRROR_PLAIN = 0, LOG_MIRROR_TIMED = 1 };
// Also writes every line to stream as it is added (nullptr: stop), in the
// given style, cut as the log cuts it, and every summary of a flood. A
// repeat is not written each time: a line whose count rose is written again
// with its count once per LOG_FLOOD_SECONDS, when the line leaves the log,
// and when the mirror changes or stops. Command-line tools show the log on
// standard error this way; a program without a window shows it with the
// time of each line.
void log_mirror(FILE *stream, int32_t style = LOG_MIRROR_PLAIN);

// Where the log's storage comes from: alloc(size, user_data) and
// release(ptr, user_data), which malloc and free are unless this says
// otherwise (tests count and refuse requests through it); nullptr for either
// puts malloc and free back. Call while no other thread logs.
using LogAllocFunc = void *(*)(size_t size, void *user_data);
using LogFreeFunc = void (*)(void *ptr, void *user_data);
void log_set_allocator(LogAllocFunc alloc, LogFreeFunc release, void *user_data);

// The flood limit: lines of one kind per period (0 or less: no limit) and
// the period in seconds, which also paces the mirror's counts. Tests that
// fill the log with one format turn it off; LOG_FLOOD_LINES and
// LOG_FLOOD_SECONDS put it back.
void log_set_flood_limit(int32_t lines, double seconds);
// The clocks the log reads: seconds on a clock that only moves forward (for
// the floods' periods) and Unix seconds (for the time of day of each line);
// nullptr puts the system's back. For tests. Call while no other thread logs.
using LogClock = double (*)(void);
void log_set_clocks(LogClock monotonic, LogClock wall);

// --- Reading the lines in place, for a view ---

// The log at the moment of a visit. Positions run from 0, the oldest line, to
// count - 1, the newest.
struct LogState {
    int32_t count;       // lines held
    uint64_t changes;    // raised by every change of a line, and by a clear
    uint64_t dropped;    // lines that left the front since the last clear
    uint64_t clears;     // raised by every clear
};
// The lines during a visit; valid only inside the visitor it is handed to.
struct LogLines;
using LogVisitor = void (*)(const LogLines *lines, const LogState &state, void *context);
// Calls visitor once with the lines and their state, under the log's lock:
// nothing changes while it runs, and nothing is copied. The visitor must not
// log, clear or visit. Returns 1, or 0 without calling it when the log is
// closed. Main thread.
int log_visit(LogVisitor visitor, void *context);
// The slot of the line at position, which stays the line's while the log
// holds it, and the line's version: the log's change count when the line
// last changed. Together they tell a view which lines it must lay out anew.
int32_t log_line_slot(const LogLines *lines, int32_t position);
uint64_t log_line_version(const LogLines *lines, int32_t position);
// The line's level (LOG_PERFORMER or LOG_DETAIL), and when it came: Unix
// time in milliseconds, as the wall clock read when its first part was
// logged.
int32_t log_line_level(const LogLines *lines, int32_t position);
int64_t log_line_time(const LogLines *lines, int32_t position);
// Writes the line at position as shown (as flags say: its text, and
// " (×N)" when it came N times) into dest, which holds LOG_SHOWN_BYTES, and
// returns the bytes written, without a NUL.
int32_t log_line_shown(const LogLines *lines, int32_t position, char *dest, int32_t flags);
