// Tests of OSC control: decoding "/play" messages built with liblo into
// Sounds, and the liblo server thread on loopback (the Threads suites).
//
// Decoding cases leave the sample unregistered and give the engine a worker
// pool without threads, so every decoded Sound parks on `loading` with its
// fields exactly as the handler stored them.
#include <span>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "engine/audio.h"
#include "jobs/jobqueue.h"
#include "osc/server.h"
#include "record/record.h"
#include "samples/samples.h"
#include "tests/fixtures.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// The log's clock for its flood periods, moved by hand in the flood cases.
double log_now = 0;
void fake_log_clock() {
    log_now = 0;
    log_set_clocks([] { return log_now; }, nullptr);
}

// One argument of a message to build: a type tag with a number or a text.
struct Arg {
    char tag;
    double num;
    std::string text;
};

Arg I(double v) { return {'i', v, ""}; }
Arg F(double v) { return {'f', v, ""}; }
Arg S(const std::string &t) { return {'s', 0, t}; }

lo_message build(const std::vector<Arg> &args) {
    lo_message m = lo_message_new();
    for (const Arg &a : args) {
        switch (a.tag) {
        case 'i': lo_message_add_int32(m, (int32_t)a.num); break;
        case 'h': lo_message_add_int64(m, (int64_t)a.num); break;
        case 'f': lo_message_add_float(m, (float)a.num); break;
        case 'd': lo_message_add_double(m, a.num); break;
        case 's': lo_message_add_string(m, a.text.c_str()); break;
        case 'S': lo_message_add_symbol(m, a.text.c_str()); break;
        case 'c': lo_message_add_char(m, a.text.empty() ? 'x' : a.text[0]); break;
        case 'T': lo_message_add_true(m); break;
        case 'N': lo_message_add_nil(m); break;
        case 't': lo_message_add_timetag(m, LO_TT_IMMEDIATE); break;
        case 'b': {
            const char bytes[5] = {1, 2, 3, 4, 5};
            lo_blob b = lo_blob_new(sizeof bytes, bytes);
            lo_message_add_blob(m, b);
            lo_blob_free(b);
            break;
        }
        default: ADD_FAILURE() << "no builder for tag " << a.tag;
        }
    }
    return m;
}

// A complete message with a distinct value at every position, so that a
// value stored in the wrong field shows.
std::vector<Arg> full_play() {
    return {I(1000),   I(250000), F(0.5625), S("bd"),   F(0.0),  F(0.25),  F(0.75),
            F(1.5),    F(0.375),  F(0.0),    S("a"),    F(15000), F(0.25), F(0.125),
            F(0.5),    F(0.0),    F(2.0),    I(3),      F(0.2),   F(0.3),  F(0.4),
            F(4.9),    I(5),      F(0.1),    F(0.15),   F(0.35),  F(0.45), S("c"),
            F(2.9),    F(3.0),    F(0.01),   F(0.02),   F(0.03),  I(0)};
}

std::vector<Arg> first(std::vector<Arg> args, size_t n) {
    args.resize(n);
    return args;
}

// Hands the message to play_handler as liblo would and returns the Sound it
// made (the newest on loading), or nullptr when none was made.
Sound *play(const std::vector<Arg> &args, const char *path = "/play") {
    lo_message m = build(args);
    Sound *before = loading;
    const int handled = play_handler(path, lo_message_get_types(m), lo_message_get_argv(m),
                                     lo_message_get_argc(m), m, nullptr);
    lo_message_free(m);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(waiting, nullptr);
    return loading != before ? loading : nullptr;
}

class OscPlay : public ::testing::Test {
protected:
    void SetUp() override {
        log_init();
        log_clear();
        engine_locks_init();
        engine_reset();
        read_file_pool = worker_pool_create(0);
        ASSERT_NE(read_file_pool, nullptr);
        extra_args_warned = false;
        log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
    }
    void TearDown() override {
        worker_pool_shutdown(read_file_pool);
        read_file_pool = nullptr;
        log_set_clocks(nullptr, nullptr);
    }
};

// Equal as floats, NaN equal to NaN.
void expect_same(float got, float want) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << got;
    else
        EXPECT_EQ(got, want);
}

// One field of the Sound: the position it comes from, its value for
// full_play(), and its value when the position is absent.
struct Field {
    const char *name;
    int position;
    std::function<double(const Sound &)> get;
    double full;
    double absent;
};

const std::vector<Field> &fields() {
    static const std::vector<Field> table = {
        {"timestamp", 1, [](const Sound &s) { return s.timestamp; }, 1000.25, 1000.25},
        {"cps", 2, [](const Sound &s) { return s.cps; }, 0.5625f, 0},
        {"begin", 5, [](const Sound &s) { return s.begin; }, 0.25f, 0},
        {"end", 6, [](const Sound &s) { return s.end; }, 0.75f, 0},
        {"speed", 7, [](const Sound &s) { return s.speed; }, 1.5f, 0},
        {"pan", 8, [](const Sound &s) { return s.pan; }, 0.375f, 0},
        {"vowel", 10, [](const Sound &s) { return s.vowel; }, 0, 0},
        {"lowpass_cutoff", 11, [](const Sound &s) { return s.lowpass_cutoff; }, 0.5f, 0},
        {"lowpass_resonance", 12, [](const Sound &s) { return s.lowpass_resonance; }, 0.25f, 0},
        {"accelerate", 13, [](const Sound &s) { return s.accelerate; }, 0.125f, 0},
        {"shape_on", 14, [](const Sound &s) { return s.shape_on; }, 1, 1},
        {"shape_amount", 14, [](const Sound &s) { return s.shape_amount; }, 2.0f, 2.0f},
        {"gain", 16, [](const Sound &s) { return s.gain; }, 1.0f, 0},
        {"cut_group", 17, [](const Sound &s) { return s.cut_group; }, 3, 0},
        {"delay_send", 18, [](const Sound &s) { return s.delay_send; }, 0.2f, 0},
        {"delay_time", 19, [](const Sound &s) { return s.delay_time; }, 0.3f, 0},
        {"delay_feedback", 20, [](const Sound &s) { return s.delay_feedback; }, 0.4f, 0},
        {"crush", 21, [](const Sound &s) { return s.crush; }, 4, 0},
        {"coarse", 22, [](const Sound &s) { return s.coarse; }, 5, 0},
        {"highpass_cutoff", 23, [](const Sound &s) { return s.highpass_cutoff; }, 0.1f, 0},
        {"highpass_resonance", 24, [](const Sound &s) { return s.highpass_resonance; }, 0.15f, 0},
        {"bandpass_freq", 25, [](const Sound &s) { return s.bandpass_freq; }, 0.35f, 0},
        {"bandpass_q", 26, [](const Sound &s) { return s.bandpass_q; }, 0.45f, 0},
        {"unit", 27, [](const Sound &s) { return (unsigned char)s.unit; }, 'c', 'r'},
        {"loops", 28, [](const Sound &s) { return s.loops; }, 2, 0},
        {"attack", 30, [](const Sound &s) { return s.attack; }, 0.01f, 0},
        {"hold", 31, [](const Sound &s) { return s.hold; }, 0.02f, 0},
        {"release", 32, [](const Sound &s) { return s.release; }, 0.03f, 0},
    };
    return table;
}

// Every field that the handler does not fill must keep the zero of
// sound_alloc.
void expect_untouched_zero(const Sound &s) {
    EXPECT_EQ(s.in_use, 1);
    EXPECT_EQ(s.is_playing, 0);
    EXPECT_EQ(s.start_time, 0);
    EXPECT_EQ(s.sample, nullptr);
    EXPECT_EQ(s.sample_channels, 0);
    EXPECT_EQ(s.sample_data, nullptr);
    EXPECT_EQ(s.position, 0);
    EXPECT_EQ(s.reverse, 0);
    EXPECT_EQ(s.first_channel_only, 0);
    EXPECT_EQ(s.crush_bits, 0);
    EXPECT_EQ(s.crush_step, 0);
    EXPECT_EQ(s.take_over, 0);
    EXPECT_EQ(s.elapsed, 0);
    EXPECT_EQ(s.do_formant + s.do_lowpass + s.do_highpass + s.do_bandpass + s.do_bandreject +
                  s.do_coarse_hold + s.do_coarse_average + s.do_shape + s.do_crush +
                  s.do_crush_curved + s.do_envelope,
              0);
}

