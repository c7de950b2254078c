// The message log: one process-wide text in a Dear ImGui text buffer, guarded
// by the innermost lock of the program.
//
// Threads: any thread appends (the main thread, the audio thread, the sample
// workers, the OSC thread); only the main thread draws and clears. The text
// and the mirror stream are touched only under log_lock. Every operation
// registers itself in log_users before it looks at log_open, and shutdown
// clears log_open before it waits for log_users to drain: so a late message
// either sees the log closed and returns, or is counted and finishes before
// the lock is destroyed and the storage released.

#include "log/log.h"

#include <imgui.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace {

struct MessageLog {
    ImGuiTextBuffer text;       // every message since the last clear, NUL-terminated
    pthread_mutex_t lock;       // guards text and the mirror fields
    FILE *mirror;               // also receives every appended message, or nullptr
    int32_t mirror_style;       // LOG_MIRROR_PLAIN or LOG_MIRROR_TIMED
    int32_t mirror_line_start;  // 1 when the mirror's next byte starts a line
    // The storage still held when the process exits is released here, after
    // the log has been closed to the background threads that are still
    // running. The lock stays: a thread may be about to look at log_open.
    ~MessageLog();
};

// PTHREAD_MUTEX_INITIALIZER gives the default attributes, so messages logged
// by code that runs before main (or by tests that never call log_init) are
// safe too.
MessageLog message_log = {ImGuiTextBuffer(), PTHREAD_MUTEX_INITIALIZER, nullptr, LOG_MIRROR_PLAIN, 1};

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

// Storage goes through the allocator that Dear ImGui is set up with (the text
// buffer's own), fetched directly so that a message logged on a worker
// thread does not touch the allocation counters of the UI's context.
void *log_alloc(size_t size) {
    ImGuiMemAllocFunc alloc_func;
    ImGuiMemFreeFunc free_func;
    void *user_data;
    ImGui::GetAllocatorFunctions(&alloc_func, &free_func, &user_data);
    return alloc_func(size, user_data);
}

void log_free(void *ptr) {
    ImGuiMemAllocFunc alloc_func;
    ImGuiMemFreeFunc free_func;
    void *user_data;
    ImGui::GetAllocatorFunctions(&alloc_func, &free_func, &user_data);
    free_func(ptr, user_data);
}

// Drops the text and its storage. Caller holds the lock (or is the last user).
void release_text(ImVector<char> &buf) {
    if (!buf.Data) return;
    log_free(buf.Data);
    buf.Data = nullptr;
    buf.Size = 0;
    buf.Capacity = 0;
}

// Makes room for needed bytes, growing to the larger of twice the old
// capacity and needed. ImVector::reserve does not check the allocation, so the
// buffer is grown here: on failure it is left exactly as it was.
int reserve_text(ImVector<char> &buf, int needed) {
    if (needed <= buf.Capacity) return 1;
    int64_t capacity = (int64_t)buf.Capacity * 2;
    if (capacity < needed || capacity > INT_MAX) capacity = needed;
    char *data = (char *)log_alloc((size_t)capacity);
    if (!data) return 0;
    if (buf.Data) {
        memcpy(data, buf.Data, (size_t)buf.Size);
        log_free(buf.Data);
    }
    buf.Data = data;
    buf.Capacity = (int)capacity;
    return 1;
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

// Writes length bytes of text to the mirror; with a stamp, the stamp goes
// before every line that starts in the text, so a line built from several
// messages is stamped once. Caller holds the lock.
void write_mirror(const char *text, size_t length, const char *stamp) {
    FILE *out = message_log.mirror;
    if (!stamp) {
        fwrite(text, 1, length, out);
    } else {
        size_t at = 0;
        while (at < length) {
            if (message_log.mirror_line_start) fputs(stamp, out);
            const char *line_end = (const char *)memchr(text + at, '\n', length - at);
            const size_t end = line_end ? (size_t)(line_end - text) + 1 : length;
            fwrite(text + at, 1, end - at, out);
            message_log.mirror_line_start = line_end ? 1 : 0;
            at = end;
        }
    }
    fflush(out);
}

MessageLog::~MessageLog() {
    if (close_log()) release_text(text.Buf);
}

} // namespace

