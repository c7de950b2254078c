// The message log: a ring of the last LOG_MAX_LINES lines, each cut at
// LOG_MAX_LINE_CHARS characters, guarded by the innermost lock of the
// program, and the visits through which a view reads them in place.
//
// Threads: any thread appends (the main thread, the audio thread, the sample
// workers, the OSC thread); only the main thread visits and clears. A message
// is formatted before the lock is taken; the lock is held to add it to its
// line (and to write the mirror), and for a visit, never to copy the log. The
// lines and the mirror fields are touched only under log_lock; the allocator
// is set only while no other thread logs. Every operation registers itself in
// log_users before it looks at log_open, and shutdown clears log_open before
// it waits for log_users to drain: so a late message either sees the log
// closed and returns, or is counted and finishes before the lock is destroyed
// and the storage released.

#include "log/log.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace {

// "…", which ends a cut line, and "×", which introduces a line's count.
const char ELLIPSIS[] = "\xe2\x80\xa6";
constexpr int32_t ELLIPSIS_BYTES = 3;
// A character is at most 4 bytes, so a cut line holds at most this many.
constexpr int32_t LINE_BYTES = (LOG_MAX_LINE_CHARS - 1) * 4 + ELLIPSIS_BYTES;
// Room for " (×2147483647)".
constexpr int32_t COUNT_BYTES = 16;
static_assert(LINE_BYTES + COUNT_BYTES == LOG_SHOWN_BYTES, "a line as shown fits LOG_SHOWN_BYTES");
// Messages up to this long are formatted on the stack, the audio thread's
// among them; it holds any one line whole.
constexpr int32_t FORMAT_BYTES = 4096;
static_assert(FORMAT_BYTES > LINE_BYTES, "a line fits the formatting buffer");

struct LogLine {
    char *text;          // length bytes (no line end, no NUL) in capacity bytes of storage
    int32_t length;
    int32_t capacity;
    int32_t chars;       // characters in text
    int32_t cut;         // 1 once cut: the rest of the line is dropped
    int32_t repeats;     // times logged: in a row, or recurring
    int32_t recurring;   // added by log_recurring
    uint64_t version;    // the log's change count when the line last changed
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
    FILE *mirror;                 // also receives every appended message, or nullptr
    int32_t mirror_style;         // LOG_MIRROR_PLAIN or LOG_MIRROR_TIMED
    int32_t mirror_mid_line;      // 1 when the mirror's next byte continues a line
    // The storage still held when the process exits is released here, after
    // the log has been closed to the background threads that are still
    // running. The lock stays: a thread may be about to look at log_open.
    ~MessageLog();
};

// PTHREAD_MUTEX_INITIALIZER gives the default attributes, so messages logged
// by code that runs before main (or by tests that never call log_init) are
// safe too.
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
MessageLog message_log = {};

// Whether the mirror wants time stamps, readable without the lock so that the
// clock and the time zone are consulted before it is taken. A stale value
// only stamps (or leaves unstamped) the message that races with log_mirror.
std::atomic<int32_t> mirror_timed{0};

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

// The line as shown: its text and its count, into dest (LOG_SHOWN_BYTES).
// Returns the bytes written, without a NUL. With plain_cut, a cut line ends
// in "..." instead of "…", for a font without that glyph.
int32_t compose(const LogLine &line, char *dest, int plain_cut = 0) {
    if (line.length) memcpy(dest, line.text, (size_t)line.length);
    int32_t n = line.length;
    if (plain_cut && line.cut) memcpy(dest + n - ELLIPSIS_BYTES, "...", 3);
    if (line.repeats > 1) n += snprintf(dest + n, COUNT_BYTES, " (\xc3\x97%d)", line.repeats);
    return n;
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
}

LogLine &line_at(int32_t position) {
    return message_log.lines[(message_log.first + position) % LOG_MAX_LINES];
}

LogLine *newest() { return message_log.count ? &line_at(message_log.count - 1) : nullptr; }

void touch(LogLine &line) { line.version = ++message_log.changes; }