TEST_F(OscPlay, EveryLengthFrom15To34FillsPresentFieldsAndDefaultsTheRest) {
    for (size_t argc = 15; argc <= 34; argc++) {
        SCOPED_TRACE("argc " + std::to_string(argc));
        Sound *s = play(first(full_play(), argc));
        ASSERT_NE(s, nullptr);
        for (const Field &f : fields()) {
            SCOPED_TRACE(f.name);
            EXPECT_EQ(f.get(*s), (int)argc > f.position ? f.full : f.absent);
        }
        EXPECT_STREQ(s->sample_name, argc > 29 ? "bd:3" : "bd");
        expect_untouched_zero(*s);
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(OscPlay, MoreThan34ArgumentsWarnOnceAndStillPlay) {
    std::vector<Arg> longer = full_play();
    longer.push_back(S("surplus"));
    // Types that nothing decodes sit at position 15 and from 34 on; they are
    // never read.
    std::vector<Arg> odd = longer;
    odd[15] = {'b', 0, ""};
    odd.push_back({'N', 0, ""});
    odd.push_back({'b', 0, ""});
    const std::string warning =
        "play server unexpectedly received extra parameters, maybe update Vorn?\n";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Sound *s = play(round == 2 ? odd : longer);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->sample_name, "bd:3");
        EXPECT_EQ(s->release, 0.03f);
        EXPECT_TRUE(extra_args_warned);
        EXPECT_EQ(log_text(), warning);
    }
    EXPECT_NE(play(full_play()), nullptr);
    EXPECT_EQ(log_text(), warning);
}

TEST_F(OscPlay, SpeedZeroDropsTheMessageSilently) {
    struct Case { float speed; bool plays; };
    const Case cases[] = {{0.0f, false}, {-0.0f, false}, {NaN, true}, {-1.0f, true},
                          {1e-30f, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.speed);
        std::vector<Arg> args = full_play();
        args[7] = F(c.speed);
        Sound *s = play(args);
        EXPECT_EQ(s != nullptr, c.plays);
        if (s) expect_same(s->speed, c.speed);
    }
    EXPECT_EQ(log_text(), "");
    // No record was taken for the dropped ones.
    int in_use = 0;
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) in_use += s.in_use;
    EXPECT_EQ(in_use, 3);
}

TEST_F(OscPlay, ShapeSwitchAndAmount) {
    struct Case { float shape; int on; float amount; };
    const Case cases[] = {{0.5f, 1, 2.0f},       {-0.5f, 1, 2.0f},      {0.99f, 1, 198.0002f},
                          {0.995f, 1, 198.0002f}, {-0.995f, 1, 198.0002f}, {0.0f, 0, 0.0f},
                          {-0.0f, 0, 0.0f},       {0.25f, 1, 0x1.555556p-1f},  // 2/3
                          {NaN, 1, NaN},          {5.0f, 1, 198.0002f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shape);
        std::vector<Arg> args = full_play();
        args[14] = F(c.shape);
        Sound *s = play(args);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->shape_on, c.on);
        expect_same(s->shape_amount, c.amount);
    }
}

TEST_F(OscPlay, GainIsHalfTheSettingToTheFourth) {
    struct Case { float setting; float gain; };
    const Case cases[] = {{2.0f, 1.0f}, {1.0f, 0.0625f}, {0.0f, 0.0f}, {-2.0f, 1.0f},
                          {3.0f, 5.0625f}, {1e30f, INFINITY}, {NaN, NaN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        std::vector<Arg> args = full_play();
        args[16] = F(c.setting);
        Sound *s = play(args);
        ASSERT_NE(s, nullptr);
        expect_same(s->gain, c.gain);
    }
}

TEST_F(OscPlay, CutoffsCrushAndLoops) {
    struct Case { int position; float sent; const char *field; double want; };
    const Case cases[] = {
        {11, 15000.0f, "lowpass_cutoff", 0.5f},
        {11, 30000.0f, "lowpass_cutoff", 1.0f},
        {23, 15000.0f, "highpass_cutoff", 15000.0f},
        {21, 4.9f, "crush", 4},
        {21, -4.9f, "crush", -4},
        {21, 0.9f, "crush", 0},
        {21, NaN, "crush", 0},
        {21, 1e10f, "crush", INT32_MAX},
        {21, -1e10f, "crush", INT32_MIN},
        {28, 2.9f, "loops", 2},
        {28, -0.5f, "loops", -1},
        {28, -3.0f, "loops", -3},
        {28, NaN, "loops", 0},
        {28, 1e10f, "loops", INT32_MAX},
        {28, -INFINITY, "loops", INT32_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.sent));
        std::vector<Arg> args = full_play();
        args[c.position] = F(c.sent);
        Sound *s = play(args);
        ASSERT_NE(s, nullptr);
        const Field *field = nullptr;
        for (const Field &f : fields())
            if (std::strcmp(f.name, c.field) == 0) field = &f;
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->get(*s), c.want);
    }
}

TEST_F(OscPlay, VowelAndUnitLetters) {
    struct Case { const char *vowel; int32_t want_vowel; const char *unit; unsigned char want_unit; };
    const Case cases[] = {
        {"open", 3, "Cycles", 'c'}, {"x", -1, "q", 0xFF},   {"", -1, "", 0xFF},
        {"a", 0, "r", 'r'},         {"A", 0, "R", 'r'},     {"e", 1, "seconds", 's'},
        {"E", 1, "S", 's'},         {"i", 2, "c", 'c'},     {"I", 2, "rate", 'r'},
        {"O", 3, "x", 0xFF},        {"u", 4, "\xC3\xA9", 0xFF}, {"Ur", 4, " r", 0xFF},
        {"\xE1", -1, "1", 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.vowel) + " / " + c.unit);
        std::vector<Arg> args = full_play();
        args[10] = S(c.vowel);
        args[27] = S(c.unit);
        Sound *s = play(args);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->vowel, c.want_vowel);
        EXPECT_EQ((unsigned char)s->unit, c.want_unit);
    }
}

TEST_F(OscPlay, SampleNameFromTextAndIndex) {
    const std::string long_name(300, 'k');
    struct Case { std::string text; float index; std::string want; };
    const Case cases[] = {
        {"bd", 3.0f, "bd:3"},
        {"bd", -3.0f, "bd:3"},
        {"bd", 0.7f, "bd"},
        {"bd", -0.5f, "bd:1"},
        {"bd", 12.99f, "bd:12"},
        {"bd", 0.0f, "bd"},
        {"bd", NaN, "bd"},
        {"bd", -1e10f, "bd:2147483648"},
        {"bd", 1e10f, "bd:2147483647"},
        {"", 2.0f, ":2"},
        {long_name, 0.0f, long_name.substr(0, 255)},
        {long_name, 3.0f, long_name.substr(0, 255)},
        {long_name.substr(0, 253), 45.0f, long_name.substr(0, 253) + ":4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 8) + " " + std::to_string(c.index));
        std::vector<Arg> args = full_play();
        args[3] = S(c.text);
        args[29] = F(c.index);
        Sound *s = play(args);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s->sample_name), c.want);
    }
}

// Numeric positions take the value by its own tag and convert it.
TEST_F(OscPlay, OtherNumericTypesAreConverted) {
    struct Case { int position; Arg sent; const char *field; double want; };
    const Case cases[] = {
        {7, {'i', 1, ""}, "speed", 1.0f},
        {7, {'h', -2, ""}, "speed", -2.0f},
        {7, {'d', 0.5, ""}, "speed", 0.5f},
        {8, {'d', 1e300, ""}, "pan", INFINITY},
        {8, {'d', -1e300, ""}, "pan", -INFINITY},
        {16, {'i', 2, ""}, "gain", 1.0f},
        {22, {'f', 8, ""}, "coarse", 8},
        {22, {'f', -8.7, ""}, "coarse", -8},
        {22, {'d', 8.7, ""}, "coarse", 8},
        {22, {'h', 1e12, ""}, "coarse", INT32_MAX},
        {22, {'f', NaN, ""}, "coarse", 0},
        {17, {'f', -1.5, ""}, "cut_group", -1},
        {17, {'h', -5, ""}, "cut_group", -5},
        {21, {'i', -3, ""}, "crush", -3},
        {28, {'i', 4, ""}, "loops", 4},
        {28, {'d', -0.25, ""}, "loops", -1},
        {1, {'f', 500000, ""}, "timestamp", 1000.5},
        {1, {'h', 750000, ""}, "timestamp", 1000.75},
        {0, {'d', 2000.9, ""}, "timestamp", 2000.25},
        {0, {'h', 4e9, ""}, "timestamp", 2147483647.25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " sent as " + c.sent.tag);
        std::vector<Arg> args = full_play();
        args[c.position] = c.sent;
        Sound *s = play(args);
        ASSERT_NE(s, nullptr);
        const Field *field = nullptr;
        for (const Field &f : fields())
            if (std::strcmp(f.name, c.field) == 0) field = &f;
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->get(*s), c.want);
    }
    std::vector<Arg> args = full_play();
    args[29] = I(7);
    args[3] = {'S', 0, "sn"};  // a symbol is text too
    Sound *s = play(args);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->sample_name, "sn:7");
    EXPECT_EQ(log_text(), "");
}

