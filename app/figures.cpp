// The window's figures as bounded text.
#include "app/figures.h"

#include <cmath>
#include <cstdio>

// Turns raw numbers into short status text, choosing the unit or precision from the value's size.
// The functions don't call one another: each formatter tests its limits from small to large and
// writes once into the caller's buffer. Limits such as 99.95 sit where printf's rounding would add
// a digit: 99.94 prints as "99.9", but 99.96 would print as "100.0".
const char *noun(long long count, const char *one, const char *many) {
    return count == 1 || count == -1 ? one : many;
}

// Integer division cuts rather than rounds, so 123999 gives "123k".
void format_count(char *text, size_t size, uint64_t count) {
    if (count < 100000ull)
        snprintf(text, size, "%llu", (unsigned long long)count);
    else if (count < 10000000ull)
        snprintf(text, size, "%lluk", (unsigned long long)(count / 1000ull));
    else if (count < 10000000000ull)
        snprintf(text, size, "%lluM", (unsigned long long)(count / 1000000ull));
    else
        snprintf(text, size, "%lluG", (unsigned long long)(count / 1000000000ull < 99999ull ? count / 1000000000ull : 99999ull));
}

void format_rate(char *text, size_t size, double per_second) {
    // Written as a negation so that NaN, like zero and negatives, gives "0.0".
    if (!(per_second > 0))
        snprintf(text, size, "0.0");
    else if (per_second < 99.95)
        snprintf(text, size, "%.1f", per_second);
    else if (per_second < 99999.5)
        snprintf(text, size, "%.0f", per_second);
    else if (per_second < 99999500.0)
        snprintf(text, size, "%.0fk", std::floor(per_second / 1000.0));
    else
        snprintf(text, size, "> 99M");
}

void format_ago(char *text, size_t size, double seconds) {
    if (!(seconds > 0)) seconds = 0;
    if (seconds < 9.95)
        snprintf(text, size, "%.1f s", seconds);
    else if (seconds < 119.5)
        snprintf(text, size, "%.0f s", seconds);
    else if (seconds < 7170.0)
        snprintf(text, size, "%.0f min", std::floor(seconds / 60.0));
    else if (seconds < 48.0 * 3600.0)
        snprintf(text, size, "%.0f h", std::floor(seconds / 3600.0));
    else if (seconds < 1000.0 * 86400.0)
        snprintf(text, size, "%.0f d", std::floor(seconds / 86400.0));
    else
        snprintf(text, size, "> 999 d");
}

void format_lateness(char *text, size_t size, double seconds, double stamp) {
    if (!(seconds > 0)) seconds = 0;
    // From 0.9995 on, milliseconds would round to "1000 ms", so seconds take over with "1.0 s".
    if (seconds < 0.9995) {
        snprintf(text, size, "%.0f ms", seconds * 1000.0);
    } else if (seconds <= LATE_SENSE_SECONDS) {
        snprintf(text, size, "%.1f s", seconds);
    } else {
        // A stamp that is no number at all still gives a line of bounded width.
        const double whole = std::isfinite(stamp) ? std::floor(stamp) : 0.0;
        // Holds the figure to 16 digits, since %.0f writes a huge double out in full.
        const double shown = whole < -1e15 ? -1e15 : whole > 1e15 ? 1e15 : whole;
        snprintf(text, size, "more than a minute (time stamp %.0f s: is the sender's clock set?)", shown);
    }
}

void format_db(char *text, size_t size, float db, float floor_db) {
    // NaN fails this comparison too and shows as "-inf".
    if (!(db > floor_db))
        snprintf(text, size, "-inf");
    else if (db < 99.95f)
        snprintf(text, size, "%.1f", db);
    else
        snprintf(text, size, "+99");
}
