// The figures the window shows, as text of a bounded width: counts, rates,
// how long ago, lateness and levels, and the plural of a noun. Each writes
// into the caller's buffer (snprintf-style, always terminated) and asks for
// no memory, so the status can be formatted every frame. Main thread or any:
// nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

// Lateness beyond this many seconds is no network or load hiccup: the
// sender's time stamps are off.
constexpr double LATE_SENSE_SECONDS = 60.0;

// one for 1 (and -1), many for every other count: "1 channel", "2 channels",
// "0 channels".
const char *noun(long long count, const char *one, const char *many);

// A count in at most 5 characters: exact up to 99999, then "123k", then
// "4294M".
void format_count(char *text, size_t size, uint64_t count);

// Events a second in at most 5 characters: "0.0" to "99.9", "100" to
// "99999", then "100k" and up.
void format_rate(char *text, size_t size, double per_second);

// How long ago, in at most 7 characters: "0.2 s", "12 s", "3 min", "2 h",
// "40 d"; "> 999 d" beyond.
void format_ago(char *text, size_t size, double seconds);

// How late a start was: "12 ms" and "2.5 s" up to a minute; beyond it "more
// than a minute (time stamp S s: is the sender's clock set?)", S being the
// message's time stamp in whole seconds.
void format_lateness(char *text, size_t size, double seconds, double stamp);

// A level in dBFS, in at most 5 characters: "-inf" at or below floor_db,
// "-60.0" to "99.9", "+99" beyond.
void format_db(char *text, size_t size, float db, float floor_db);
