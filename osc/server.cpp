// The "/play" method that turns one OSC message into a Sound through the
// codec of osc/play.cpp, and the liblo server thread that receives messages
// on a UDP port and logs every message sent to another address.
//
// Threads: server_init, server_stop and server_port run on the main thread
// (or an exit hook) and are the only users of server_thread. The handlers
// run on liblo's server thread, one message at a time, so extra_args_warned
// and the report states of dropped messages need no lock.
#include "osc/server.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/base.h"
#include "log/log.h"
#include "engine/audio.h"
#include "record/record.h"

bool extra_args_warned = false;
double undecodable_report_interval = 10.0;
uint32_t undecodable_messages = 0;
double early_report_interval = 10.0;
uint32_t early_messages = 0;

static lo_server_thread server_thread = nullptr;

// --- Dropped messages ------------------------------------------------------
//
// A sender that keeps repeating a bad message must not fill the log: the first
// one is reported at once, later ones are counted and reported on one line at
// most every so many seconds, when the next one arrives.

struct DropReport {
    uint32_t unreported;  // dropped since the last report line
    bool reported_once;
    double last_report;
};

// Whether the drop just counted gets a line now; if so, *since receives the
// drops left unreported before it.
static bool report_due(DropReport &r, double interval, uint32_t *since) {
    const double now = monotonic_seconds();
    if (r.reported_once && now - r.last_report < interval) {
        r.unreported++;
        return false;
    }
    *since = r.unreported;
    r.unreported = 0;
    r.reported_once = true;
    r.last_report = now;
    return true;
}

static DropReport undecodable_report = {};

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
    uint32_t unreported = 0;
    if (!report_due(undecodable_report, undecodable_report_interval, &unreported)) return;
    if (unreported == 0)
        log_message(0, "play server dropped a message it cannot decode: %s\n", why);
    else
        log_message(0,
                    "play server dropped a message it cannot decode: %s "
                    "(and %u more since the last report)\n",
                    why, unreported);
}

static DropReport early_report = {};

// A sequencer schedules a second or two ahead; a message due minutes or days
// later comes from a clock that is not the engine's.
static void report_early(double ahead) {
    early_messages++;
    uint32_t unreported = 0;
    if (!report_due(early_report, early_report_interval, &unreported)) return;
    if (unreported == 0)
        log_message(0,
                    "play server dropped a message due %.1f s ahead of the engine clock: "
                    "are the clocks of the two machines in step?\n",
                    ahead);
    else
        log_message(0,
                    "play server dropped a message due %.1f s ahead of the engine clock "
                    "(and %u more since the last report): are the clocks of the two machines in step?\n",
                    ahead, unreported);
}

// --- The "/play" message ----------------------------------------------------

static int start_event(const PlayEvent *event, SoundRef *ref);

int play_handler(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                 void *user_data) {
    (void)path;
    (void)user_data;
    // Every message is recorded as it came, the undecodable ones too: the
    // bounce decodes them as this handler does.
    if (types && argc >= 0 && (argv || argc == 0)) record_play(types, argv, argc, msg);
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
    start_event(&e, nullptr);
    return 0;
}

// What the handler does with a decoded message: drops what makes no Sound
// (speed 0, due too far ahead, no record), else fills a Sound and hands it
// to audio_play. Returns 1 with *ref (when given) naming the Sound, or 0.
static int start_event(const PlayEvent *event, SoundRef *ref) {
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

    Sound *s = sound_alloc();
    if (!s) s = sound_take_waiting(timestamp);
    if (!s) {
        play_event_sample_name(&e, sample, sizeof sample);
        counters_drop(DROP_NO_RECORD, sample);
        return 0;
    }
    play_fill(&e, timestamp, s);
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
    return start_event(&e, ref);
}

// --- The server -------------------------------------------------------------

char server_error[256] = "";

// Set by server_init on the main thread while liblo creates the server, so
// that the reason for a failure is kept; liblo's own thread sees nullptr.
static thread_local char *creation_error = nullptr;

void server_error_handler(int num, const char *msg, const char *where) {
    log_message(0, "liblo server error %d in path %s: %s\n", num, where ? where : "(null)",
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

int catch_all_handler(const char *path, const char *types, lo_arg **argv, int argc,
                      lo_message msg, void *user_data) {
    (void)msg;
    (void)user_data;
    log_message(0, "path: <%s>\n", path ? path : "(null)");
    for (int i = 0; i < argc; i++) {
        log_message(0, "arg %d '%c' ", i, types[i]);
        print_value((lo_type)types[i], argv[i]);
        log_message(0, "\n");
    }
    // The values go to standard output; flush so that they show up next to
    // the log lines rather than whenever the buffer fills.
    fflush(stdout);
    log_message(0, "\n");
    return 1;
}

int server_init(const char *port) {
    if (server_thread) return 1;
    server_error[0] = '\0';
    creation_error = server_error;
    lo_server_thread st = lo_server_thread_new(port, server_error_handler);
    creation_error = nullptr;
    if (!st) return 0;
    // liblo would hold a time-tagged bundle until its time, each one costing
    // memory, without limit; a /play carries its own time, so every bundle is
    // handled as it arrives.
    lo_server_enable_queue(lo_server_thread_get_server(st), 0, 1);
    lo_server_thread_add_method(st, "/play", nullptr, play_handler, nullptr);
    lo_server_thread_add_method(st, nullptr, nullptr, catch_all_handler, nullptr);
    lo_server_thread_start(st);
    server_thread = st;
    return 1;
}

void server_stop(void) {
    if (!server_thread) return;
    lo_server_thread_stop(server_thread);
    lo_server_thread_free(server_thread);
    server_thread = nullptr;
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