TEST_F(OscPlay, UnusedPositionsAreNeverLookedAt) {
    std::vector<Arg> args = full_play();
    args[4] = S("four");
    args[9] = {'N', 0, ""};
    args[15] = {'b', 0, ""};
    args[33] = S("thirty-three");
    Sound *s = play(args);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->sample_name, "bd:3");
    EXPECT_EQ(s->pan, 0.375f);
    EXPECT_EQ(log_text(), "");
}

TEST_F(OscPlay, UndecodableMessagesMakeNoSoundAndLogWhy) {
    const std::string head = "play server dropped a message it cannot decode: ";
    struct Case { const char *label; std::vector<Arg> args; std::string line; };
    std::vector<Case> cases = {
        {"empty", {}, "it has 0 arguments, at least 15 are needed"},
        {"three", first(full_play(), 3), "it has 3 arguments, at least 15 are needed"},
        {"fourteen", first(full_play(), 14), "it has 14 arguments, at least 15 are needed"},
    };
    struct Wrong { int position; Arg sent; const char *why; };
    const Wrong wrong[] = {
        {3, I(7), "argument 3 has type 'i' where a text belongs"},
        {3, {'b', 0, ""}, "argument 3 has type 'b' where a text belongs"},
        {10, F(1), "argument 10 has type 'f' where a text belongs"},
        {10, {'c', 0, "a"}, "argument 10 has type 'c' where a text belongs"},
        {27, {'N', 0, ""}, "argument 27 has type 'N' where a text belongs"},
        {0, S("now"), "argument 0 has type 's' where a number belongs"},
        {7, {'T', 0, ""}, "argument 7 has type 'T' where a number belongs"},
        {14, {'t', 0, ""}, "argument 14 has type 't' where a number belongs"},
        {16, {'S', 0, "loud"}, "argument 16 has type 'S' where a number belongs"},
        {22, {'b', 0, ""}, "argument 22 has type 'b' where a number belongs"},
        {32, S("long"), "argument 32 has type 's' where a number belongs"},
    };
    for (const Wrong &w : wrong) {
        std::vector<Arg> args = full_play();
        args[w.position] = w.sent;
        cases.push_back({w.why, args, w.why});
    }
    // A wrong type at a numeric position that a short message does not have
    // is not a fault: positions past the end are not read.
    std::vector<Arg> short_ok = first(full_play(), 20);
    const uint32_t dropped_before = undecodable_messages;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        log_clear();
        EXPECT_EQ(play(c.args), nullptr);
        EXPECT_EQ(log_text(), head + c.line + "\n");
    }
    EXPECT_EQ(undecodable_messages - dropped_before, cases.size());
    int in_use = 0;
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) in_use += s.in_use;
    EXPECT_EQ(in_use, 0);
    log_clear();
    EXPECT_NE(play(short_ok), nullptr);
    EXPECT_EQ(log_text(), "");
}

// A sender that keeps sending bad messages: a repeat counts on its line, a
// flood of distinct ones is summed up once its period is over, and every
// message is counted.
TEST_F(OscPlay, BadMessagesCannotFloodTheLog) {
    fake_log_clock();
    std::vector<Arg> bad = full_play();
    bad[3] = I(1);
    const uint32_t dropped_before = undecodable_messages;
    EXPECT_EQ(play(bad), nullptr);  // reported at once
    const std::string head = "play server dropped a message it cannot decode: ";
    const std::string first_line = head + "argument 3 has type 'i' where a text belongs";
    EXPECT_EQ(log_text(), first_line + "\n");
    for (int i = 0; i < 2000; i++) EXPECT_EQ(play(i % 2 ? bad : first(bad, 2)), nullptr);
    const std::string two = head + "it has 2 arguments, at least 15 are needed";
    EXPECT_EQ(log_text(), first_line + " (\u00d71001)\n" + two + " (\u00d71000)\n");
    // Good messages in between are not affected.
    EXPECT_NE(play(full_play()), nullptr);
    // Distinct ones: every short length and a wrong type at every number.
    int distinct = 0;
    for (size_t n = 0; n < (size_t)PLAY_REQUIRED_ARGS; n++, distinct++) EXPECT_EQ(play(first(bad, n)), nullptr);
    for (int position = 0; position < PLAY_ARGC; position++) {
        if (!play_position_read(position) || PLAY_TYPES[position] == 's') continue;
        std::vector<Arg> args = full_play();
        args[(size_t)position] = S("x");
        EXPECT_EQ(play(args), nullptr);
        distinct++;
    }
    ASSERT_GT(distinct, LOG_FLOOD_LINES + 1);
    std::vector<std::string> lines;
    {
        std::istringstream in(log_text());
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    // The two repeated lines count once for the limit; one short length was
    // among them.
    EXPECT_EQ(lines.size(), (size_t)LOG_FLOOD_LINES);
    log_now = LOG_FLOOD_SECONDS;
    log_tick();
    const int more = distinct - 1 - (LOG_FLOOD_LINES - 2);
    EXPECT_NE(log_text().find("\n" + std::to_string(more) +
                              " more /play messages that cannot be decoded in the last 10 s\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(undecodable_messages - dropped_before, 2001u + (uint32_t)distinct);
}

// Eight samples, none loaded, 64 Sounds parked for each, all due at one
// time and no engine clock yet: no Sound gives its record up.
TEST_F(OscPlay, FullPoolDropsTheMessageSilently) {
    std::vector<Arg> args = full_play();
    for (int i = 0; i < MAX_SOUNDS; i++) {
        args[29] = F((float)(i % 8));
        ASSERT_NE(play(args), nullptr) << i;
    }
    EXPECT_EQ(play(full_play()), nullptr);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_PARKED]), 0u);
}

// Renders one block at t, which sets the engine clock there.
void clock_at(double t) {
    float left[16], right[16];
    float *out[2] = {left, right};
    render_block(out, 16, t);
}

// A message due more than a minute after the engine clock takes no record and
// is reported with how far ahead it was; up to a minute ahead, in the past, or
// before the engine has a clock at all (no block rendered yet), it plays.
TEST_F(OscPlay, MessagesDueMoreThanAMinuteAheadAreDroppedWithTheirLead) {
    const std::string head = "play server dropped a message due ";
    const std::string tail = " s ahead of the engine clock: are the clocks of the two machines in step?\n";
    struct Case { const char *label; double clock, offset; int32_t seconds, micros; const char *ahead; };
    const Case cases[] = {
        {"due now", 1000, 0, 1000, 0, nullptr},
        {"59.9 s ahead", 1000, 0, 1059, 900000, nullptr},
        {"exactly a minute ahead", 1000, 0, 1060, 0, nullptr},
        {"60.5 s ahead", 1000, 0, 1060, 500000, "60.5"},
        {"a million seconds ahead", 1000, 0, 1001000, 0, "1000000.0"},
        {"long past", 5000, 0, 1000, 0, nullptr},
        {"the SDL2 offset brings it inside the minute", 1000, 0.125, 1060, 100000, nullptr},
        {"past the minute after the offset", 1000, 0.125, 1060, 300000, "60.2"},
        {"no clock yet", NAN, 0, 2000000000, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        engine_reset();
        log_clear();
        clock_offset = c.offset;
        if (!std::isnan(c.clock)) clock_at(c.clock);
        const uint32_t early_before = early_messages;
        std::vector<Arg> args = full_play();
        args[0] = I(c.seconds);
        args[1] = I(c.micros);
        Sound *s = play(args);
        if (c.ahead) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(log_text(), head + c.ahead + tail);
            EXPECT_EQ(early_messages - early_before, 1u);
            int in_use = 0;
            for (const Sound &r : std::span(sound_pool, sound_pool_size)) in_use += r.in_use;
            EXPECT_EQ(in_use, 0) << "a dropped message takes no record";
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->timestamp, (double)c.seconds + c.micros / 1e6);
            EXPECT_EQ(log_text(), "");
            EXPECT_EQ(early_messages, early_before);
        }
    }
    clock_offset = 0;
}

TEST_F(OscPlay, EarlyMessagesCannotFloodTheLog) {
    fake_log_clock();
    clock_at(1000);
    std::vector<Arg> early = full_play();
    early[0] = I(1000 + 3600);
    const std::string line = "play server dropped a message due 3600.2 s ahead of the engine clock";
    const std::string ask = ": are the clocks of the two machines in step?";
    EXPECT_EQ(play(early), nullptr);  // reported at once
    EXPECT_EQ(log_text(), line + ask + "\n");
    for (int i = 0; i < 500; i++) EXPECT_EQ(play(early), nullptr);
    EXPECT_EQ(log_text(), line + ask + " (\u00d7501)\n");
    EXPECT_NE(play(full_play()), nullptr) << "a message due in time still plays";
    // Each a second later than the one before: distinct lines.
    for (int i = 1; i <= LOG_FLOOD_LINES + 4; i++) {
        early[0] = I(1000 + 3600 + i);
        EXPECT_EQ(play(early), nullptr);
    }
    log_now = LOG_FLOOD_SECONDS;
    log_tick();
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), (size_t)LOG_FLOOD_LINES + 1);
    EXPECT_EQ(lines[1], "play server dropped a message due 3601.2 s ahead of the engine clock" + ask);
    EXPECT_EQ(lines.back(), "5 more /play messages due too far ahead in the last 10 s");
}

