// The "/play" method that turns one OSC message into a Sound through the
// codec of osc/play.cpp, and the liblo server thread that receives messages
// on a UDP port, its socket's receive buffer and the kernel's drops on it,
// and the one log line of every message sent to another address.
//
// Threads: server_init, server_stop, server_port, server_receive_granted and
// server_poll_drops run on the main thread (or an exit hook) and are the
// only users of server_thread, its socket and the drops counted. The
// handlers run on liblo's server thread, one message at a time, so
// extra_args_warned and the line the catch-all builds need no lock.
#include "osc/server.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/base.h"
#include "log/log.h"
#include "engine/audio.h"
#include "record/record.h"

bool extra_args_warned = false;
uint32_t undecodable_messages = 0;
uint32_t early_messages = 0;

int32_t server_receive_buffer = SERVER_RECEIVE_BUFFER;

static lo_server_thread server_thread = nullptr;
// The running server's socket, what the kernel granted it, and the drops of
// it already counted. Main thread.
static int server_socket = -1;
static int32_t receive_granted = 0;
static uint32_t kernel_drops_counted = 0;

// --- Dropped messages ------------------------------------------------------
//
// A sender that keeps sending bad messages must not fill the log: each kind
// of drop is a report of the log's, which counts repeats on their line and
// sums up a flood of distinct ones.

// What the log's summaries count for each kind.
static const char UNDECODABLE_NOUN[] = "/play messages that cannot be decoded";
static const char EARLY_NOUN[] = "/play messages due too far ahead";
static const char OTHER_ADDRESS_NOUN[] = "messages to other addresses";
static const char LIBLO_ERROR_NOUN[] = "liblo server errors";

static void report_undecodable(const PlayFault &fault, int argc) {
    undecodable_messages++;
    char why[96];
    switch (fault.kind) {
    case PLAY_TOO_FEW:
        snprintf(why, sizeof why, "it has %d arguments, at least %d are needed", argc,
                 PLAY_REQUIRED_ARGS);
        break;
    case PLAY_NOT_TEXT:
        snprintf(why, sizeof why, "argument %d has type '%c' where a text belongs", fault.position,
                 fault.tag);
        break;
    case PLAY_NOT_NUMBER:
        snprintf(why, sizeof why, "argument %d has type '%c' where a number belongs", fault.position,
                 fault.tag);
        break;
    }
    counters_drop(DROP_UNDECODABLE, why);
    log_report(UNDECODABLE_NOUN, 0, "play server dropped a message it cannot decode: %s\n", why);
}

// A sequencer schedules a second or two ahead; a message due minutes or days
// later comes from a clock that is not the engine's.
static void report_early(double ahead) {
    early_messages++;
    log_report(EARLY_NOUN, 0,
               "play server dropped a message due %.1f s ahead of the engine clock: "
               "are the clocks of the two machines in step?\n",
               ahead);
}

// --- The "/play" message ----------------------------------------------------

static int start_event(const PlayEvent *event, uint64_t message, SoundRef *ref);

int play_handler(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                 void *user_data) {
    (void)path;
    (void)user_data;
    // Every message is recorded as it came, the undecodable ones too: the
    // bounce decodes them as this handler does.
    uint64_t message = 0;
    if (types && argc >= 0 && (argv || argc == 0)) message = record_play(types, argv, argc, msg);
    // This thread and an audition in the window count it; the window reads it.
    std::atomic_ref<uint32_t>(engine_counters.received).fetch_add(1, std::memory_order_relaxed);
    PlayEvent e;
    PlayFault fault;
    if (!play_decode(types, argv, argc, &e, &fault)) {
        report_undecodable(fault, argc < 0 ? 0 : argc);
        return 0;
    }
    if (argc > PLAY_ARGC && !extra_args_warned) {
        log_message(0, "play server unexpectedly received extra parameters, maybe update Vorn?\n");
        extra_args_warned = true;
    }
    start_event(&e, message, nullptr);
    return 0;
}

