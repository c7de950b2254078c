// vorn_soak_send: the sender of the soak run (tools/soak.sh). Sends COUNT
// "/play" messages to 127.0.0.1:PORT at RATE per second, paced to an
// absolute schedule, with mixed sample names and effects drawn from a fixed
// seed, and one undecodable message in every BAD_EVERY. Each message is due
// LEAD seconds after it is sent. Prints a progress line every 5 s and a
// summary at the end, then stops by itself.
//
//   vorn_soak_send [--port N] [--count N] [--rate N] [--bad-every N]
//                  [--lead SECONDS] [--names a,b:1,...]
#include <lo/lo.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    const char *port = "7771";
    long count = 1000000;
    double rate = 2000;
    long bad_every = 100;
    double lead = 0.05;
    std::vector<std::string> names = {"bd", "bd:1", "bd:2", "sn", "sn:1", "hh", "hh:1", "hh:2", "hh:3", "pad"};
};

double monotonic(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double wall(void) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void sleep_until(double t) {
    timespec ts;
    ts.tv_sec = (time_t)t;
    ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// xorshift64*: the same mix of sounds on every run.
uint64_t rng_state = 0x9E3779B97F4A7C15ull;
uint64_t next_random(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 2685821657736338717ull;
}
double uniform(void) { return (double)(next_random() >> 11) / 9007199254740992.0; }
bool chance(double p) { return uniform() < p; }
float pick(std::initializer_list<float> values) {
    return values.begin()[next_random() % values.size()];
}

// A full 34-argument /play like a sequencer's, with a random mix of effects.
lo_message good_message(const Options &o, double due) {
    const std::string &full = o.names[next_random() % o.names.size()];
    const size_t colon = full.find(':');
    const std::string name = full.substr(0, colon);
    const float index = colon == std::string::npos ? 0.0f : (float)atoi(full.c_str() + colon + 1);
    const double whole = std::floor(due);
    const bool envelope = chance(0.3);
    const bool slice = chance(0.2);
    lo_message m = lo_message_new();
    lo_message_add_int32(m, (int32_t)whole);
    lo_message_add_int32(m, (int32_t)((due - whole) * 1e6));
    lo_message_add_float(m, 0.5625f);                                   // cps
    lo_message_add_string(m, name.c_str());
    lo_message_add_float(m, 0);
    lo_message_add_float(m, slice ? 0.25f : 0.0f);                      // begin
    lo_message_add_float(m, slice ? 0.75f : 1.0f);                      // end
    lo_message_add_float(m, pick({1, 1, 1, 0.5f, 2, -1, 1.5f}));        // speed
    lo_message_add_float(m, (float)uniform());                          // pan
    lo_message_add_float(m, 0);
    lo_message_add_string(m, chance(0.1) ? (chance(0.5) ? "a" : "o") : "");  // vowel
    const bool lowpass = chance(0.3);
    lo_message_add_float(m, lowpass ? (float)(200 + 8000 * uniform()) : 0.0f);
    lo_message_add_float(m, lowpass ? (float)(0.6 * uniform()) : 0.0f);
    lo_message_add_float(m, chance(0.05) ? pick({-2, 1, 3}) : 0.0f);    // accelerate
    lo_message_add_float(m, chance(0.1) ? (float)(0.8 * uniform()) : 0.0f);  // shape
    lo_message_add_float(m, 0);
    lo_message_add_float(m, (float)(0.8 + 0.4 * uniform()));            // gain
    lo_message_add_int32(m, chance(0.1) ? 1 : 0);                       // cut group
    const bool delay = chance(0.2);
    lo_message_add_float(m, delay ? 0.3f : 0.0f);
    lo_message_add_float(m, delay ? 0.125f : -1.0f);
    lo_message_add_float(m, delay ? 0.4f : -1.0f);
    lo_message_add_float(m, chance(0.1) ? pick({3, 4, 8}) : 0.0f);      // crush
    lo_message_add_int32(m, chance(0.1) ? (int32_t)pick({2, 4, -3}) : 0);  // coarse
    const bool highpass = chance(0.1);
    lo_message_add_float(m, highpass ? 0.2f : 0.0f);
    lo_message_add_float(m, highpass ? 0.3f : 0.0f);
    const bool band = chance(0.1);
    lo_message_add_float(m, band ? pick({0.3f, -0.4f}) : 0.0f);
    lo_message_add_float(m, band ? 2.0f : 0.0f);
    lo_message_add_string(m, "r");
    lo_message_add_float(m, chance(0.05) ? 2.0f : 0.0f);                // loops
    lo_message_add_float(m, index);
    lo_message_add_float(m, envelope ? 0.002f : -1.0f);
    lo_message_add_float(m, envelope ? 0.02f : 0.0f);
    lo_message_add_float(m, envelope ? 0.01f : -1.0f);
    lo_message_add_int32(m, 0);
    return m;
}

// Three kinds of message the /play handler cannot decode, in turn.
lo_message bad_message(long n) {
    lo_message m = lo_message_new();
    switch (n % 3) {
    case 0:  // too few arguments
        lo_message_add_int32(m, 1);
        lo_message_add_int32(m, 2);
        lo_message_add_float(m, 0.5f);
        lo_message_add_string(m, "bd");
        break;
    default:  // a number where the name belongs, or a text where the speed does
        for (int i = 0; i < 15; i++) {
            if (i == 3 && n % 3 == 1) lo_message_add_int32(m, 7);
            else if (i == 3 || i == 10 || (i == 7 && n % 3 == 2)) lo_message_add_string(m, "x");
            else lo_message_add_float(m, 1);
        }
        break;
    }
    return m;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--port") o->port = v;
        else if (a == "--count") o->count = atol(v);
        else if (a == "--rate") o->rate = atof(v);
        else if (a == "--bad-every") o->bad_every = atol(v);
        else if (a == "--lead") o->lead = atof(v);
        else if (a == "--names") {
            o->names.clear();
            std::string list = v;
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = list.find(',', start);
                const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!name.empty()) o->names.push_back(name);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else return false;
    }
    return o->count > 0 && o->rate > 0 && o->bad_every > 0 && !o->names.empty();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: vorn_soak_send [--port N] [--count N] [--rate N] [--bad-every N] "
                        "[--lead SECONDS] [--names a,b:1,...]\n");
        return 2;
    }
    // Loopback only: the soak never sends anywhere else.
    lo_address to = lo_address_new("127.0.0.1", o.port);
    if (!to) {
        fprintf(stderr, "vorn_soak_send: no address for port %s\n", o.port);
        return 1;
    }
    const double start = monotonic();
    const double limit = start + 2.0 * (double)o.count / o.rate + 10.0;
    double next_report = start + 5.0;
    double worst_late = 0;
    long good = 0, bad = 0, failed = 0;
    for (long i = 0; i < o.count; i++) {
        const double due = start + (double)i / o.rate;
        double now = monotonic();
        if (now < due) sleep_until(due);
        else if (now - due > worst_late) worst_late = now - due;
        if (now > limit) {
            fprintf(stderr, "vorn_soak_send: far behind schedule, stopping after %ld messages\n", i);
            break;
        }
        const bool undecodable = (i + 1) % o.bad_every == 0;
        lo_message m = undecodable ? bad_message(bad) : good_message(o, wall() + o.lead);
        if (lo_send_message(to, "/play", m) < 0) failed++;
        else if (undecodable) bad++;
        else good++;
        lo_message_free(m);
        now = monotonic();
        if (now >= next_report) {
            printf("progress %ld %.1f\n", good + bad, now - start);
            fflush(stdout);
            next_report += 5.0;
        }
    }
    const double took = monotonic() - start;
    printf("sent %ld good %ld bad %ld failed %ld seconds %.2f worst_late_ms %.2f\n", good + bad, good, bad, failed,
           took, worst_late * 1000);
    lo_address_free(to);
    return failed == 0 ? 0 : 1;
}