// A fresh, empty line after the newest; the oldest goes when the ring is
// full. Its slot keeps the storage of the line that held it before.
LogLine &add_line(int32_t recurring) {
    MessageLog &log = message_log;
    if (log.count == LOG_MAX_LINES) {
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
    line.recurring = recurring;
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

// --- The mirror ----------------------------------------------------------------

void mirror_bytes(const char *bytes, size_t length, const char *stamp) {
    MessageLog &log = message_log;
    if (!log.mirror_mid_line && stamp) fputs(stamp, log.mirror);
    log.mirror_mid_line = 1;
    fwrite(bytes, 1, length, log.mirror);
}

void mirror_line_end(const char *stamp) {
    mirror_bytes("\n", 1, stamp);
    message_log.mirror_mid_line = 0;
}

// --- Appending -----------------------------------------------------------------

// Adds one segment of a message: length bytes up to (not including) a line
// end, which closes says there is. Caller holds the lock.
void append_segment(const char *text, int32_t length, int closes, int32_t recurring, const char *stamp) {
    MessageLog &log = message_log;
    FILE *mirror = log.mirror;
    if (!log.open && closes) {
        // A whole line: a repeat of the line before, or of the recurring
        // line it reports again, only raises that line's count.
        LogLine *same = nullptr;
        if (recurring) {
            for (int32_t p = log.count - 1; p >= 0 && !same; p--) {
                LogLine &line = line_at(p);
                if (line.recurring && same_text(line, text, length)) same = &line;
            }
        } else {
            LogLine *last = newest();
            if (last && !last->recurring && same_text(*last, text, length)) same = last;
        }
        if (same) {
            same->repeats++;
            touch(*same);
            if (mirror) {
                char shown[LOG_SHOWN_BYTES];
                mirror_bytes(shown, (size_t)compose(*same, shown), stamp);
                mirror_line_end(stamp);
            }
            return;
        }
    }
    const int fresh = !log.open;
    LogLine &line = fresh ? add_line(recurring) : *newest();
    if (!line.cut && length > 0) {
        int32_t cut = 0, added = 0;
        int32_t keep = bytes_to_keep(text, length, line.chars, &cut, &added);
        // A line already at its full length gives up its last character to
        // the "…".
        const int32_t from = keep < 0 ? last_char_start(line) : line.length;
        if (keep < 0) keep = 0;
        if (!reserve_line(line, from + keep + (cut ? ELLIPSIS_BYTES : 0))) {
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
        // A line built from several messages that turns out to repeat the
        // line before goes into that line's count.
        if (!fresh && log.count > 1) {
            LogLine &before = line_at(log.count - 2);
            if (!before.recurring && !line.recurring && before.cut == line.cut && before.length == line.length &&
                (line.length == 0 || memcmp(before.text, line.text, (size_t)line.length) == 0)) {
                before.repeats++;
                touch(before);
                remove_newest();
            }
        }
    }
}

// Splits the formatted text at its line ends. Caller holds the lock. The
// mirror's stream stays locked meanwhile: the stamp, the text and the line
// end each go out in a call of their own, and a line another thread writes
// straight to the same stream (the headless banner on standard error) must
// come before or after them, not between.
void append_text(const char *text, int32_t length, int32_t recurring, const char *stamp) {
    FILE *mirror = message_log.mirror;
    if (mirror) flockfile(mirror);
    // A recurring line continuing someone's open line, or holding several
    // lines, is appended like any message.
    if (recurring && (message_log.open || memchr(text, '\n', (size_t)length) != text + length - 1)) recurring = 0;
    int32_t at = 0;
    while (at < length) {
        const char *line_end = (const char *)memchr(text + at, '\n', (size_t)(length - at));
        const int32_t end = line_end ? (int32_t)(line_end - text) : length;
        append_segment(text + at, end - at, line_end != nullptr, recurring, stamp);
        at = line_end ? end + 1 : end;
    }
    if (mirror) {
        fflush(mirror);
        funlockfile(mirror);
    }
}

// The local time to the millisecond, "YYYY-MM-DD HH:MM:SS.mmm ", into dest.
void format_stamp(char *dest, size_t size) {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local = {};
    localtime_r(&now.tv_sec, &local);
    snprintf(dest, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000L);
}

// Formats outside the lock (on the stack when the message is short), then
// appends under it.
void append_formatted(int32_t recurring, const char *format, va_list args) {
    if (!format || !enter_log()) return;
    char stamp[64];
    const int timed = mirror_timed.load(std::memory_order_relaxed);
    if (timed) format_stamp(stamp, sizeof stamp);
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
    if (length > 0 && text) {
        pthread_mutex_lock(&log_lock);
        append_text(text, length, recurring,
                    timed && message_log.mirror_style == LOG_MIRROR_TIMED ? stamp : nullptr);
        pthread_mutex_unlock(&log_lock);
    }
    if (heap) log_free(heap);
    leave_log();
}

MessageLog::~MessageLog() {
    if (close_log()) release_lines();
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
    (void)level; // both levels are shown alike
    va_list args;
    va_start(args, format);
    append_formatted(0, format, args);
    va_end(args);
}

void log_recurring(int32_t level, const char *format, ...) {
    (void)level;
    va_list args;
    va_start(args, format);
    append_formatted(1, format, args);
    va_end(args);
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

int32_t log_line_shown(const LogLines *lines, int32_t position, char *dest, int plain_cut) {
    return compose(lines->log->lines[log_line_slot(lines, position)], dest, plain_cut);
}

void log_set_allocator(LogAllocFunc alloc, LogFreeFunc release, void *user_data) {
    alloc_func = alloc && release ? alloc : plain_alloc;
    free_func = alloc && release ? release : plain_free;
    alloc_user_data = alloc && release ? user_data : nullptr;
}

void log_shutdown(void) {
    // Once closed, no operation is inside the log, so the lines and the lock
    // can go without taking the lock.
    if (!close_log()) return;
    release_lines();
    message_log.mirror = nullptr;
    message_log.mirror_style = LOG_MIRROR_PLAIN;
    mirror_timed.store(0, std::memory_order_relaxed);
    pthread_mutex_destroy(&log_lock);
}

int32_t log_read(char *dest, int32_t size) {
    if (dest && size > 0) dest[0] = '\0';
    if (!enter_log()) return 0;
    pthread_mutex_lock(&log_lock);
    const MessageLog &log = message_log;
    char shown[LOG_SHOWN_BYTES];
    int64_t length = 0;
    int32_t written = 0;
    const int32_t room = dest && size > 0 ? size - 1 : 0;
    for (int32_t p = 0; p < log.count; p++) {
        int32_t n = compose(line_at(p), shown);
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
    const int32_t timed = stream && style == LOG_MIRROR_TIMED ? 1 : 0;
    pthread_mutex_lock(&log_lock);
    message_log.mirror = stream;
    message_log.mirror_style = timed ? LOG_MIRROR_TIMED : LOG_MIRROR_PLAIN;
    message_log.mirror_mid_line = 0;
    mirror_timed.store(timed, std::memory_order_relaxed);
    pthread_mutex_unlock(&log_lock);
    leave_log();
}