// What the handler does with a decoded message: drops what makes no Sound
// (speed 0, due too far ahead, no record), else fills a Sound and hands it
// to audio_play. message is the recording's number for it (0: none). Returns 1
// with *ref (when given) naming the Sound, or 0.
static int start_event(const PlayEvent *event, uint64_t message, SoundRef *ref) {
    const PlayEvent &e = *event;
    char sample[PLAY_NAME_SIZE];
    // -0.0 compares equal to 0 and is dropped too; a NaN speed is not.
    if (e.values[PLAY_SPEED].f == 0.0f) {
        play_event_sample_name(&e, sample, sizeof sample);
        counters_drop(DROP_SPEED_ZERO, sample);
        return 0;
    }

    const double timestamp = play_time(e.values[PLAY_SECONDS].i, e.values[PLAY_MICROSECONDS].i);
    // Before it takes a record: held until then, it would keep a Sound due
    // now from getting one. No clock yet (NaN) drops nothing.
    const double ahead = audio_time_ahead(timestamp);
    if (ahead > MAX_AHEAD) {
        play_event_sample_name(&e, sample, sizeof sample);
        char why[sizeof sample + 48];
        snprintf(why, sizeof why, "%s, %.1f s ahead", sample, ahead);
        counters_drop(DROP_TOO_EARLY, why);
        report_early(ahead);
        return 0;
    }

    // A live engine steals a voice as it admits the Sound, at a block's start.
    Sound *s = relaxed_load(engine_hands_over) ? sound_record_alloc() : sound_alloc();
    if (!s) s = sound_take_waiting(timestamp);
    if (!s) {
        play_event_sample_name(&e, sample, sizeof sample);
        s = sound_take_loading(timestamp, sample);
    }
    if (!s) {
        play_event_sample_name(&e, sample, sizeof sample);
        counters_drop(DROP_NO_RECORD, sample);
        return 0;
    }
    play_fill(&e, timestamp, s);
    // The recording notes the block that admits it under this number.
    s->message = message;
    // Named before audio_play: a Sound that cannot load is released there.
    if (ref) *ref = sound_ref(s);
    audio_play(s);
    return 1;
}

int play_audition(const char *name, int32_t index, SoundRef *ref) {
    if (ref) *ref = {-1, 0};
    PlayEvent e;
    play_event_sequencer(&e);
    e.values[PLAY_SAMPLE_NAME].text = name;
    e.values[PLAY_SAMPLE_INDEX].f = (float)index;
    // Due as the next block the output renders begins (now, before the
    // first one), so that it starts at once and never late.
    const double clock = relaxed_load(engine_clock);
    const int32_t frames = relaxed_load(engine_counters.block_frames);
    const int32_t rate = relaxed_load(engine_sample_rate);
    double due;
    if (std::isnan(clock) || rate <= 0) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        due = (double)now.tv_sec + (double)now.tv_nsec / 1e9;
    } else {
        due = clock + (double)frames / (double)rate + relaxed_load(clock_offset);
    }
    const double seconds = std::floor(due);
    e.values[PLAY_SECONDS].i = (int32_t)seconds;
    e.values[PLAY_MICROSECONDS].i = (int32_t)std::floor((due - seconds) * 1e6);
    // Recorded as the message it is, marked as an audition.
    if (lo_message m = play_message_new(&e)) {
        record_audition(lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m));
        lo_message_free(m);
    }
    std::atomic_ref<uint32_t>(engine_counters.received).fetch_add(1, std::memory_order_relaxed);
    return start_event(&e, 0, ref);
}

// --- The server -------------------------------------------------------------

char server_error[256] = "";

// Set by server_init on the main thread while liblo creates the server, so
// that the reason for a failure is kept; liblo's own thread sees nullptr.
static thread_local char *creation_error = nullptr;

void server_error_handler(int num, const char *msg, const char *where) {
    // Every datagram that is no OSC message gives one, so they come in floods.
    log_report(LIBLO_ERROR_NOUN, 0, "liblo server error %d in path %s: %s\n", num, where ? where : "(null)",
               msg ? msg : "(null)");
    if (creation_error) snprintf(creation_error, sizeof server_error, "%s", msg ? msg : "");
}

// Room for any cut value: its characters of up to 4 bytes each.
static constexpr size_t SHOWN_VALUE_BYTES = 4 * (size_t)LOG_MAX_LINE_CHARS + 8;

// Prints one value as liblo's printer does, but texts (the only values of
// any length) cut as the log cuts its lines: a sender's 60 KB string must not
// flood standard output either.
static void print_value(lo_type type, lo_arg *value) {
    if (type != LO_STRING && type != LO_SYMBOL) {
        lo_arg_pp(type, value);
        return;
    }
    // The quoting of liblo's printer: "text" for a string, 'text for a symbol.
    char quoted[SHOWN_VALUE_BYTES];
    // A text value is its characters, where liblo may not align a union.
    snprintf(quoted, sizeof quoted, type == LO_STRING ? "\"%s\"" : "'%s", (const char *)value);
    char shown[SHOWN_VALUE_BYTES];
    log_cut(shown, sizeof shown, quoted);
    fputs(shown, stdout);
}

// The line a message to another address becomes, built in a buffer that
// holds more than the log keeps of a line: appends stop once it is full.
struct ShownLine {
    char text[SHOWN_VALUE_BYTES];
    size_t length;
};