// With every record held by Sounds waiting to start, a message due sooner than
// the last of them takes that one's record; a message due later still finds
// none.
TEST_F(OscPlay, FullPoolGivesTheLastWaitingRecordToAMessageDueSooner) {
    static float tone[64];
    static Sample sample = {};
    snprintf(sample.name, sizeof sample.name, "takeover");
    sample.info.frames = 64;
    sample.info.channels = 1;
    sample.info.samplerate = 44100;
    sample.data = tone;
    ASSERT_EQ(sample_bank_register(&sample), 1);
    clock_at(1000);
    auto due = [](int32_t seconds, int32_t micros) {
        std::vector<Arg> args = full_play();
        args[3] = S("takeover");
        args[29] = F(0);
        args[0] = I(seconds);
        args[1] = I(micros);
        lo_message m = build(args);
        play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m, nullptr);
        lo_message_free(m);
    };
    auto waiting_times = [] {
        std::vector<double> times;
        for (const Sound *s = waiting; s && times.size() <= MAX_SOUNDS; s = s->next) times.push_back(s->timestamp);
        return times;
    };
    for (int i = 0; i < MAX_SOUNDS; i++) due(1030 + i / 100, (i % 100) * 10000);
    ASSERT_EQ(waiting_times().size(), (size_t)MAX_SOUNDS);
    const Sound *last = waiting;
    while (last->next) last = last->next;
    EXPECT_EQ(last->timestamp, 1035.11);
    const uint32_t taken_before = take_overs;

    due(1040, 0);  // later than every waiting Sound: dropped silently
    EXPECT_EQ(waiting_times().back(), 1035.11);
    EXPECT_EQ(log_text(), "");

    due(1000, 0);  // due now
    const std::vector<double> times = waiting_times();
    ASSERT_EQ(times.size(), (size_t)MAX_SOUNDS);
    EXPECT_EQ(times.front(), 1000.0);
    EXPECT_EQ(waiting, last) << "the record of the last waiting Sound";
    EXPECT_EQ(times.back(), 1035.1);
    EXPECT_EQ(take_overs - taken_before, 1u);
    EXPECT_EQ(log_text(),
              "sound pool full: a Sound of 'takeover' due 35.110 s later gave its record to one due sooner\n");
    for (const Sound &r : std::span(sound_pool, sound_pool_size)) ASSERT_EQ(r.in_use, 1);
    engine_reset();
}

// --- Counters -------------------------------------------------------------

namespace {

enum Message { GOOD, LATE, LATER, EARLY, TOO_FEW, NOT_TEXT, SPEED_ZERO, MISSING };

// The message of a kind. The engine clock stands at 999 when the messages
// arrive (clock_offset 0) and the render starts at 1000: GOOD is due a frame
// into it, LATE a second before it, LATER 30 s after it, EARLY 71 s after
// the clock, more than a minute.
std::vector<Arg> message(Message kind) {
    std::vector<Arg> m = full_play();
    m[1] = I(0);
    m[3] = S("bd");
    m[10] = S("");
    m[27] = S("r");
    for (int i : {11, 12, 13, 14, 18, 19, 20, 21, 23, 24, 25, 26}) m[(size_t)i] = F(0);
    m[17] = I(0);
    m[22] = I(0);
    m[29] = F(0);
    switch (kind) {
    case GOOD: m[0] = I(1000); m[1] = I(20); break;
    case LATE: m[0] = I(999); break;
    case LATER: m[0] = I(1030); break;
    case EARLY: m[0] = I(1070); break;
    case TOO_FEW: m = first(m, 14); break;
    case NOT_TEXT: m[3] = I(7); break;
    case SPEED_ZERO: m[7] = F(0); m[29] = F(2); break;
    case MISSING: m[3] = S("nope"); m[29] = F(1); break;
    }
    return m;
}

std::string drop_text(DropCause cause) {
    char text[COUNTER_TEXT];
    counter_text_get(&engine_counters.drop_text[cause], text, sizeof text);
    return text;
}

int32_t list_length(const Sound *s) {
    int32_t n = 0;
    for (; s; s = s->next) n++;
    return n;
}

}  // namespace

