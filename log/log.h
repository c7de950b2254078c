// The message log: the last lines that every subsystem appends from any
// thread and the window's view of it shows. It keeps bounded memory: at most
// LOG_MAX_LINES lines of at most LOG_MAX_LINE_CHARS characters each. Its lock
// is the innermost lock of the program. It knows no window: the view (in
// app/) reads the lines in place through log_visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The log keeps the newest this many lines; older ones go.
constexpr int32_t LOG_MAX_LINES = 2000;
// A longer line is cut to this many characters (UTF-8 code points), the last
// of which is "…"; what follows on that line is dropped.
constexpr int32_t LOG_MAX_LINE_CHARS = 1000;
// Bytes of the longest line as shown: LOG_MAX_LINE_CHARS - 1 characters of
// at most 4 bytes, the "…", and a count " (×2147483647)" with room to spare.
constexpr int32_t LOG_SHOWN_BYTES = (LOG_MAX_LINE_CHARS - 1) * 4 + 3 + 16;

void log_init(void);
// Formats printf-style and appends the result. Messages carry their own line
// ends; one without is continued by the next message. A complete line equal
// to the line before it is not added again: the line before counts it, and
// shows the count as " (×N)". A message that formats to nothing, one for
// which memory cannot be had, and one that arrives after log_shutdown are
// dropped.
void log_message(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// For one whole line that reports a condition which recurs (the clock
// restarting): the first time it is added like any other line; while the log
// still holds that line, later times raise its count where it stands instead
// of adding lines between the others.
void log_recurring(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Discards all lines and releases their storage.
void log_clear(void);
// log_clear, then the lock is destroyed; later messages are dropped.
void log_shutdown(void);

// Copies the log's text into dest (at most size - 1 bytes, always terminated
// when size > 0) and returns the text's whole length: the lines as shown, each
// with its count when it has one and its line end ("\n") once it has one.
int32_t log_read(char *dest, int32_t size);
// Copies text into dest (size bytes, terminated when size > 0) cut as the
// log cuts a line: beyond LOG_MAX_LINE_CHARS characters it keeps the first
// LOG_MAX_LINE_CHARS - 1 and adds "…". Never splits a character. Returns the
// bytes written. For output that goes elsewhere, such as values on standard
// output.
int32_t log_cut(char *dest, int32_t size, const char *text);
// How log_mirror writes: each message exactly as appended, or with the local
// time to the millisecond ("2025-03-14 21:07:09.042 ") before every line.
enum { LOG_MIRROR_PLAIN = 0, LOG_MIRROR_TIMED = 1 };
// Also writes every message to stream as it is appended (nullptr: stop), in
// the given style, with lines cut as the log cuts them and a repeated line
// written again with its count. Command-line tools show the log on standard
// error this way; a program without a window shows it with the time of each
// line.
void log_mirror(FILE *stream, int32_t style = LOG_MIRROR_PLAIN);

// Where the log's storage comes from: alloc(size, user_data) and
// release(ptr, user_data), which malloc and free are unless this says
// otherwise (tests count and refuse requests through it); nullptr for either
// puts malloc and free back. Call while no other thread logs.
using LogAllocFunc = void *(*)(size_t size, void *user_data);
using LogFreeFunc = void (*)(void *ptr, void *user_data);
void log_set_allocator(LogAllocFunc alloc, LogFreeFunc release, void *user_data);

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
// Writes the line at position as shown (its text, and " (×N)" when it came N
// times) into dest, which holds LOG_SHOWN_BYTES, and returns the bytes
// written, without a NUL. With plain_cut a cut line ends in "..." instead of
// "…", for a font without that glyph.
int32_t log_line_shown(const LogLines *lines, int32_t position, char *dest, int plain_cut);
