// The "/play" method that turns one OSC message into a Sound, and the liblo
// server thread that receives messages on a UDP port and logs every message
// sent to another address.
//
// Threads: server_init, server_stop and server_port run on the main thread
// (or an exit hook) and are the only users of server_thread. The handlers
// run on liblo's server thread, one message at a time, so extra_args_warned
// and the report states of dropped messages need no lock.
#include "osc/server.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Positions of a full "/play" message.
constexpr int REQUIRED_ARGS = 15;  // 0 to 14 are read from every message
constexpr int FULL_ARGS = 34;      // 16 to 33 are read when present

// --- Number conversions -----------------------------------------------------
//
// A sender may use any numeric tag at any numeric position, and a float can
// hold NaN or a value no int32 can: every conversion below is defined for
// every input. NaN becomes 0; values beyond the int32 range saturate.

static int32_t int32_from_double(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;  // in range: cut toward zero
}

static int32_t int32_from_int64(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// A double beyond the float range becomes the infinity of its sign, as the
// hardware conversion would, without relying on an out-of-range cast.
static float float_from_double(double v) {
    if (v > (double)FLT_MAX) return INFINITY;
    if (v < -(double)FLT_MAX) return -INFINITY;
    return (float)v;
}

static bool is_numeric_tag(char tag) {
    return tag == LO_INT32 || tag == LO_INT64 || tag == LO_FLOAT || tag == LO_DOUBLE;
}

static bool is_text_tag(char tag) { return tag == LO_STRING || tag == LO_SYMBOL; }

// liblo's argument pointers point into the message at 4-byte steps, while
// lo_arg as a union asks for 8-byte alignment: values are copied out byte-wise
// rather than read through the union.
template <typename T> static T arg_value(const lo_arg *a) {
    T v;
    memcpy(&v, (const void *)a, sizeof v);
    return v;
}

// The argument as a float, whatever numeric tag it carries. The caller has
// checked the tag.
static float arg_float(char tag, const lo_arg *a) {
    switch (tag) {
    case LO_FLOAT: return arg_value<float>(a);
    case LO_INT32: return (float)arg_value<int32_t>(a);
    case LO_INT64: return (float)arg_value<int64_t>(a);
    default: return float_from_double(arg_value<double>(a));
    }
}

static int32_t arg_int(char tag, const lo_arg *a) {
    switch (tag) {
    case LO_INT32: return arg_value<int32_t>(a);
    case LO_INT64: return int32_from_int64(arg_value<int64_t>(a));
    case LO_FLOAT: return int32_from_double((double)arg_value<float>(a));
    default: return int32_from_double(arg_value<double>(a));
    }
}

// A text argument starts where its pointer points.
static const char *arg_text(const lo_arg *a) { return (const char *)a; }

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

enum BadKind { BAD_TOO_FEW, BAD_NOT_TEXT, BAD_NOT_NUMBER };

static DropReport undecodable_report = {};

static void report_undecodable(BadKind kind, int position, char tag, int argc) {
    undecodable_messages++;
    char why[96];
    switch (kind) {
    case BAD_TOO_FEW:
        snprintf(why, sizeof why, "it has %d arguments, at least %d are needed", argc,
                 REQUIRED_ARGS);
        break;
    case BAD_NOT_TEXT:
        snprintf(why, sizeof why, "argument %d has type '%c' where a text belongs", position,
                 tag);
        break;
    case BAD_NOT_NUMBER:
        snprintf(why, sizeof why, "argument %d has type '%c' where a number belongs", position,
                 tag);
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

// Positions that carry text; every other position read is numeric. Positions
// 4, 9, 15 and 33 carry nothing Vorn uses and are never looked at.
static bool is_text_position(int i) { return i == 3 || i == 10 || i == 27; }
static bool is_unused_position(int i) { return i == 4 || i == 9 || i == 15 || i == 33; }

static int32_t vowel_for(const char *text) {
    switch ((unsigned char)text[0]) {
    case 'a': case 'A': return 0;
    case 'e': case 'E': return 1;
    case 'i': case 'I': return 2;
    case 'o': case 'O': return 3;
    case 'u': case 'U': return 4;
    default: return -1;
    }
}

static char unit_for(const char *text) {
    switch ((unsigned char)text[0]) {
    case 'r': case 'R': return 'r';
    case 'c': case 'C': return 'c';
    case 's': case 'S': return 's';
    default: return (char)0xFF;
    }
}

// floor() of a float as an int32, defined for NaN and huge values.
static int32_t floor_int(float v) { return int32_from_double(std::floor((double)v)); }

// The sample name a message asks for: "%s:%d" with |n|, or the bare name
// for index 0. |n| is taken in 64 bits so that the index INT32_MIN prints as
// 2147483648.
static void format_sample_name(char *dest, size_t size, const char *name, int32_t index) {
    if (index != 0)
        snprintf(dest, size, "%s:%lld", name, std::llabs((long long)index));
    else
        snprintf(dest, size, "%s", name);
}

int play_handler(const char *path, const char *types, lo_arg **argv, int argc, lo_message msg,
                 void *user_data) {
    (void)path;
    (void)user_data;
    // Every message is recorded as it came, the undecodable ones too: the
    // bounce decodes them as this handler does.
    if (types && argc >= 0 && (argv || argc == 0)) record_play(types, argv, argc, msg);
    // Only this thread writes it; the window reads it.
    relaxed_store(engine_counters.received, relaxed_load(engine_counters.received) + 1);
    if (!types || !argv || argc < REQUIRED_ARGS) {
        report_undecodable(BAD_TOO_FEW, 0, 0, argc < 0 ? 0 : argc);
        return 0;
    }
    const int present = argc < FULL_ARGS ? argc : FULL_ARGS;
    for (int i = 0; i < present; i++) {
        if (is_unused_position(i)) continue;
        const char tag = types[i];
        if (is_text_position(i) ? !is_text_tag(tag) : !is_numeric_tag(tag)) {
            report_undecodable(is_text_position(i) ? BAD_NOT_TEXT : BAD_NOT_NUMBER, i, tag, argc);
            return 0;
        }
    }

    // Every position read below has been checked; absent ones take defaults.
    auto f = [&](int i, float absent) { return i < argc ? arg_float(types[i], argv[i]) : absent; };
    auto n = [&](int i) { return i < argc ? arg_int(types[i], argv[i]) : 0; };

    const int32_t seconds = n(0);
    const int32_t microseconds = n(1);
    const float cps = f(2, 0);
    const char *name = arg_text(argv[3]);
    const float begin = f(5, 0);
    const float end = f(6, 0);
    const float speed = f(7, 0);
    const float pan = f(8, 0);
    const char *vowel_letter = arg_text(argv[10]);
    const float lowpass_frequency = f(11, 0);
    const float lowpass_resonance = f(12, 0);
    const float accelerate = f(13, 0);
    const float shape = f(14, 0);
    const float gain_setting = f(16, 0);
    const int32_t cut_group = n(17);
    const float delay_send = f(18, 0);
    const float delay_time = f(19, 0);
    const float delay_feedback = f(20, 0);
    const float crush = f(21, 0);
    const int32_t coarse = n(22);
    const float highpass_cutoff = f(23, 0);
    const float highpass_resonance = f(24, 0);
    const float bandpass_freq = f(25, 0);
    const float bandpass_q = f(26, 0);
    const char *unit_letter = argc > 27 ? arg_text(argv[27]) : "r";
    const float loops = f(28, 0);
    const float sample_index = f(29, 0);
    const float attack = f(30, 0);
    const float hold = f(31, 0);
    const float release = f(32, 0);

    if (argc > FULL_ARGS && !extra_args_warned) {
        log_message(0, "play server unexpectedly received extra parameters, maybe update Vorn?\n");
        extra_args_warned = true;
    }
    const int32_t index = floor_int(sample_index);
    // -0.0 compares equal to 0 and is dropped too; a NaN speed is not.
    if (speed == 0.0f) {
        char sample[sizeof(Sound::sample_name)];
        format_sample_name(sample, sizeof sample, name, index);
        counters_drop(DROP_SPEED_ZERO, sample);
        return 0;
    }

    const double timestamp = (double)seconds + (double)microseconds / 1000000.0;
    // Before it takes a record: held until then, it would keep a Sound due
    // now from getting one. No clock yet (NaN) drops nothing.
    const double ahead = audio_time_ahead(timestamp);
    if (ahead > MAX_AHEAD) {
        char sample[sizeof(Sound::sample_name)];
        format_sample_name(sample, sizeof sample, name, index);
        char why[sizeof sample + 48];
        snprintf(why, sizeof why, "%s, %.1f s ahead", sample, ahead);
        counters_drop(DROP_TOO_EARLY, why);
        report_early(ahead);
        return 0;
    }

    const int32_t vowel = vowel_for(vowel_letter);
    const char unit = unit_for(unit_letter);

    Sound *s = sound_alloc();
    if (!s) s = sound_take_waiting(timestamp);
    if (!s) {
        char sample[sizeof(Sound::sample_name)];
        format_sample_name(sample, sizeof sample, name, index);
        counters_drop(DROP_NO_RECORD, sample);
        return 0;
    }

    s->speed = speed;
    s->pan = pan;
    s->begin = begin;
    s->end = end;
    s->vowel = vowel;
    s->lowpass_cutoff = lowpass_frequency / 30000.0f;
    s->lowpass_resonance = lowpass_resonance;
    s->accelerate = accelerate;
    // A NaN shape counts as "on"; its amount stays NaN.
    const float a = std::fabs(shape);
    s->shape_on = shape != 0.0f ? 1 : 0;
    s->shape_amount = a > 0.99f ? 198.0002f : 2.0f * a / (1.0f - a);
    s->delay_send = delay_send;
    s->delay_time = delay_time;
    s->delay_feedback = delay_feedback;
    const float half = gain_setting * 0.5f;
    s->gain = float_from_double(std::pow((double)half, 4.0));
    s->cut_group = cut_group;
    s->crush = int32_from_double((double)crush);
    s->coarse = coarse;
    s->highpass_cutoff = highpass_cutoff;
    s->highpass_resonance = highpass_resonance;
    s->bandpass_freq = bandpass_freq;
    s->bandpass_q = bandpass_q;
    s->loops = floor_int(loops);
    s->unit = unit;
    s->cps = cps;
    s->timestamp = timestamp;
    s->attack = attack;
    s->hold = hold;
    s->release = release;

    format_sample_name(s->sample_name, sizeof s->sample_name, name, index);

    audio_play(s);
    return 0;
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