TEST_F(OscPlay, MessageStreamsGiveTheirCounts) {
    TempDir dir;
    dir.mkdir("bd");
    ASSERT_TRUE(write_wav(dir / "bd/a.wav", 4410, 1, 44100));
    char *root_before = samples_root;
    samples_root = strdup(dir.str().c_str());
    channel_count = 2;
    engine_sample_rate = 44100;
    ASSERT_EQ(delays_create(), 1);

    struct Case {
        const char *name;
        std::vector<Message> stream;
        int taken;                           // records taken before the stream
        uint32_t played, late;
        uint32_t dropped[DROP_CAUSES];       // undecodable, speed 0, no record, sample, too early, kernel, parked
        const char *text[DROP_CAUSES];       // "" (or left out) where nothing was dropped
        const char *logged;                  // a line the log must hold, or ""
    };
    const char *bad = "argument 3 has type 'i' where a text belongs";
    const Case cases[] = {
        {"good", {GOOD, GOOD, GOOD}, 0, 3, 0, {0, 0, 0, 0, 0, 0}, {"", "", "", "", "", ""}, ""},
        {"undecodable", {TOO_FEW, NOT_TEXT}, 0, 0, 0, {2, 0, 0, 0, 0, 0}, {bad, "", "", "", "", ""},
         "play server dropped a message it cannot decode: it has 14 arguments, at least 15 are needed\n"},
        {"speed 0", {SPEED_ZERO, GOOD, SPEED_ZERO}, 0, 1, 0, {0, 2, 0, 0, 0, 0}, {"", "bd:2", "", "", "", ""}, ""},
        {"full pool", {GOOD, GOOD}, MAX_SOUNDS, 0, 0, {0, 0, 2, 0, 0, 0}, {"", "", "bd", "", "", ""}, ""},
        // The waiting Sound due later gives its record to the one due now.
        {"full pool, one waiting", {LATER, GOOD}, MAX_SOUNDS - 1, 1, 0, {0, 0, 1, 0, 0, 0}, {"", "", "bd", "", "", ""},
         "sound pool full: a Sound of 'bd' due 30.000 s later gave its record to one due sooner\n"},
        {"missing sample", {MISSING, GOOD, MISSING}, 0, 1, 0, {0, 0, 0, 2, 0, 0}, {"", "", "", "nope:1", "", ""},
         "no folder 'nope' in samples root "},
        {"more than a minute ahead", {EARLY, GOOD}, 0, 1, 0, {0, 0, 0, 0, 1, 0}, {"", "", "", "", "bd, 71.0 s ahead", ""},
         "play server dropped a message due 71.0 s ahead of the engine clock"},
        {"late", {LATE, GOOD}, 0, 2, 1, {0, 0, 0, 0, 0, 0}, {"", "", "", "", "", ""}, ""},
        {"everything", {TOO_FEW, GOOD, MISSING, SPEED_ZERO, LATE, EARLY, NOT_TEXT}, 0, 2, 1, {2, 1, 0, 1, 1, 0},
         {bad, "bd:2", "", "nope:1", "bd, 71.0 s ahead", ""}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        log_clear();
        std::vector<float> left(1024), right(1024);
        float *out[2] = {left.data(), right.data()};
        // The engine clock, from which a message's lead is judged.
        render_block(out, 1024, 999.0);
        for (int i = 0; i < c.taken; i++) ASSERT_NE(sound_alloc(), nullptr);
        for (Message kind : c.stream) {
            lo_message m = build(message(kind));
            play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m, nullptr);
            lo_message_free(m);
        }
        // The loader has not run yet: every Sound waits for its sample.
        EXPECT_EQ(relaxed_load(engine_counters.loading), list_length(loading));
        Job job;
        while (job_queue_pop(read_file_pool->queue, &job)) job.function(job.argument);
        EXPECT_EQ(relaxed_load(engine_counters.loading), 0);
        EXPECT_EQ(relaxed_load(engine_counters.waiting), list_length(waiting));
        EXPECT_EQ(relaxed_load(engine_counters.waiting), (int32_t)c.played);

        for (int block = 0; block < 4; block++) render_block(out, 1024, 1000.0 + block * 1024 / 44100.0);

        EXPECT_EQ(relaxed_load(engine_counters.received), (uint32_t)c.stream.size());
        EXPECT_EQ(relaxed_load(engine_counters.played), c.played);
        EXPECT_EQ(relaxed_load(engine_counters.waiting), 0);
        EXPECT_EQ(relaxed_load(engine_counters.late_starts), c.late);
        // The late Sound started at the first frame, a second after its time.
        EXPECT_NEAR(counters_window_max(engine_counters.late_max), c.late ? 1.0 : 0.0, 1e-6);
        for (int cause = 0; cause < DROP_CAUSES; cause++) {
            SCOPED_TRACE(cause);
            EXPECT_EQ(relaxed_load(engine_counters.dropped[cause]), c.dropped[cause]);
            EXPECT_EQ(drop_text((DropCause)cause), c.text[cause] ? c.text[cause] : "");
        }
        // Each cause is also said in the log, where it is found.
        EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
    engine_reset();
    free(samples_root);
    samples_root = root_before;
}

// A long file loads for seconds while a sender asks for it at 200 messages
// a second; the rest of the pool is taken. At most MAX_PARKED Sounds wait
// for it (the cap said once, the others counted), and the kicks that follow
// get records from Sounds that wait for it: the one due last when the
// waiting ones are due later, else the one most overdue. The Sound its load
// job was queued for stays, and once the file is there all that wait play.
TEST_F(OscPlay, SlowLoadCannotTakeThePoolFromTheKicks) {
    static float tone[64];
    static Sample kick = {};
    snprintf(kick.name, sizeof kick.name, "kick");
    kick.info.frames = 64;
    kick.info.channels = 1;
    kick.info.samplerate = 44100;
    kick.data = tone;
    ASSERT_EQ(sample_bank_register(&kick), 1);
    TempDir dir;
    dir.mkdir("long");
    ASSERT_TRUE(write_wav(dir / "long/a.wav", 441, 1, 44100));
    char *root_before = samples_root;
    samples_root = strdup(dir.str().c_str());
    channel_count = 2;
    ASSERT_EQ(delays_create(), 1);

    struct Case {
        const char *name;
        int32_t long_from;      // whole seconds: the first message for the long file
        double clock;           // the engine clock when the kicks come
        int32_t kick_at;        // whole seconds of the kicks (+ 0.1 s)
        double displaced[2];    // the times of the two Sounds that give their records up
        const char *logged;
    };
    const Case cases[] = {
        {"overdue while the file loads", 1000, 1003, 1003, {1000.005, 1000.010},
         "sound pool full: a Sound of 'long' still waiting for its sample 2.995 s after its time gave its "
         "record to one due now\n"},
        {"due later than the kicks", 1010, 1000, 1000, {1010.315, 1010.310},
         "sound pool full: a Sound of 'long' waiting for its sample, due 10.215 s later, gave its record "
         "to one due sooner\n"},
    };
    const int messages = 520;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        log_clear();
        // The file loaded by the case before is loaded again.
        Sample *loaded = sample_bank_find("long");
        sample_bank_reset();
        sample_bank_release(loaded);
        ASSERT_EQ(sample_bank_register(&kick), 1);
        clock_at(1000);
        std::vector<Arg> args = full_play();
        args[3] = S("long");
        args[29] = F(0);
        for (int i = 0; i < messages; i++) {
            args[0] = I(c.long_from);
            args[1] = I(i * 5000);
            lo_message m = build(args);
            play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m, nullptr);
            lo_message_free(m);
        }
        EXPECT_EQ(list_length(loading), MAX_PARKED);
        EXPECT_EQ(relaxed_load(engine_counters.loading), MAX_PARKED);
        EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_PARKED]), (uint32_t)(messages - MAX_PARKED));
        EXPECT_EQ(drop_text(DROP_PARKED), "long");
        const std::string cap = "64 Sounds wait for 'long' to load: more are dropped until it has\n";
        EXPECT_EQ(log_text(), cap) << "said once";
        for (int i = 0; i < MAX_SOUNDS - MAX_PARKED; i++) ASSERT_NE(sound_alloc(), nullptr);
        EXPECT_EQ(sound_alloc(), nullptr) << "the pool is full";
        // One more for the long file: it would be dropped for the cap, so it
        // takes no other Sound's record.
        clock_at(c.clock);
        play(args);
        EXPECT_EQ(list_length(loading), MAX_PARKED);
        EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_NO_RECORD]), 1u);

        log_clear();
        args = full_play();
        args[3] = S("kick");
        args[29] = F(0);
        args[0] = I(c.kick_at);
        args[1] = I(100000);
        for (int k = 0; k < 2; k++) {
            lo_message m = build(args);
            play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m, nullptr);
            lo_message_free(m);
        }
        EXPECT_EQ(list_length(waiting), 2) << "both kicks have a record";
        EXPECT_EQ(list_length(loading), MAX_PARKED - 2);
        EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_NO_RECORD]), 3u);
        EXPECT_EQ(drop_text(DROP_NO_RECORD), "long");
        EXPECT_EQ(log_text().rfind(c.logged, 0), 0u) << log_text();
        bool job_sound_stays = false;
        for (const Sound *s = loading; s; s = s->next) {
            for (double gone : c.displaced) EXPECT_NE(s->timestamp, gone);
            if (s->timestamp == (double)c.long_from) job_sound_stays = true;
        }
        EXPECT_TRUE(job_sound_stays);

        float left[1024], right[1024];
        float *out[2] = {left, right};
        render_block(out, 1024, (double)c.kick_at + 0.1);
        EXPECT_EQ(relaxed_load(engine_counters.played), 2u) << "the kicks play";

        // The file has loaded: everything that waited for it is scheduled.
        Job job;
        while (job_queue_pop(read_file_pool->queue, &job)) job.function(job.argument);
        EXPECT_EQ(loading, nullptr);
        EXPECT_EQ(list_length(waiting), MAX_PARKED - 2);
        EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_SAMPLE]), 0u);
    }
    engine_reset();
    Sample *loaded = sample_bank_find("long");
    sample_bank_reset();
    sample_bank_release(loaded);
    free(samples_root);
    samples_root = root_before;
}

TEST_F(OscPlay, AnAuditionIsAPlayDueAtTheNextBlockCountedAndRecorded) {
    TempDir dir;
    dir.mkdir("tone");
    ASSERT_TRUE(write_wav(dir / "tone/a.wav", 100, 1, 44100));
    ASSERT_TRUE(write_wav(dir / "tone/b.wav", 44100, 1, 44100, [](int64_t, int) { return 0.5f; }));
    char *root_before = samples_root;
    samples_root = strdup(dir.str().c_str());
    channel_count = 2;
    engine_sample_rate = 44100;
    ASSERT_EQ(delays_create(), 1);
    std::vector<float> left(1024), right(1024);
    float *out[2] = {left.data(), right.data()};
    render_block(out, 1024, 500.0);
    const uint32_t received = relaxed_load(engine_counters.received);
    // Beside the samples folder: a recording inside it is refused.
    TempDir sets;
    const std::string path = (sets / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1);

    SoundRef ref;
    ASSERT_EQ(play_audition("tone", 1, &ref), 1);
    EXPECT_EQ(audio_sound_alive(ref), 1);
    EXPECT_EQ(relaxed_load(engine_counters.received), received + 1);
    Job job;
    while (job_queue_pop(read_file_pool->queue, &job)) job.function(job.argument);
    ASSERT_NE(waiting, nullptr);
    const Sound *s = waiting;
    EXPECT_EQ(s, &sound_pool[ref.index]);
    EXPECT_STREQ(s->sample_name, "tone:1");
    EXPECT_EQ(s->sample->info.frames, 44100);
    // As a sequencer plays a sound by name: centred, gain setting 1.
    EXPECT_EQ(s->gain, 0.0625f);
    EXPECT_FLOAT_EQ(s->fx[0].gain_a, s->fx[0].gain_b);
    // Due as the next block begins, to the microsecond.
    EXPECT_NEAR(s->start_time, 500.0 + 1024 / 44100.0, 1e-6);
    render_block(out, 1024, 500.0 + 1024 / 44100.0);
    EXPECT_EQ(relaxed_load(engine_counters.played), 1u);
    EXPECT_EQ(relaxed_load(engine_counters.late_starts), 0u);
    EXPECT_GT(left[1023], 0.0f);
    EXPECT_EQ(left[1023], right[1023]);
    // A second press ends it.
    audio_stop_sound(ref);
    render_block(out, 1024, 500.0 + 2048 / 44100.0);
    EXPECT_EQ(audio_sound_alive(ref), 0);
    EXPECT_EQ(left[1023], 0.0f);
    record_stop();
    EXPECT_NE(log_text().find("1 audition"), std::string::npos) << log_text();
    std::ifstream in(path);
    std::string line;
    int marked = 0;
    while (std::getline(in, line))
        if (line.find(" /vorn/audition iifsffffffsffffffiffffiffffsfffffi 500 23219 1 \"tone\" ") == 17) marked++;
    EXPECT_EQ(marked, 1);

    // A sample that is not there makes a Sound that the loader drops.
    log_clear();
    ASSERT_EQ(play_audition("nosuch", 0, &ref), 1);
    while (job_queue_pop(read_file_pool->queue, &job)) job.function(job.argument);
    EXPECT_EQ(audio_sound_alive(ref), 0);
    EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_SAMPLE]), 1u);
    EXPECT_NE(log_text().find("no folder 'nosuch' in samples root"), std::string::npos) << log_text();
    engine_reset();
    free(samples_root);
    samples_root = root_before;
}