void log_init(void) {
    // The lock is ready from program load; after a log_shutdown it is made
    // afresh so that the log can be opened again.
    if (log_open.load() == 1) return;
    pthread_mutex_init(&message_log.lock, nullptr);
    log_open.store(1);
}

void log_message(int32_t level, const char *format, ...) {
    (void)level; // both levels are shown alike
    if (!format || !enter_log()) return;
    char stamp[64];
    const int timed = mirror_timed.load(std::memory_order_relaxed);
    if (timed) format_stamp(stamp, sizeof stamp);
    pthread_mutex_lock(&message_log.lock);
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    ImVector<char> &buf = message_log.text.Buf;
    if (length > 0) {
        // The new text starts at the old NUL; an empty buffer has none yet.
        const int offset = buf.Size ? buf.Size - 1 : 0;
        const int64_t needed = (int64_t)offset + length + 1;
        if (needed <= INT_MAX && reserve_text(buf, (int)needed)) {
            vsnprintf(buf.Data + offset, (size_t)length + 1, format, args);
            buf.Data[needed - 1] = '\0';
            buf.Size = (int)needed;
            if (message_log.mirror)
                write_mirror(buf.Data + offset, (size_t)length,
                             timed && message_log.mirror_style == LOG_MIRROR_TIMED ? stamp : nullptr);
        }
    }
    va_end(args);
    pthread_mutex_unlock(&message_log.lock);
    leave_log();
}

void log_clear(void) {
    if (!enter_log()) return;
    pthread_mutex_lock(&message_log.lock);
    release_text(message_log.text.Buf);
    pthread_mutex_unlock(&message_log.lock);
    leave_log();
}

void log_draw(void) {
    if (!enter_log()) return;
    // The text is handed over with the lock held, so no writer can move or
    // free the storage while Dear ImGui reads it.
    pthread_mutex_lock(&message_log.lock);
    const ImVector<char> &buf = message_log.text.Buf;
    if (buf.Data)
        ImGui::TextUnformatted(buf.Data, buf.Data + buf.Size - 1);
    else
        ImGui::TextUnformatted("");
    pthread_mutex_unlock(&message_log.lock);
    leave_log();
}

void log_shutdown(void) {
    // Once closed, no operation is inside the log, so the text and the lock
    // can go without taking the lock.
    if (!close_log()) return;
    release_text(message_log.text.Buf);
    message_log.mirror = nullptr;
    message_log.mirror_style = LOG_MIRROR_PLAIN;
    mirror_timed.store(0, std::memory_order_relaxed);
    pthread_mutex_destroy(&message_log.lock);
}

int32_t log_read(char *dest, int32_t size) {
    if (dest && size > 0) dest[0] = '\0';
    if (!enter_log()) return 0;
    pthread_mutex_lock(&message_log.lock);
    const ImVector<char> &buf = message_log.text.Buf;
    const int32_t length = buf.Size ? buf.Size - 1 : 0;
    if (dest && size > 0) {
        const int32_t n = length < size - 1 ? length : size - 1;
        if (n > 0) memcpy(dest, buf.Data, (size_t)n);
        dest[n] = '\0';
    }
    pthread_mutex_unlock(&message_log.lock);
    leave_log();
    return length;
}

void log_mirror(FILE *stream, int32_t style) {
    if (!enter_log()) return;
    const int32_t timed = stream && style == LOG_MIRROR_TIMED ? 1 : 0;
    pthread_mutex_lock(&message_log.lock);
    message_log.mirror = stream;
    message_log.mirror_style = timed ? LOG_MIRROR_TIMED : LOG_MIRROR_PLAIN;
    message_log.mirror_line_start = 1;
    mirror_timed.store(timed, std::memory_order_relaxed);
    pthread_mutex_unlock(&message_log.lock);
    leave_log();
}
