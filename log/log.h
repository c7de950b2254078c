// The message log: the last lines that every subsystem appends from any
// thread and the control panel shows. It keeps bounded memory: at most
// LOG_MAX_LINES lines of at most LOG_MAX_LINE_CHARS characters each. Its lock
// is the innermost lock of the program.
#pragma once

#include <cstdint>
#include <cstdio>

// The log keeps the newest this many lines; older ones go.
constexpr int32_t LOG_MAX_LINES = 2000;
// A longer line is cut to this many characters (UTF-8 code points), the last
// of which is "…"; what follows on that line is dropped.
constexpr int32_t LOG_MAX_LINE_CHARS = 1000;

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
// Draws the log into the space left in the current Dear ImGui window: a
// "Copy" button that puts the whole log on the clipboard, and below it the
// lines, wrapped at the window's width, in a region that fills the rest. Only
// the lines in view are laid out, so a frame costs the same however many
// lines the log holds. The region follows the newest line unless the user has
// scrolled up; then it keeps the same lines in view until they scroll back to
// the bottom. Main thread only, inside a window.
void log_draw(void);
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
