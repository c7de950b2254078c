// The message log: a ring of the last LOG_MAX_LINES lines, each cut at
// LOG_MAX_LINE_CHARS characters and stamped with its level and time of day,
// guarded by the innermost lock of the program; the counting of repeats and
// floods that keeps a sender from filling it (or the mirror's stream); and
// the visits through which a view reads the lines in place.
//
// Threads: any thread appends (the main thread, the audio thread, the sample
// workers, the OSC thread); only the main thread visits and clears. A message
// is formatted, and the clocks and the time zone read, before the lock is
// taken; the lock is held to add it to its line (and to write the mirror),
// and for a visit, never to copy the log. The lines, the floods' kinds, the
// recurring counts, the limits and the mirror fields are touched only under
// log_lock; the allocator and the clocks are set only while no other thread
// logs. Every operation registers itself in log_users before it looks at
// log_open, and shutdown clears log_open before it waits for log_users to
// drain: so a late message either sees the log closed and returns, or is
// counted and finishes before the lock is destroyed and the storage
// released.

#include "log/log.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

#include "base/base.h"

namespace {

// "…", which ends a cut line, and "×", which introduces a line's count.
const char ELLIPSIS[] = "\xe2\x80\xa6";
constexpr int32_t ELLIPSIS_BYTES = 3;
// A character is at most 4 bytes, so a cut line holds at most this many.
constexpr int32_t LINE_BYTES = (LOG_MAX_LINE_CHARS - 1) * 4 + ELLIPSIS_BYTES;
// Room for " (×2147483647)".
constexpr int32_t COUNT_BYTES = 16;
static_assert(LOG_STAMP_BYTES + LINE_BYTES + COUNT_BYTES == LOG_SHOWN_BYTES, "a line as shown fits LOG_SHOWN_BYTES");
// Messages up to this long are formatted on the stack, the audio thread's
// among them; it holds any one line whole.
constexpr int32_t FORMAT_BYTES = 4096;
static_assert(FORMAT_BYTES > LINE_BYTES, "a line fits the formatting buffer");
// Kinds of flood followed at once: more than the places in the code that
// write a performer's line. When all are taken the one used longest ago is
// summed up and given to the newcomer.
constexpr int32_t KINDS = 64;
// Recurring lines whose count outlives the line: a handful of conditions.
constexpr int32_t RECURRING = 8;
// Buckets of the index that finds a held line by its text's hash: a power
// of two, about twice the lines held, so that chains stay a line or two.
constexpr int32_t BUCKETS = 4096;
static_assert((BUCKETS & (BUCKETS - 1)) == 0 && BUCKETS >= 2 * LOG_MAX_LINES, "a sparse index");

struct LogLine {
    char *text;          // length bytes (no line end, no NUL) in capacity bytes of storage
    int32_t length;
    int32_t capacity;
    int32_t chars;       // characters in text
    int32_t cut;         // 1 once cut: the rest of the line is dropped
    int32_t repeats;     // times logged: repeats, or recurring
    int32_t recurring;   // added by log_recurring
    int32_t level;       // LOG_PERFORMER or LOG_DETAIL
    int32_t mirrored;    // the count the mirror last wrote for it
    int32_t indexed;     // 1 once closed and in the index under hash
    int32_t next_same;   // the next line's slot + 1 in its bucket; 0 at the end
    double seen;         // monotonic time it last came (added or counted)
    uint64_t hash;       // of text, once the line has its end
    uint64_t version;    // the log's change count when the line last changed
    int64_t time_ms;     // Unix time in milliseconds when it came
    char stamp[LOG_STAMP_BYTES];  // the same as local date and time
};

// One kind of flood: the lines of one report (key: its noun) or of one place
// in the code (key: its format), and what its period has seen.
struct Kind {
    const void *key;     // nullptr: free
    const char *noun;    // what the summary counts, or nullptr for a format's kind
    const char *format;  // a format's kind: the text the summary quotes
    int32_t level;
    int32_t shown;       // lines added in this period
    uint64_t more;       // lines counted instead
    double period_start;
    double last_used;
};

// A recurring line's count, kept while its line may have left the ring.
struct RecurringCount {
    uint64_t hash;
    int32_t count;       // 0: free
};

// Guarded by log_lock.
struct MessageLog {
    LogLine lines[LOG_MAX_LINES]; // a ring: the oldest at first
    int32_t first;
    int32_t count;
    int32_t open;                 // 1 while the newest line awaits its line end
    uint64_t dropped;             // lines that left the front since the last clear
    uint64_t changes;             // raised by every change of a line
    uint64_t clears;              // raised by every clear
    FILE *mirror;                 // also receives every added line, or nullptr
    int32_t mirror_style;         // LOG_MIRROR_PLAIN or LOG_MIRROR_TIMED
    int32_t mirror_mid_line;      // 1 when the mirror's next byte continues a line
    double mirror_counts_since = -1;  // when a count the mirror has not written first rose; < 0 none
    Kind kinds[KINDS];
    double kinds_due = HUGE_VAL;  // the earliest end of a period with lines counted; HUGE_VAL none
    RecurringCount recurring[RECURRING];
    int32_t buckets[BUCKETS];     // a held line's slot + 1 by its hash; 0 empty
    int32_t flood_lines = LOG_FLOOD_LINES;
    double flood_seconds = LOG_FLOOD_SECONDS;
    // The storage still held when the process exits is released here, after
    // the log has been closed to the background threads that are still
    // running. The lock stays: a thread may be about to look at log_open.
    ~MessageLog();
};

// PTHREAD_MUTEX_INITIALIZER gives the default attributes, so messages logged
// by code that runs before main (or by tests that never call log_init) are
// safe too.
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
// Initialised as the program loads, before any constructor runs.
constinit MessageLog message_log = {};

// 1 from program load until log_shutdown (or exit), 0 afterwards.
std::atomic<int> log_open{1};
// Operations between their check of log_open and their last touch of the log.
std::atomic<int> log_users{0};

// Registers the caller; 0 when the log is closed (then nothing may be touched).
int enter_log() {
    log_users.fetch_add(1);
    if (log_open.load() == 1) return 1;
    log_users.fetch_sub(1);
    return 0;
}

void leave_log() { log_users.fetch_sub(1); }

// Closes the log and waits until no operation is inside it any more. Each one
// holds the log for one short append or copy, so the wait is brief.
int close_log() {
    if (log_open.exchange(0) != 1) return 0;
    while (log_users.load() != 0) sched_yield();
    return 1;
}

// Storage goes through log_set_allocator's functions: malloc and free
// unless a test counts or refuses the requests.
void *plain_alloc(size_t size, void *) { return malloc(size); }
void plain_free(void *ptr, void *) { free(ptr); }
LogAllocFunc alloc_func = plain_alloc;
LogFreeFunc free_func = plain_free;
void *alloc_user_data = nullptr;

void *log_alloc(size_t size) { return alloc_func(size, alloc_user_data); }
void log_free(void *ptr) { free_func(ptr, alloc_user_data); }

// --- Clocks --------------------------------------------------------------------

double system_wall_clock() {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
LogClock monotonic_clock = monotonic_seconds;
LogClock wall_clock = system_wall_clock;

// When a message came, read before the lock is taken: the monotonic time for
// the floods, the wall time and its local date and time for the line.
struct Moment {
    double monotonic;
    int64_t time_ms;
    char stamp[LOG_STAMP_BYTES];
};

void take_moment(Moment &m) {
    m.monotonic = monotonic_clock();
    const double wall = wall_clock();
    m.time_ms = (int64_t)floor(wall * 1000.0);
    const time_t seconds = (time_t)(m.time_ms >= 0 ? m.time_ms / 1000 : (m.time_ms - 999) / 1000);
    const int32_t ms = (int32_t)(m.time_ms - (int64_t)seconds * 1000);
    struct tm local = {};
    localtime_r(&seconds, &local);
    // Each field within its width, whatever a broken clock gives.
    snprintf(m.stamp, sizeof m.stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u", (unsigned)(local.tm_year + 1900) % 10000u,
             (unsigned)(local.tm_mon + 1) % 100u, (unsigned)local.tm_mday % 100u, (unsigned)local.tm_hour % 100u,
             (unsigned)local.tm_min % 100u, (unsigned)local.tm_sec % 100u, (unsigned)ms % 1000u);
}

// --- Characters and cutting --------------------------------------------------

// Where the character that starts at i ends. A character is a lead byte and
// its continuation bytes, at most 4 in all, so even bytes that are not UTF-8
// count as characters and a cut line stays within LINE_BYTES.
int32_t next_char(const char *text, int32_t length, int32_t i) {
    int32_t j = i + 1;
    while (j < length && j - i < 4 && ((unsigned char)text[j] & 0xC0) == 0x80) j++;
    return j;
}

// The bytes of text to keep after a line of chars characters, with *cut set
// when the line is cut there and *added to the characters kept: all of text
// while the line stays within LOG_MAX_LINE_CHARS, else as many characters as
// leave room for the "…". -1 when none fit: the line itself must give up its
// last character for the "…".
int32_t bytes_to_keep(const char *text, int32_t length, int32_t chars, int32_t *cut, int32_t *added) {
    int32_t i = 0, n = 0;
    while (i < length && chars + n <= LOG_MAX_LINE_CHARS) {
        i = next_char(text, length, i);
        n++;
    }
    if (chars + n <= LOG_MAX_LINE_CHARS) {
        *cut = 0;
        *added = n;
        return length;
    }
    *cut = 1;
    const int32_t room = LOG_MAX_LINE_CHARS - 1 - chars;
    if (room < 0) {
        *added = 0;
        return -1;
    }
    int32_t keep = 0;
    for (int32_t k = 0; k < room; k++) keep = next_char(text, length, keep);
    *added = room;
    return keep;
}

// Start of the last character of a line's text.
int32_t last_char_start(const LogLine &line) {
    int32_t i = line.length - 1;
    while (i > 0 && line.length - i < 4 && ((unsigned char)line.text[i] & 0xC0) == 0x80) i--;
    return i;
}

// FNV-1a, continued from h over n bytes.
uint64_t hash_bytes(uint64_t h, const char *bytes, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        h ^= (unsigned char)bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}
constexpr uint64_t HASH_START = 14695981039346656037ull;

// The hash of what a fresh line holds for text: its kept bytes, and the "…"
// when it is cut.
uint64_t text_hash(const char *text, int32_t length) {
    int32_t cut = 0, added = 0;
    const int32_t keep = bytes_to_keep(text, length, 0, &cut, &added);
    const uint64_t h = hash_bytes(HASH_START, text, keep);
    return cut ? hash_bytes(h, ELLIPSIS, ELLIPSIS_BYTES) : h;
}

// The line as shown into dest (LOG_SHOWN_BYTES): as flags say, its stamp,
// its text and its count. Returns the bytes written, without a NUL.
int32_t compose(const LogLine &line, char *dest, int32_t flags = LOG_SHOW_TEXT) {
    int32_t n = 0;
    if (flags & LOG_SHOW_DATE) {
        memcpy(dest, line.stamp, LOG_STAMP_BYTES - 1);
        n = LOG_STAMP_BYTES - 1;
        dest[n++] = ' ';
    } else if (flags & LOG_SHOW_TIME) {
        // The time of day is the stamp after its date ("2025-03-14 ").
        constexpr int32_t DATE = 11;
        memcpy(dest, line.stamp + DATE, LOG_STAMP_BYTES - 1 - DATE);
        n = LOG_STAMP_BYTES - 1 - DATE;
        dest[n++] = ' ';
    }
    if (line.length) memcpy(dest + n, line.text, (size_t)line.length);
    n += line.length;
    if ((flags & LOG_SHOW_PLAIN_CUT) && line.cut) memcpy(dest + n - ELLIPSIS_BYTES, "...", 3);
    if (line.repeats > 1) n += snprintf(dest + n, COUNT_BYTES, " (\xc3\x97%d)", line.repeats);
    return n;
}

// --- The mirror ----------------------------------------------------------------

void mirror_bytes(const char *bytes, size_t length, const char *stamp) {
    MessageLog &log = message_log;
    if (!log.mirror_mid_line && stamp) {
        fputs(stamp, log.mirror);
        fputc(' ', log.mirror);
    }
    log.mirror_mid_line = 1;
    fwrite(bytes, 1, length, log.mirror);
}

void mirror_line_end(const char *stamp) {
    mirror_bytes("\n", 1, stamp);
    message_log.mirror_mid_line = 0;
}

// The stamp the mirror puts before a line, or nullptr when it puts none.
const char *mirror_stamp(const char *stamp) {
    return message_log.mirror_style == LOG_MIRROR_TIMED ? stamp : nullptr;
}

// Writes a line again with its count, stamped now. Caller holds the lock.
void mirror_count(LogLine &line, const Moment &now) {
    MessageLog &log = message_log;
    if (!log.mirror || line.repeats <= line.mirrored) return;
    // A line still open on the mirror ends first.
    if (log.mirror_mid_line) mirror_line_end(nullptr);
    char shown[LOG_SHOWN_BYTES];
    mirror_bytes(shown, (size_t)compose(line, shown), mirror_stamp(now.stamp));
    mirror_line_end(nullptr);
    line.mirrored = line.repeats;
}

// Writes every count that rose since the mirror last wrote it.
void mirror_counts(const Moment &now) {
    MessageLog &log = message_log;
    if (log.mirror_counts_since < 0) return;
    log.mirror_counts_since = -1;
    if (!log.mirror) return;
    const int32_t closed = log.count - (log.open ? 1 : 0);
    for (int32_t p = 0; p < closed; p++)
        mirror_count(log.lines[(log.first + p) % LOG_MAX_LINES], now);
}

// --- The lines -----------------------------------------------------------------

// Gives line room for needed bytes. On failure the line is left as it was.
int reserve_line(LogLine &line, int32_t needed) {
    if (needed <= line.capacity) return 1;
    int32_t capacity = line.capacity * 2;
    if (capacity < 64) capacity = 64;
    if (capacity > LINE_BYTES) capacity = LINE_BYTES;
    if (capacity < needed) capacity = needed;
    char *text = (char *)log_alloc((size_t)capacity);
    if (!text) return 0;
    if (line.text) {
        memcpy(text, line.text, (size_t)line.length);
        log_free(line.text);
    }
    line.text = text;
    line.capacity = capacity;
    return 1;
}

void reset_counts() {
    MessageLog &log = message_log;
    for (Kind &k : log.kinds) k = {};
    for (RecurringCount &r : log.recurring) r = {};
    log.kinds_due = HUGE_VAL;
    log.mirror_counts_since = -1;
}

// Drops every line and its storage. Caller holds the lock (or is the last user).
void release_lines() {
    for (LogLine &line : message_log.lines) {
        if (line.text) log_free(line.text);
        line = {};
    }
    message_log.first = 0;
    message_log.count = 0;
    message_log.open = 0;
    message_log.dropped = 0;
    message_log.changes++;
    message_log.clears++;
    for (int32_t &b : message_log.buckets) b = 0;
    reset_counts();
}

LogLine &line_at(int32_t position) {
    return message_log.lines[(message_log.first + position) % LOG_MAX_LINES];
}

LogLine *newest() { return message_log.count ? &line_at(message_log.count - 1) : nullptr; }

void touch(LogLine &line) { line.version = ++message_log.changes; }

int32_t slot_of(const LogLine &line) { return (int32_t)(&line - message_log.lines); }

void index_add(LogLine &line) {
    int32_t &head = message_log.buckets[line.hash & (BUCKETS - 1)];
    line.next_same = head;
    head = slot_of(line) + 1;
    line.indexed = 1;
}

void index_remove(LogLine &line) {
    if (!line.indexed) return;
    line.indexed = 0;
    int32_t *link = &message_log.buckets[line.hash & (BUCKETS - 1)];
    const int32_t mine = slot_of(line) + 1;
    while (*link && *link != mine) link = &message_log.lines[*link - 1].next_same;
    if (*link == mine) *link = line.next_same;
}

// A fresh, empty line after the newest; the oldest goes when the ring is
// full (its count written to the mirror first, when that rose). Its slot
// keeps the storage of the line that held it before.
LogLine &add_line(int32_t recurring, int32_t level, const Moment &now) {
    MessageLog &log = message_log;
    if (log.count == LOG_MAX_LINES) {
        mirror_count(log.lines[log.first], now);
        index_remove(log.lines[log.first]);
        log.first = (log.first + 1) % LOG_MAX_LINES;
        log.count--;
        log.dropped++;
    }
    log.count++;
    LogLine &line = line_at(log.count - 1);
    line.length = 0;
    line.chars = 0;
    line.cut = 0;
    line.repeats = 1;
    line.mirrored = 1;
    line.recurring = recurring;
    line.level = level;
    line.hash = 0;
    line.indexed = 0;
    line.seen = now.monotonic;
    line.time_ms = now.time_ms;
    memcpy(line.stamp, now.stamp, LOG_STAMP_BYTES);
    touch(line);
    return line;
}

void remove_newest() {
    message_log.count--;
    message_log.open = 0;
    message_log.changes++;
}

// Whether line holds exactly what text would leave in a fresh line.
int same_text(const LogLine &line, const char *text, int32_t length) {
    int32_t cut = 0, added = 0;
    const int32_t keep = bytes_to_keep(text, length, 0, &cut, &added);
    return line.cut == cut && line.length == keep + (cut ? ELLIPSIS_BYTES : 0) &&
           (keep == 0 || memcmp(line.text, text, (size_t)keep) == 0);
}

// The line a complete line of text repeats: for a recurring line, the
// recurring line of that text wherever it stands; else the newest line of
// that text and level that is recent, one of the LOG_RECENT_LINES newest or
// one that came within the flood period.
LogLine *find_repeat(const char *text, int32_t length, uint64_t hash, int32_t recurring, int32_t level,
                     const Moment &now) {
    MessageLog &log = message_log;
    const int32_t closed = log.count - (log.open ? 1 : 0);
    LogLine *best = nullptr;
    int32_t best_position = -1;
    for (int32_t at = log.buckets[hash & (BUCKETS - 1)]; at; at = log.lines[at - 1].next_same) {
        LogLine &line = log.lines[at - 1];
        if (line.hash != hash || line.recurring != recurring || (!recurring && line.level != level)) continue;
        const int32_t position = (at - 1 - log.first + LOG_MAX_LINES) % LOG_MAX_LINES;
        if (position <= best_position) continue;
        if (!recurring && position < closed - LOG_RECENT_LINES && now.monotonic - line.seen >= log.flood_seconds)
            continue;
        if (!same_text(line, text, length)) continue;
        best = &line;
        best_position = position;
    }
    return best;
}

// The count a recurring line of this hash has reached, kept past its line;
// the slot it is kept in.
RecurringCount *recurring_count(uint64_t hash) {
    RecurringCount *free_slot = nullptr;
    for (RecurringCount &r : message_log.recurring) {
        if (r.count > 0 && r.hash == hash) return &r;
        if (r.count == 0 && !free_slot) free_slot = &r;
    }
    // All taken: the lowest count gives its slot up.
    if (!free_slot) {
        free_slot = &message_log.recurring[0];
        for (RecurringCount &r : message_log.recurring)
            if (r.count < free_slot->count) free_slot = &r;
    }
    free_slot->hash = hash;
    free_slot->count = 0;
    return free_slot;
}

void count_repeat(LogLine &line, const Moment &now) {
    MessageLog &log = message_log;
    if (line.repeats < INT32_MAX) line.repeats++;
    line.seen = now.monotonic;
    touch(line);
    if (line.recurring) recurring_count(line.hash)->count = line.repeats;
    if (log.mirror && log.mirror_counts_since < 0) log.mirror_counts_since = now.monotonic;
}

// --- Appending -----------------------------------------------------------------

// Set when a segment found no memory for its text. Guarded by log_lock.
int out_of_memory = 0;

// Adds one segment of a message: length bytes up to (not including) a line
// end, which closes says there is. A whole line that repeats another only
// counts on it unless fresh says it must be added. Caller holds the lock.
void append_segment(const char *text, int32_t length, int closes, int32_t recurring, int32_t level,
                    const Moment &now, int fresh_only) {
    MessageLog &log = message_log;
    FILE *mirror = log.mirror;
    const char *stamp = mirror_stamp(now.stamp);
    uint64_t hash = 0;
    if (!log.open && closes) {
        hash = text_hash(text, length);
        LogLine *same = fresh_only ? nullptr : find_repeat(text, length, hash, recurring, level, now);
        if (same) {
            count_repeat(*same, now);
            return;
        }
    }
    const int fresh = !log.open;
    LogLine &line = fresh ? add_line(recurring, level, now) : *newest();
    if (fresh && recurring) {
        // A recurring line added anew goes on with the count it had.
        RecurringCount *r = recurring_count(hash);
        line.repeats = r->count + 1;
        r->count = line.repeats;
        if (line.repeats > 1 && mirror && log.mirror_counts_since < 0) log.mirror_counts_since = now.monotonic;
    }
    if (!line.cut && length > 0) {
        int32_t cut = 0, added = 0;
        int32_t keep = bytes_to_keep(text, length, line.chars, &cut, &added);
        // A line already at its full length gives up its last character to
        // the "…".
        const int32_t from = keep < 0 ? last_char_start(line) : line.length;
        if (keep < 0) keep = 0;
        if (!reserve_line(line, from + keep + (cut ? ELLIPSIS_BYTES : 0))) {
            out_of_memory = 1;
            if (fresh) remove_newest();
            return;
        }
        memcpy(line.text + from, text, (size_t)keep);
        line.length = from + keep;
        line.chars += added;
        if (cut) {
            memcpy(line.text + line.length, ELLIPSIS, ELLIPSIS_BYTES);
            line.length += ELLIPSIS_BYTES;
            line.chars = LOG_MAX_LINE_CHARS;
            line.cut = 1;
        }
        touch(line);
        if (mirror) {
            // A mirror that has already written the character given up keeps
            // it; it only gets the "…" too.
            mirror_bytes(text, (size_t)keep, stamp);
            if (cut) mirror_bytes(ELLIPSIS, ELLIPSIS_BYTES, stamp);
        }
    }
    log.open = !closes;
    if (closes) {
        if (mirror) mirror_line_end(stamp);
        line.hash = hash_bytes(HASH_START, line.text, line.length);
        // A line built from several messages that turns out to repeat the
        // line before goes into that line's count.
        int merged = 0;
        if (!fresh && log.count > 1) {
            LogLine &before = line_at(log.count - 2);
            if (!before.recurring && !line.recurring && before.level == line.level && before.cut == line.cut &&
                before.length == line.length &&
                (line.length == 0 || memcmp(before.text, line.text, (size_t)line.length) == 0)) {
                remove_newest();
                count_repeat(before, now);
                // The mirror has written this one already.
                before.mirrored = before.repeats;
                merged = 1;
            }
        }
        if (!merged) index_add(line);
    }
}

// Splits the formatted text at its line ends. Caller holds the lock. The
// mirror's stream stays locked meanwhile: the stamp, the text and the line
// end each go out in a call of their own, and a line another thread writes
// straight to the same stream (the headless banner on standard error) must
// come before or after them, not between.
void append_text(const char *text, int32_t length, int32_t recurring, int32_t level, const Moment &now,
                 int fresh_only = 0) {
    FILE *mirror = message_log.mirror;
    if (mirror) flockfile(mirror);
    int32_t at = 0;
    while (at < length) {
        const char *line_end = (const char *)memchr(text + at, '\n', (size_t)(length - at));
        const int32_t end = line_end ? (int32_t)(line_end - text) : length;
        append_segment(text + at, end - at, line_end != nullptr, recurring, level, now, fresh_only);
        at = line_end ? end + 1 : end;
    }
    if (mirror) {
        fflush(mirror);
        funlockfile(mirror);
    }
}

// --- Floods ----------------------------------------------------------------------

// "4,210": a count with its thousands marked.
void format_count(char *dest, size_t size, uint64_t n) {
    char digits[32];
    const int length = snprintf(digits, sizeof digits, "%llu", (unsigned long long)n);
    size_t out = 0;
    for (int i = 0; i < length && out + 1 < size; i++) {
        if (i > 0 && (length - i) % 3 == 0 && out + 2 < size) dest[out++] = ',';
        dest[out++] = digits[i];
    }
    dest[out] = '\0';
}

void update_kinds_due() {
    MessageLog &log = message_log;
    log.kinds_due = HUGE_VAL;
    for (const Kind &k : log.kinds)
        if (k.key && k.more > 0 && k.period_start + log.flood_seconds < log.kinds_due)
            log.kinds_due = k.period_start + log.flood_seconds;
}

// Ends the kind's period now: its count, if any, becomes one line, and while
// a flood goes on the next period counts from its start.
void end_period(Kind &k, const Moment &now) {
    MessageLog &log = message_log;
    if (k.more > 0) {
        char count[32];
        format_count(count, sizeof count, k.more);
        long seconds = lround(now.monotonic - k.period_start);
        if (seconds < 1) seconds = 1;
        char summary[256];
        int n = 0;
        if (k.noun) {
            n = snprintf(summary, sizeof summary, "%s more %s in the last %ld s\n", count, k.noun, seconds);
        } else {
            // A format's kind quotes its text up to the first value.
            const char *format = k.format ? k.format : "";
            int quoted = (int)strcspn(format, "%\n");
            while (quoted > 0 && (format[quoted - 1] == ' ' || format[quoted - 1] == ':')) quoted--;
            if (quoted > 80) quoted = 80;
            if (quoted > 0)
                n = snprintf(summary, sizeof summary, "%s more lines like \"%.*s\xe2\x80\xa6\" in the last %ld s\n",
                             count, quoted, format, seconds);
            else
                n = snprintf(summary, sizeof summary, "%s more lines of one kind in the last %ld s\n", count,
                             seconds);
        }
        if (n > 0) append_text(summary, n < (int)sizeof summary ? n : (int)sizeof summary - 1, 0, k.level, now, 1);
        // The flood goes on: the next period adds no line before its summary.
        k.shown = log.flood_lines;
    } else {
        k.shown = 0;
    }
    k.more = 0;
    k.period_start = now.monotonic;
}

// Ends every period that is over, or every one with lines counted when all
// is set. A summary never goes into the middle of a line being built.
void end_periods(const Moment &now, int all) {
    MessageLog &log = message_log;
    if (log.open) return;
    if (!all && now.monotonic < log.kinds_due) return;
    for (Kind &k : log.kinds)
        if (k.key && k.more > 0 && (all || now.monotonic - k.period_start >= log.flood_seconds)) end_period(k, now);
    update_kinds_due();
}

// What is due at now: summaries of periods that are over, and the mirror's
// counts once a period has passed since the first of them rose.
void catch_up(const Moment &now) {
    MessageLog &log = message_log;
    end_periods(now, 0);
    if (!log.open && log.mirror_counts_since >= 0 && now.monotonic - log.mirror_counts_since >= log.flood_seconds)
        mirror_counts(now);
}

// The kind of key, made when it is new; a kind whose period is over starts
// a new one first.
Kind &kind_for(const void *key, const char *noun, const char *format, int32_t level, const Moment &now) {
    MessageLog &log = message_log;
    Kind *found = nullptr, *free_kind = nullptr, *oldest = nullptr;
    for (Kind &k : log.kinds) {
        if (k.key == key) {
            found = &k;
            break;
        }
        if (!k.key) {
            if (!free_kind) free_kind = &k;
        } else if (!oldest || k.last_used < oldest->last_used) {
            oldest = &k;
        }
    }
    if (!found) {
        found = free_kind;
        if (!found) {
            // Every kind is taken: the one used longest ago is summed up now.
            found = oldest;
            if (found->more > 0) end_period(*found, now);
            update_kinds_due();
        }
        *found = {};
        found->key = key;
        found->period_start = now.monotonic;
    }
    found->noun = noun;
    found->format = format;
    found->level = level;
    found->last_used = now.monotonic;
    if (now.monotonic - found->period_start >= log.flood_seconds) {
        end_period(*found, now);
        update_kinds_due();
    }
    return *found;
}

// Whether a whole message of one kind is to be added (1) or only counted for
// its kind's summary (0). Caller holds the lock.
int admit(const void *key, const char *noun, const char *format, int32_t level, const Moment &now) {
    MessageLog &log = message_log;
    if (level != LOG_PERFORMER || log.flood_lines <= 0 || !key) return 1;
    Kind &k = kind_for(key, noun, format, level, now);
    if (k.shown < log.flood_lines) {
        k.shown++;
        return 1;
    }
    k.more++;
    if (k.more == 1 && k.period_start + log.flood_seconds < log.kinds_due)
        log.kinds_due = k.period_start + log.flood_seconds;
    return 0;
}

// Appends one message of level: a repeat of a recent line only counts, a
// message past its kind's limit only counts for the summary, the rest is
// added. Returns 1 when added, 0 when only counted. Caller holds the lock.
int append_message(const char *text, int32_t length, int32_t recurring, int32_t level, const void *key,
                    const char *noun, const char *format, const Moment &now) {
    MessageLog &log = message_log;
    catch_up(now);
    const char *first_end = (const char *)memchr(text, '\n', (size_t)length);
    const int one_line = first_end == text + length - 1;
    // A recurring line continuing someone's open line, or holding several
    // lines, is appended like any message.
    if (recurring && (log.open || !one_line)) recurring = 0;
    const int whole = !log.open && text[length - 1] == '\n';
    if (whole && one_line) {
        LogLine *same = find_repeat(text, length - 1, text_hash(text, length - 1), recurring, level, now);
        if (same) {
            count_repeat(*same, now);
            return 0;
        }
    }
    if (whole && !recurring && !admit(key, noun, format, level, now)) return 0;
    append_text(text, length, recurring, level, now);
    return 1;
}

// Formats outside the lock (on the stack when the message is short), then
// appends under it. Returns what append_message does, or -1 when dropped.
int32_t append_formatted(int32_t recurring, int32_t level, const char *noun, const char *format, va_list args) {
    if (!format || !enter_log()) return -1;
    level = level == LOG_DETAIL ? LOG_DETAIL : LOG_PERFORMER;
    Moment now;
    take_moment(now);
    char local[FORMAT_BYTES];
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(local, sizeof local, format, args);
    char *text = local;
    char *heap = nullptr;
    if (length >= (int)sizeof local) {
        heap = (char *)log_alloc((size_t)length + 1);
        if (heap) vsnprintf(heap, (size_t)length + 1, format, again);
        text = heap;
    }
    va_end(again);
    int32_t added = -1;
    if (length > 0 && text) {
        pthread_mutex_lock(&log_lock);
        out_of_memory = 0;
        added = append_message(text, length, recurring, level, noun ? (const void *)noun : (const void *)format,
                               noun, format, now);
        if (out_of_memory) added = -1;
        if (message_log.mirror) fflush(message_log.mirror);
        pthread_mutex_unlock(&log_lock);
    }
    if (heap) log_free(heap);
    leave_log();
    return added;
}

MessageLog::~MessageLog() {
    if (!close_log()) return;
    // A program that exits with its mirror still set (a command-line tool)
    // gets the counts and summaries still due, as log_flush writes them.
    if (mirror) {
        Moment now;
        take_moment(now);
        end_periods(now, 1);
        mirror_counts(now);
        fflush(mirror);
    }
    release_lines();
}

} // namespace

void log_init(void) {
    // The lock is ready from program load; after a log_shutdown it is made
    // afresh so that the log can be opened again.
    if (log_open.load() == 1) return;
    pthread_mutex_init(&log_lock, nullptr);
    log_open.store(1);
}

void log_message(int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_formatted(0, level, nullptr, format, args);
    va_end(args);
}

int32_t log_report(const char *noun, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t added = append_formatted(0, level, noun, format, args);
    va_end(args);
    return added;
}

void log_recurring(int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_formatted(1, level, nullptr, format, args);
    va_end(args);
}

void log_tick(void) {
    if (!enter_log()) return;
    // Most ticks find nothing due: they read no time of day.
    const double monotonic = monotonic_clock();
    pthread_mutex_lock(&log_lock);
    const MessageLog &log = message_log;
    const int due = (monotonic >= log.kinds_due && !log.open) ||
                    (log.mirror_counts_since >= 0 && monotonic - log.mirror_counts_since >= log.flood_seconds);
    pthread_mutex_unlock(&log_lock);
    if (due) {
        Moment now;
        take_moment(now);
        pthread_mutex_lock(&log_lock);
        catch_up(now);
        if (message_log.mirror) fflush(message_log.mirror);
        pthread_mutex_unlock(&log_lock);
    }
    leave_log();
}

void log_flush(void) {
    if (!enter_log()) return;
    Moment now;
    take_moment(now);
    pthread_mutex_lock(&log_lock);
    end_periods(now, 1);
    mirror_counts(now);
    if (message_log.mirror) fflush(message_log.mirror);
    pthread_mutex_unlock(&log_lock);
    leave_log();
}

void log_clear(void) {
    if (!enter_log()) return;
    pthread_mutex_lock(&log_lock);
    release_lines();
    pthread_mutex_unlock(&log_lock);
    leave_log();
}

// What a visitor is handed: the log itself, held still by the lock.
struct LogLines {
    const MessageLog *log;
};

int log_visit(LogVisitor visitor, void *context) {
    if (!enter_log()) return 0;
    pthread_mutex_lock(&log_lock);
    const MessageLog &log = message_log;
    const LogLines lines = {&log};
    LogState state;
    state.count = log.count;
    state.changes = log.changes;
    state.dropped = log.dropped;
    state.clears = log.clears;
    visitor(&lines, state, context);
    pthread_mutex_unlock(&log_lock);
    leave_log();
    return 1;
}

int32_t log_line_slot(const LogLines *lines, int32_t position) {
    return (lines->log->first + position) % LOG_MAX_LINES;
}

uint64_t log_line_version(const LogLines *lines, int32_t position) {
    return lines->log->lines[log_line_slot(lines, position)].version;
}

int32_t log_line_level(const LogLines *lines, int32_t position) {
    return lines->log->lines[log_line_slot(lines, position)].level;
}

int64_t log_line_time(const LogLines *lines, int32_t position) {
    return lines->log->lines[log_line_slot(lines, position)].time_ms;
}

int32_t log_line_shown(const LogLines *lines, int32_t position, char *dest, int32_t flags) {
    return compose(lines->log->lines[log_line_slot(lines, position)], dest, flags);
}

void log_set_allocator(LogAllocFunc alloc, LogFreeFunc release, void *user_data) {
    alloc_func = alloc && release ? alloc : plain_alloc;
    free_func = alloc && release ? release : plain_free;
    alloc_user_data = alloc && release ? user_data : nullptr;
}

void log_set_flood_limit(int32_t lines, double seconds) {
    if (!enter_log()) return;
    pthread_mutex_lock(&log_lock);
    message_log.flood_lines = lines > 0 ? lines : 0;
    message_log.flood_seconds = seconds > 0 ? seconds : LOG_FLOOD_SECONDS;
    update_kinds_due();
    pthread_mutex_unlock(&log_lock);
    leave_log();
}

void log_set_clocks(LogClock monotonic, LogClock wall) {
    monotonic_clock = monotonic ? monotonic : monotonic_seconds;
    wall_clock = wall ? wall : system_wall_clock;
}

void log_shutdown(void) {
    // Once closed, no operation is inside the log, so the lines and the lock
    // can go without taking the lock.
    if (!close_log()) return;
    release_lines();
    message_log.mirror = nullptr;
    message_log.mirror_style = LOG_MIRROR_PLAIN;
    pthread_mutex_destroy(&log_lock);
}

int32_t log_read(char *dest, int32_t size, int32_t flags) {
    if (dest && size > 0) dest[0] = '\0';
    if (!enter_log()) return 0;
    pthread_mutex_lock(&log_lock);
    const MessageLog &log = message_log;
    char shown[LOG_SHOWN_BYTES];
    int64_t length = 0;
    int32_t written = 0;
    const int32_t room = dest && size > 0 ? size - 1 : 0;
    for (int32_t p = 0; p < log.count; p++) {
        int32_t n = compose(line_at(p), shown, flags);
        if (p < log.count - 1 || !log.open) shown[n++] = '\n';
        const int32_t take = written + n <= room ? n : room - written;
        if (take > 0) {
            memcpy(dest + written, shown, (size_t)take);
            written += take;
        }
        length += n;
    }
    if (dest && size > 0) dest[written] = '\0';
    pthread_mutex_unlock(&log_lock);
    leave_log();
    return length > INT32_MAX ? INT32_MAX : (int32_t)length;
}

int32_t log_cut(char *dest, int32_t size, const char *text) {
    if (!dest || size <= 0) return 0;
    if (!text) text = "";
    const int32_t length = (int32_t)strnlen(text, INT32_MAX);
    int32_t cut = 0, added = 0;
    const int32_t keep = bytes_to_keep(text, length, 0, &cut, &added);
    int32_t n = 0;
    if (keep + (cut ? ELLIPSIS_BYTES : 0) <= size - 1) {
        memcpy(dest, text, (size_t)keep);
        n = keep;
        if (cut) {
            memcpy(dest + n, ELLIPSIS, ELLIPSIS_BYTES);
            n += ELLIPSIS_BYTES;
        }
    } else {
        // A buffer too small for the cut: as many whole characters as fit.
        while (n < length && next_char(text, length, n) <= size - 1) n = next_char(text, length, n);
        memcpy(dest, text, (size_t)n);
    }
    dest[n] = '\0';
    return n;
}

void log_mirror(FILE *stream, int32_t style) {
    if (!enter_log()) return;
    Moment now;
    take_moment(now);
    pthread_mutex_lock(&log_lock);
    MessageLog &log = message_log;
    // The stream that goes gets the counts it has not written yet.
    if (log.mirror) {
        mirror_counts(now);
        if (log.mirror_mid_line) mirror_line_end(nullptr);
        fflush(log.mirror);
    }
    log.mirror = stream;
    log.mirror_style = stream && style == LOG_MIRROR_TIMED ? LOG_MIRROR_TIMED : LOG_MIRROR_PLAIN;
    log.mirror_mid_line = 0;
    log.mirror_counts_since = -1;
    // A new stream starts with what is logged from now on.
    for (LogLine &line : log.lines) line.mirrored = line.repeats;
    pthread_mutex_unlock(&log_lock);
    leave_log();
}
