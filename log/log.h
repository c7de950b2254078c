// The message log: one in-memory text that every subsystem appends to from
// any thread and the control panel shows. Its lock is the innermost lock of
// the program.
#pragma once

#include <cstdint>
#include <cstdio>

void log_init(void);
// Formats printf-style and appends the result exactly as produced. A message
// that formats to nothing, one for which memory cannot be had, and one that
// arrives after log_shutdown are dropped.
void log_message(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Discards all text and releases its storage.
void log_clear(void);
// Adds the whole text to the current Dear ImGui window as one text item.
// Main thread only, inside a window.
void log_draw(void);
// log_clear, then the lock is destroyed; later messages are dropped.
void log_shutdown(void);

// Copies the text into dest (at most size - 1 bytes, always terminated when
// size > 0) and returns the text's whole length.
int32_t log_read(char *dest, int32_t size);
// How log_mirror writes: each message exactly as appended, or with the local
// time to the millisecond ("2025-03-14 21:07:09.042 ") before every line.
enum { LOG_MIRROR_PLAIN = 0, LOG_MIRROR_TIMED = 1 };
// Also writes every message to stream as it is appended (nullptr: stop), in
// the given style. Command-line tools show the log on standard error this
// way; a program without a window shows it with the time of each line.
void log_mirror(FILE *stream, int32_t style = LOG_MIRROR_PLAIN);