// --- The codec on its own ---------------------------------------------------

uint32_t float_bits(float v) {
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// An event, encoded and sent as bytes, decodes to the very values, to the
// bit: the odd floats too (signed zeros, denormals, infinities, NaN).
TEST(OscCodec, EncodedEventsDecodeToTheSameBits) {
    const float odd[] = {-0.0f, 1e-45f, -1.17549421e-38f, INFINITY, -INFINITY, NaN, 3.40282347e38f, 0.1f};
    const std::string long_text(1000, 'x');
    const char *texts[] = {"", "bd kit", long_text.c_str(), "\"quoted\" 'and' \\slashed"};
    for (size_t round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        PlayEvent sent;
        play_event_absent(&sent);
        for (int i = 0; i < PLAY_ARGC; i++) {
            if (!play_position_read(i)) continue;
            switch (PLAY_TYPES[i]) {
            case 's': sent.values[i].text = texts[(round + (size_t)i) % 4]; break;
            case 'i': sent.values[i].i = round % 2 ? INT32_MIN + i : INT32_MAX - i; break;
            default: sent.values[i].f = odd[(round + (size_t)i) % 8] * (float)(i + 1); break;
            }
        }
        lo_message m = play_message_new(&sent);
        ASSERT_NE(m, nullptr);
        size_t size = 0;
        void *bytes = lo_message_serialise(m, "/play", nullptr, &size);
        lo_message_free(m);
        ASSERT_NE(bytes, nullptr);
        int result = 0;
        lo_message got_message = lo_message_deserialise(bytes, size, &result);
        free(bytes);
        ASSERT_NE(got_message, nullptr) << result;
        EXPECT_STREQ(lo_message_get_types(got_message), PLAY_TYPES);
        PlayEvent got;
        PlayFault fault;
        ASSERT_EQ(play_decode(lo_message_get_types(got_message), lo_message_get_argv(got_message),
                              lo_message_get_argc(got_message), &got, &fault),
                  1);
        for (int i = 0; i < PLAY_ARGC; i++) {
            SCOPED_TRACE(i);
            switch (PLAY_TYPES[i]) {
            case 's': EXPECT_STREQ(got.values[i].text, sent.values[i].text); break;
            case 'i': EXPECT_EQ(got.values[i].i, sent.values[i].i); break;
            default: EXPECT_EQ(float_bits(got.values[i].f), float_bits(sent.values[i].f)); break;
            }
        }
        lo_message_free(got_message);
    }
}

// The conversions a number read from text goes through: it may lie beyond
// what a float argument could carry.
TEST(OscCodec, NumbersOfEveryTagConvertToBothTypes) {
    struct Case { char tag; int64_t whole; double number; float as_float; int32_t as_int; };
    const Case cases[] = {
        {'f', 0, 1e300, INFINITY, INT32_MAX},     {'f', 0, -1e300, -INFINITY, INT32_MIN},
        {'f', 0, 2.5, 2.5f, 2},                   {'f', 0, -2.5, -2.5f, -2},
        {'f', 0, 2147483520.0, 2147483520.0f, 2147483520},
        {'f', 0, 2147483600.0, 2147483648.0f, INT32_MAX},
        // The text of FLT_MAX ("3.40282347e+38") lies above it: as an 'f' it
        // is FLT_MAX, as a 'd' beyond the float range.
        {'f', 0, 3.40282347e38, FLT_MAX, INT32_MAX}, {'d', 0, 3.40282347e38, INFINITY, INT32_MAX},
        {'f', 0, 0x1.ffffffp127, INFINITY, INT32_MAX},
        {'d', 0, 1e300, INFINITY, INT32_MAX},     {'d', 0, 2147483646.9, 2147483647.0f, 2147483646},
        {'d', 0, NaN, NaN, 0},                    {'d', 0, -0.0, -0.0f, 0},
        {'i', 5000000000, 0, 5e9f, INT32_MAX},    {'i', -7, 0, -7.0f, -7},
        {'h', INT64_MIN, 0, -9.22337204e18f, INT32_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.tag) + " " + std::to_string(c.whole) + " " + std::to_string(c.number));
        EXPECT_EQ(float_bits(play_number_float(c.tag, c.whole, c.number)), float_bits(c.as_float));
        EXPECT_EQ(play_number_int(c.tag, c.whole, c.number), c.as_int);
    }
}