static void add(ShownLine &line, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void add(ShownLine &line, const char *format, ...) {
    if (line.length + 1 >= sizeof line.text) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line.text + line.length, sizeof line.text - line.length, format, args);
    va_end(args);
    if (n > 0) line.length += (size_t)n < sizeof line.text - line.length ? (size_t)n : sizeof line.text - 1 - line.length;
}

// A text as it appears in the line: a control character would end the line
// or move the terminal, so it is written as an escape ("\n", "\x1b").
static void add_text(ShownLine &line, const char *text) {
    for (const unsigned char *c = (const unsigned char *)text; *c && line.length + 8 < sizeof line.text; c++) {
        if (*c == '\n') add(line, "\\n");
        else if (*c == '\t') add(line, "\\t");
        else if (*c == '\r') add(line, "\\r");
        else if (*c == '\\') add(line, "\\\\");
        else if (*c < 0x20 || *c == 0x7f) add(line, "\\x%02x", *c);
        else line.text[line.length++] = (char)*c;
    }
    line.text[line.length] = '\0';
}

// One value as liblo's printer writes it ("42", "0.500000", "\"text\"",
// "'symbol", "#T" ...), texts escaped. Each value is copied out of its
// bytes: liblo does not align them for the union.
static void add_value(ShownLine &line, lo_type type, const lo_arg *value) {
    const void *bytes = value;
    switch (type) {
    case LO_INT32: {
        int32_t i;
        memcpy(&i, bytes, sizeof i);
        add(line, "%d", i);
        break;
    }
    case LO_INT64: {
        int64_t h;
        memcpy(&h, bytes, sizeof h);
        add(line, "%lld", (long long)h);
        break;
    }
    case LO_FLOAT: {
        float f;
        memcpy(&f, bytes, sizeof f);
        add(line, "%f", (double)f);
        break;
    }
    case LO_DOUBLE: {
        double d;
        memcpy(&d, bytes, sizeof d);
        add(line, "%f", d);
        break;
    }
    case LO_STRING:
        add(line, "\"");
        add_text(line, (const char *)bytes);
        add(line, "\"");
        break;
    case LO_SYMBOL:
        add(line, "'");
        add_text(line, (const char *)bytes);
        break;
    case LO_CHAR: {
        int32_t c;
        memcpy(&c, bytes, sizeof c);
        const char text[2] = {(char)c, '\0'};
        add(line, "'");
        add_text(line, text);
        add(line, "'");
        break;
    }
    case LO_MIDI: {
        uint8_t m[4];
        memcpy(m, bytes, sizeof m);
        add(line, "MIDI [0x%02x 0x%02x 0x%02x 0x%02x]", m[0], m[1], m[2], m[3]);
        break;
    }
    case LO_TIMETAG: {
        lo_timetag t;
        memcpy(&t, bytes, sizeof t);
        add(line, "%08x.%08x", t.sec, t.frac);
        break;
    }
    case LO_BLOB: {
        const lo_blob blob = (lo_blob)const_cast<void *>(bytes);
        const uint32_t size = lo_blob_datasize(blob);
        const unsigned char *data = (const unsigned char *)lo_blob_dataptr(blob);
        add(line, "[%ub", size);
        for (uint32_t i = 0; i < size && line.length + 8 < sizeof line.text; i++) add(line, " 0x%x", data[i]);
        add(line, "]");
        break;
    }
    case LO_TRUE: add(line, "#T"); break;
    case LO_FALSE: add(line, "#F"); break;
    case LO_NIL: add(line, "Nil"); break;
    case LO_INFINITUM: add(line, "Infinitum"); break;
    default: add(line, "?"); break;
    }
}

int catch_all_handler(const char *path, const char *types, lo_arg **argv, int argc,
                      lo_message msg, void *user_data) {
    (void)msg;
    (void)user_data;
    // One line: the address, then each argument with its type and value.
    static ShownLine line;  // this thread's only: too big for its stack
    line.length = 0;
    line.text[0] = '\0';
    add(line, "path: <");
    add_text(line, path ? path : "(null)");
    add(line, ">");
    for (int i = 0; i < argc; i++) {
        add(line, "%s arg %d '", i ? "," : "", i);
        const char tag[2] = {types[i], '\0'};
        add_text(line, tag);
        add(line, "' ");
        add_value(line, (lo_type)types[i], argv[i]);
    }
    // A flood of them is summed up; its values go to standard output only
    // with a line of their own in the log, so they are bounded alike.
    if (log_report(OTHER_ADDRESS_NOUN, 0, "%s\n", line.text) != 1) return 1;
    for (int i = 0; i < argc; i++) print_value((lo_type)types[i], argv[i]);
    // Flushed so that they show up next to the log lines rather than
    // whenever the buffer fills.
    fflush(stdout);
    return 1;
}

