// The set recorder: a ring of bytes from the OSC thread and a ring of
// controls from the main thread to a writer thread that turns each queued
// "/play" message and each control into one oscdump line of a score file.
//
// Threads: record_play (OSC thread) is the byte ring's only producer: it
// writes the bytes past ring_head and then publishes the new head with a
// release store; the writer is the only consumer and publishes ring_tail the
// same way. recording and producer_busy form a handshake: the producer counts
// itself busy before it looks at recording, so once record_stop has cleared
// recording and seen producer_busy at 0, no producer touches the ring until
// the next record_start. The control ring works the same way with the main
// thread as its producer (control_head, control_tail); record_start and
// record_stop run on that thread too, so no control is ever being queued
// while they reset or stop. The counters are relaxed: each has one writer.
// record_start, record_stop, record_path run on the main thread.
#include "record/record.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "engine/audio.h"
#include "log/log.h"
#include "samples/samples.h"

int32_t record_block_frames = 1024;
uint32_t record_queue_bytes = RECORD_QUEUE_BYTES;
int32_t record_writer_held = 0;

namespace {

// The noun for a count in the log's summaries: "1 /play message", "2 /play messages".
const char *plural(unsigned long long count, const char *one, const char *many) { return count == 1 ? one : many; }

uint8_t ring[RECORD_QUEUE_BYTES];
uint32_t ring_capacity = RECORD_QUEUE_BYTES;  // set by record_start while no producer runs
uint64_t ring_head = 0;                       // bytes ever queued; the producer's
uint64_t ring_tail = 0;                       // bytes ever taken; the writer's

int32_t recording = 0;
int32_t producer_busy = 0;
int32_t writer_stop = 0;
int32_t writer_active = 0;    // 1 from record_start until the writer thread ends
bool writer_joinable = false; // main thread only

uint64_t written_count = 0;   // the writer's: messages whose line reached the file whole
uint64_t queue_lost = 0;      // the producer's: messages that did not fit
uint64_t unwritable = 0;      // the writer's: messages the line format cannot hold
// After a failure to write (failed set): messages the writer held or had
// written into a file that is gone (the writer's), and those offered since
// (the producer's). failure is the errno, or RECORD_REMOVED; the writer sets
// it before failed, and nothing changes it until the next record_start.
uint64_t not_written = 0;
uint64_t after_failure = 0;
int32_t failed = 0;
int failure = 0;
constexpr int RECORD_REMOVED = -1;  // the file (or its folder) was removed
uint32_t kernel_drops_at_start = 0;  // set by record_start before the writer runs

// One control as the main thread queues it.
enum ControlKind : int32_t { CONTROL_GAIN, CONTROL_SILENCE, CONTROL_AUDITION };
struct Control {
    uint64_t after;           // ring_head when it was queued: it follows the messages before
    double time;              // when the output takes it, on the /play messages' scale
    float gain;               // CONTROL_GAIN: the output factor
    ControlKind kind;
};
Control controls[RECORD_CONTROLS];
// An audition's message, in the byte ring's record format, beside its
// control (by the same slot).
uint8_t auditions[RECORD_CONTROLS][RECORD_AUDITION_BYTES];
uint64_t auditions_written = 0; // the writer's
uint64_t control_head = 0;    // controls ever queued; the main thread's
uint64_t control_tail = 0;    // controls ever taken; the writer's
uint64_t control_lost = 0;    // the main thread's: controls that found the ring full
uint64_t gains_written = 0;   // the writer's
uint64_t silences_written = 0;

uint64_t pushed_count = 0;    // the producer's: messages queued, the number of the last one

// What the engine did, as the audio thread notes it (engine_note_hook): a
// ring of its own with the audio thread as the one producer, which never
// waits and never allocates; a note that does not fit is counted as lost.
constexpr uint32_t NOTE_RING = 8192;
EngineNote notes[NOTE_RING];
uint64_t note_head = 0;       // the audio thread's
uint64_t note_tail = 0;       // the writer's
uint64_t notes_lost = 0;      // the audio thread's
int32_t note_busy = 0;        // the producer handshake, as producer_busy

pthread_t writer;
FILE *out = nullptr;          // the header goes through it; the writer writes its descriptor
char current_path[PATH_MAX] = "";

// What the writer has formatted and not yet written, and where each
// message's line ends in it, so that a write that fails part way says which
// messages reached the file.
constexpr size_t OUT_BUFFER_BYTES = 64 * 1024;
char out_buffer[OUT_BUFFER_BYTES];
size_t out_used = 0;
uint32_t out_ends[OUT_BUFFER_BYTES / 16];  // a /play line is longer than 16 bytes
uint32_t out_end_count = 0;

// --- The ring -----------------------------------------------------------------
//
// One queued message: u32 length of the whole record, u32 time tag seconds,
// u32 time tag fraction, u32 argument count, the type letters, then each
// value: 4 bytes for i f c r m, 8 for h d t, a u32 length and the bytes for
// s S b, nothing for T F N I.

// The bytes a value of fixed size takes: 4 for i f c m, 8 for h d t, none
// for T F N I (nor for a type the line format does not know).
uint32_t fixed_bytes(char type) {
    switch (type) {
    case LO_INT32:
    case LO_FLOAT:
    case LO_CHAR:
    case LO_MIDI: return 4;
    case LO_INT64:
    case LO_DOUBLE:
    case LO_TIMETAG: return 8;
    default: return 0;
    }
}

bool is_sized(char type) { return type == LO_STRING || type == LO_SYMBOL || type == LO_BLOB; }

uint32_t value_bytes(char type, const lo_arg *a) {
    switch (type) {
    case LO_STRING:
    case LO_SYMBOL: return 4 + (uint32_t)strlen((const char *)a);
    case LO_BLOB: return 4 + (uint32_t)lo_blob_datasize((lo_blob)a);
    default: return fixed_bytes(type);
    }
}

void put(uint64_t at, const void *src, uint32_t n) {
    if (n == 0) return;  // T, F, N and I have no value (and liblo no pointer)
    const uint32_t start = (uint32_t)(at % ring_capacity);
    const uint32_t first = n < ring_capacity - start ? n : ring_capacity - start;
    memcpy(ring + start, src, first);
    memcpy(ring, (const uint8_t *)src + first, n - first);
}

void get(uint64_t at, void *dest, uint32_t n) {
    const uint32_t start = (uint32_t)(at % ring_capacity);
    const uint32_t first = n < ring_capacity - start ? n : ring_capacity - start;
    memcpy(dest, ring + start, first);
    memcpy((uint8_t *)dest + first, ring, n - first);
}

uint64_t push(const char *types, lo_arg **argv, int argc, lo_message msg) {
    lo_timetag tt = msg ? lo_message_get_timestamp(msg) : LO_TT_IMMEDIATE;
    if (tt.sec == LO_TT_IMMEDIATE.sec && tt.frac == LO_TT_IMMEDIATE.frac) lo_timetag_now(&tt);
    uint64_t need = 16 + (uint64_t)argc;
    for (int i = 0; i < argc; i++) need += value_bytes(types[i], argv[i]);
    const uint64_t head = ring_head;
    const uint64_t tail = std::atomic_ref<uint64_t>(ring_tail).load(std::memory_order_acquire);
    if (need > ring_capacity - (head - tail)) {
        relaxed_store(queue_lost, relaxed_load(queue_lost) + 1);
        return 0;
    }
    const uint32_t fields[4] = {(uint32_t)need, tt.sec, tt.frac, (uint32_t)argc};
    uint64_t at = head;
    put(at, fields, sizeof fields);
    at += sizeof fields;
    put(at, types, (uint32_t)argc);
    at += (uint32_t)argc;
    for (int i = 0; i < argc; i++) {
        const lo_arg *a = argv[i];
        switch (types[i]) {
        case LO_STRING:
        case LO_SYMBOL: {
            const uint32_t n = (uint32_t)strlen((const char *)a);
            put(at, &n, 4);
            put(at + 4, a, n);
            at += 4 + n;
            break;
        }
        case LO_BLOB: {
            const uint32_t n = (uint32_t)lo_blob_datasize((lo_blob)a);
            put(at, &n, 4);
            put(at + 4, lo_blob_dataptr((lo_blob)a), n);
            at += 4 + n;
            break;
        }
        default: {
            // liblo's values lie at 4-byte steps; memcpy reads them whatever
            // their alignment.
            const uint32_t n = value_bytes(types[i], a);
            put(at, a, n);
            at += n;
            break;
        }
        }
    }
    std::atomic_ref<uint64_t>(ring_head).store(at, std::memory_order_release);
    pushed_count++;
    return pushed_count;
}

// The audio thread's notes (engine_note_hook).
void note_engine(const EngineNote *n) {
    std::atomic_ref<int32_t>(note_busy).fetch_add(1);
    if (std::atomic_ref<int32_t>(recording).load()) {
        const uint64_t head = note_head;
        if (head - std::atomic_ref<uint64_t>(note_tail).load(std::memory_order_acquire) >= NOTE_RING) {
            relaxed_store(notes_lost, relaxed_load(notes_lost) + 1);
        } else {
            notes[head % NOTE_RING] = *n;
            std::atomic_ref<uint64_t>(note_head).store(head + 1, std::memory_order_release);
        }
    }
    std::atomic_ref<int32_t>(note_busy).fetch_sub(1, std::memory_order_release);
}

bool write_all(const char *text, size_t n, int *why, bool message = false);

// Writes the notes up to queued. Returns false once a write failed.
bool write_notes(uint64_t queued, int *why, bool *dirty) {
    uint64_t taken = note_tail;
    while (taken != queued) {
        const EngineNote n = notes[taken % NOTE_RING];
        char line[256];
        int len = 0;
        switch (n.kind) {
        case NOTE_ADMIT: len = setfile_admit_line(line, sizeof line, n.message, n.frame); break;
        case NOTE_CLOCK: len = setfile_clock_line(line, sizeof line, n.frame, n.anchor, n.offset); break;
        case NOTE_BUS: {
            // The clock in force, then the bus at the recording's first block.
            len = setfile_clock_line(line, sizeof line, n.anchor_frame, n.anchor, n.offset);
            if (!write_all(line, (size_t)len, why)) return false;
            len = setfile_bus_line(line, sizeof line, n.frame, (int32_t)n.message, n.compressor, n.gain);
            break;
        }
        default: break;
        }
        if (len > 0 && !write_all(line, (size_t)len, why)) return false;
        *dirty = true;
        taken++;
        std::atomic_ref<uint64_t>(note_tail).store(taken, std::memory_order_release);
    }
    return true;
}

// --- Lines ------------------------------------------------------------------

uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Formats one queued message (record holds it whole) to address into line.
// Returns 1 with the line, 0 when a value cannot be written in the set
// file's format, -1 when memory ran out.
int format_message(const uint8_t *record, SetLine *line, const char *address = "/play") {
    const uint32_t sec = read_u32(record + 4), frac = read_u32(record + 8);
    const uint32_t argc = read_u32(record + 12);
    const char *types = (const char *)record + 16;
    const uint8_t *p = record + 16 + argc;
    if (setfile_line_start(line, sec, frac, address, types, argc) < 0) return -1;
    for (uint32_t i = 0; i < argc; i++) {
        uint32_t n = fixed_bytes(types[i]);
        if (is_sized(types[i])) {
            n = read_u32(p);
            p += 4;
        }
        const int got = setfile_line_value(line, types[i], p, n);
        if (got <= 0) return got;
        p += n;
    }
    return setfile_line_end(line);
}

// --- The writer ---------------------------------------------------------------

// Writes n bytes to the recording's descriptor; the count written before a
// failure into *done.
bool write_fd(const char *text, size_t n, size_t *done, int *why) {
    *done = 0;
    while (*done < n) {
        const ssize_t got = write(fileno(out), text + *done, n - *done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *why = got < 0 && errno ? errno : EIO;
            return false;
        }
        *done += (size_t)got;
    }
    return true;
}

// Writes what is held: the messages whose lines reached the file whole are
// written, the rest are not.
bool flush_held(int *why) {
    size_t done = 0;
    const bool ok = out_used == 0 || write_fd(out_buffer, out_used, &done, why);
    uint64_t whole = 0;
    for (uint32_t k = 0; k < out_end_count; k++) whole += ok || out_ends[k] <= done ? 1 : 0;
    relaxed_store(written_count, relaxed_load(written_count) + whole);
    relaxed_store(not_written, relaxed_load(not_written) + (out_end_count - whole));
    out_used = 0;
    out_end_count = 0;
    return ok;
}

// Holds one line for the file, a message's when message is set; writes what
// is held first when it would not fit. After a failure (why set) a message
// is counted as not written.
bool write_all(const char *text, size_t n, int *why, bool message) {
    if (*why == 0 && (out_used + n > OUT_BUFFER_BYTES || out_end_count == sizeof out_ends / sizeof out_ends[0]))
        flush_held(why);
    if (*why != 0) {
        if (message) relaxed_store(not_written, relaxed_load(not_written) + 1);
        return false;
    }
    if (n > OUT_BUFFER_BYTES) {  // a line of large blobs goes out alone
        size_t done;
        const bool ok = write_fd(text, n, &done, why);
        if (message) {
            uint64_t &count = ok ? written_count : not_written;
            relaxed_store(count, relaxed_load(count) + 1);
        }
        return ok;
    }
    memcpy(out_buffer + out_used, text, n);
    out_used += n;
    if (message) out_ends[out_end_count++] = (uint32_t)out_used;
    return true;
}

// Why the recording failed, as the log says it.
const char *failure_text(int why) {
    switch (why) {
    case RECORD_REMOVED: return "the file was removed (or its folder)";
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EFBIG: return "the file reached the size limit";
    case EPIPE: return "the reader went away";
    case EIO: return "the disk failed to write";
    default: return strerror(why);
    }
}

// Whether the file is still there: a removed file (or folder) takes what is
// written into it along.
bool file_removed(void) {
    struct stat st;
    return fstat(fileno(out), &st) == 0 && st.st_nlink == 0;
}

// Messages queued and not taken: after a failure, none of them is written.
uint64_t queued_messages(uint64_t tail) {
    const uint64_t head = std::atomic_ref<uint64_t>(ring_head).load(std::memory_order_acquire);
    uint64_t count = 0;
    while (tail != head) {
        uint32_t length;
        get(tail, &length, 4);
        tail += length;
        count++;
    }
    return count;
}

// Every message offered to the recording that is not in its file.
uint64_t not_recorded(void) {
    return relaxed_load(queue_lost) + relaxed_load(unwritable) + relaxed_load(not_written) +
           relaxed_load(after_failure);
}

// One control's line, timed in the file's time tag column.
int format_control(const Control &c, char *line, size_t size) {
    if (c.kind == CONTROL_SILENCE) return setfile_silence_line(line, size, c.time);
    return setfile_gain_line(line, size, c.time, c.gain);
}

// Writes every queued control that follows no more than the messages taken
// so far (tail). Returns false once a write failed (why set).
bool write_controls(uint64_t tail, int *why, bool *dirty) {
    uint64_t taken = control_tail;
    const uint64_t queued = std::atomic_ref<uint64_t>(control_head).load(std::memory_order_acquire);
    SetLine audition = {};
    while (taken != queued) {
        const Control c = controls[taken % RECORD_CONTROLS];
        if (c.after > tail) break;
        if (c.kind == CONTROL_AUDITION) {
            const int got = format_message(auditions[taken % RECORD_CONTROLS], &audition, SET_AUDITION_ADDRESS);
            if (got < 0) {
                *why = ENOMEM;
                setfile_line_free(&audition);
                return false;
            }
            if (got == 0) {
                // A text the line cannot hold: lost, as such a /play is.
                relaxed_store(control_lost, relaxed_load(control_lost) + 1);
            } else {
                if (!write_all(audition.text, audition.length, why)) {
                    setfile_line_free(&audition);
                    return false;
                }
                relaxed_store(auditions_written, relaxed_load(auditions_written) + 1);
            }
            *dirty = true;
            taken++;
            std::atomic_ref<uint64_t>(control_tail).store(taken, std::memory_order_release);
            continue;
        }
        char line[128];
        const int n = format_control(c, line, sizeof line);
        if (!write_all(line, (size_t)n, why)) {
            setfile_line_free(&audition);
            return false;
        }
        uint64_t &count = c.kind == CONTROL_GAIN ? gains_written : silences_written;
        relaxed_store(count, relaxed_load(count) + 1);
        *dirty = true;
        taken++;
        std::atomic_ref<uint64_t>(control_tail).store(taken, std::memory_order_release);
    }
    setfile_line_free(&audition);
    return true;
}

// Notes each sample file the bank has loaded since the last look (from the
// first, at the start: those loaded before the recording began are the
// set's too), once per file, however many rates it was loaded at.
void note_samples(int32_t *noted, std::vector<std::string> *paths, int *why, bool *dirty) {
    const int32_t count = sample_bank_count();
    for (; *noted < count && *why == 0; (*noted)++) {
        const Sample *sample = sample_bank_entry(*noted);
        if (!sample || !sample->under_root[0]) continue;
        // Only a file of this samples folder: the bank keeps what an engine
        // started on another folder loaded.
        char full[PATH_MAX + 600];
        snprintf(full, sizeof full, "%s/%s", samples_root ? samples_root : "./samples/", sample->under_root);
        struct stat st;
        if (stat(full, &st) != 0 || (uint64_t)st.st_dev != sample->file.device ||
            (uint64_t)st.st_ino != sample->file.inode)
            continue;
        bool known = false;
        for (const std::string &p : *paths) known = known || p == sample->under_root;
        if (known) continue;
        paths->emplace_back(sample->under_root);
        SetSample note = {sample->under_root, sample->file.size, sample->file.modified_ns, sample->hash};
        char line[700];
        const int n = setfile_sample_line(line, sizeof line, &note);
        if (n > 0 && (size_t)n < sizeof line) write_all(line, (size_t)n, why);
        *dirty = true;
    }
}

void *writer_main(void *) {
    SetLine line = {};
    uint8_t *record = nullptr;
    size_t record_capacity = 0;
    uint64_t lost_marked = 0;     // queue losses already noted in the file
    uint64_t lost_logged = 0;     // ... and in the log
    double lost_logged_at = -RECORD_LOST_REPORT_SECONDS;
    double flushed_at = monotonic_seconds();
    double looked_at = flushed_at;  // when the file was last seen to be there
    bool dirty = false;
    int why = 0;                  // errno of a failed write; 0 while all is well
    uint64_t tail = ring_tail;
    uint64_t controls_lost_marked = 0;   // the same for the controls
    uint64_t controls_lost_logged = 0;
    double controls_lost_logged_at = -RECORD_LOST_REPORT_SECONDS;
    // Messages the kernel dropped before the OSC server read them are not
    // in the file either: they are noted where they were found missing.
    uint32_t kernel_marked = kernel_drops_at_start;
    int32_t samples_noted = 0;
    std::vector<std::string> sample_paths;

    for (;;) {
        if (std::atomic_ref<int32_t>(record_writer_held).load(std::memory_order_acquire)) {
            const timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        const bool stopping = std::atomic_ref<int32_t>(writer_stop).load(std::memory_order_acquire);
        // Read before the messages' head: a note names a message queued
        // before it, which is then written before the note.
        const uint64_t notes_queued = std::atomic_ref<uint64_t>(note_head).load(std::memory_order_acquire);
        const uint64_t head = std::atomic_ref<uint64_t>(ring_head).load(std::memory_order_acquire);
        const uint64_t controls_queued =
            std::atomic_ref<uint64_t>(control_head).load(std::memory_order_acquire);
        const bool had_work = tail != head || control_tail != controls_queued || note_tail != notes_queued;
        while (why == 0 && tail != head) {
            // The controls made before this message arrived come before it.
            if (!write_controls(tail, &why, &dirty)) break;
            uint32_t length;
            get(tail, &length, 4);
            if (length > record_capacity) {
                uint8_t *grown = (uint8_t *)realloc(record, length);
                if (!grown) {
                    why = ENOMEM;
                    break;
                }
                record = grown;
                record_capacity = length;
            }
            get(tail, record, length);
            tail += length;
            std::atomic_ref<uint64_t>(ring_tail).store(tail, std::memory_order_release);
            errno = 0;
            const int got = format_message(record, &line);
            if (got < 0) {
                why = ENOMEM;
                relaxed_store(not_written, relaxed_load(not_written) + 1);
            } else if (got == 0) {
                relaxed_store(unwritable, relaxed_load(unwritable) + 1);
                char note[160];
                const int n = setfile_lost_line(note, sizeof note, SET_LOSS_TEXT, 1);
                write_all(note, (size_t)n, &why);
            } else {
                write_all(line.text, line.length, &why, true);
            }
            dirty = true;
        }
        if (why == 0) write_controls(tail, &why, &dirty);
        note_samples(&samples_noted, &sample_paths, &why, &dirty);
        if (why == 0 && tail == head) write_notes(notes_queued, &why, &dirty);
        const uint64_t controls_lost = relaxed_load(control_lost);
        if (why == 0 && controls_lost > controls_lost_marked) {
            char note[160];
            const int n = setfile_lost_line(note, sizeof note, SET_LOSS_CONTROLS,
                                            controls_lost - controls_lost_marked);
            write_all(note, (size_t)n, &why);
            controls_lost_marked = controls_lost;
            dirty = true;
        }
        // Counted by the main thread; it only grows.
        const uint32_t kernel = relaxed_load(engine_counters.dropped[DROP_KERNEL]);
        if (why == 0 && kernel != kernel_marked) {
            char note[160];
            const int n = setfile_lost_line(note, sizeof note, SET_LOSS_KERNEL, (uint32_t)(kernel - kernel_marked));
            write_all(note, (size_t)n, &why);
            kernel_marked = kernel;
            dirty = true;
        }
        const uint64_t lost = relaxed_load(queue_lost);
        if (why == 0 && lost > lost_marked) {
            char note[160];
            const int n = setfile_lost_line(note, sizeof note, SET_LOSS_QUEUE_FULL, lost - lost_marked);
            write_all(note, (size_t)n, &why);
            lost_marked = lost;
            dirty = true;
        }
        const double now = monotonic_seconds();
        if (lost > lost_logged && (now - lost_logged_at >= RECORD_LOST_REPORT_SECONDS || stopping)) {
            log_message(0, "recording %s: %llu /play %s lost so far: the queue was full (is "
                           "the disk too slow?)\n",
                        current_path, (unsigned long long)lost, plural(lost, "message", "messages"));
            lost_logged = lost;
            lost_logged_at = now;
        }
        if (controls_lost > controls_lost_logged &&
            (now - controls_lost_logged_at >= RECORD_LOST_REPORT_SECONDS || stopping)) {
            log_message(0, "recording %s: %llu %s lost so far: the "
                           "queue was full (is the disk too slow?)\n",
                        current_path, (unsigned long long)controls_lost,
                        plural(controls_lost, "Gain dB change or Silence all press",
                               "Gain dB changes or Silence all presses"));
            controls_lost_logged = controls_lost;
            controls_lost_logged_at = now;
        }
        if (why == 0 && (stopping || now - looked_at >= RECORD_CHECK_SECONDS)) {
            looked_at = now;
            if (file_removed()) why = RECORD_REMOVED;
        }
        if (why == 0 && dirty && (stopping || now - flushed_at >= RECORD_FLUSH_SECONDS)) {
            flush_held(&why);
            flushed_at = now;
            dirty = false;
        }
        if (why != 0) break;
        // record_stop sets writer_stop only once no producer can queue more.
        if (stopping && tail == std::atomic_ref<uint64_t>(ring_head).load(std::memory_order_acquire) &&
            control_tail == std::atomic_ref<uint64_t>(control_head).load(std::memory_order_acquire) &&
            note_tail == std::atomic_ref<uint64_t>(note_head).load(std::memory_order_acquire))
            break;
        if (!had_work) {
            const timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }

    if (why == 0) flush_held(&why);
    if (why == 0 && file_removed()) why = RECORD_REMOVED;
    if (why != 0) {
        // Nothing more goes into the file: what it held is counted, and
        // what is offered from now on (record_play counts it once recording
        // is cleared and failed set; what is queued before that, here).
        failure = why;
        const bool stopped = std::atomic_ref<int32_t>(writer_stop).load(std::memory_order_acquire);
        if (why == RECORD_REMOVED) {
            relaxed_store(not_written, relaxed_load(not_written) + relaxed_load(written_count) + out_end_count);
            relaxed_store(written_count, (uint64_t)0);
            out_used = 0;
            out_end_count = 0;
        } else {
            flush_held(&why);  // counts what it still held as not written
        }
        // Once record_stop has asked the writer to end, no producer queues
        // any more; before, the producers are told to count instead.
        if (!stopped) std::atomic_ref<int32_t>(failed).store(1);
        std::atomic_ref<int32_t>(recording).store(0);
        while (std::atomic_ref<int32_t>(producer_busy).load() != 0) {
            const timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        relaxed_store(not_written, relaxed_load(not_written) + queued_messages(tail));
    }
    if (fclose(out) != 0 && why == 0) why = errno ? errno : EIO;
    out = nullptr;
    const unsigned long long written = relaxed_load(written_count);
    const unsigned long long lost = relaxed_load(queue_lost) + relaxed_load(unwritable);
    // The controls, when the set had any.
    char controls_text[160] = "";
    const unsigned long long gains = relaxed_load(gains_written), silences = relaxed_load(silences_written),
                             controls_lost = relaxed_load(control_lost);
    const unsigned long long heard = relaxed_load(auditions_written);
    if (gains + silences + controls_lost + heard > 0) {
        int n = snprintf(controls_text, sizeof controls_text,
                         "; %llu Gain dB %s and %llu Silence all %s", gains,
                         plural(gains, "change", "changes"), silences, plural(silences, "press", "presses"));
        if (heard > 0 && n > 0 && (size_t)n < sizeof controls_text)
            n += snprintf(controls_text + n, sizeof controls_text - (size_t)n, "; %llu %s", heard,
                          plural(heard, "audition", "auditions"));
        if (controls_lost > 0 && n > 0 && (size_t)n < sizeof controls_text)
            snprintf(controls_text + n, sizeof controls_text - (size_t)n, ", %llu lost", controls_lost);
    }
    if (why != 0) {
        log_message(0, "recording stopped: cannot write %s: %s (%llu /play %s written, "
                       "%llu not recorded so far%s; playback goes on)\n",
                    current_path, failure_text(why), written, plural(written, "message", "messages"),
                    (unsigned long long)not_recorded(), controls_text);
    } else {
        log_message(0, "recording %s stopped: %llu /play %s written, %llu lost%s\n", current_path, written,
                    plural(written, "message", "messages"), lost, controls_text);
    }
    free(record);
    setfile_line_free(&line);
    std::atomic_ref<int32_t>(writer_active).store(0, std::memory_order_release);
    return nullptr;
}

// --- Starting -------------------------------------------------------------------

// The folder a path names, resolved, and the path's last part.
bool resolved_parent(const char *path, char *parent, size_t size, const char **name) {
    const char *slash = strrchr(path, '/');
    *name = slash ? slash + 1 : path;
    char folder[PATH_MAX];
    if (!slash) snprintf(folder, sizeof folder, ".");
    else if (slash == path) snprintf(folder, sizeof folder, "/");
    else snprintf(folder, sizeof folder, "%.*s", (int)(slash - path), path);
    char real[PATH_MAX];
    if (!realpath(folder, real)) return false;
    snprintf(parent, size, "%s", real);
    return true;
}

// Opens path for a new recording, never over an existing regular file: the
// first free "STEM-N.EXT" is taken instead. Returns the descriptor with
// chosen set, or -1 with errno set.
int open_recording(const char *path, char *chosen, size_t size) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    snprintf(chosen, size, "%s", path);
    int fd = open(chosen, flags, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    const char *slash = strrchr(path, '/');
    const char *dot = strrchr(path, '.');
    if (!dot || (slash && dot < slash) || dot == (slash ? slash + 1 : path)) dot = path + strlen(path);
    for (int n = 2; n < 1000; n++) {
        snprintf(chosen, size, "%.*s-%d%s", (int)(dot - path), path, n, dot);
        fd = open(chosen, flags, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The header: what vorn-render needs to render the set with the settings it
// was played with, and when it began.
bool write_header(FILE *f, const char *path) {
    char started[80] = "";
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char date[32], zone[8];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    strftime(zone, sizeof zone, "%z", &local);
    snprintf(started, sizeof started, "%s.%03ld %s", date, now.tv_nsec / 1000000, zone);
    const float gain = relaxed_load(output_gain);
    char root[PATH_MAX];
    const char *root_text = samples_root ? samples_root : "./samples/";
    if (realpath(root_text, root)) {
        const size_t n = strlen(root);
        if (n + 1 < sizeof root && (n == 0 || root[n - 1] != '/')) {
            root[n] = '/';
            root[n + 1] = '\0';
        }
        root_text = root;
    }
    const char *name = strrchr(path, '/');
    SetHeader h;
    h.file_name = name ? name + 1 : path;
    h.version = VORN_VERSION;
    h.started = started;
    h.rate = engine_sample_rate;
    h.channels = channel_count;
    h.output_gain = gain;
    h.compressor = relaxed_load(compressor_on);
    h.shape_compensation = relaxed_load(shape_gain_compensation);
    h.samples = root_text;
    h.polyphony = relaxed_load(polyphony);
    h.pool = sound_pool_size;
    // The engine's last block: what the driver granted once it has run.
    const int32_t block = relaxed_load(engine_counters.block_frames);
    h.block = block > 0 ? block : record_block_frames;
    h.limiter = relaxed_load(limiter_on);
    // Nothing has sounded yet: the bus is at rest, and the bounce starts
    // exactly where the live engine did.
    h.with_engine = relaxed_load(engine_counters.played) == 0 && relaxed_load(engine_counters.waiting) == 0 &&
                    relaxed_load(engine_counters.loading) == 0;
    return setfile_write_header(f, &h) && fflush(f) == 0;
}

}  // namespace

int record_path_allowed(const char *path, const char *samples, char *why, size_t size) {
    struct stat st;
    if (stat(path, &st) == 0) {
        const char *kind = S_ISREG(st.st_mode)    ? nullptr
                           : S_ISDIR(st.st_mode)  ? "a folder"
                           : S_ISFIFO(st.st_mode) ? "a pipe (FIFO)"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "not a file";
        if (kind) {
            snprintf(why, size, "cannot record to %s: it is %s, not a regular file", path, kind);
            return 0;
        }
    }
    char root[PATH_MAX], parent[PATH_MAX];
    const char *name;
    if (realpath(samples && *samples ? samples : "./samples/", root) &&
        resolved_parent(path, parent, sizeof parent, &name)) {
        const size_t n = strlen(root);
        const bool inside = strncmp(parent, root, n) == 0 &&
                            (parent[n] == '\0' || parent[n] == '/' || (n == 1 && root[0] == '/'));
        if (inside) {
            snprintf(why, size,
                     "cannot record to %s: it is inside the samples folder %s, where it would be "
                     "taken for a sample",
                     path, root);
            return 0;
        }
    }
    return 1;
}

namespace {

// Joins the writer once it has ended; after a failure, stops counting what
// is offered and logs the recording's last word on it.
void finish_writer(void) {
    pthread_join(writer, nullptr);
    writer_joinable = false;
    if (failure == 0) return;
    std::atomic_ref<int32_t>(failed).store(0);
    while (std::atomic_ref<int32_t>(producer_busy).load() != 0) {
        const timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    log_message(0, "recording %s: %llu written, %llu not recorded: %s\n", current_path,
                (unsigned long long)relaxed_load(written_count), (unsigned long long)not_recorded(),
                failure_text(failure));
}

}  // namespace

int record_start(const char *path) {
    if (writer_joinable && !std::atomic_ref<int32_t>(writer_active).load(std::memory_order_acquire))
        finish_writer();
    if (std::atomic_ref<int32_t>(writer_active).load(std::memory_order_acquire)) {
        if (relaxed_load(recording))
            log_message(0, "already recording to %s\n", current_path);
        else
            log_message(0, "cannot record yet: the last recording (%s) is still being written\n",
                        current_path);
        return 0;
    }
    char wanted[PATH_MAX];
    if (path && *path) {
        snprintf(wanted, sizeof wanted, "%s", path);
    } else {
        const time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        strftime(wanted, sizeof wanted, "vorn-set-%Y%m%d-%H%M%S.txt", &local);
    }
    char refusal[PATH_MAX + 200];
    if (!record_path_allowed(wanted, samples_root, refusal, sizeof refusal)) {
        log_message(0, "%s\n", refusal);
        return 0;
    }
    char chosen[PATH_MAX];
    const int fd = open_recording(wanted, chosen, sizeof chosen);
    if (fd < 0) {
        log_message(0, "cannot record to %s: %s\n", wanted, strerror(errno));
        return 0;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        log_message(0, "cannot record to %s: %s\n", chosen, strerror(errno));
        close(fd);
        return 0;
    }
    if (!write_header(f, chosen)) {
        log_message(0, "cannot record to %s: %s\n", chosen, strerror(errno ? errno : EIO));
        fclose(f);
        return 0;
    }
    if (strcmp(chosen, wanted) != 0)
        log_message(0, "%s exists already; recording to %s instead\n", wanted, chosen);

    // No producer is inside the ring (recording is 0 and producer_busy was
    // seen at 0 when the last recording stopped), so it can be reset.
    snprintf(current_path, sizeof current_path, "%s", chosen);
    out = f;
    ring_capacity = record_queue_bytes >= 64 && record_queue_bytes <= RECORD_QUEUE_BYTES
                        ? record_queue_bytes
                        : RECORD_QUEUE_BYTES;
    std::atomic_ref<uint64_t>(ring_head).store(0);
    std::atomic_ref<uint64_t>(ring_tail).store(0);
    relaxed_store(written_count, (uint64_t)0);
    relaxed_store(queue_lost, (uint64_t)0);
    relaxed_store(unwritable, (uint64_t)0);
    relaxed_store(not_written, (uint64_t)0);
    relaxed_store(after_failure, (uint64_t)0);
    std::atomic_ref<int32_t>(failed).store(0);
    failure = 0;
    out_used = 0;
    out_end_count = 0;
    std::atomic_ref<uint64_t>(control_head).store(0);
    std::atomic_ref<uint64_t>(control_tail).store(0);
    relaxed_store(control_lost, (uint64_t)0);
    relaxed_store(gains_written, (uint64_t)0);
    relaxed_store(silences_written, (uint64_t)0);
    pushed_count = 0;
    std::atomic_ref<uint64_t>(note_head).store(0);
    std::atomic_ref<uint64_t>(note_tail).store(0);
    relaxed_store(notes_lost, (uint64_t)0);
    relaxed_store(auditions_written, (uint64_t)0);
    std::atomic_ref<int32_t>(writer_stop).store(0);
    std::atomic_ref<int32_t>(writer_active).store(1);
    kernel_drops_at_start = relaxed_load(engine_counters.dropped[DROP_KERNEL]);
    // The writer takes no signals: a reader that goes away makes its write
    // fail with EPIPE instead of ending the program, and SIGINT and SIGTERM
    // stay with the threads that handle them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int created = pthread_create(&writer, nullptr, writer_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        std::atomic_ref<int32_t>(writer_active).store(0);
        log_message(0, "cannot record to %s: no writer thread\n", chosen);
        fclose(f);
        out = nullptr;
        return 0;
    }
    writer_joinable = true;
    // The next block notes the clock and the bus as the recording begins.
    relaxed_store(engine_note_hook, note_engine);
    std::atomic_ref<uint32_t>(bus_note_requests).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(recording).store(1);
    log_message(0, "recording the set to %s\n", chosen);
    return 1;
}

void record_stop(void) {
    if (!writer_joinable) return;
    std::atomic_ref<int32_t>(recording).store(0);
    while (std::atomic_ref<int32_t>(producer_busy).load() != 0 || std::atomic_ref<int32_t>(note_busy).load() != 0) {
        const timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    std::atomic_ref<int32_t>(writer_stop).store(1, std::memory_order_release);
    // A writer stuck in a write (a full pipe, a hung network disk) is not
    // waited for without end: the program must be able to quit.
    for (int waited = 0; waited < 500; waited++) {
        if (!std::atomic_ref<int32_t>(writer_active).load(std::memory_order_acquire)) break;
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (std::atomic_ref<int32_t>(writer_active).load(std::memory_order_acquire)) {
        log_message(0, "recording %s: the writer is stuck writing; it finishes on its own\n",
                    current_path);
        return;  // still joinable: the next record_start joins it once it ends
    }
    finish_writer();
}

int record_running(void) { return std::atomic_ref<int32_t>(recording).load(std::memory_order_relaxed); }

const char *record_path(void) { return current_path; }

uint64_t record_written(void) { return relaxed_load(written_count); }

uint64_t record_lost(void) { return not_recorded(); }

uint64_t record_play(const char *types, lo_arg **argv, int argc, lo_message msg) {
    std::atomic_ref<int32_t>(producer_busy).fetch_add(1);
    uint64_t number = 0;
    if (std::atomic_ref<int32_t>(recording).load())
        number = push(types, argv, argc, msg);
    else if (std::atomic_ref<int32_t>(failed).load())
        relaxed_store(after_failure, relaxed_load(after_failure) + 1);
    std::atomic_ref<int32_t>(producer_busy).fetch_sub(1, std::memory_order_release);
    return number;
}

uint64_t record_controls_written(void) {
    return relaxed_load(gains_written) + relaxed_load(silences_written);
}

uint64_t record_controls_lost(void) { return relaxed_load(control_lost); }

namespace {

// When the output takes a control made now, on the /play messages' time
// scale: the audio thread reads the gain and the silence requests as it
// begins a block, so the block after the one it rendered last (engine_clock,
// block_frames long) is the first to hear it. A /play time less clock_offset
// is an engine time; a control's engine time plus clock_offset is then its
// time on that scale. Before the first block, the first block starts about
// now.
double control_time(void) {
    // The audio thread writes both once a block; one a block old only moves
    // the control by that block, as a press during a render does anyway.
    const double clock = relaxed_load(engine_clock);
    const int32_t frames = relaxed_load(engine_counters.block_frames);
    const int32_t rate = engine_sample_rate;
    if (std::isnan(clock) || rate <= 0) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
    }
    return clock + (double)frames / (double)rate + relaxed_load(clock_offset);
}

// The byte ring's record of a message, flat into dest (size bytes), with the
// time of now as its time tag. Returns its length, or 0 when it does not fit.
uint32_t flatten(const char *types, lo_arg **argv, int argc, uint8_t *dest, uint32_t size) {
    lo_timetag tt;
    lo_timetag_now(&tt);
    uint64_t need = 16 + (uint64_t)argc;
    for (int i = 0; i < argc; i++) need += value_bytes(types[i], argv[i]);
    if (need > size) return 0;
    const uint32_t fields[4] = {(uint32_t)need, tt.sec, tt.frac, (uint32_t)argc};
    memcpy(dest, fields, sizeof fields);
    uint8_t *at = dest + sizeof fields;
    memcpy(at, types, (size_t)argc);
    at += argc;
    for (int i = 0; i < argc; i++) {
        const lo_arg *a = argv[i];
        if (types[i] == LO_STRING || types[i] == LO_SYMBOL || types[i] == LO_BLOB) {
            const bool blob = types[i] == LO_BLOB;
            const uint32_t n = blob ? (uint32_t)lo_blob_datasize((lo_blob)a) : (uint32_t)strlen((const char *)a);
            memcpy(at, &n, 4);
            if (n > 0) memcpy(at + 4, blob ? lo_blob_dataptr((lo_blob)a) : (const void *)a, n);
            at += 4 + n;
        } else {
            const uint32_t n = value_bytes(types[i], a);
            if (n > 0) memcpy(at, a, n);
            at += n;
        }
    }
    return (uint32_t)need;
}

void queue_control(ControlKind kind, float gain, const char *types = nullptr, lo_arg **argv = nullptr,
                   int argc = 0) {
    if (!std::atomic_ref<int32_t>(recording).load()) return;
    Control c;
    // The messages queued so far arrived before the control was made; those
    // queued from now on, after it.
    c.after = std::atomic_ref<uint64_t>(ring_head).load(std::memory_order_acquire);
    c.time = control_time();
    c.gain = gain;
    c.kind = kind;
    const uint64_t head = control_head;
    if (head - std::atomic_ref<uint64_t>(control_tail).load(std::memory_order_acquire) >= RECORD_CONTROLS) {
        relaxed_store(control_lost, relaxed_load(control_lost) + 1);
        return;
    }
    // The writer reads a slot's message only once head has passed it.
    if (kind == CONTROL_AUDITION && !flatten(types, argv, argc, auditions[head % RECORD_CONTROLS], RECORD_AUDITION_BYTES)) {
        relaxed_store(control_lost, relaxed_load(control_lost) + 1);
        return;
    }
    controls[head % RECORD_CONTROLS] = c;
    std::atomic_ref<uint64_t>(control_head).store(head + 1, std::memory_order_release);
}

}  // namespace

void record_set_output_gain(float gain) {
    audio_set_output_gain(gain);
    queue_control(CONTROL_GAIN, gain);
}

void record_silence_all(void) {
    audio_silence_all();
    queue_control(CONTROL_SILENCE, 0);
}

void record_audition(const char *types, lo_arg **argv, int argc) {
    if (!types || argc < 0 || (argc > 0 && !argv)) return;
    queue_control(CONTROL_AUDITION, 0, types, argv, argc);
}

uint64_t record_auditions_written(void) { return relaxed_load(auditions_written); }