// What the tests' and benchmarks' Sounds are built from.
TEST(OscCodec, PlainEventFillsAWholeSampleAtRateOneAndUnityGain) {
    PlayEvent e;
    play_event_plain(&e, "kick:2");
    Sound s = {};
    play_fill(&e, 12.5, &s);
    EXPECT_STREQ(s.sample_name, "kick:2");
    EXPECT_EQ(s.timestamp, 12.5);
    struct Case { const char *name; double got, want; };
    const Case cases[] = {
        {"speed", s.speed, 1},   {"begin", s.begin, 0},       {"end", s.end, 1},
        {"gain", s.gain, 1},     {"pan", s.pan, 0},           {"vowel", (double)s.vowel, -1},
        {"attack", s.attack, -1}, {"hold", s.hold, 0},        {"release", s.release, -1},
        {"cps", s.cps, 0},       {"shape_on", (double)s.shape_on, 0},
        {"delay_send", s.delay_send, 0}, {"delay_time", s.delay_time, 0},
        {"delay_feedback", s.delay_feedback, 0}, {"lowpass_cutoff", s.lowpass_cutoff, 0},
        {"crush", (double)s.crush, 0}, {"coarse", (double)s.coarse, 0},
        {"loops", (double)s.loops, 0}, {"cut_group", (double)s.cut_group, 0},
        {"unit", (double)(unsigned char)s.unit, 'r'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// --- The server on loopback -------------------------------------------------

// Polls pred every millisecond for at most seconds; true once it holds.
bool wait_for(const std::function<bool()> &pred, double seconds = 5.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

void send_to(int port, const char *path, const std::vector<Arg> &args) {
    const std::string port_text = std::to_string(port);
    lo_address a = lo_address_new("127.0.0.1", port_text.c_str());
    ASSERT_NE(a, nullptr);
    lo_message m = build(args);
    EXPECT_GT(lo_send_message(a, path, m), 0);
    lo_message_free(m);
    lo_address_free(a);
}

bool log_has(const std::string &text) { return log_text().find(text) != std::string::npos; }

// Captures what is written to standard output between start and stop.
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        if (pipe(fds_) != 0) ADD_FAILURE() << "pipe";
        saved_ = dup(STDOUT_FILENO);
        dup2(fds_[1], STDOUT_FILENO);
        close(fds_[1]);
    }
    std::string stop() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        close(fds_[0]);
        return got;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

class OscServerThreads : public OscPlay {
protected:
    void TearDown() override {
        server_stop();
        OscPlay::TearDown();
    }
};

TEST_F(OscServerThreads, PlayFromLoopbackIsScheduledAndHeard) {
    Watchdog dog(60);
    engine_sample_rate = 44100;
    channel_count = 2;
    clock_offset = 0;
    ASSERT_EQ(delays_create(), 1);
    static float tone[2048];
    for (float &v : tone) v = 0.5f;
    static Sample sample = {};
    snprintf(sample.name, sizeof sample.name, "tone:2");
    sample.info.frames = 2048;
    sample.info.channels = 1;
    sample.info.samplerate = 44100;
    sample.data = tone;
    ASSERT_EQ(sample_bank_register(&sample), 1);

    ASSERT_EQ(server_init(nullptr), 1);
    const int port = server_port();
    ASSERT_GT(port, 0);
    // A second start while it runs changes nothing.
    EXPECT_EQ(server_init("1"), 1);
    EXPECT_EQ(server_port(), port);

    std::vector<Arg> args = full_play();
    args[3] = S("tone");
    args[29] = F(2);
    args[1] = I(0);            // due at engine time 1000
    args[5] = F(0);            // whole sample
    args[6] = F(1);
    args[7] = F(1);
    args[10] = S("");          // no vowel filter
    args[12] = F(0);           // no low-pass
    args[14] = F(0);           // no shaping
    args[18] = F(0);           // no delay send
    args[21] = F(0);           // no crush
    args[22] = I(0);           // no coarse
    args[24] = F(0);           // no high-pass
    args[26] = F(0);           // no band filter
    args[27] = S("r");
    args[30] = F(-1);          // no envelope
    send_to(port, "/play", args);

    auto scheduled = [] {
        pthread_mutex_lock(&waiting_lock);
        const bool there = waiting != nullptr;
        pthread_mutex_unlock(&waiting_lock);
        return there;
    };
    ASSERT_TRUE(wait_for(scheduled));
    pthread_mutex_lock(&waiting_lock);
    EXPECT_EQ(waiting->sample, &sample);
    EXPECT_STREQ(waiting->sample_name, "tone:2");
    EXPECT_EQ(waiting->start_time, 1000.0);
    pthread_mutex_unlock(&waiting_lock);

    std::vector<float> left(512), right(512);
    float *out[2] = {left.data(), right.data()};
    render_block(out, 512, 999.9);  // before its time: silence
    float before = 0;
    for (int i = 0; i < 512; i++) before = std::max(before, std::fabs(left[i]) + std::fabs(right[i]));
    EXPECT_EQ(before, 0.0f);
    render_block(out, 512, 1000.0);
    float heard = 0;
    for (int i = 0; i < 512; i++) heard = std::max(heard, std::fabs(left[i]) + std::fabs(right[i]));
    EXPECT_GT(heard, 0.1f);
    EXPECT_EQ(relaxed_load(active_sounds), 1);
    EXPECT_FALSE(log_has("path: </play>"));
}

TEST_F(OscServerThreads, OtherAddressesAreLoggedWithTheirValuesOnStdout) {
    Watchdog dog(60);
    ASSERT_EQ(server_init(nullptr), 1);
    const int port = server_port();
    StdoutCapture capture;
    send_to(port, "/play", {});                        // undecodable, but never the catch-all's
    send_to(port, "/hello", {I(42), S("hello")});
    send_to(port, "/empty", {});
    send_to(port, "/floats", {F(0.5), {'d', 2.0, ""}});
    const std::string expected =
        "play server dropped a message it cannot decode: it has 0 arguments, at least 15 are "
        "needed\n"
        "path: </hello> arg 0 'i' 42, arg 1 's' \"hello\"\n"
        "path: </empty>\n"
        "path: </floats> arg 0 'f' 0.500000, arg 1 'd' 2.000000\n";
    const bool arrived = wait_for([] { return log_has("path: </floats>"); });
    server_stop();  // joins the server thread: everything it printed is out
    const std::string printed = capture.stop();
    ASSERT_TRUE(arrived) << log_text();
    EXPECT_EQ(log_text(), expected);
    EXPECT_EQ(printed, "42\"hello\"0.5000002.000000");
}

// The socket's receive buffer is asked for as server_receive_buffer says,
// and what the kernel drops of a full one is counted as a drop cause. The
// server thread is held inside its handler (waiting for pool_lock) while a
// burst arrives: a small buffer overflows, the large one holds it all.
TEST_F(OscServerThreads, KernelDropsOfAFullReceiveBufferAreCounted) {
    Watchdog dog(60);
    long rmem_max = 0;
    if (FILE *f = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(f, "%ld", &rmem_max) != 1) rmem_max = 0;
        fclose(f);
    }
    struct Case { int32_t asked; bool drops; };
    const Case cases[] = {{16 << 10, true}, {SERVER_RECEIVE_BUFFER, false}};
    constexpr uint32_t BURST = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        engine_reset();
        server_receive_buffer = c.asked;
        ASSERT_EQ(server_init(nullptr), 1);
        const int32_t granted = server_receive_granted();
        // All of it, or (without the right to pass it) the system's limit.
        EXPECT_TRUE(granted == c.asked || (granted == rmem_max && rmem_max < c.asked)) << granted;
        const int port = server_port();
        pthread_mutex_lock(&pool_lock);
        send_to(port, "/play", full_play());
        const bool held = wait_for([] { return relaxed_load(engine_counters.received) == 1; });
        for (uint32_t i = 0; i < BURST; i++) send_to(port, "/play", full_play());
        pthread_mutex_unlock(&pool_lock);
        ASSERT_TRUE(held);
        // Every message is either received or counted as dropped.
        const bool accounted = wait_for([] {
            server_poll_drops();
            return relaxed_load(engine_counters.received) + relaxed_load(engine_counters.dropped[DROP_KERNEL]) ==
                   BURST + 1;
        });
        const uint32_t dropped = relaxed_load(engine_counters.dropped[DROP_KERNEL]);
        EXPECT_TRUE(accounted) << relaxed_load(engine_counters.received) << " received, " << dropped << " dropped";
        if (c.drops)
            EXPECT_GT(dropped, 0u);
        else
            EXPECT_EQ(dropped, 0u);
        server_stop();
        EXPECT_EQ(server_receive_granted(), 0);
        // Nothing is counted twice, nor once the server is gone.
        server_poll_drops();
        EXPECT_EQ(relaxed_load(engine_counters.dropped[DROP_KERNEL]), dropped);
    }
    server_receive_buffer = SERVER_RECEIVE_BUFFER;
}

// A bundle time-tagged far ahead must not wait inside liblo: held there, each
// one costs memory until its time comes, and a sender could grow the process
// without bound. A /play carries its own time, so bundles go through at once.
TEST_F(OscServerThreads, BundlesAreHandledAtOnceWhateverTheirTimeTag) {
    Watchdog dog(60);
    ASSERT_EQ(server_init(nullptr), 1);
    const std::string port = std::to_string(server_port());
    lo_address a = lo_address_new("127.0.0.1", port.c_str());
    ASSERT_NE(a, nullptr);
    lo_timetag later;
    lo_timetag_now(&later);
    later.sec += 1000000;  // eleven days ahead
    lo_bundle b = lo_bundle_new(later);
    lo_message m = build({I(42)});
    ASSERT_EQ(lo_bundle_add_message(b, "/far", m), 0);
    EXPECT_GT(lo_send_bundle(a, b), 0);
    lo_bundle_free_recursive(b);
    lo_address_free(a);
    EXPECT_TRUE(wait_for([] { return log_has("path: </far> arg 0 'i' 42\n"); })) << log_text();
}

TEST_F(OscServerThreads, StopEndsHandlingAndTheServerCanStartAgain) {
    Watchdog dog(60);
    server_stop();  // none running: nothing happens
    ASSERT_EQ(server_init(nullptr), 1);
    const int port = server_port();
    send_to(port, "/ping", {});
    ASSERT_TRUE(wait_for([] { return log_has("path: </ping>\n"); }));
    server_stop();
    EXPECT_EQ(server_port(), 0);
    server_stop();
    log_clear();
    send_to(port, "/ping", {});
    send_to(port, "/play", full_play());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(loading, nullptr);

    ASSERT_EQ(server_init(nullptr), 1);
    send_to(server_port(), "/play", full_play());
    ASSERT_TRUE(wait_for([] {
        pthread_mutex_lock(&loading_lock);
        const bool there = loading != nullptr;
        pthread_mutex_unlock(&loading_lock);
        return there;
    }));
    server_stop();
    EXPECT_STREQ(loading->sample_name, "bd:3");
}

// A port that cannot be had: liblo's own error reaches the log and nothing
// starts.
TEST(OscServer, PortThatCannotBeUsedFails) {
    log_init();
    log_clear();
    const int held = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ASSERT_EQ(bind(held, (sockaddr *)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(held, (sockaddr *)&addr, &len), 0);
    const std::string taken = std::to_string(ntohs(addr.sin_port));

    struct Case { std::string port; std::string line; };
    const Case cases[] = {
        {taken, "liblo server error 9904 in path (null): cannot find free port\n"},
        {"notaport", "liblo server error -8 in path (null): "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        log_clear();
        EXPECT_EQ(server_init(c.port.c_str()), 0);
        EXPECT_EQ(server_port(), 0);
        EXPECT_EQ(log_text().rfind(c.line, 0), 0u) << log_text();
        EXPECT_EQ(log_text().back(), '\n');
        // liblo's reason is kept for a caller that must say why in one line.
        const std::string logged = log_text();
        EXPECT_FALSE(std::string(server_error).empty());
        EXPECT_EQ(logged.substr(logged.find(": ", logged.find("(null)")) + 2), std::string(server_error) + "\n");
    }
    close(held);
    // A server that starts clears it.
    ASSERT_EQ(server_init(nullptr), 1);
    EXPECT_STREQ(server_error, "");
    server_stop();
}

// Where a running server is reached: its port on every interface, with the
// machine's IPv4 addresses, loopback first.
TEST(OscServer, ListeningLineNamesThePortAndEveryAddress) {
    log_init();
    char text[256] = "unchanged";
    EXPECT_EQ(server_listening(text, sizeof text), 0);
    EXPECT_STREQ(text, "");

    char addresses[8][SERVER_ADDRESS_SIZE];
    const int32_t count = server_ipv4_addresses(addresses, 8);
    ASSERT_GE(count, 1);
    EXPECT_STREQ(addresses[0], "127.0.0.1");
    EXPECT_EQ(server_ipv4_addresses(addresses, 0), 0);

    ASSERT_EQ(server_init(nullptr), 1);
    std::string expected = "UDP port " + std::to_string(server_port()) + " on every interface: ";
    for (int32_t i = 0; i < count; i++) expected += std::string(i ? ", " : "") + addresses[i];
    EXPECT_EQ(server_listening(text, sizeof text), 1);
    EXPECT_EQ(std::string(text), expected);
    // A short buffer is cut, never overrun.
    char short_text[12];
    EXPECT_EQ(server_listening(short_text, sizeof short_text), 1);
    EXPECT_EQ(std::string(short_text), expected.substr(0, sizeof short_text - 1));
    server_stop();
}

TEST(OscServer, ErrorHandlerPrintsNullPlaces) {
    log_init();
    log_clear();
    server_error_handler(9904, "cannot find free port", nullptr);
    server_error_handler(12, "bad thing", "/where");
    EXPECT_EQ(log_text(),
              "liblo server error 9904 in path (null): cannot find free port\n"
              "liblo server error 12 in path /where: bad thing\n");
}

// A message to another address is one line of the log, with every
// argument's position, type and value (control characters escaped); its
// values go to standard output as liblo's printer writes them. The handler
// returns 1 (not handled).
TEST(OscServer, CatchAllLogsOneLineWithEveryArgument) {
    log_init();
    struct Case {
        const char *path;
        std::vector<Arg> args;
        std::string line;
        std::string printed;
    };
    const Case cases[] = {
        {"/x", {S("x"), I(-7)}, "path: </x> arg 0 's' \"x\", arg 1 'i' -7", "\"x\"-7"},
        {"/empty", {}, "path: </empty>", ""},
        {"/kinds",
         {{'h', 5, ""}, F(0.5), {'d', 2, ""}, {'S', 0, "sym"}, {'c', 0, "q"}, {'T', 0, ""}, {'N', 0, ""},
          {'t', 0, ""}, {'b', 0, ""}},
         "path: </kinds> arg 0 'h' 5, arg 1 'f' 0.500000, arg 2 'd' 2.000000, arg 3 'S' 'sym, arg 4 'c' 'q', "
         "arg 5 'T' #T, arg 6 'N' Nil, arg 7 't' 00000000.00000001, arg 8 'b' [5b 0x1 0x2 0x3 0x4 0x5]",
         "50.5000002.000000'sym'q'#TNil00000000.00000001[5b 0x1 0x2 0x3 0x4 0x5]"},
        {"/a\nb\tc", {S("line\nbreak\x1b[2J\\")}, "path: </a\\nb\\tc> arg 0 's' \"line\\nbreak\\x1b[2J\\\\\"",
         "\"line\nbreak\x1b[2J\\\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        log_clear();
        lo_message m = build(c.args);
        StdoutCapture capture;
        const int r = catch_all_handler(c.path, lo_message_get_types(m), lo_message_get_argv(m),
                                        lo_message_get_argc(m), m, nullptr);
        const std::string printed = capture.stop();
        EXPECT_EQ(r, 1);
        EXPECT_EQ(log_text(), c.line + "\n");
        EXPECT_EQ(printed, c.printed);
        // The same message again counts on its line, and its values are
        // not printed again.
        StdoutCapture again;
        EXPECT_EQ(catch_all_handler(c.path, lo_message_get_types(m), lo_message_get_argv(m),
                                    lo_message_get_argc(m), m, nullptr),
                  1);
        EXPECT_EQ(again.stop(), "");
        EXPECT_EQ(log_text(), c.line + " (\u00d72)\n");
        lo_message_free(m);
    }
}

// A flood of messages to other addresses: past the limit neither the log
// nor standard output gets more, and the summary counts the rest.
TEST(OscServer, CatchAllFloodsAreSummedUpAndPrintNothing) {
    log_init();
    log_clear();
    fake_log_clock();
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
    constexpr int MESSAGES = 5000;
    StdoutCapture capture;
    for (int i = 0; i < MESSAGES; i++) {
        lo_message m = build({I(i)});
        const std::string path = "/other/" + std::to_string(i % 50);
        catch_all_handler(path.c_str(), lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m,
                          nullptr);
        lo_message_free(m);
    }
    const std::string printed = capture.stop();
    log_now = LOG_FLOOD_SECONDS;
    log_tick();
    log_set_clocks(nullptr, nullptr);
    std::string want_printed;
    for (int i = 0; i < LOG_FLOOD_LINES; i++) want_printed += std::to_string(i);
    EXPECT_EQ(printed, want_printed);
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), (size_t)LOG_FLOOD_LINES + 1);
    EXPECT_EQ(lines[0], "path: </other/0> arg 0 'i' 0");
    EXPECT_EQ(lines.back(), "4,980 more messages to other addresses in the last 10 s");
}

TEST(OscServer, CatchAllCutsLongTextsInTheLogAndOnStandardOutput) {
    // 60 KB values behind a 60 KB address and behind a short one: the line
    // keeps 999 characters and "…", and so does each printed value.
    log_init();
    const std::string text(60000, 't');
    const std::string ellipsis = "\u2026";
    struct Case { std::string path; std::string line; };
    const Case cases[] = {
        {"/" + std::string(60000, 'p'), "path: </" + std::string(991, 'p') + ellipsis},
        {"/x", "path: </x> arg 0 's' \"" + std::string(977, 't') + ellipsis},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.size());
        log_clear();
        lo_message m = lo_message_new();
        lo_message_add_string(m, text.c_str());
        lo_message_add_symbol(m, text.c_str());
        lo_message_add_string(m, "short");
        StdoutCapture capture;
        const int r = catch_all_handler(c.path.c_str(), lo_message_get_types(m), lo_message_get_argv(m),
                                        lo_message_get_argc(m), m, nullptr);
        const std::string printed = capture.stop();
        lo_message_free(m);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(log_text(), c.line + "\n");
        EXPECT_EQ(printed,
                  "\"" + std::string(998, 't') + ellipsis + "'" + std::string(998, 't') + ellipsis + "\"short\"");
    }
}

// Driven by tests/osc_oscsend_test.sh, which sends the messages with oscsend
// from liblo-tools once the port is written; skipped when run on its own.
TEST_F(OscServerThreads, DecodesWhatOscsendSends) {
    const char *dir = getenv("VORN_OSCSEND_DIR");
    if (!dir) GTEST_SKIP() << "run by osc_oscsend_test.sh";
    Watchdog dog(60);
    ASSERT_EQ(server_init(nullptr), 1);
    {
        const std::string tmp = std::string(dir) + "/port.tmp";
        std::ofstream(tmp) << server_port() << "\n";
        std::rename(tmp.c_str(), (std::string(dir) + "/port").c_str());
    }
    ASSERT_TRUE(wait_for([] { return log_has("path: </done>\n"); }, 30.0)) << log_text();
    server_stop();

    // loading runs newest first; the script sends bd, sn, hh in that order.
    std::vector<Sound *> got;
    for (Sound *s = loading; s; s = s->next) got.insert(got.begin(), s);
    ASSERT_EQ(got.size(), 3u);
    const Sound &bd = *got[0];
    EXPECT_STREQ(bd.sample_name, "bd:3");
    EXPECT_EQ(bd.timestamp, 1797838890.25);
    EXPECT_EQ(bd.cps, 0.5625f);
    EXPECT_EQ(bd.speed, 1.0f);
    EXPECT_EQ(bd.pan, 0.5f);
    EXPECT_EQ(bd.vowel, 0);
    EXPECT_EQ(bd.lowpass_cutoff, 0.5f);
    EXPECT_EQ(bd.shape_amount, 2.0f);
    EXPECT_EQ(bd.gain, 1.0f);
    EXPECT_EQ(bd.cut_group, 1);
    EXPECT_EQ(bd.crush, 4);
    EXPECT_EQ(bd.unit, 'r');
    const Sound &sn = *got[1];
    EXPECT_STREQ(sn.sample_name, "sn");
    EXPECT_EQ(sn.speed, -1.0f);
    EXPECT_EQ(sn.vowel, -1);
    EXPECT_EQ(sn.gain, 0.0f);
    EXPECT_EQ(sn.unit, 'r');
    const Sound &hh = *got[2];
    EXPECT_STREQ(hh.sample_name, "hh:1");
    EXPECT_EQ(hh.coarse, 8);  // sent as a float
    EXPECT_EQ(hh.unit, 'c');

    EXPECT_TRUE(log_has("path: </hello> arg 0 'i' 42, arg 1 's' \"hello\"\n"));
    EXPECT_TRUE(log_has("play server dropped a message it cannot decode: it has 4 arguments, at "
                        "least 15 are needed\n"));
    EXPECT_TRUE(log_has("play server dropped a message it cannot decode: argument 3 has type "
                        "'i' where a text belongs\n"));
    EXPECT_FALSE(log_has("path: </play>"));
}

}  // namespace