// Asks for bytes of receive buffer on fd: past net.core.rmem_max where the
// process may (SO_RCVBUFFORCE, root), else up to that limit. Returns what
// the kernel granted, in the bytes asked for: it books twice as many.
static int32_t ask_receive_buffer(int fd, int32_t bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int booked = 0;
    socklen_t size = sizeof booked;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &booked, &size) != 0) return 0;
    return booked / 2;
}

// The kernel's count of datagrams dropped on fd, or -1 when it cannot be
// read.
static int64_t socket_drops(int fd) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0 ||
        size < (socklen_t)((SK_MEMINFO_DROPS + 1) * sizeof info[0]))
        return -1;
    return info[SK_MEMINFO_DROPS];
}

int server_init(const char *port) {
    if (server_thread) return 1;
    server_error[0] = '\0';
    creation_error = server_error;
    lo_server_thread st = lo_server_thread_new(port, server_error_handler);
    creation_error = nullptr;
    if (!st) return 0;
    lo_server server = lo_server_thread_get_server(st);
    // Before the thread starts, so that nothing arrives into the small
    // default buffer.
    server_socket = lo_server_get_socket_fd(server);
    receive_granted = server_socket >= 0 ? ask_receive_buffer(server_socket, server_receive_buffer) : 0;
    const int64_t drops = socket_drops(server_socket);
    kernel_drops_counted = drops > 0 ? (uint32_t)drops : 0;
    // liblo would hold a time-tagged bundle until its time, each one costing
    // memory, without limit; a /play carries its own time, so every bundle is
    // handled as it arrives.
    lo_server_enable_queue(server, 0, 1);
    lo_server_thread_add_method(st, "/play", nullptr, play_handler, nullptr);
    lo_server_thread_add_method(st, nullptr, nullptr, catch_all_handler, nullptr);
    lo_server_thread_start(st);
    server_thread = st;
    return 1;
}

int32_t server_receive_granted(void) { return server_thread ? receive_granted : 0; }

void server_poll_drops(void) {
    if (!server_thread) return;
    const int64_t drops = socket_drops(server_socket);
    if (drops < 0) return;
    const uint32_t now = (uint32_t)drops;
    const uint32_t fresh = now - kernel_drops_counted;
    if (fresh == 0) return;
    kernel_drops_counted = now;
    // Only this thread writes the cause; the window and the recorder read it.
    uint32_t &count = engine_counters.dropped[DROP_KERNEL];
    relaxed_store(count, relaxed_load(count) + fresh);
}

void server_stop(void) {
    if (!server_thread) return;
    // The last datagrams dropped are counted before the socket goes.
    lo_server_thread_stop(server_thread);
    server_poll_drops();
    lo_server_thread_free(server_thread);
    server_thread = nullptr;
    server_socket = -1;
    receive_granted = 0;
}

int server_port(void) { return server_thread ? lo_server_thread_get_port(server_thread) : 0; }

int32_t server_ipv4_addresses(char (*addresses)[SERVER_ADDRESS_SIZE], int32_t max) {
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return -1;
    int32_t count = 0;
    // Two passes: loopback first, then the others as listed.
    for (int pass = 0; pass < 2; pass++) {
        for (ifaddrs *i = interfaces; i && count < max; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
            if (((i->ifa_flags & IFF_LOOPBACK) != 0) != (pass == 0)) continue;
            const sockaddr_in *in = (const sockaddr_in *)(const void *)i->ifa_addr;
            if (inet_ntop(AF_INET, &in->sin_addr, addresses[count], SERVER_ADDRESS_SIZE)) count++;
        }
    }
    freeifaddrs(interfaces);
    return count;
}

int server_listening(char *text, size_t size) {
    if (size > 0) text[0] = '\0';
    const int port = server_port();
    if (port == 0) return 0;
    constexpr int32_t MAX_LISTED = 16;
    char addresses[MAX_LISTED][SERVER_ADDRESS_SIZE];
    const int32_t count = server_ipv4_addresses(addresses, MAX_LISTED);
    // liblo binds every interface, so every address of the machine reaches it.
    int used = snprintf(text, size, "UDP port %d on every interface%s", port, count > 0 ? ": " : "");
    for (int32_t i = 0; i < count && used >= 0 && (size_t)used < size; i++)
        used += snprintf(text + used, size - (size_t)used, "%s%s", i ? ", " : "", addresses[i]);
    return 1;
}
