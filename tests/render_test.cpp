// The offline renderer: score parsing in both formats, where Sounds, cuts and
// echoes land in the rendered file, the options, clean failure on bad input,
// and a golden render of a short score that uses every effect.
//
// The golden values live in tests/golden/vorn_render_mixed.txt. After a
// deliberate change of the engine's sound, write them afresh with
//   VORN_UPDATE_GOLDEN=1 build/tests/render_test --gtest_filter='VornRenderGolden.*'
// and review the difference before committing it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "log/log.h"
#include "fixtures.h"
#include "render/render.h"
#include "render/score.h"
#include "record/record.h"
#include "samples/samples.h"
#include "engine/audio.h"

namespace {

const char *const TOOL = VORN_BINARY_DIR "/render/vorn-render";
constexpr int RATE = 44100;

// A render's output file, read back.
struct Output {
    RenderStatus status = RENDER_FAILED;
    std::string error;
    std::vector<float> data;   // interleaved
    SF_INFO info = {};
    RenderReport report;       // as render_score gave it

    float at(int64_t frame, int channel) const {
        return data[(size_t)(frame * info.channels + channel)];
    }
};

// Settings with the level easy to follow: no compressor and 0 dB, so the
// output is the mix times 16.
RenderSettings plain_settings(const TempDir &dir) {
    RenderSettings s;
    s.samples_root = (dir / "samples").string();
    s.compressor = false;
    s.gain_db = 0;
    return s;
}

Output render_text(const TempDir &dir, const std::string &text, const RenderSettings &settings,
                   const std::string &score_name = "score.txt") {
    Output out;
    log_init();
    Score score;
    if (!score_parse(text, score_name, &score, &out.error)) return out;
    const std::string path = (dir / "out.wav").string();
    out.status = render_score(score, settings, path, &out.report, &out.error);
    if (out.status == RENDER_OK) out.data = read_wav(path, &out.info);
    return out;
}

void add_sample(const TempDir &dir, const std::string &name, int64_t frames, const SampleFn &fn,
                int channels = 1, int rate = RATE) {
    dir.mkdir("samples/" + name);
    ASSERT_TRUE(write_wav(dir / ("samples/" + name + "/0.wav"), frames, channels, rate, fn));
}

SampleFn constant(float v) {
    return [v](int64_t, int) { return v; };
}

// The first frame i whose time i / RATE (from the first event at 0) is at or
// after t: the frame after which a Sound due at t is on the playing list.
int64_t due_frame(double t) {
    int64_t i = 0;
    while ((double)i / RATE < t) i++;
    return i;
}

// The fade of a Sound at rate 1 over n frames, at playhead k.
float faded(float x, int64_t k, int64_t n) {
    if ((float)n - (float)k < 16) return x * (((float)n - (float)k) * 0.0625f);
    if (k < 16) return x * ((float)k * 0.0625f);
    return x;
}

struct ToolRun {
    int status = -1;
    std::string err;
    std::string out;   // standard output: the summary line
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(path);
    return text.str();
}

std::string slurp_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ToolRun run_tool(const TempDir &dir, const std::vector<std::string> &args) {
    std::string cmd = quoted(TOOL);
    for (const std::string &a : args) cmd += " " + quoted(a);
    const std::string err_path = (dir / "stderr.txt").string();
    const std::string out_path = (dir / "stdout.txt").string();
    cmd += " 2>" + quoted(err_path) + " >" + quoted(out_path) + " </dev/null";
    ToolRun run;
    const int raw = std::system(cmd.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.err = slurp(err_path);
    run.out = slurp(out_path);
    return run;
}

// Names in dir other than the ones a test put there itself.
std::vector<std::string> stray_files(const TempDir &dir, const std::vector<std::string> &own) {
    std::vector<std::string> stray;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        bool known = false;
        for (const std::string &o : own) known = known || name == o;
        if (!known) stray.push_back(name);
    }
    return stray;
}

// --- Parsing ------------------------------------------------------------

TEST(VornRenderScore, MissingKeysTakeTheSequencerDefaults) {
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse("1.5 sample_name=bd\n", "s.txt", &score, &error)) << error;
    ASSERT_EQ(score.events.size(), 1u);
    const ScoreEvent &e = score.events[0];
    EXPECT_EQ(e.values[0].i, 1);
    EXPECT_EQ(e.values[1].i, 500000);
    EXPECT_DOUBLE_EQ(e.time, 1.5);
    EXPECT_EQ(score_text(score, e, 3), "bd");
    struct Case { int position; float value; };
    const Case floats[] = {{2, 1},   {5, 0},  {6, 1},   {7, 1},  {8, 0.5f}, {11, 0}, {12, 0},
                           {13, 0},  {14, 0}, {16, 1},  {18, 0}, {19, -1},  {20, -1}, {21, 0},
                           {23, 0},  {24, 0}, {25, 0},  {26, 0}, {28, 0},   {29, 0}, {30, -1},
                           {31, 0},  {32, -1}};
    for (const Case &c : floats) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(e.values[c.position].f, c.value);
    }
    EXPECT_EQ(e.values[17].i, 0);
    EXPECT_EQ(e.values[22].i, 0);
    EXPECT_EQ(score_text(score, e, 10), "");
    EXPECT_EQ(score_text(score, e, 27), "r");
}

TEST(VornRenderScore, EveryKeySetsItsPosition) {
    struct Case { const char *key; const char *value; int position; double number; };
    const Case cases[] = {
        {"cps", "0.75", 2, 0.75},          {"begin", "0.25", 5, 0.25},
        {"end", "0.5", 6, 0.5},            {"speed", "-2", 7, -2},
        {"pan", "0.125", 8, 0.125},        {"lowpass_frequency", "3000", 11, 3000},
        {"lowpass_resonance", "0.3", 12, 0.3}, {"accelerate", "-1.5", 13, -1.5},
        {"shape", "0.5", 14, 0.5},         {"gain_setting", "1.2", 16, 1.2},
        {"cut_group", "-3", 17, -3},       {"delay_send", "0.4", 18, 0.4},
        {"delay_time", "0.2", 19, 0.2},    {"delay_feedback", "0.6", 20, 0.6},
        {"crush", "4.5", 21, 4.5},         {"coarse", "12", 22, 12},
        {"highpass_cutoff", "0.1", 23, 0.1}, {"highpass_resonance", "0.2", 24, 0.2},
        {"bandpass_freq", "0.3", 25, 0.3}, {"bandpass_q", "5", 26, 5},
        {"loops", "3", 28, 3},             {"sample_index", "-2", 29, -2},
        {"attack", "0.01", 30, 0.01},      {"hold", "0.1", 31, 0.1},
        {"release", "nan", 32, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Score score;
        std::string error;
        const std::string line = std::string("0 sample_name=x ") + c.key + "=" + c.value + "\n";
        ASSERT_TRUE(score_parse(line, "s.txt", &score, &error)) << error;
        const ScoreEvent &e = score.events[0];
        if (PLAY_TYPES[c.position] == 'i')
            EXPECT_EQ(e.values[c.position].i, (int32_t)c.number);
        else if (std::isnan(c.number))
            EXPECT_TRUE(std::isnan(e.values[c.position].f));
        else
            EXPECT_EQ(e.values[c.position].f, (float)c.number);
    }
    struct Text { const char *word; int position; const char *value; };
    const Text texts[] = {{"vowel_letter=o", 10, "o"},
                          {"unit_letter=c", 27, "c"},
                          {"vowel_letter=", 10, ""},
                          {"sample_name=\"my kit\"", 3, "my kit"}};
    for (const Text &t : texts) {
        SCOPED_TRACE(t.word);
        Score score;
        std::string error;
        const std::string line = t.position == 3 ? std::string("0 ") + t.word
                                                 : std::string("0 sample_name=x ") + t.word;
        ASSERT_TRUE(score_parse(line, "s.txt", &score, &error)) << error;
        EXPECT_EQ(score_text(score, score.events[0], t.position), t.value);
    }
}

TEST(VornRenderScore, SampleNameIsBuiltAsTheHandlerBuildsIt) {
    struct Case { const char *index; const char *name; };
    const Case cases[] = {{"0", "bd"}, {"3", "bd:3"}, {"-3", "bd:3"}, {"0.7", "bd"}, {"-0.5", "bd:1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        Score score;
        std::string error;
        ASSERT_TRUE(score_parse(std::string("0 sample_name=bd sample_index=") + c.index, "s.txt",
                                &score, &error));
        EXPECT_EQ(score_sample_name(score, score.events[0]), c.name);
    }
}

TEST(VornRenderScore, TimesBecomeSecondsAndMicroseconds) {
    struct Case { const char *time; int32_t seconds, micros; };
    const Case cases[] = {{"0", 0, 0}, {"2.25", 2, 250000}, {"0.0000004", 0, 0},
                          {"3.9999996", 4, 0}, {"10.000123", 10, 123}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        Score score;
        std::string error;
        ASSERT_TRUE(score_parse(std::string(c.time) + " sample_name=a # note", "s.txt", &score, &error))
            << error;
        EXPECT_EQ(score.events[0].values[0].i, c.seconds);
        EXPECT_EQ(score.events[0].values[1].i, c.micros);
        EXPECT_DOUBLE_EQ(score.events[0].time, c.seconds + c.micros / 1e6);
    }
}

// What oscdump 0.31 prints for a full and a short /play, another address and
// the time tag column it puts first (absent in older versions); it prints a
// symbol ('S') with an opening quote only.
TEST(VornRenderScore, ReadsOscdumpLines) {
    const std::string text =
        "eed37942.ac007570 /play iifsffffffsffffffiffffiffffsfffffi 1797838890 250000 0.562500 "
        "\"bd kit\" 0.000000 0.000000 1.000000 1.000000 0.500000 0.000000 \"a\" 15000.000000 "
        "0.000000 0.000000 0.500000 0.000000 2.000000 1 0.000000 0.000000 0.000000 4.900000 0 "
        "0.000000 0.000000 0.000000 0.000000 \"r\" 0.000000 3.000000 0.000000 0.000000 0.000000 0\n"
        "eed37942.ad3122b7 /other ifs 1 2.500000 \"q\"u\"\n"
        "/play iifsffffffsffff 1797838891 5 0.500000 \"sn\" 0.000000 0.000000 1.000000 -1.000000 "
        "0.000000 0.000000 \"\" 0.000000 0.000000 0.000000 0.000000\n"
        "/play iifsffffffs 1797838892 0 0.500000 \"sn\" 0.000000 0.000000 1.000000 -1.000000 "
        "0.000000 0.000000 \"\"\n"
        // Numbers sent with other numeric types are converted as the handler does.
        "/play hidsffffffSffffffiffffiffffsfffffi 1797838893 7 1.500000 \"cp\" 0.000000 0.000000 "
        "1.000000 1.000000 0.500000 0.000000 'e 0.000000 0.000000 0.000000 0.000000 0.000000 "
        "1.000000 2 0.000000 0.000000 0.000000 0.000000 0 0.000000 0.000000 0.000000 0.000000 "
        "\"c\" 0.000000 0.000000 0.000000 0.000000 0.000000 0\n";
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "dump.txt", &score, &error)) << error;
    ASSERT_EQ(score.events.size(), 3u);
    ASSERT_EQ(score.warnings.size(), 1u);
    EXPECT_EQ(score.warnings[0].rfind("dump.txt:4: ", 0), 0u) << score.warnings[0];

    const ScoreEvent &full = score.events[0];
    EXPECT_EQ(full.line, 1);
    EXPECT_DOUBLE_EQ(full.time, 1797838890.25);
    EXPECT_EQ(score_text(score, full, 3), "bd kit");
    EXPECT_EQ(score_text(score, full, 10), "a");
    EXPECT_EQ(full.values[11].f, 15000.0f);
    EXPECT_EQ(full.values[16].f, 2.0f);
    EXPECT_EQ(full.values[17].i, 1);
    EXPECT_EQ(full.values[21].f, 4.9f);
    EXPECT_EQ(full.values[29].f, 3.0f);
    EXPECT_EQ(score_sample_name(score, full), "bd kit:3");

    // A short message: the missing positions take what the handler takes.
    const ScoreEvent &shorter = score.events[1];
    EXPECT_EQ(shorter.line, 3);
    EXPECT_DOUBLE_EQ(shorter.time, 1797838891.000005);
    EXPECT_EQ(shorter.values[7].f, -1.0f);
    EXPECT_EQ(shorter.values[16].f, 0.0f);
    EXPECT_EQ(shorter.values[19].f, 0.0f);
    EXPECT_EQ(shorter.values[30].f, 0.0f);
    EXPECT_EQ(score_text(score, shorter, 27), "r");

    const ScoreEvent &converted = score.events[2];
    EXPECT_DOUBLE_EQ(converted.time, 1797838893.000007);
    EXPECT_EQ(converted.values[2].f, 1.5f);
    EXPECT_EQ(score_text(score, converted, 10), "e");
    EXPECT_EQ(converted.values[17].i, 2);
    EXPECT_EQ(score_text(score, converted, 27), "c");
}

TEST(VornRenderScore, MessageCarriesAllArgumentsWithTheirTypes) {
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse("0.5 sample_name=hh cut_group=4 vowel_letter=u speed=0.25\n", "s.txt",
                            &score, &error));
    lo_message m = score_message(score, score.events[0]);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(lo_message_get_argc(m), PLAY_ARGC);
    EXPECT_STREQ(lo_message_get_types(m), PLAY_TYPES);
    // liblo's arguments lie packed at 4-byte steps, so they are copied out
    // rather than read through the 8-byte union.
    lo_arg **argv = lo_message_get_argv(m);
    auto i32 = [&](int i) { int32_t v; memcpy(&v, argv[i], sizeof v); return v; };
    auto f32 = [&](int i) { float v; memcpy(&v, argv[i], sizeof v); return v; };
    auto text = [&](int i) { return std::string((const char *)argv[i]); };
    EXPECT_EQ(i32(0), 0);
    EXPECT_EQ(i32(1), 500000);
    EXPECT_EQ(text(3), "hh");
    EXPECT_EQ(f32(7), 0.25f);
    EXPECT_EQ(text(10), "u");
    EXPECT_EQ(i32(17), 4);
    EXPECT_EQ(text(27), "r");
    EXPECT_EQ(f32(30), -1.0f);
    lo_message_free(m);
}

// The sequencer's names set the positions Vorn's names set, and a key that
// is neither says which known key is nearest.
TEST(VornRenderScore, SequencerNamesAndNearestKeys) {
    struct Case { const char *keys; const char *same_as; const char *error; };
    const Case cases[] = {
        {"s=bd", "sample_name=bd", nullptr},
        {"s=bd n=3", "sample_name=bd sample_index=3", nullptr},
        {"s=x cutoff=3000 resonance=0.2", "sample_name=x lowpass_frequency=3000 lowpass_resonance=0.2",
         nullptr},
        {"s=x hcutoff=0.1 hresonance=0.3", "sample_name=x highpass_cutoff=0.1 highpass_resonance=0.3",
         nullptr},
        {"s=x bandf=0.4 bandq=2", "sample_name=x bandpass_freq=0.4 bandpass_q=2", nullptr},
        {"s=x delay=0.5 delaytime=0.25 delayfeedback=0.6",
         "sample_name=x delay_send=0.5 delay_time=0.25 delay_feedback=0.6", nullptr},
        {"s=x delayfb=0.7", "sample_name=x delay_feedback=0.7", nullptr},
        {"s=x vowel=o unit=c cut=2 loop=3 gain=1.2",
         "sample_name=x vowel_letter=o unit_letter=c cut_group=2 loops=3 gain_setting=1.2", nullptr},
        // Names both use.
        {"s=x shape=0.5 crush=4 coarse=3 accelerate=-1 cps=0.75",
         "sample_name=x shape=0.5 crush=4 coarse=3 accelerate=-1 cps=0.75", nullptr},
        {"s=x speed=2 pan=0.25 begin=0.1 end=0.9 attack=0.01 hold=0.1 release=0.2",
         "sample_name=x speed=2 pan=0.25 begin=0.1 end=0.9 attack=0.01 hold=0.1 release=0.2", nullptr},
        {"s=x cutof=300", nullptr, "s.txt:1: unknown key 'cutof' (did you mean 'cutoff'?)"},
        {"s=x spede=1", nullptr, "s.txt:1: unknown key 'spede' (did you mean 'speed'?)"},
        {"s=x delayfeedbak=1", nullptr,
         "s.txt:1: unknown key 'delayfeedbak' (did you mean 'delayfeedback'?)"},
        {"sampel_name=x", nullptr, "s.txt:1: unknown key 'sampel_name' (did you mean 'sample_name'?)"},
        {"s=x lowpass_freq=1", nullptr,
         "s.txt:1: unknown key 'lowpass_freq' (did you mean 'lowpass_frequency'?)"},
        // Some sequencers name the sample "sound".
        {"sound=bd:3", "sample_name=bd:3", nullptr},
        {"sound=x s=y", nullptr, "s.txt:1: keys 'sound' and 's' both set sample_name"},
        // Keys without a stage play as if they were not there.
        {"s=x room=0.3 size=0.8 orbit=1 legato=1 sustain=0.5 pan=0.2", "sample_name=x pan=0.2", nullptr},
        // A slip of the keyboard is named; a swap of two letters is one slip.
        {"s=x gian=1", nullptr, "s.txt:1: unknown key 'gian' (did you mean 'gain'?)"},
        {"s=x orbt=1", nullptr, "s.txt:1: unknown key 'orbt' (did you mean 'orbit'?)"},
        {"s=x cutofff=1", nullptr, "s.txt:1: unknown key 'cutofff' (did you mean 'cutoff'?)"},
        // Too far from every known key for a slip: no guess.
        {"s=x reverb=1", nullptr, "s.txt:1: unknown key 'reverb' (vorn-render --help lists the keys)"},
        {"s=x lpf=300", nullptr, "s.txt:1: unknown key 'lpf' (vorn-render --help lists the keys)"},
        {"s=x x=1", nullptr, "s.txt:1: unknown key 'x' (vorn-render --help lists the keys)"},
        {"s=x rooom=1", nullptr, "s.txt:1: unknown key 'rooom' (did you mean 'room'?)"},
        {"s=x s=y", nullptr, "s.txt:1: key 's' given twice"},
        {"s=x sample_name=y", nullptr, "s.txt:1: keys 's' and 'sample_name' both set sample_name"},
        {"s=x cutoff=1 lowpass_frequency=2", nullptr,
         "s.txt:1: keys 'cutoff' and 'lowpass_frequency' both set lowpass_frequency"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        Score got, want;
        std::string error;
        const bool ok = score_parse(std::string("0.5 ") + c.keys, "s.txt", &got, &error);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ASSERT_TRUE(score_parse(std::string("0.5 ") + c.same_as, "s.txt", &want, &error)) << error;
        for (int i = 0; i < PLAY_ARGC; i++) {
            SCOPED_TRACE(i);
            if (PLAY_TYPES[i] == 's')
                EXPECT_EQ(score_text(got, got.events[0], i), score_text(want, want.events[0], i));
            else
                EXPECT_EQ(got.events[0].values[i].i, want.events[0].values[i].i);
        }
    }
}

// Keys a sequencer sends without a stage in Vorn: each noted with the first
// line that gave it, and summed up in one line, grouped by the reason.
TEST(VornRenderScore, IgnoredKeysAreNotedWithTheirFirstLine) {
    struct Case { const char *text; const char *summary; std::vector<std::pair<const char *, int64_t>> lines; };
    const Case cases[] = {
        {"0 s=bd\n", "", {}},
        {"0 s=bd room=0.3 size=0.2\n1 s=bd orbit=1 room=1\n",
         "ignored: room, size (Vorn has no reverb), orbit (one output bus)", {{"room", 1}, {"size", 1}, {"orbit", 2}}},
        {"0 s=bd\n0.5 s=sn orbit=0\n1 s=bd dry=1 legato=2 sustain=1\n",
         "ignored: dry (Vorn has no reverb), orbit (one output bus), legato, sustain (attack, hold and release "
         "shape a Sound)",
         {{"dry", 3}, {"orbit", 2}, {"legato", 3}, {"sustain", 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Score score;
        std::string error;
        ASSERT_TRUE(score_parse(c.text, "s.txt", &score, &error)) << error;
        EXPECT_EQ(score_ignored_summary(score), c.summary);
        ASSERT_EQ(score.ignored_lines.size(), (size_t)SCORE_IGNORED_KEY_COUNT);
        for (int i = 0; i < SCORE_IGNORED_KEY_COUNT; i++) {
            SCOPED_TRACE(SCORE_IGNORED_KEYS[i].name);
            int64_t want = 0;
            for (const auto &[name, line] : c.lines)
                if (strcmp(name, SCORE_IGNORED_KEYS[i].name) == 0) want = line;
            EXPECT_EQ(score.ignored_lines[(size_t)i], want);
        }
        EXPECT_TRUE(score.warnings.empty());
    }
    // No key is both ignored and a key with a stage, nor ignored twice.
    for (int i = 0; i < SCORE_IGNORED_KEY_COUNT; i++) {
        SCOPED_TRACE(SCORE_IGNORED_KEYS[i].name);
        for (int k = 0; k < SCORE_KEY_COUNT; k++) EXPECT_STRNE(SCORE_IGNORED_KEYS[i].name, SCORE_KEYS[k].name);
        for (int j = i + 1; j < SCORE_IGNORED_KEY_COUNT; j++)
            EXPECT_STRNE(SCORE_IGNORED_KEYS[i].name, SCORE_IGNORED_KEYS[j].name);
    }
}

// What a score gave is shown as it was, except what a terminal would not
// show: control characters and bytes that are not UTF-8.
TEST(VornRenderScore, MessagesShowControlCharactersEscaped) {
    struct Case { std::string text, shown; };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\xb5"},
        {"lone \xff" " byte", "lone \\xff byte"},
        {"cut \xc3", "cut \\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"c1 \xc2\x85", "c1 \\xc2\\x85"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(score_shown(c.text), c.shown);
    }
    Score score;
    std::string error;
    EXPECT_FALSE(score_parse("0 s=x ke\x01y=1\n1 s=x speed=\x1b[2J\n", "s.txt", &score, &error));
    EXPECT_EQ(error, "s.txt:1: unknown key 'ke\\x01y' (vorn-render --help lists the keys)\n"
                     "s.txt:2: malformed value '\\x1b[2J' for speed (a number)");
}

// An event of a recorded night costs a small fixed record, its texts kept
// once however often they come.
TEST(VornRenderScore, EventsAreSmall) {
    EXPECT_LE(sizeof(ScoreEvent), 200u);
    std::string text;
    for (int i = 0; i < 1000; i++)
        text += std::to_string(i * 0.01) + " s=" + (i % 2 ? "a-long-sample-family-name" : "bd") +
                " vowel=" + (i % 3 ? "o" : "a") + "\n";
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "s.txt", &score, &error)) << error;
    ASSERT_EQ(score.events.size(), 1000u);
    // "", "r" and the four texts above.
    EXPECT_EQ(score.texts.size(), 6u);
    EXPECT_EQ(score_sample_name(score, score.events[1]), "a-long-sample-family-name");
}

// A recorded set names the settings it was played with; the bounce uses
// them wherever no option says otherwise.
TEST(VornRenderRecorded, HeaderSettingsApplyUnlessOptionsOverride) {
    TempDir dir;
    const std::string header =
        "# Vorn set recording: every /play message as received, in oscdump's format.\n"
        "# version: 1.1.0\n"
        "# started: 2026-12-21 20:00:00.000 +0000\n"
        "# rate: 22050\n"
        "# channels: 1\n"
        "# gain_db: 0.00\n"
        "# output_gain: 16\n"
        "# compressor: off\n"
        "# shape_compensation: off\n"
        "# samples: " + (dir / "samples").string() + "/\n";
    // A sample of its own per case: the bank keeps what this process loaded,
    // at the rate it was loaded for.
    auto line = [](const std::string &name) {
        return "eed3b2c7.6d08c3f3 /play iifsffffffsffffffiffffiffffsfffffi 1797838890 0 0.5625 \"" +
               name + "\" 0 0 1 1 0.5 0 \"\" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 \"r\" 0 0 -1 0 -1 0\n";
    };
    // What each run must equal: the pipeline's own render with these settings.
    using Set = std::function<void(RenderSettings &)>;
    struct Case { std::vector<std::string> options; Set set; };
    const Case cases[] = {
        {{}, [](RenderSettings &) {}},
        {{"--rate", "44100", "--channels", "2"},
         [](RenderSettings &r) { r.rate = 44100; r.channels = 2; }},
        {{"--gain-db", "-6", "--compressor", "on"},
         [](RenderSettings &r) { r.output_gain.reset(); r.gain_db = -6; r.compressor = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.size() ? c.options[0] : "header");
        const std::string name = "rec" + std::to_string(&c - cases);
        add_sample(dir, name, 2000, constant(0.25f));
        dir.touch("set.txt", header + line(name));
        std::vector<std::string> args = c.options;
        args.push_back((dir / "set.txt").string());
        args.push_back((dir / "out.wav").string());
        const ToolRun run = run_tool(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        SF_INFO info;
        const std::vector<float> data = read_wav(dir / "out.wav", &info);
        RenderSettings settings;
        settings.samples_root = (dir / "samples").string();
        settings.rate = 22050;
        settings.channels = 1;
        settings.output_gain = 16;
        settings.compressor = false;
        settings.preroll = 1;  // as for every recording
        c.set(settings);
        EXPECT_EQ(info.samplerate, settings.rate);
        EXPECT_EQ(info.channels, settings.channels);
        const Output own = render_text(dir, header + line(name), settings);
        ASSERT_EQ(own.status, RENDER_OK) << own.error;
        EXPECT_TRUE(data == own.data);
        float peak = 0;
        for (float v : data) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 1.0f);
    }
    // A recording of a set played with its own polyphony, pool, block and
    // the limiter on bounces with them: over full scale without it, under
    // it with.
    {
        const std::string played = header + "# polyphony: 16\n# pool: 1024\n# block: 256\n# limiter: on\n";
        add_sample(dir, "recl", 2000, constant(0.25f));
        dir.touch("set.txt", played + line("recl"));
        const ToolRun run = run_tool(dir, {(dir / "set.txt").string(), (dir / "out.wav").string()});
        ASSERT_EQ(run.status, 0) << run.err;
        SF_INFO info;
        const std::vector<float> data = read_wav(dir / "out.wav", &info);
        RenderSettings settings;
        settings.samples_root = (dir / "samples").string();
        settings.rate = 22050;
        settings.channels = 1;
        settings.output_gain = 16;
        settings.compressor = false;
        settings.preroll = 1;
        settings.polyphony = 16;
        settings.pool = 1024;
        settings.block = 256;
        settings.limiter = true;
        const Output own = render_text(dir, played + line("recl"), settings);
        ASSERT_EQ(own.status, RENDER_OK) << own.error;
        EXPECT_TRUE(data == own.data);
        float peak = 0;
        for (float v : data) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.9f);
        EXPECT_LE(peak, 1.0f);
        // An option still overrides the header.
        const ToolRun open = run_tool(dir, {"--limiter", "off", (dir / "set.txt").string(), (dir / "out.wav").string()});
        ASSERT_EQ(open.status, 0) << open.err;
        peak = 0;
        for (float v : read_wav(dir / "out.wav", &info)) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 1.0f);
    }

    // A header value out of range is a bad line like any other; the gain's
    // range is the live Gain dB's.
    const std::pair<std::string, std::string> bad_values[] = {
        {"# channels: 40", "the recording's channels '40' is out of range (1 to 16)"},
        {"# output_gain: 6500", "the recording's output_gain '6500' is out of range (0.159999996 to 1600 (-40 to 40 dB))"},
        {"# output_gain: 0", "the recording's output_gain '0' is out of range (0.159999996 to 1600 (-40 to 40 dB))"},
        {"# gain_db: 41", "the recording's gain_db '41' is out of range (-40 to 40)"},
        {"# gain_db: -100", "the recording's gain_db '-100' is out of range (-40 to 40)"},
    };
    for (const auto &[value, message] : bad_values) {
        SCOPED_TRACE(value);
        dir.touch("bad.txt", header + value + "\n" + line("rec0"));
        const ToolRun bad = run_tool(dir, {(dir / "bad.txt").string(), (dir / "out2.wav").string()});
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find("bad.txt:11: " + message), std::string::npos) << bad.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out2.wav"));
    }

    // Bounced where the recording's folder is not, it says where the folder
    // came from and how to name another.
    std::string moved = header;
    moved.replace(moved.find("# samples: ") + 11, (dir / "samples").string().size(),
                  (dir / "gone").string());
    dir.touch("moved.txt", moved + line("rec0"));
    const ToolRun elsewhere = run_tool(dir, {(dir / "moved.txt").string(), (dir / "out2.wav").string()});
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_NE(elsewhere.err.find("vorn-render: no samples folder " + (dir / "gone").string() +
                                 "/: No such file or directory (the folder the recording's header "
                                 "names; --samples names another)"),
              std::string::npos)
        << elsewhere.err;
}

// A live engine has run in silence before a set, and its compressor has
// opened meanwhile: a hit is held at a fifth of the output gain from its
// first frames on. A recording's bounce starts the same way; a score of
// another kind starts from the compressor at rest, as it always has.
TEST(VornRenderRecorded, BounceStartsWithTheCompressorOpen) {
    TempDir dir;
    add_sample(dir, "hit", 400, constant(0.25f));
    const std::string line =
        "eed3b2c7.6d08c3f3 /play iifsffffffsffffffiffffiffffsfffffi 1797838890 0 0.5625 \"hit\" 0 0 1 "
        "1 0 0 \"\" 0 0 0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 \"r\" 0 0 -1 0 -1 0\n";
    dir.touch("set.txt", "# Vorn set recording\n# compressor: on\n# output_gain: 16\n# samples: " +
                             (dir / "samples").string() + "\n" + line);
    dir.touch("capture.txt", line);
    for (const char *name : {"set", "capture"}) {
        SCOPED_TRACE(name);
        const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(), "--gain-db", "0",
                                           (dir / (std::string(name) + ".txt")).string(),
                                           (dir / "out.wav").string()});
        ASSERT_EQ(run.status, 0) << run.err;
        SF_INFO info;
        const std::vector<float> data = read_wav(dir / "out.wav", &info);
        ASSERT_GT(info.frames, 300);
        // Frame 20 is past the fade-in, on the left channel.
        const float level = data[2 * 20];
        if (std::string(name) == "set")
            EXPECT_NEAR(level, 16.0f / 5, 1e-5f);
        else
            EXPECT_LT(level, 16.0f / 5 * 0.9f);
    }
}

// The live engine drops a message due more than a minute after it arrived;
// the bounce of a recording leaves it out too, and says so, and tells of
// messages the recording lost. A capture without the header keeps them all.
TEST(VornRenderRecorded, WhatTheLiveEngineDroppedStaysOut) {
    // Time tag eed356c7 is 1797838919 s: the first event is due 1 s after it
    // arrived, the second a thousand.
    const std::string lines =
        "eed356c7.00000000 /play iifsffffffsffff 1797838920 0 1 \"a\" 0 0 1 1 0.5 0 \"\" 0 0 0 0\n"
        "# lost: 3 /play messages here: the recording queue was full\n"
        "eed356c7.00000000 /play iifsffffffsffff 1797839919 0 1 \"a\" 0 0 1 1 0.5 0 \"\" 0 0 0 0\n";
    Score recorded, captured;
    std::string error;
    ASSERT_TRUE(score_parse("# Vorn set recording\n" + lines, "set.txt", &recorded, &error)) << error;
    EXPECT_EQ(recorded.events.size(), 1u);
    EXPECT_EQ(recorded.header.lost, 3);
    const std::vector<std::string> want = {
        "set.txt: 1 /play message was due more than 60 s after it arrived (the first at line 4); the "
        "live engine dropped them, and so does the render",
        "set.txt: the recording lost 3 /play messages; the render lacks them too"};
    EXPECT_EQ(recorded.warnings, want);
    ASSERT_TRUE(score_parse(lines, "cap.txt", &captured, &error)) << error;
    EXPECT_EQ(captured.events.size(), 2u);
    EXPECT_TRUE(captured.warnings.empty());
    EXPECT_EQ(captured.header.lost, 0);
}

// --- A recorded set's controls --------------------------------------------

// Unix seconds of the recorded sets below; their offsets from it are exact
// binary fractions, so that frames and microseconds agree.
constexpr double SET_START = 1797838890.0;

// Unix time t in oscdump's time tag column.
std::string time_tag(double t) {
    const double whole = std::floor(t);
    char tag[32];
    snprintf(tag, sizeof tag, "%08x.%08x", (unsigned)(whole + 2208988800.0),
             (unsigned)std::llround((t - whole) * 4294967296.0));
    return tag;
}

// A recorded /play of name at SET_START + at, arrived a second before,
// panned to channel 0 at the sample's own level.
std::string recorded_play(double at, const std::string &name) {
    const double t = SET_START + at, whole = std::floor(t);
    char line[320];
    snprintf(line, sizeof line,
             "%s /play iifsffffffsffffffiffffiffffsfffffi %.0f %.0f 0.5625 \"%s\" 0 0 1 1 0 0 \"\" 0 0 0 "
             "0 0 2 0 0 -1 -1 0 0 0 0 0 0 \"r\" 0 0 -1 0 -1 0\n",
             time_tag(t - 1).c_str(), whole, (t - whole) * 1e6, name.c_str());
    return line;
}

std::string recorded_header(const TempDir &dir) {
    return "# Vorn set recording: every /play message as received, in oscdump's format.\n"
           "# rate: 44100\n# channels: 2\n# gain_db: 0.00\n# output_gain: 16\n# compressor: off\n"
           "# samples: " + (dir / "samples").string() + "/\n";
}

// The lines of the performer's controls: where each stands among the
// messages and when the output took it; a bad one is a bad line; another
// "/vorn/" address (of a later version) is skipped; and a capture that is no
// recording of Vorn's takes none of them.
TEST(VornRenderRecorded, ControlLinesReadBack) {
    TempDir dir;
    const std::string at = time_tag(SET_START + 0.5);
    struct Case { std::string line; int kind; float gain; std::string error; };
    constexpr int NONE = -1;
    const Case cases[] = {
        {at + " /vorn/gain ff 4 -12.04", SCORE_GAIN, 4, ""},
        {at + " /vorn/gain d 0.5", SCORE_GAIN, 0.5f, ""},
        {at + " /vorn/gain i 16", SCORE_GAIN, 16, ""},
        {at + " /vorn/gain ff 1600 40.00", SCORE_GAIN, 1600, ""},
        {at + " /vorn/gain ff 0.159999996 -40.00", SCORE_GAIN, 0.159999996f, ""},
        // Beyond what the live Gain dB reaches: +586 dBFS is no set's level.
        {at + " /vorn/gain i 0", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain ff 1600.001 40.00", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain f 0.159", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain f 1e30", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/silence", SCORE_SILENCE, 0, ""},
        {at + " /vorn/later i 1", NONE, 0, ""},
        {at + " /vorn/gain ff -1 -100", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain f nan", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain s \"loud\"", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain", NONE, 0, "/vorn/gain takes the output factor first, 0.159999996 to 1600 (-40 to 40 dB)"},
        {at + " /vorn/gain ff 1", NONE, 0, "cannot read /vorn/gain argument 1 of type 'f'"},
        {at + " /vorn/silence i 1 2", NONE, 0, "more values than the type tags 'i' announce"},
        {"/vorn/silence", NONE, 0, "/vorn/silence without the time tag the output took it at"},
        {"00000000.00000001 /vorn/silence", NONE, 0, "/vorn/silence without the time tag the output took it at"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string body = recorded_play(0, "a") + c.line + "\n" + recorded_play(1, "a");
        Score score;
        std::string error;
        const bool parsed = score_parse(recorded_header(dir) + body, "set.txt", &score, &error);
        if (!c.error.empty()) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(error, "set.txt:9: " + c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(score.events.size(), 2u);
        EXPECT_TRUE(score.warnings.empty());
        if (c.kind == NONE) {
            EXPECT_TRUE(score.controls.empty());
            continue;
        }
        ASSERT_EQ(score.controls.size(), 1u);
        const ScoreControl &control = score.controls[0];
        EXPECT_EQ(control.kind, c.kind);
        EXPECT_EQ(control.gain, c.gain);
        EXPECT_EQ(control.after, 1u);
        EXPECT_EQ(control.line, 9);
        EXPECT_NEAR(control.time, SET_START + 0.5, 1e-6);

        // Without the header, as oscdump would have captured it.
        Score captured;
        ASSERT_TRUE(score_parse(body, "cap.txt", &captured, &error)) << error;
        EXPECT_EQ(captured.events.size(), 2u);
        EXPECT_TRUE(captured.controls.empty());
    }
}

// The last line of a file that does not end in a line break: in a recording
// it was cut off by a crash or a full disk and is skipped with a warning,
// whatever it holds (a number cut short still reads as one); in a capture
// of oscdump's it is read, and skipped with a warning only when it is bad; in
// a key=value score, typed by hand, it is a line like any other. A bad line
// with its line break stays an error, last or not.
TEST(VornRenderRecorded, ATornLastLineIsSkippedAndTheRestRenders) {
    TempDir dir;
    const std::string whole = recorded_play(0, "a") + recorded_play(0.5, "a");
    const std::string third = recorded_play(1, "a");
    const std::string torn_warning =
        ":10: the last line ends without a line break (the file was cut off there); skipped";
    struct Case { std::string name; std::string text; size_t events; std::string warning; std::string error; };
    const Case cases[] = {
        {"recording cut mid-line", recorded_header(dir) + whole + third.substr(0, 90), 2, torn_warning, ""},
        {"recording cut in a number", recorded_header(dir) + whole + third.substr(0, third.size() - 3), 2,
         torn_warning, ""},
        {"recording cut in a lost note", recorded_header(dir) + whole + "# lost: 3", 2, torn_warning, ""},
        {"recording whole", recorded_header(dir) + whole + third, 3, "", ""},
        {"score without a last line break", "0 s=a\n0.5 s=a speed=2", 2, "", ""},
        {"score with a bad last line", "0 s=a\n0.5 s=a spe", 0, "", ":2: expected key=value, got 'spe'"},
        {"capture cut mid-line", whole + third.substr(0, 60), 2,
         ":3: cannot read /play argument", ""},
        {"bad line with its line break", "0 s=a\n0.5 s=a spe\n", 0, "", ":2: expected key=value, got 'spe'"},
        {"bad line before a torn one", recorded_header(dir) + whole + "junk\n" + third.substr(0, 90), 0, "",
         ":10: not a line of oscdump output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Score score;
        std::string error;
        const bool parsed = score_parse(c.text, "set.txt", &score, &error);
        if (!c.error.empty()) {
            EXPECT_FALSE(parsed);
            EXPECT_NE(error.find("set.txt" + c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(score.events.size(), c.events);
        std::string warnings;
        for (const std::string &w : score.warnings) warnings += w + "\n";
        if (c.warning.empty())
            EXPECT_EQ(warnings, "");
        else
            EXPECT_NE(warnings.find("set.txt" + c.warning), std::string::npos) << warnings;
        // The file read a piece at a time says the same.
        dir.touch("set.txt", c.text);
        Score loaded;
        ASSERT_TRUE(score_load((dir / "set.txt").string(), &loaded, &error)) << error;
        EXPECT_EQ(loaded.events.size(), c.events);
        EXPECT_EQ(loaded.warnings.size(), score.warnings.size());
    }

    // vorn-render renders the rest with status 0 and says what it skipped.
    add_sample(dir, "a", 300, constant(0.5f));
    dir.touch("set.txt", recorded_header(dir) + whole + third.substr(0, 90));
    const std::string set = (dir / "set.txt").string();
    const ToolRun run = run_tool(dir, {set, (dir / "out.wav").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(set + torn_warning), std::string::npos) << run.err;
    SF_INFO info;
    const std::vector<float> data = read_wav(dir / "out.wav", &info);
    EXPECT_GT((double)data.size() / info.channels / info.samplerate, 0.5);
}

// The sample note of a file as the recorder writes it.
std::string sample_note(const TempDir &dir, const std::string &path) {
    const std::string full = (dir / "samples" / path).string();
    const int fd = open(full.c_str(), O_RDONLY);
    struct stat st;
    uint64_t hash = 0;
    if (fd < 0 || fstat(fd, &st) != 0 || !sample_bank_hash(fd, &hash)) return "";
    close(fd);
    const SetSample note = {path, (int64_t)st.st_size, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec, hash};
    char line[700];
    setfile_sample_line(line, sizeof line, &note);
    return line;
}

// A recording names the sample files it played; vorn-render names each one
// that has changed or gone since, with the events it affects, and renders on
// (a refusal with --strict). A file only touched, its bytes the same, has
// not changed.
TEST(VornRenderRecorded, SampleFilesChangedSinceTheSetAreNamed) {
    struct Case { std::string name; std::function<void(const TempDir &)> change; int status; std::string message; };
    const Case cases[] = {
        {"nothing changed", [](const TempDir &) {}, 0, ""},
        {"touched only",
         [](const TempDir &dir) {
             std::filesystem::last_write_time(dir / "samples/kick/0.wav", std::filesystem::file_time_type::clock::now());
         },
         0, ""},
        {"rewritten",
         [](const TempDir &dir) { ASSERT_TRUE(write_wav(dir / "samples/kick/0.wav", 300, 1, RATE, constant(0.25f))); },
         0, "vorn-render: sample file kick/0.wav has changed since the set was recorded; 3 events play it as it is now\n"},
        {"same size, other bytes",
         [](const TempDir &dir) { ASSERT_TRUE(write_wav(dir / "samples/kick/0.wav", 300, 1, RATE, constant(0.75f))); },
         0, "vorn-render: sample file kick/0.wav has changed since the set was recorded; 3 events play it as it is now\n"},
        {"removed",
         [](const TempDir &dir) { std::filesystem::remove(dir / "samples/hat/0.wav"); },
         0, "vorn-render: sample file hat/0.wav is missing since the set was recorded; 2 events of its folder may now play other files\n"},
        {"rewritten, strict",
         [](const TempDir &dir) { ASSERT_TRUE(write_wav(dir / "samples/kick/0.wav", 300, 1, RATE, constant(0.75f))); },
         2, "vorn-render: samples changed since the set was recorded (--strict): kick/0.wav (changed, 3 events)\n"},
        {"rewritten and removed, strict",
         [](const TempDir &dir) {
             ASSERT_TRUE(write_wav(dir / "samples/kick/0.wav", 300, 1, RATE, constant(0.75f)));
             std::filesystem::remove(dir / "samples/hat/0.wav");
         },
         2, "vorn-render: samples changed since the set was recorded (--strict): kick/0.wav (changed, 3 events), hat/0.wav (missing, 2 events)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        add_sample(dir, "kick", 300, constant(0.5f));
        add_sample(dir, "hat", 200, constant(0.5f));
        dir.mkdir("samples/hat");
        ASSERT_TRUE(write_wav(dir / "samples/hat/1.wav", 100, 1, RATE, constant(0.3f)));
        std::string text = recorded_header(dir) + sample_note(dir, "kick/0.wav") + sample_note(dir, "hat/0.wav");
        text += recorded_play(0, "kick") + recorded_play(0.1, "kick:0") + recorded_play(0.2, "hat") +
                recorded_play(0.3, "hat:1") + recorded_play(0.4, "kick:2");
        dir.touch("set.txt", text);
        c.change(dir);
        std::vector<std::string> args = {(dir / "set.txt").string(), (dir / "out.wav").string()};
        if (c.name.find("strict") != std::string::npos) args.insert(args.begin(), "--strict");
        const ToolRun run = run_tool(dir, args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.message.empty())
            EXPECT_EQ(run.err.find("since the set was recorded"), std::string::npos) << run.err;
        else
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::filesystem::exists(dir / "out.wav"), c.status == 0);
    }
}

// The engine's notes read back, and a bad one is a bad line.
TEST(VornRenderRecorded, EngineNoteLinesReadBackOrAreBadLines) {
    TempDir dir;
    const std::string now = "00000000.00000001 ";
    struct Case { std::string line; std::string error; };
    const Case cases[] = {
        {now + "/vorn/admit hh 1 4096", ""},
        {now + "/vorn/clock hdd 0 1797838890.125 0.125", ""},
        {now + "/vorn/bus hiff 2048 1024 0.5 16", ""},
        {now + "/vorn/admit hh 0 4096", "/vorn/admit takes a message number 1 or more and a frame 0 or more"},
        {now + "/vorn/admit hh 1 -1", "/vorn/admit takes a message number 1 or more and a frame 0 or more"},
        {now + "/vorn/admit ii 1 2", "/vorn/admit takes the type tags hh"},
        {now + "/vorn/clock hdd -1 1 0", "/vorn/clock takes a frame 0 or more"},
        {now + "/vorn/clock hdd 0 nan 0", "/vorn/clock takes a finite anchor and offset"},
        {now + "/vorn/bus hiff 0 0 0 16", "/vorn/bus takes a block length of 1 or more and a finite compressor and gain"},
        {now + "/vorn/bus hiff 0 1024 0 -1", "/vorn/bus takes a block length of 1 or more and a finite compressor and gain"},
        {now + "/vorn/bus hiff 0 1024 0", "cannot read /vorn/bus argument 3 of type 'f'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Score score;
        std::string error;
        const bool parsed =
            score_parse(recorded_header(dir) + recorded_play(0, "a") + c.line + "\n", "set.txt", &score, &error);
        if (!c.error.empty()) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(error, "set.txt:9: " + c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(score.admits.size() + score.clocks.size() + (score.bus ? 1 : 0), 1u);
        EXPECT_TRUE(score.controls.empty());
    }
}

// A recorded gain change starts the bus's 20 ms ramp at the frame its time
// falls on, and the output holds the new factor after it; one made before
// the first event is the level the bounce starts at. An option's start gain
// keeps the change's ratio; --gain-changes off leaves the changes out.
TEST(VornRenderRecorded, GainChangesMoveTheBusWhereTheLiveOutputDid) {
    TempDir dir;
    add_sample(dir, "flat2s", 2 * RATE, constant(0.25f));
    const std::string plain = recorded_header(dir) + recorded_play(0, "flat2s");
    const Output reference = render_text(dir, plain, plain_settings(dir));
    ASSERT_EQ(reference.status, RENDER_OK) << reference.error;
    ASSERT_EQ(reference.at(1000, 0), 0.25f * 16);

    struct Case { double at; int64_t ramp_from; };
    // 0.5 s is frame 22050 exactly; 5 s before the set the ramp is long done.
    const Case cases[] = {{0.5, 22050}, {-5, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        const std::string set = plain + time_tag(SET_START + c.at) + " /vorn/gain ff 4 -12.04\n";
        const Output out = render_text(dir, set, plain_settings(dir));
        ASSERT_EQ(out.status, RENDER_OK) << out.error;
        ASSERT_EQ(out.info.frames, reference.info.frames);
        EXPECT_EQ(out.report.gain_changes, 1);
        const int64_t ramp_to = c.ramp_from < 0 ? -1 : c.ramp_from + (int64_t)(GAIN_RAMP_SECONDS * RATE) - 1;
        int64_t wrong = 0;
        for (int64_t f = 0; f < out.info.frames; f++) {
            const float ref = reference.at(f, 0), got = out.at(f, 0);
            bool ok;
            if (f < c.ramp_from) ok = got == ref;
            else if (f > ramp_to) ok = got == ref / 4;
            else ok = got < (f == c.ramp_from ? ref : out.at(f - 1, 0)) && got > ref / 4;
            if (f == ramp_to) ok = got == ref / 4;  // the ramp's last frame lands on the factor
            if (!ok && wrong++ < 5) ADD_FAILURE() << "frame " << f << ": " << got << " against " << ref;
        }
        EXPECT_EQ(wrong, 0);
    }

    // Through the tool: the header's gain, another start gain, no changes.
    dir.touch("plain.txt", plain);
    dir.touch("set.txt", plain + time_tag(SET_START + 0.5) + " /vorn/gain ff 4 -12.04\n");
    const auto tool = [&](const std::vector<std::string> &options, const char *score, ToolRun *run) {
        std::vector<std::string> args = options;
        args.push_back((dir / score).string());
        args.push_back((dir / "out.wav").string());
        *run = run_tool(dir, args);
        SF_INFO info;
        return read_wav(dir / "out.wav", &info);
    };
    ToolRun run;
    const std::vector<float> header_gain = tool({}, "set.txt", &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(": 1 event rendered, no samples missing, 1 Gain dB change applied, "),
              std::string::npos)
        << run.out;
    ASSERT_GT(header_gain.size(), 2u * 40000);
    EXPECT_EQ(header_gain[2 * 1000], 0.25f * 16);
    EXPECT_EQ(header_gain[2 * 40000], 0.25f * 4);
    const std::vector<float> quieter = tool({"--gain-db", "-6"}, "set.txt", &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(quieter[2 * 1000], 0.25f * render_output_gain(-6));
    EXPECT_EQ(quieter[2 * 40000], quieter[2 * 1000] / 4);
    const std::vector<float> held = tool({"--gain-changes", "off"}, "set.txt", &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(": 1 event rendered, no samples missing, 1 Gain dB change left out, "),
              std::string::npos)
        << run.out;
    const std::vector<float> without = tool({}, "plain.txt", &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Gain dB"), std::string::npos) << run.out;
    EXPECT_TRUE(held == without);
    tool({"--gain-changes", "maybe"}, "set.txt", &run);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("vorn-render: --gain-changes takes on or off, not 'maybe'"), std::string::npos)
        << run.err;
}

// A recorded Silence all fades out what plays at its frame and drops what
// had arrived before it and was still to start, whether the bounce had
// handed it over already or not; what arrived after it plays, also when it
// reached the engine before the press would have in the bounce's lead.
TEST(VornRenderRecorded, SilenceAllStopsWhatPlayedAndWhatWaited) {
    TempDir dir;
    add_sample(dir, "sillong", RATE, constant(0.125f));
    add_sample(dir, "silwaiting", 2000, constant(0.25f));
    add_sample(dir, "sillater", 2000, constant(0.375f));
    add_sample(dir, "silafter", 2000, constant(0.5f));
    add_sample(dir, "silnext", 2000, constant(0.625f));
    // The press at 0.5 s (frame 22050). silwaiting, due 1/64 s after it, was
    // handed over within the lead before it; sillater, due at 0.75 s, was not
    // yet. silafter, due 1/32 s after it, arrived after it.
    const std::string set = recorded_header(dir) + recorded_play(0, "sillong") +
                            recorded_play(0.515625, "silwaiting") + recorded_play(0.75, "sillater") +
                            time_tag(SET_START + 0.5) + " /vorn/silence\n" +
                            recorded_play(0.53125, "silafter") + recorded_play(0.75, "silnext");
    const Output out = render_text(dir, set, plain_settings(dir));
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    EXPECT_EQ(out.report.silences, 1);
    EXPECT_EQ(out.report.silenced, 2);
    EXPECT_EQ(out.report.events, 3);
    const std::string summary = render_summary(out.report, plain_settings(dir), "out.wav");
    EXPECT_NE(summary.find(": 3 events rendered, no samples missing, 1 Silence all applied (2 waiting "
                           "events silenced), "),
              std::string::npos)
        << summary;

    // Before the press: sillong alone; from 16 frames after it: the two that
    // came after it alone, as a score of just them plays them.
    const Output before = render_text(dir, "0 s=sillong pan=0 gain=2\n", plain_settings(dir));
    const Output after = render_text(dir,
                                     "0 s=sillong gain=0\n0.53125 s=silafter pan=0 gain=2\n"
                                     "0.75 s=silnext pan=0 gain=2\n",
                                     plain_settings(dir));
    ASSERT_EQ(before.status, RENDER_OK) << before.error;
    ASSERT_EQ(after.status, RENDER_OK) << after.error;
    const int64_t press = 22050;
    // The render ends with the last Sound; the silent one plays on there.
    ASSERT_LE(out.info.frames, after.info.frames);
    for (int64_t f = out.info.frames; f < after.info.frames; f++) ASSERT_EQ(after.at(f, 0), 0.0f) << f;
    int64_t wrong = 0;
    for (int64_t f = 0; f < out.info.frames; f++) {
        const float got = out.at(f, 0);
        bool ok;
        // The fade's first frame is still at full level, its last above 0.
        if (f <= press) ok = got == before.at(f, 0);
        else if (f < press + FADE_FRAMES) ok = got < out.at(f - 1, 0) && got > 0;
        else ok = got == after.at(f, 0);
        if (!ok && wrong++ < 5) ADD_FAILURE() << "frame " << f << ": " << got;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(out.at(due_frame(0.53125) + 100, 0), 0.0f);
}

// A recording that notes what the engine did renders on that timeline: each
// message handed over at the block that admitted it live, every block at the
// time the live clock gave it (through a restart), from the recording's
// first block. A message admitted after its time (its sample loaded late, or
// it came late) starts with that block; one admitted ahead starts at its
// due frame on the live clock. --timeline ideal plays each at its own time.
TEST(VornRenderRecorded, RecordedTimelinePlaysEachMessageWhereTheEngineAdmittedIt) {
    TempDir dir;
    add_sample(dir, "adm", 3000, constant(0.25f));
    const double anchor = SET_START + 0.3, offset = 0.125, restarted = anchor + 1.0;
    char notes[512];
    snprintf(notes, sizeof notes,
             "00000000.00000001 /vorn/clock hdd 0 %.17g %.17g\n"
             "00000000.00000001 /vorn/bus hiff 1024 1024 0 16\n",
             anchor, offset);
    struct Message {
        double at;             // from SET_START
        int64_t admitted;      // the block's first frame
    };
    const Message messages[] = {{0.5, 2048}, {0.6, 8192}, {1.5, 10240}};
    std::string set = recorded_header(dir) + "# began: with the engine\n" + notes;
    for (int k = 0; k < 3; k++) {
        set += recorded_play(messages[k].at, "adm");
        char admit[96];
        snprintf(admit, sizeof admit, "00000000.00000001 /vorn/admit hh %d %lld\n", k + 1,
                 (long long)messages[k].admitted);
        set += admit;
        if (k == 1) {
            snprintf(notes, sizeof notes, "00000000.00000001 /vorn/clock hdd 9216 %.17g %.17g\n", restarted,
                     offset);
            set += notes;
        }
    }
    // A Sound auditioned in the window has no number: it was due as the
    // block at frame 20480 began (after the restart), and starts there.
    const double audition = restarted + (20480.0 - 9216.0) / RATE + offset;
    double audition_time = 0;
    {
        const double whole = std::floor(audition);
        char line[320];
        snprintf(line, sizeof line,
                 "%s /vorn/audition iifsffffffsffffffiffffiffffsfffffi %.0f %.0f 0.5625 \"adm\" 0 0 1 1 0 0 \"\" 0 0 "
                 "0 0 0 2 0 0 -1 -1 0 0 0 0 0 0 \"r\" 0 0 -1 0 -1 0\n",
                 time_tag(audition).c_str(), whole, std::floor((audition - whole) * 1e6));
        set += line;
        audition_time = whole + std::floor((audition - whole) * 1e6) / 1e6;
    }
    // Where each starts: from its admission on, the first frame whose time
    // on the live clock reaches its time less the offset; heard two frames
    // later (the fade's silent first step); written from frame 1024 on.
    std::vector<int64_t> expect;
    for (const Message &m : messages) {
        const double t = SET_START + m.at, whole = std::floor(t);
        const double due = whole + std::round((t - whole) * 1e6) / 1e6 - offset;
        int64_t f = m.admitted;
        for (;; f++) {
            const int64_t block = f - f % 1024;
            const bool after_restart = block >= 9216;
            const double base = after_restart ? restarted + (double)(block - 9216) / RATE
                                              : anchor + (double)block / RATE;
            if (base + (double)(f - block) / RATE >= due) break;
        }
        expect.push_back(f + 2 - 1024);
    }
    // The second came after its time: it starts with its block.
    EXPECT_EQ(expect[1], 8192 + 2 - 1024);
    expect.push_back(20480 + 2 - 1024);
    const auto onsets = [](const Output &out) {
        std::vector<int64_t> found;
        for (int64_t f = 0; f < out.info.frames; f++)
            if (out.at(f, 0) != 0.0f && (f == 0 || out.at(f - 1, 0) == 0.0f)) found.push_back(f);
        return found;
    };
    const Output recorded = render_text(dir, set, plain_settings(dir), "set.txt");
    ASSERT_EQ(recorded.status, RENDER_OK) << recorded.error;
    EXPECT_TRUE(recorded.report.recorded_timeline);
    EXPECT_EQ(recorded.report.events, 4);
    EXPECT_EQ(onsets(recorded), expect);
    RenderSettings ideal = plain_settings(dir);
    ideal.recorded_timeline = false;
    const Output own = render_text(dir, set, ideal, "set.txt");
    ASSERT_EQ(own.status, RENDER_OK) << own.error;
    EXPECT_FALSE(own.report.recorded_timeline);
    EXPECT_EQ(onsets(own), (std::vector<int64_t>{2, due_frame(0.1) + 2, due_frame(1.0) + 2,
                                                 due_frame(audition_time - (SET_START + 0.5)) + 2}));
}

// --- Where things land ---------------------------------------------------

// gain_setting 2 gives gain 1 and 0 dB gives output gain 16, so a Sound at
// rate 1 comes out as its sample's values, faded, times 16.
// A kick: a sine falling from 150 Hz to 50 Hz, dying away over 0.4 s.
float kick_value(int64_t f, int) {
    const double t = (double)f / RATE;
    const double phase = 2 * M_PI * (50 * t + 100 * 0.05 * (1 - std::exp(-t / 0.05)));
    return (float)(0.9 * std::sin(phase) * std::exp(-t / 0.12));
}

// The peak of each of count Sounds spaced apart seconds from 0.
std::vector<float> peaks(const Output &out, int count, double apart) {
    std::vector<float> peak((size_t)count, 0.0f);
    for (int64_t f = 0; f < out.info.frames; f++) {
        const size_t k = (size_t)((double)f / RATE / apart);
        if (k >= peak.size()) break;
        for (int c = 0; c < out.info.channels; c++) {
            const float v = std::fabs(out.at(f, c));
            peak[k] = std::isfinite(v) ? std::max(peak[k], v) : INFINITY;
        }
    }
    return peak;
}

// The ladder low-pass after the vowel filter once diverged on an ordinary
// kick (its saturation turned back past its peak and the feedback grew
// without bound): each vowel, cutoff and resonance stays within the level
// the saturation allows.
TEST(VornRenderEffects, TheLadderStaysBoundedAfterEveryVowel) {
    TempDir dir;
    add_sample(dir, "kick", (int64_t)(0.5 * RATE), kick_value);
    const char *const vowels[] = {"", "a", "e", "i", "o", "u"};
    const float cutoffs[] = {200, 1000, 3000, 5000, 7000, 7655, 9000, 12000, 16000, 20000};
    const float resonances[] = {0, 0.1f, 0.267f, 0.5f, 0.75f, 0.9f, 1};
    constexpr double APART = 0.6;
    // Before the bound, this one peaked at 3e15 (and at 16 kHz every
    // resonance diverged, with a vowel or without).
    std::string text = "0 s=kick vowel=a cutoff=16000 resonance=0.267 cut=1 pan=0\n";
    std::vector<std::string> names = {"vowel=a cutoff=16000 resonance=0.267"};
    for (const char *vowel : vowels)
        for (float cutoff : cutoffs)
            for (float resonance : resonances) {
                char keys[128];
                snprintf(keys, sizeof keys, "%s%s cutoff=%g resonance=%g", *vowel ? "vowel=" : "", vowel,
                         (double)cutoff, (double)resonance);
                char line[200];
                snprintf(line, sizeof line, "%.1f s=kick %s cut=1 pan=0\n", APART * (double)names.size(), keys);
                text += line;
                names.push_back(keys);
            }
    const Output out = render_text(dir, text, plain_settings(dir));
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    const std::vector<float> peak = peaks(out, (int)names.size(), APART);
    // The mix of a Sound at full gain, times the output's 16: the ladder's
    // output is at most its saturation's top, 2/3 sqrt(2).
    const float bound = 16.0f * 0.9429f;
    EXPECT_LE(peak[0], bound) << "the kick that diverged: " << names[0];
    int over = 0;
    for (size_t k = 1; k < names.size(); k++)
        if (!(peak[k] <= bound) && over++ < 10) ADD_FAILURE() << names[k] << ": peak " << peak[k];
    EXPECT_EQ(over, 0);
    // The kick is heard through every cutoff down to the lowest.
    for (size_t k = 0; k < names.size(); k++) EXPECT_GT(peak[k], 0.05f) << names[k];
}

TEST(VornRenderTiming, SoundLandsAtItsFrameWithItsLevel) {
    TempDir dir;
    const int64_t n = 200;
    add_sample(dir, "ramp200", n, ramp_value);
    // 0.250011 s is frame 11025.49: due at frame 11026, heard from 11027.
    const Output out = render_text(dir,
                                   "0 sample_name=ramp200 pan=0 gain_setting=2\n"
                                   "0.250011 sample_name=ramp200 pan=1 gain_setting=2\n",
                                   plain_settings(dir));
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    ASSERT_EQ(out.info.channels, 2);
    ASSERT_EQ(out.info.samplerate, RATE);
    struct Case { int channel; double time; int64_t due; };
    const Case cases[] = {{0, 0.0, 0}, {1, 0.250011, 11026}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        ASSERT_EQ(due_frame(c.time), c.due);
        int64_t wrong = 0;
        for (int64_t f = 0; f < out.info.frames; f++) {
            const int64_t k = f - (c.due + 1);
            const float want = k >= 0 && k < n ? faded(ramp_value(k, 0), k, n) * 16.0f : 0.0f;
            if (out.at(f, c.channel) != want && wrong++ < 5)
                ADD_FAILURE() << "frame " << f << ": " << out.at(f, c.channel) << " not " << want;
        }
        EXPECT_EQ(wrong, 0);
    }
    // Nothing used the delay, so the render ends right after the last Sound.
    EXPECT_EQ(out.info.frames, 11026 + 1 + n);
    EXPECT_EQ(out.report.frames, out.info.frames);
}

TEST(VornRenderTiming, CutGroupsEndTheSoundsTheyCut) {
    struct Case { const char *a_sample; int a_group; const char *b_sample; int b_group; bool cut; };
    const Case cases[] = {
        {"long", 1, "long", 1, true},   {"long", 1, "other", 1, true},
        {"long", 1, "long", 2, false},  {"long", -1, "long", -1, true},
        {"long", -1, "other", -1, false}, {"long", 0, "long", 0, false},
    };
    const float c = 0.25f;
    const int64_t n = 4000;
    // B at 0.050011 s (frame 2205.49) is due at frame 2206: A has then played
    // frames 1 to 2206 and its playhead stands at 2206.
    const int64_t due = 2206;
    ASSERT_EQ(due_frame(0.050011), due);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.a_sample) + " " + std::to_string(k.a_group) + " / " + k.b_sample +
                     " " + std::to_string(k.b_group));
        TempDir dir;
        add_sample(dir, "long", n, constant(c));
        add_sample(dir, "other", n, constant(c));
        char text[256];
        snprintf(text, sizeof text,
                 "0 sample_name=%s cut_group=%d pan=0 gain_setting=2\n"
                 "0.050011 sample_name=%s cut_group=%d pan=1 gain_setting=2\n",
                 k.a_sample, k.a_group, k.b_sample, k.b_group);
        const Output out = render_text(dir, text, plain_settings(dir));
        ASSERT_EQ(out.status, RENDER_OK) << out.error;
        EXPECT_EQ(out.at(due, 0), c * 16);
        EXPECT_EQ(out.at(due + 1, 0), c * 16);
        for (int64_t j = 1; j <= 16; j++) {
            const float cut_level = j < 16 ? c * ((float)(16 - j) * 0.0625f) * 16 : 0.0f;
            EXPECT_EQ(out.at(due + 1 + j, 0), k.cut ? cut_level : c * 16) << "frame " << due + 1 + j;
        }
        EXPECT_EQ(out.at(due + 100, 0), k.cut ? 0.0f : c * 16);
        // B itself starts as it would without any cut.
        EXPECT_EQ(out.at(due + 1, 1), 0.0f);
        EXPECT_EQ(out.at(due + 2, 1), c * 0.0625f * 16);
        EXPECT_EQ(out.at(due + 100, 1), c * 16);
    }
}

// A send written while frame i plays is heard at i + 4410 (0.1 s of 44100
// slots); each feedback repeat comes 4411 frames after what it repeats.
TEST(VornRenderTiming, DelayEchoesLandWhereTheyBelong) {
    const int64_t n = 100;
    struct Case { const char *feedback; float repeat; int64_t frames; };
    // Without feedback the lines empty after the echo and the render ends on
    // its last frame; with feedback the tail is cut at one second.
    const Case cases[] = {{"0", 0.0f, 1 + n + 4410}, {"0.5", 0.5f, 1 + n + RATE}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.feedback);
        TempDir dir;
        add_sample(dir, "blip", n, ramp_value);
        const Output out = render_text(dir,
                                       std::string("0 sample_name=blip pan=0 gain_setting=2 "
                                                   "delay_send=1 delay_time=0.1 delay_feedback=") +
                                           k.feedback + "\n",
                                       plain_settings(dir));
        ASSERT_EQ(out.status, RENDER_OK) << out.error;
        ASSERT_EQ(out.info.frames, k.frames);
        std::vector<float> want((size_t)out.info.frames, 0.0f);
        for (int64_t i = 1; i <= n; i++) {
            const float direct = faded(ramp_value(i - 1, 0), i - 1, n) * 16.0f;
            want[(size_t)i] = direct;
            want[(size_t)(i + 4410)] = direct;
            float level = direct;
            for (int64_t at = i + 4410 + 4411; at < out.info.frames; at += 4411) {
                level *= k.repeat;
                want[(size_t)at] = level;
            }
        }
        int64_t wrong = 0;
        for (int64_t f = 0; f < out.info.frames; f++) {
            if (out.at(f, 0) != want[(size_t)f] && wrong++ < 5)
                ADD_FAILURE() << "frame " << f << ": " << out.at(f, 0) << " not " << want[(size_t)f];
            if (out.at(f, 1) != 0.0f && wrong++ < 5) ADD_FAILURE() << "channel 1 frame " << f;
        }
        EXPECT_EQ(wrong, 0);
        // Frame 1 is the silent first frame of the fade; frame 2 sounds.
        EXPECT_NE(out.at(2 + 4410, 0), 0.0f);
        if (k.repeat > 0) {
            EXPECT_EQ(out.at(2 + 8821, 0), out.at(2, 0) * 0.5f);
        }
    }
}

// An event reaches the handler a lead ahead of its time, and the bus delay
// settings change when it is prepared: A's sends before B's arrival echo
// 4410 frames later, those after it 2205 frames later.
TEST(VornRenderTiming, EventsArriveTheLeadAheadOfTheirTime) {
    const int64_t n = 8000;
    const double b_time = 0.200011;
    const double leads[] = {0.0, 0.03, 0.05};
    for (double lead : leads) {
        SCOPED_TRACE(lead);
        TempDir dir;
        add_sample(dir, "flat8000", n, constant(0.25f));
        add_sample(dir, "mute100", 100, constant(0.25f));
        RenderSettings settings = plain_settings(dir);
        settings.lead = lead;
        const Output out =
            render_text(dir,
                        "0 sample_name=flat8000 pan=0 gain_setting=2 delay_send=1 delay_time=0.1 "
                        "delay_feedback=0\n"
                        "0.200011 sample_name=mute100 gain_setting=0 delay_time=0.05\n",
                        settings);
        ASSERT_EQ(out.status, RENDER_OK) << out.error;
        const int64_t arrival = due_frame(b_time - lead);
        // A sounds in frames 1 to n; its last send before the change is from
        // frame min(arrival, n + 1) - 1.
        const int64_t last_old = std::min(arrival, n + 1) - 1;
        ASSERT_GT(last_old + 4410, n + 2205);
        // The render ends on the echo of A's last send before the change.
        EXPECT_NE(out.at(last_old + 4410, 0), 0.0f);
        EXPECT_EQ(out.info.frames, last_old + 4410 + 1);
        if (arrival <= n) {
            // A's first send after the change lands only 2205 frames on.
            const float before = out.at(arrival - 1 + 2205, 0);
            const float after = out.at(arrival + 2205, 0);
            EXPECT_EQ(after - before, 0.25f * 16);
        }
    }
}

// The engine drops messages due more than a minute after its clock; offline
// that clock is the render's own, so a score's events minutes apart all play.
TEST(VornRenderTiming, EventsMinutesApartAllPlay) {
    TempDir dir;
    add_sample(dir, "flat300", 300, constant(0.25f), 1, 8000);
    RenderSettings settings = plain_settings(dir);
    settings.rate = 8000;
    const Output out =
        render_text(dir, "0 sample_name=flat300\n90 sample_name=flat300\n250.5 sample_name=flat300\n", settings);
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    EXPECT_EQ(log_text(), "");
    for (double t : {0.0, 90.0, 250.5}) {
        SCOPED_TRACE(t);
        const int64_t due = (int64_t)std::ceil(t * 8000);
        ASSERT_LT(due + 200, out.info.frames);
        EXPECT_GT(out.at(due + 100, 0), 0.1f);
        EXPECT_EQ(out.at(due + 100, 0), out.at(100, 0)) << "each heard as the first";
    }
}

TEST(VornRenderFormats, BothFormatsRenderTheSameEvents) {
    TempDir dir;
    add_sample(dir, "drum", 3000, ramp_value);
    add_sample(dir, "wide5000", 5000, ramp_value, 2);
    dir.mkdir("samples/mix");
    ASSERT_TRUE(write_wav(dir / "samples/mix/a.wav", 700, 1, RATE, constant(0.5f)));
    ASSERT_TRUE(write_wav(dir / "samples/mix/b.wav", 900, 1, RATE, ramp_value));
    struct Event { double time; const char *keys; };
    const Event events[] = {
        {0.0, "sample_name=drum pan=0.25 vowel_letter=o gain_setting=1.5"},
        {0.0625, "sample_name=mix sample_index=1 speed=-1 lowpass_frequency=3000 "
                 "lowpass_resonance=0.25 delay_send=0.5 delay_time=0.125 delay_feedback=0.5"},
        {0.100003, "sample_name=wide5000 cut_group=1 coarse=3 shape=0.5 crush=4 attack=0.01 hold=0.02 "
                   "release=0.05"},
        {0.150007, "sample_name=wide5000 cut_group=1 begin=-0.5 highpass_cutoff=0.25 "
                   "highpass_resonance=0.5 bandpass_freq=0.5 bandpass_q=2 unit_letter=c cps=0.75 "
                   "speed=2"},
        {0.200005, "sample_name=mix crush=-3 coarse=-2 bandpass_freq=-0.5 bandpass_q=1 loops=2 "
              "accelerate=-0.5 speed=1.5 unit_letter=s"},
        // The sequencer's values for what a 15-argument message lacks.
        {0.250013, "sample_name=drum gain_setting=0 delay_time=0 delay_feedback=0 attack=0 release=0"},
        {0.300009, "sample_name=drum pan=0.75 delay_send=1 end=0.5"},
    };
    const double epoch = 1797838890;
    std::string keyed, dumped, untagged;
    for (const Event &e : events) {
        // Clear of the frame grid, so rounding at the epoch's magnitude cannot
        // move an event or its arrival by a frame.
        for (double t : {e.time, e.time - 0.05}) {
            const double f = t * RATE;
            if (t <= 0) continue;  // at or before the first event: frame 0
            ASSERT_GT(std::fabs(f - std::round(f)), 0.02) << e.time;
        }
        char time[32];
        snprintf(time, sizeof time, "%.6f", e.time);
        keyed += std::string(time) + " " + e.keys + "\n";
        Score one;
        std::string error;
        ASSERT_TRUE(score_parse(std::string(time) + " " + e.keys, "k", &one, &error)) << error;
        const ScoreEvent &p = one.events[0];
        const bool is_short = strstr(e.keys, "gain_setting=0") != nullptr;
        const int argc = is_short ? 15 : PLAY_ARGC;
        std::string line = std::string(PLAY_TYPES).substr(0, (size_t)argc);
        for (int i = 0; i < argc; i++) {
            char v[64];
            if (i == 0) snprintf(v, sizeof v, " %d", p.values[0].i + (int32_t)epoch);
            else if (PLAY_TYPES[i] == 'i') snprintf(v, sizeof v, " %d", p.values[i].i);
            else if (PLAY_TYPES[i] == 's') snprintf(v, sizeof v, " \"%s\"", score_text(one, p, i).c_str());
            else snprintf(v, sizeof v, " %f", p.values[i].f);
            line += v;
        }
        dumped += "eed37942.ac007570 /play " + line + "\n";
        dumped += "eed37942.ac007571 /status i 1\n";
        untagged += "/play " + line + "\n";
    }
    const RenderSettings settings = plain_settings(dir);
    const Output a = render_text(dir, keyed, settings, "keyed.txt");
    ASSERT_EQ(a.status, RENDER_OK) << a.error;
    const Output b = render_text(dir, dumped, settings, "dumped.txt");
    ASSERT_EQ(b.status, RENDER_OK) << b.error;
    const Output c = render_text(dir, untagged, settings, "untagged.txt");
    ASSERT_EQ(c.status, RENDER_OK) << c.error;
    float peak = 0;
    for (float v : a.data) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
    for (const Output *o : {&b, &c}) {
        ASSERT_EQ(o->data.size(), a.data.size());
        size_t differ = 0;
        for (size_t i = 0; i < a.data.size(); i++)
            if (o->data[i] != a.data[i] && differ++ < 5)
                ADD_FAILURE() << "value " << i << ": " << o->data[i] << " not " << a.data[i];
        EXPECT_EQ(differ, 0u);
    }
}

// A default-length render ends right after the frame in which the last Sound
// finishes, however its playhead moves: a simple model of the playhead (float
// steps, passes, glide) gives that frame.
TEST(VornRenderTiming, RenderEndsWithTheLastSound) {
    struct Case { int64_t n; float speed; int loops; float accelerate; };
    const Case cases[] = {{5000, 1, 0, 0},    {3000, 0.37f, 0, 0}, {4000, 1.3f, 3, 0},
                          {3000, -0.8f, 0, 0}, {2000, 0.5f, 0, 3}, {70000, 2.5f, 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " frames at " + std::to_string(c.speed));
        TempDir dir;
        // A name of its own per case: the bank keeps what this process loaded.
        const std::string name = "a" + std::to_string(&c - cases);
        add_sample(dir, name, c.n, constant(0.25f));
        char text[160];
        snprintf(text, sizeof text, "0 sample_name=%s speed=%.9g loops=%d accelerate=%.9g\n",
                 name.c_str(), c.speed, c.loops, c.accelerate);
        const Output out = render_text(dir, text, plain_settings(dir));
        ASSERT_EQ(out.status, RENDER_OK) << out.error;
        // Due at frame 0, the Sound is heard from frame 1 until its last pass ends.
        const float end = (float)c.n;
        float position = 0, speed = std::fabs(c.speed);
        const float accelerate = c.accelerate;
        int loops = c.loops;
        int64_t frames = 0;
        for (;;) {
            frames++;
            if (accelerate != 0) speed = speed + accelerate / (float)RATE;
            position = position + speed;
            if (!(position < end && position >= 0)) {
                if (--loops <= 0) break;
                position = 0;
            }
        }
        EXPECT_EQ(out.info.frames, 1 + frames);
    }
}

TEST(VornRenderTiming, SoundsRingingPastTheLimitAreStopped) {
    TempDir dir;
    add_sample(dir, "ring", 1000, constant(0.25f));
    RenderSettings settings = plain_settings(dir);
    settings.ring_limit = 0.5;
    const Output out = render_text(dir,
                                   "0 sample_name=ring loops=1000000 pan=0 gain_setting=2\n"
                                   "0.25 sample_name=ring loops=3 pan=1 gain_setting=2\n",
                                   settings);
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    // 0.25 s + 0.5 s; the second Sound's three passes ended long before.
    EXPECT_EQ(out.info.frames, 33075);
    EXPECT_EQ(out.at(33074, 0), 0.25f * 16);
    EXPECT_NE(log_text().find("vorn-render: stopped 0.5 s after the last event's start with 1 Sound still "
                             "playing: ring (from 0.000 s); --seconds renders longer\n"),
              std::string::npos)
        << log_text();
}

// A score whose events lie years apart (a stray timestamp in a capture) would
// render for years: more than a day between the first and the last event is
// refused, naming both, while a day exactly is a score like any other.
TEST(VornRenderScore, EventsMoreThanADayApartAreRefused) {
    struct Case { const char *text; const char *message; };
    const Case cases[] = {
        {"5 sample_name=a\n86405 sample_name=a\n", nullptr},
        {"5 sample_name=a\n86405.000001 sample_name=a\n",
         "s.txt: the events span 24.0 hours, more than 24: the first at line 1 (5.000000 s) and "
         "the last at line 2 (86405.000001 s)"},
        // The first and last in time, wherever they stand in the file.
        {"7 sample_name=a\n3 sample_name=a\n100000 sample_name=a\n4 sample_name=a\n",
         "s.txt: the events span 27.8 hours, more than 24: the first at line 2 (3.000000 s) and "
         "the last at line 3 (100000.000000 s)"},
        {"/play iifsffffffsffff 0 0 1.0 \"a\" 0 0 1 1 0.5 0 \"\" 0 0 0 0\n"
         "/play iifsffffffsffff 1700000000 0 1.0 \"a\" 0 0 1 1 0.5 0 \"\" 0 0 0 0\n",
         "s.txt: the events span 472222.2 hours, more than 24: the first at line 1 (0.000000 s) "
         "and the last at line 2 (1700000000.000000 s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Score score;
        std::string error;
        const bool ok = score_parse(c.text, "s.txt", &score, &error);
        EXPECT_EQ(ok, c.message == nullptr) << error;
        if (c.message) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
    // The tool refuses it before it writes anything, whatever length is asked.
    TempDir dir;
    add_sample(dir, "a", 100, ramp_value);
    dir.touch("score.txt", cases[3].text);
    const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(), "--seconds", "1",
                                       (dir / "score.txt").string(), (dir / "out.wav").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the first at line 1 (0.000000 s) and the last at line 2"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(stray_files(dir, {"samples", "score.txt"}).empty());
}

// Without --seconds a Sound that never ends is stopped ten minutes after the
// last event's start, and the tool says which Sounds still played and how to
// render longer.
TEST(VornRenderTool, NeverEndingSoundsStopTenMinutesAfterTheLastEvent) {
    TempDir dir;
    add_sample(dir, "drone", 800, constant(0.25f));
    add_sample(dir, "hit", 100, constant(0.25f));
    dir.touch("score.txt",
              "0 sample_name=drone loops=1000000\n"
              "1.5 sample_name=drone loops=1000000 pan=1\n"
              "2 sample_name=hit\n");
    const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(), "--rate", "8000",
                                       "--channels", "1", "--format", "s16",
                                       (dir / "score.txt").string(), (dir / "out.wav").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    SF_INFO info;
    read_wav(dir / "out.wav", &info);
    EXPECT_EQ(info.frames, (2 + 600) * 8000);
    EXPECT_NE(run.err.find("stopped 600 s after the last event's start with 2 Sounds still "
                           "playing: drone (from 0.000 s), drone (from 1.500 s); --seconds "
                           "renders longer"),
              std::string::npos)
        << run.err;
}

// A samples folder that is not there is a mistake in the command, not a
// request for a silent file.
TEST(VornRenderTool, SamplesFolderThatDoesNotExistIsAnError) {
    TempDir dir;
    add_sample(dir, "a", 100, ramp_value);
    dir.touch("score.txt", "0 sample_name=a\n");
    dir.touch("file.txt", "not a folder");
    struct Case { std::string root; std::string message; };
    const Case cases[] = {
        {(dir / "sampels").string(), "vorn-render: no samples folder " + (dir / "sampels").string() +
                                         ": No such file or directory"},
        {(dir / "file.txt").string(),
         "vorn-render: no samples folder " + (dir / "file.txt").string() + ": Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        const ToolRun run = run_tool(dir, {"--samples", c.root, (dir / "score.txt").string(),
                                           (dir / "out.wav").string()});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(stray_files(dir, {"samples", "score.txt", "file.txt"}).empty());
    }
}

// --- Output settings -----------------------------------------------------

// vorn-render names the folders and files it was given as they were given:
// a trailing slash stays one, and none is added.
TEST(VornRenderTool, PathsArePrintedAsGiven) {
    TempDir dir;
    add_sample(dir, "given", 100, ramp_value);
    dir.touch("score.txt", "0 s=given\n");
    dir.touch("ghosts.txt", "0 s=ghost\n");
    const std::string score = (dir / "score.txt").string();
    const std::string missing = dir.str() + "/nosuch/";
    const ToolRun no_folder = run_tool(dir, {"--samples", missing, score, (dir / "out.wav").string()});
    EXPECT_EQ(no_folder.status, 2);
    EXPECT_EQ(no_folder.err, "vorn-render: no samples folder " + missing + ": No such file or directory\n");
    const std::string root = dir.str() + "/samples/";
    const ToolRun none = run_tool(dir, {"--samples", root, (dir / "ghosts.txt").string(), (dir / "out.wav").string()});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(("\n" + none.err).find("\nvorn-render: none of the score's samples is in " + root + ": ghost\n"),
              std::string::npos)
        << none.err;
    const std::string out = dir.str() + "/./out.wav";
    const ToolRun wrote = run_tool(dir, {"--samples", root, score, out});
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(wrote.out.rfind("vorn-render: wrote " + out + ": 1 event rendered", 0), 0u) << wrote.out;
}

TEST(VornRenderOutput, GainIsFormedAsThePanelFormsIt) {
    // The panel's float steps land one unit in the last place from the
    // rounded 16 * 10^(-18/20).
    EXPECT_NEAR(render_output_gain(-18), 2.0142806f, 4e-7f);
    EXPECT_NEAR(render_output_gain(-40), 0.16f, 1e-7f);
    EXPECT_EQ(render_output_gain(0), 16.0f);
    EXPECT_EQ(render_output_gain(20), 160.0f);

    TempDir dir;
    add_sample(dir, "half100", 100, constant(0.5f));
    RenderSettings settings = plain_settings(dir);
    settings.gain_db = -6;
    const Output out = render_text(dir, "0 sample_name=half100 pan=0 gain_setting=2\n", settings);
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    EXPECT_EQ(out.at(50, 0), 0.5f * render_output_gain(-6));
    EXPECT_NEAR(out.at(50, 0), 0.5 * 16 * std::pow(10.0, -6.0 / 20), 1e-5);
}

// 2048 long Sounds, one every 1/2048 s, all sounding from 1 s on: with the
// polyphony raised to 2048 none is shortened and their sum is 2048 times one
// of them. With the default 8, each message shortens a playing one as it
// arrives (a block's worth at a time, ahead of their starts), and the sum
// stays a small part of that.
TEST(VornRenderOutput, ThousandsOfLayeredVoicesSoundTogether) {
    TempDir dir;
    // A power of two, so that every partial sum is exact.
    add_sample(dir, "pad", 2 * RATE, constant(1.0f / 65536));
    std::string one_text = "0 sample_name=pad pan=0\n", text;
    for (int k = 0; k < 2048; k++) text += std::to_string(k / 2048.0) + " sample_name=pad pan=0\n";
    RenderSettings settings = plain_settings(dir);
    settings.seconds = 1.5;
    const Output one = render_text(dir, one_text, settings);
    ASSERT_EQ(one.status, RENDER_OK) << one.error;
    const float voice = one.at(RATE / 2, 0);
    ASSERT_GT(voice, 0.0f);
    struct Case { int32_t polyphony; float least, most; };
    const Case cases[] = {{2048, 2048 * voice, 2048 * voice}, {8, 8 * voice, 256 * voice}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.polyphony);
        settings.polyphony = c.polyphony;
        const Output all = render_text(dir, text, settings);
        ASSERT_EQ(all.status, RENDER_OK) << all.error;
        float most = 0;
        for (int64_t f = 0; f < all.info.frames; f++) most = std::max(most, all.at(f, 0));
        EXPECT_GE(most, c.least);
        EXPECT_LE(most, c.most);
        if (c.polyphony == 2048) {
            // From the last start on, every one of them plays.
            for (int64_t f = RATE + 32; f < RATE + RATE / 4; f++) ASSERT_EQ(all.at(f, 0), 2048 * voice) << f;
        }
    }
}

// +12 dB over full scale with the limiter on: nothing past it, and the
// loudest values at its ceiling.
TEST(VornRenderOutput, LimiterHoldsTwelveDecibelsOverFullScale) {
    TempDir dir;
    add_sample(dir, "loud", RATE, [](int64_t f, int) { return 0.9f * (float)std::sin((double)f * 0.05); });
    RenderSettings settings = plain_settings(dir);
    // A 0.9 peak at the Sound's default gain, +14 dB at the output: +13 dB
    // over full scale.
    settings.gain_db = 14;
    const std::string text = "0 sample_name=loud pan=0\n";
    const Output loud = render_text(dir, text, settings);
    ASSERT_EQ(loud.status, RENDER_OK) << loud.error;
    float most = 0;
    for (float v : loud.data) most = std::max(most, std::fabs(v));
    ASSERT_GT(most, 3.99f);   // 12 dB over full scale
    settings.limiter = true;
    const Output held = render_text(dir, text, settings);
    ASSERT_EQ(held.status, RENDER_OK) << held.error;
    most = 0;
    for (float v : held.data) {
        ASSERT_LE(std::fabs(v), 1.0f);
        most = std::max(most, std::fabs(v));
    }
    EXPECT_GT(most, 0.95f);
    EXPECT_LE(most, 0.98855309f);
}

TEST(VornRenderOutput, CompressorHoldsTheLoudestChannelAtAFifthOfTheGain) {
    TempDir dir;
    add_sample(dir, "loud", 3000, constant(0.9f));
    const std::string text = "0 sample_name=loud pan=0.3 gain_setting=2\n";
    RenderSettings settings = plain_settings(dir);
    settings.gain_db = -18;
    const Output off = render_text(dir, text, settings);
    ASSERT_EQ(off.status, RENDER_OK) << off.error;
    settings.compressor = true;
    const Output on = render_text(dir, text, settings);
    ASSERT_EQ(on.status, RENDER_OK) << on.error;
    const float bound = 2.0142806f / 5;
    float peak_on = 0, peak_off = 0;
    for (float v : on.data) peak_on = std::max(peak_on, std::fabs(v));
    for (float v : off.data) peak_off = std::max(peak_off, std::fabs(v));
    EXPECT_LE(peak_on, bound * (1 + 1e-6f));
    EXPECT_NEAR(peak_on, bound, bound * 1e-5);
    EXPECT_GT(peak_off, bound * 2);
}

TEST(VornRenderOutput, ShapeCompensationScalesShapedSounds) {
    TempDir dir;
    add_sample(dir, "ramp400", 400, ramp_value);
    const std::string text = "0 sample_name=ramp400 pan=0 gain_setting=2 shape=0.5\n";
    RenderSettings settings = plain_settings(dir);
    const Output off = render_text(dir, text, settings);
    ASSERT_EQ(off.status, RENDER_OK) << off.error;
    settings.shape_compensation = true;
    const Output on = render_text(dir, text, settings);
    ASSERT_EQ(on.status, RENDER_OK) << on.error;
    // Shape 0.5 is amount 2: (1 - 0.15 * 2 / 4)^2.
    const double factor = 0.925 * 0.925;
    ASSERT_EQ(on.data.size(), off.data.size());
    for (int64_t f : {20, 100, 300}) {
        SCOPED_TRACE(f);
        ASSERT_NE(off.at(f, 0), 0.0f);
        EXPECT_NEAR(on.at(f, 0) / off.at(f, 0), factor, 1e-6);
    }
}

// The tool's options reach the file and the engine: the tool's file equals,
// value for value, the pipeline's own render with the settings the options
// stand for, and has the rate, channels, format and length they ask for.
TEST(VornRenderTool, OptionsReachTheFileAndTheEngine) {
    using Set = std::function<void(RenderSettings &)>;
    struct Case {
        std::vector<std::string> options;
        Set set;
        int rate, channels, subtype;
        int64_t frames;   // -1: until the Sounds end
    };
    const Case cases[] = {
        {{}, [](RenderSettings &) {}, 44100, 2, SF_FORMAT_FLOAT, -1},
        {{"--format", "s16"}, [](RenderSettings &r) { r.subtype = SF_FORMAT_PCM_16; }, 44100, 2,
         SF_FORMAT_PCM_16, -1},
        {{"--format=s24", "--channels", "4"},
         [](RenderSettings &r) { r.subtype = SF_FORMAT_PCM_24; r.channels = 4; }, 44100, 4,
         SF_FORMAT_PCM_24, -1},
        {{"--rate", "48000", "--seconds", "0.5"},
         [](RenderSettings &r) { r.rate = 48000; r.seconds = 0.5; }, 48000, 2, SF_FORMAT_FLOAT,
         24000},
        {{"--channels", "1", "--compressor", "off", "--gain-db", "-3", "--seconds", "1.25"},
         [](RenderSettings &r) { r.channels = 1; r.compressor = false; r.gain_db = -3; r.seconds = 1.25; },
         44100, 1, SF_FORMAT_FLOAT, 55125},
        {{"--shape-compensation", "on", "--lead", "0.2", "--compressor=off"},
         [](RenderSettings &r) { r.shape_compensation = true; r.lead = 0.2; r.compressor = false; },
         44100, 2, SF_FORMAT_FLOAT, -1},
        {{"--seconds=0"}, [](RenderSettings &r) { r.seconds = 0; }, 44100, 2, SF_FORMAT_FLOAT, 0},
    };
    log_init();
    int index = 0;
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        // A name of its own per case: the bank keeps what this process loaded.
        const std::string tone = "tone" + std::to_string(index++);
        TempDir dir;
        add_sample(dir, tone, 2000, ramp_value);
        const std::string text = "0 sample_name=" + tone + "\n0.1 sample_name=" + tone +
                                 " speed=2 pan=0.7 shape=0.5 delay_send=0.3 delay_time=0.2\n";
        dir.touch("score.txt", text);
        std::vector<std::string> args = c.options;
        args.insert(args.begin(), {"--samples", (dir / "samples").string()});
        args.push_back((dir / "score.txt").string());
        args.push_back((dir / "out.wav").string());
        const ToolRun run = run_tool(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        SF_INFO info;
        const std::vector<float> data = read_wav(dir / "out.wav", &info);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | c.subtype);
        if (c.frames >= 0) {
            EXPECT_EQ(info.frames, c.frames);
        }
        EXPECT_TRUE(stray_files(dir, {"samples", "score.txt", "out.wav"}).empty());

        RenderSettings settings;
        settings.samples_root = (dir / "samples").string();
        c.set(settings);
        Score score;
        std::string error;
        ASSERT_TRUE(score_parse(text, "score.txt", &score, &error)) << error;
        RenderReport report;
        const std::string own = (dir / "own.wav").string();
        ASSERT_EQ(render_score(score, settings, own, &report, &error), RENDER_OK) << error;
        const std::vector<float> want = read_wav(own);
        ASSERT_EQ(data.size(), want.size());
        EXPECT_TRUE(data == want);
        if (c.frames != 0) {
            float peak = 0;
            for (float v : data) peak = std::max(peak, std::fabs(v));
            EXPECT_GT(peak, 0.01f);
        }
    }
}

TEST(VornRenderTool, MissingSampleIsLoggedAndTheRenderGoesOn) {
    TempDir dir;
    add_sample(dir, "tone", 300, constant(0.5f));
    dir.touch("score.txt",
              "0 sample_name=ghost\n0.01 sample_name=tone\n0.02 sample_name=ghost\n");
    const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(),
                                       (dir / "score.txt").string(), (dir / "out.wav").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // What is missing, said by the bank once.
    const std::string missing = "no folder 'ghost' in samples root " + (dir / "samples").string() + "\n";
    const size_t said = run.err.find(missing);
    ASSERT_NE(said, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(missing, said + 1), std::string::npos) << run.err;
    // Reported once, however many events ask for it.
    const std::string left_out = "no sample 'ghost'";
    const size_t first = run.err.find(left_out);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(left_out, first + 1), std::string::npos) << run.err;
    SF_INFO info;
    const std::vector<float> data = read_wav(dir / "out.wav", &info);
    float peak = 0;
    for (float v : data) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 1e-3f);
}

TEST(VornRenderTool, BadScoresFailWithTheirLineAndLeaveNoFile) {
    struct Case { const char *text; const char *message; };
    const Case cases[] = {
        {"0 sample_name=a\n1.5 sample_name=a spede=1\n", "score.txt:2: unknown key 'spede'"},
        {"# drums\n\n0 sample_name=a speed=fast\n", "score.txt:3: malformed value 'fast' for speed"},
        {"0 sample_name=a cut_group=1.5\n", "score.txt:1: malformed value '1.5' for cut_group"},
        {"0 sample_name=a\nsoon sample_name=a\n", "score.txt:2: malformed time 'soon'"},
        {"-1 sample_name=a\n", "score.txt:1: malformed time '-1'"},
        {"0 sample_name=a gain\n", "score.txt:1: expected key=value, got 'gain'"},
        {"0 speed=2\n", "score.txt:1: no sample_name"},
        {"0 sample_name=a pan=0.1 pan=0.2\n", "score.txt:1: key 'pan' given twice"},
        {"0 sample_name=\"a b\n", "score.txt:1: unclosed double quote"},
        {"sample_name=a\n", "score.txt:1: a line starts with the event time"},
        {"/play iifs 1 2 0.500000\n", "score.txt:1: cannot read /play argument 3 of type 's'"},
        {"/play ii 1 2\nnot oscdump\n", "score.txt:2: not a line of oscdump output"},
        {"/play ii 1 2 3\n", "score.txt:1: more values than the type tags 'ii' announce"},
        {"# nothing here\n", "score.txt: no /play events"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        add_sample(dir, "a", 100, ramp_value);
        dir.touch("score.txt", c.text);
        const std::string score = (dir / "score.txt").string();
        const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(), score,
                                           (dir / "out.wav").string()});
        EXPECT_EQ(run.status, 2);
        // Messages name the score as it was given on the command line.
        std::string want = c.message;
        want.replace(0, strlen("score.txt"), score);
        EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
        EXPECT_TRUE(stray_files(dir, {"samples", "score.txt"}).empty());
    }
}

// Every bad line is reported at once, the first twenty by name and the rest
// as a count, and nothing is written.
TEST(VornRenderTool, EveryBadLineIsReported) {
    struct Case { int bad; std::vector<std::string> shown; std::string absent; };
    const Case cases[] = {
        {3, {":2: unknown key 'cutof' (did you mean 'cutoff'?)", ":4: malformed value 'x' for speed",
             ":6: malformed time 'soon'"},
         "bad lines in all"},
        {23, {":2: malformed value 'x' for speed", ":40: malformed value 'x' for speed",
              ": 23 bad lines in all; the first 20 are shown"},
         ":42: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bad);
        TempDir dir;
        add_sample(dir, "a", 100, ramp_value);
        std::string text;
        if (c.bad == 3) {
            text = "0 s=a\n0.1 s=a cutof=2\n0.2 s=a\n0.3 s=a speed=x\n0.4 s=a\nsoon s=a\n";
        } else {
            for (int k = 0; k < c.bad; k++) text += "0 s=a\n0 s=a speed=x\n";
        }
        dir.touch("score.txt", text);
        const std::string score = (dir / "score.txt").string();
        const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(), score,
                                           (dir / "out.wav").string()});
        EXPECT_EQ(run.status, 2);
        for (const std::string &line : c.shown)
            EXPECT_NE(run.err.find(score + line), std::string::npos) << line << "\n" << run.err;
        EXPECT_EQ(run.err.find(c.absent), std::string::npos) << run.err;
        size_t reported = 0;
        for (size_t at = run.err.find(score + ":"); at != std::string::npos;
             at = run.err.find(score + ":", at + 1))
            reported++;
        EXPECT_EQ(reported, (size_t)std::min(c.bad, 20) + (c.bad > 20 ? 1 : 0)) << run.err;
        EXPECT_TRUE(stray_files(dir, {"samples", "score.txt"}).empty());
    }
}

// A render that cannot find any of its samples, or under --strict any one,
// is refused without a file; --strict with everything found renders.
TEST(VornRenderTool, MissingSamplesCanRefuseTheRender) {
    TempDir dir;
    add_sample(dir, "here", 300, constant(0.5f));
    const std::string root = (dir / "samples").string();
    struct Case { const char *text; bool strict; int status; const char *message; };
    const Case cases[] = {
        {"0 s=ghost\n0.1 s=phantom n=2\n0.2 s=ghost\n", false, 2,
         "vorn-render: none of the score's samples is in ROOT: ghost, phantom:2\n"},
        {"0 s=here\n0.1 s=ghost\n", true, 2, "vorn-render: samples missing (--strict): ghost\n"},
        {"0 s=here\n0.1 s=here speed=0 n=4\n", true, 0, nullptr},
        {"0 s=here\n0.1 s=ghost\n", false, 0, "vorn-render: no sample 'ghost'; its Sounds are left out\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        dir.touch("score.txt", c.text);
        std::vector<std::string> args = {"--samples", root};
        if (c.strict) args.push_back("--strict");
        args.push_back((dir / "score.txt").string());
        args.push_back((dir / "out.wav").string());
        const ToolRun run = run_tool(dir, args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.message) {
            std::string want = c.message;
            const size_t at = want.find("ROOT");
            if (at != std::string::npos) want.replace(at, 4, root);
            EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
        }
        EXPECT_EQ(std::filesystem::exists(dir / "out.wav"), c.status == 0);
        std::filesystem::remove(dir / "out.wav");
    }
}

// The summary line's figures, against a render whose length, level and
// clipping are known; --quiet prints nothing at all.
TEST(VornRenderTool, SummaryLineSaysWhatTheRenderDid) {
    TempDir dir;
    add_sample(dir, "tone1000", 1000, constant(0.05f));
    const std::string text =
        "0 s=tone1000 pan=0 gain=2\n0.1 s=ghost\n0.200011 s=tone1000 pan=1 gain=2\n";
    dir.touch("score.txt", text);
    struct Case { std::vector<std::string> options; float gain_db; bool integer; };
    const Case cases[] = {
        {{}, 0, false},
        {{"--gain-db", "6", "--format", "s16"}, 6, true},
        {{"--gain-db", "6"}, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain_db);
        // The same render in this process gives the figures to expect.
        RenderSettings settings = plain_settings(dir);
        settings.gain_db = c.gain_db;
        const Output own = render_text(dir, text, settings);
        ASSERT_EQ(own.status, RENDER_OK) << own.error;
        float peak = 0;
        int64_t beyond = 0;
        for (float v : own.data) {
            peak = std::max(peak, std::fabs(v));
            beyond += std::fabs(v) > 1.0f;
        }
        ASSERT_EQ(own.info.frames, 8821 + 1 + 1000);

        std::vector<std::string> args = {"--samples", (dir / "samples").string(), "--compressor",
                                         "off", "--gain-db", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string out = (dir / "out.wav").string();
        args.push_back((dir / "score.txt").string());
        args.push_back(out);
        const ToolRun run = run_tool(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        char figures[160];
        snprintf(figures, sizeof figures, ", 0.223 s, 44100 Hz, 2 channels, peak %.1f dBFS",
                 20 * std::log10((double)peak));
        std::string want = "vorn-render: wrote " + out +
                           ": 2 events rendered, 1 sample missing (ghost; 1 event left out)" +
                           figures;
        if (c.integer) want += ", " + std::to_string(beyond) + " samples clipped";
        want += ", rendered in ";
        EXPECT_EQ(run.out.rfind(want, 0), 0u) << run.out << "\nnot\n" << want;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        if (c.integer) EXPECT_GT(beyond, 0);
        else EXPECT_EQ(run.out.find("clipped"), std::string::npos);
        // "rendered in T s (Fx real time)": F is the length over T.
        double taken = 0, factor = 0;
        ASSERT_EQ(sscanf(run.out.c_str() + want.size(), "%lf s (%lfx real time)", &taken, &factor), 2)
            << run.out;
        ASSERT_GT(taken, 0);
        EXPECT_NEAR(factor, 9822.0 / 44100 / taken, factor * 0.01 + 1) << run.out;
    }
    const std::string out = (dir / "quiet.wav").string();
    const ToolRun quiet = run_tool(dir, {"--quiet", "--samples", (dir / "samples").string(),
                                         (dir / "score.txt").string(), out});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(std::filesystem::exists(out));
}

// A bad command line says what is wrong in one line, then where the options
// are listed, and leaves no file.
TEST(VornRenderTool, BadOptionsFailAndLeaveNoFile) {
    struct Case { std::vector<std::string> options; const char *message; };
    const Case cases[] = {
        {{"--channels", "17"}, "--channels takes a whole number from 1 to 16, not '17'"},
        {{"--channels", "0"}, "--channels takes a whole number from 1 to 16, not '0'"},
        {{"--rate", "fast"}, "--rate takes a whole number from 8000 to 384000, not 'fast'"},
        {{"--rate", "44100.5"}, "--rate takes a whole number from 8000 to 384000, not '44100.5'"},
        {{"--format", "mp3"}, "--format takes f32, s16 or s24, not 'mp3'"},
        {{"--format", "f32|s16"}, "--format takes f32, s16 or s24, not 'f32|s16'"},
        {{"--compressor", "1"}, "--compressor takes on or off, not '1'"},
        {{"--seconds", "-1"}, "--seconds takes 0 to 86400, not '-1'"},
        {{"--gain-db", "nan"}, "--gain-db takes -100 to 40, not 'nan'"},
        {{"--gain-db", "-6\x1b"}, "--gain-db takes -100 to 40, not '-6\\x1b'"},
        {{"--lead"}, "--lead needs a value (S)"},
        {{"--samples", "--strict"}, "--samples needs a value (DIR)"},
        {{"--samples="}, "--samples needs a value (DIR)"},
        {{"--strict=yes"}, "--strict takes no value"},
        {{"--polyphony", "0"}, "--polyphony takes a whole number from 1 to 16384, not '0'"},
        {{"--pool", "511"}, "--pool takes a whole number from 512 to 16384, not '511'"},
        {{"--pool", "512", "--polyphony", "513"}, "--polyphony 513 is above the pool of 512 records"},
        {{"--block", "100"}, "--block takes 64, 128, 256, 512, 1024 or 2048, not '100'"},
        {{"--limiter", "yes"}, "--limiter takes on or off, not 'yes'"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"--Version"}, "unknown option --Version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        dir.touch("score.txt", "0 sample_name=a\n");
        // The options last, so that one missing its value has none after it.
        std::vector<std::string> args = {(dir / "score.txt").string(), (dir / "out.wav").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = run_tool(dir, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("vorn-render: ") + c.message + "\nvorn-render --help lists the options\n");
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(stray_files(dir, {"score.txt"}).empty());
    }
    TempDir dir;
    dir.touch("score.txt", "0 sample_name=a\n");
    const ToolRun one = run_tool(dir, {(dir / "score.txt").string()});
    EXPECT_EQ(one.status, 2);
    EXPECT_EQ(one.err, "vorn-render: a score and an output file are needed\nvorn-render --help lists the options\n");
    const ToolRun missing = run_tool(dir, {(dir / "none.txt").string(), (dir / "out.wav").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("none.txt: cannot read"), std::string::npos) << missing.err;
    const ToolRun folder = run_tool(dir, {dir.str(), (dir / "out.wav").string()});
    EXPECT_EQ(folder.status, 2);
    EXPECT_NE(folder.err.find(dir.str() + ": cannot read: Is a directory"), std::string::npos)
        << folder.err;
    EXPECT_TRUE(stray_files(dir, {"score.txt"}).empty());
}

// --version, --help and the manual page answer on standard output, whatever
// else the line holds, and the help names every key the parser takes.
TEST(VornRenderTool, VersionHelpAndManualPage) {
    TempDir dir;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--version"}, {"--samples", "x", "--version", "a", "b"}}) {
        SCOPED_TRACE(args.size());
        const ToolRun run = run_tool(dir, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "vorn-render " VORN_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
    const ToolRun help = run_tool(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: vorn-render [options] SCORE OUT.wav\n", 0), 0u) << help.out;
    std::string flowing = help.out;  // the lines run together, as a reader reads them
    for (char &c : flowing)
        if (c == '\n') c = ' ';
    for (int i = 0; i < SCORE_KEY_COUNT; i++) {
        SCOPED_TRACE(SCORE_KEYS[i].name);
        EXPECT_NE(flowing.find(std::string(" ") + SCORE_KEYS[i].name), std::string::npos);
    }
    for (int i = 0; i < SCORE_IGNORED_KEY_COUNT; i++) {
        SCOPED_TRACE(SCORE_IGNORED_KEYS[i].name);
        EXPECT_NE(flowing.find(std::string(" ") + SCORE_IGNORED_KEYS[i].name), std::string::npos);
        EXPECT_NE(flowing.find(SCORE_IGNORED_KEYS[i].reason), std::string::npos);
    }
    // Every line fits a terminal.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    const ToolRun man = run_tool(dir, {"--man"});
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.out.rfind(".TH VORN\\-RENDER 1 ", 0), 0u) << man.out.substr(0, 80);
    EXPECT_NE(man.out.find("vorn\\-render " VORN_VERSION), std::string::npos);
    // What --help lists as options, the page lists too.
    for (size_t at = help.out.find("\n  --"); at != std::string::npos; at = help.out.find("\n  --", at + 1)) {
        const size_t end = help.out.find_first_of(" \n", at + 3);
        std::string roff;
        for (char c : help.out.substr(at + 3, end - at - 3)) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        SCOPED_TRACE(roff);
        EXPECT_NE(man.out.find(".TP\n\\fB" + roff + "\\fR"), std::string::npos);
    }
    EXPECT_EQ(man.out.find("\\fB\\-\\-man\\fR"), std::string::npos);
}

// Keys without a stage are left out and named once on standard error; with
// --strict each is an error at the first line that gave it, and no file is
// written.
TEST(VornRenderTool, IgnoredKeysAreNamedOnceOrRefusedWithStrict) {
    TempDir dir;
    add_sample(dir, "ig", 400, constant(0.5f));
    const std::string plain = "0 s=ig\n0.1 s=ig pan=0.2\n";
    const std::string noted = "0 s=ig room=0.4 orbit=1\n0.1 s=ig pan=0.2 room=0.1 size=0.9\n";
    dir.touch("plain.txt", plain);
    dir.touch("noted.txt", noted);
    const std::string samples = (dir / "samples").string();
    const ToolRun want = run_tool(dir, {"--samples", samples, (dir / "plain.txt").string(), (dir / "plain.wav").string()});
    ASSERT_EQ(want.status, 0) << want.err;
    const ToolRun run = run_tool(dir, {"--samples", samples, (dir / "noted.txt").string(), (dir / "noted.wav").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, (dir / "noted.txt").string() + ": ignored: room, size (Vorn has no reverb), orbit (one output bus)\n");
    EXPECT_TRUE(read_wav(dir / "noted.wav") == read_wav(dir / "plain.wav"));
    const ToolRun quiet = run_tool(dir, {"--quiet", "--samples", samples, (dir / "noted.txt").string(), (dir / "quiet.wav").string()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err + quiet.out, "");

    const std::string score = (dir / "noted.txt").string();
    const ToolRun strict = run_tool(dir, {"--strict", "--samples", samples, score, (dir / "strict.wav").string()});
    EXPECT_EQ(strict.status, 2);
    EXPECT_EQ(strict.err, score + ":1: key 'room' is ignored (Vorn has no reverb), and --strict refuses it\n" + score +
                              ":2: key 'size' is ignored (Vorn has no reverb), and --strict refuses it\n" + score +
                              ":1: key 'orbit' is ignored (one output bus), and --strict refuses it\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "strict.wav"));
    const ToolRun strict_plain = run_tool(dir, {"--strict", "--quiet", "--samples", samples, (dir / "plain.txt").string(), (dir / "strict.wav").string()});
    EXPECT_EQ(strict_plain.status, 0) << strict_plain.err;
}

// The bytes of a file's fmt chunk: its size, and for an extended one the
// size of the extension.
struct FmtChunk {
    uint32_t size = 0;
    uint16_t format = 0;
    int32_t extension = -1;
    bool fact = false;
};

FmtChunk fmt_chunk(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(512);
    in.read((char *)head.data(), (std::streamsize)head.size());
    head.resize((size_t)in.gcount());
    auto u32 = [&](size_t at) { return (uint32_t)head[at] | (uint32_t)head[at + 1] << 8 | (uint32_t)head[at + 2] << 16 | (uint32_t)head[at + 3] << 24; };
    FmtChunk fmt;
    if (head.size() < 38 || memcmp(head.data() + 12, "fmt ", 4) != 0) return fmt;
    fmt.size = u32(16);
    fmt.format = (uint16_t)(head[20] | head[21] << 8);
    if (fmt.size >= 18) fmt.extension = head[36] | head[37] << 8;
    for (size_t at = 20 + fmt.size; at + 8 <= head.size(); at += 8 + u32(at + 4)) {
        if (memcmp(head.data() + at, "fact", 4) == 0) fmt.fact = true;
        if (memcmp(head.data() + at, "data", 4) == 0) break;
    }
    return fmt;
}

// sox reads what vorn-render writes without a warning, in every format; a
// float file has the extended fmt chunk and the fact chunk, and its samples
// are the render's.
TEST(VornRenderOutput, FloatFilesCarryTheExtendedFmtChunk) {
    TempDir dir;
    struct Case { std::vector<std::string> options; uint32_t size; uint16_t format; int32_t extension; };
    const Case cases[] = {
        {{}, 18, 3, 0},
        {{"--channels", "1"}, 18, 3, 0},
        {{"--channels", "6", "--rate", "8000"}, 18, 3, 0},
        {{"--channels", "16"}, 18, 3, 0},
        {{"--seconds", "0"}, 18, 3, 0},
        {{"--format", "s16"}, 16, 1, -1},
        {{"--format", "s24", "--channels", "3"}, 16, 1, -1},
    };
    log_init();
    int index = 0;
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        // A name of its own per case: the bank keeps what this process loaded.
        const std::string sample = "hd" + std::to_string(index++);
        add_sample(dir, sample, 3000, ramp_value, 2);
        const std::string text = "0 s=" + sample + "\n0.02 s=" + sample + " pan=0.8 speed=1.5\n";
        dir.touch("score.txt", text);
        std::vector<std::string> args = c.options;
        args.insert(args.begin(), {"--quiet", "--samples", (dir / "samples").string()});
        args.push_back((dir / "score.txt").string());
        args.push_back((dir / "out.wav").string());
        const ToolRun run = run_tool(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const FmtChunk fmt = fmt_chunk(dir / "out.wav");
        EXPECT_EQ(fmt.size, c.size);
        EXPECT_EQ(fmt.format, c.format);
        EXPECT_EQ(fmt.extension, c.extension);
        EXPECT_EQ(fmt.fact, c.format == 3);
        const std::string sox = "sox " + quoted((dir / "out.wav").string()) + " -n stat 2>&1";
        FILE *p = popen(sox.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string said;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) said += buf;
        EXPECT_EQ(pclose(p), 0) << said;
        EXPECT_NE(said.find("Samples read:"), std::string::npos) << said;
        EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
        if (c.format == 3) {
            SF_INFO info;
            const std::vector<float> data = read_wav(dir / "out.wav", &info);
            EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
            Score score;
            std::string error;
            ASSERT_TRUE(score_parse(text, "score.txt", &score, &error)) << error;
            RenderSettings settings;
            settings.samples_root = (dir / "samples").string();
            settings.channels = info.channels;
            settings.rate = info.samplerate;
            if (c.options.size() == 2 && c.options[0] == "--seconds") settings.seconds = 0;
            RenderReport report;
            ASSERT_EQ(render_score(score, settings, (dir / "own.wav").string(), &report, &error), RENDER_OK) << error;
            EXPECT_TRUE(data == read_wav(dir / "own.wav"));
            if (c.options.empty())
                std::filesystem::copy_file(dir / "out.wav", dir / "float.wav",
                                           std::filesystem::copy_options::overwrite_existing);
        }
    }
    // Files laid out otherwise are left as they are: one with a PEAK chunk
    // where the room would be, one already extended, an integer one.
    for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_16}) {
        SCOPED_TRACE(subtype);
        ASSERT_TRUE(write_wav(dir / "other.wav", 100, 2, RATE, ramp_value, subtype));
        const std::string before = slurp_bytes(dir / "other.wav");
        EXPECT_EQ(render_wav_extend_float_header((dir / "other.wav").c_str()), 1);
        EXPECT_EQ(slurp_bytes(dir / "other.wav"), before);
    }
    const std::string extended = slurp_bytes(dir / "float.wav");
    ASSERT_EQ(fmt_chunk(dir / "float.wav").size, 18u);
    EXPECT_EQ(render_wav_extend_float_header((dir / "float.wav").c_str()), 1);
    EXPECT_EQ(slurp_bytes(dir / "float.wav"), extended);
    errno = 0;
    EXPECT_EQ(render_wav_extend_float_header((dir / "none.wav").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A render whose samples could pass the WAV format's 32-bit sizes is written
// as RF64, the same samples with 64-bit sizes; one that cannot pass them
// stays a WAV file. (The limit is lowered here: 4 GB is a long render.)
TEST(VornRenderOutput, FilesThatCouldPassTheWavLimitAreRF64) {
    TempDir dir;
    add_sample(dir, "tone", 44100, [](int64_t f, int) { return (float)std::sin(0.05 * (double)f) * 0.5f; });
    const std::string text = "0 s=tone\n0.5 s=tone pan=1\n";
    struct Case { int subtype; int64_t limit; const char *riff; };
    const Case cases[] = {
        {SF_FORMAT_FLOAT, RENDER_WAV_LIMIT_BYTES, "RIFF"},
        {SF_FORMAT_FLOAT, 100000, "RF64"},
        {SF_FORMAT_PCM_16, RENDER_WAV_LIMIT_BYTES, "RIFF"},
        {SF_FORMAT_PCM_16, 100000, "RF64"},
    };
    std::vector<float> first[2];
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.riff) + (c.subtype == SF_FORMAT_FLOAT ? " float" : " 16-bit"));
        RenderSettings settings = plain_settings(dir);
        settings.subtype = c.subtype;
        settings.ring_limit = 1;
        settings.wav_limit_bytes = c.limit;
        const Output out = render_text(dir, text, settings);
        ASSERT_EQ(out.status, RENDER_OK) << out.error;
        EXPECT_EQ(slurp_bytes(dir / "out.wav").substr(0, 4), c.riff);
        EXPECT_EQ(out.info.frames, out.report.frames);
        EXPECT_EQ(out.info.format & SF_FORMAT_TYPEMASK, c.limit == 100000 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
        // The same samples either way.
        std::vector<float> &want = first[c.subtype == SF_FORMAT_FLOAT ? 0 : 1];
        if (want.empty()) want = out.data;
        else EXPECT_TRUE(out.data == want);
    }
}

// A render that cannot fit on its disk is refused before it starts, saying
// how much it needs and how much there is, and leaves no file: two events
// nearly a day apart at 384 kHz on 16 channels are terabytes.
TEST(VornRenderTool, RendersThatCannotFitOnTheDiskAreRefused) {
    TempDir dir;
    add_sample(dir, "a", 100, ramp_value);
    dir.touch("score.txt", "0 s=a\n86000 s=a\n");
    struct statvfs disk;
    ASSERT_EQ(statvfs(dir.str().c_str(), &disk), 0);
    const double need = 86000.0 * 384000 * 16 * 4;
    if ((double)disk.f_bavail * (double)disk.f_frsize >= need) GTEST_SKIP() << "the disk holds 2 TB";
    const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(), "--rate", "384000", "--channels",
                                       "16", (dir / "score.txt").string(),
                                       (dir / "out.wav").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("cannot write " + (dir / "out.wav").string() +
                           ": the render needs at least 2113.5 GB (86000 s at 384000 Hz, 16 channels) and "
                           "the disk has "),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(stray_files(dir, {"samples", "score.txt"}).empty());
}

TEST(VornRenderTool, UnwritableOutputFails) {
    TempDir dir;
    add_sample(dir, "a", 100, ramp_value);
    dir.touch("score.txt", "0 sample_name=a\n");
    const std::string out = (dir / "no-such-folder/out.wav").string();
    const ToolRun run = run_tool(dir, {"--samples", (dir / "samples").string(),
                                       (dir / "score.txt").string(), out});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write " + out), std::string::npos) << run.err;
}

// A render stopped midway removes its partial file.
TEST(VornRenderTool, InterruptedRenderLeavesNoFile) {
    TempDir dir;
    add_sample(dir, "a", 1000, ramp_value);
    dir.touch("score.txt", "0 sample_name=a loops=1000000\n");
    const std::string score = (dir / "score.txt").string();
    const std::string out = (dir / "out.wav").string();
    const std::string samples = (dir / "samples").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stderr)) _exit(126);
        execl(TOOL, TOOL, "--samples", samples.c_str(), "--seconds", "86400", score.c_str(),
              out.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Wait until the partial file exists (bounded), then stop the render.
    bool started = false;
    for (int i = 0; i < 500 && !started; i++) {
        started = !stray_files(dir, {"samples", "score.txt"}).empty();
        if (!started) usleep(10000);
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(stray_files(dir, {"samples", "score.txt"}).empty());
}

// Long renders report their progress, but only to a terminal unless
// --progress asks for it: through a pseudo-terminal the line appears after
// about two seconds, through a pipe only with --progress.
TEST(VornRenderTool, ShowsProgressOnATerminalOrWhenAsked) {
    TempDir dir;
    add_sample(dir, "a", 1000, ramp_value);
    dir.touch("score.txt", "0 sample_name=a loops=1000000\n");
    const std::string score = (dir / "score.txt").string();
    const std::string out = (dir / "out.wav").string();
    const std::string samples = (dir / "samples").string();
    struct Case { bool terminal, asked; };
    for (const Case &c : {Case{true, false}, Case{false, false}, Case{false, true}}) {
        const bool terminal = c.terminal;
        const bool shown = terminal || c.asked;
        SCOPED_TRACE(terminal ? "terminal" : c.asked ? "pipe with --progress" : "pipe");
        int fd = -1;
        pid_t pid = -1;
        int pipe_fds[2] = {-1, -1};
        if (terminal) {
            pid = forkpty(&fd, nullptr, nullptr, nullptr);
        } else {
            ASSERT_EQ(pipe(pipe_fds), 0);
            pid = fork();
            fd = pipe_fds[0];
        }
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!terminal) {
                dup2(pipe_fds[1], STDERR_FILENO);
                close(pipe_fds[0]);
                close(pipe_fds[1]);
            }
            execl(TOOL, TOOL, "--samples", samples.c_str(), "--seconds", "86400",
                  c.asked ? "--progress" : "--lead=0.05", score.c_str(), out.c_str(), (char *)nullptr);
            _exit(127);
        }
        if (!terminal) close(pipe_fds[1]);
        // Read for at most 2.6 s (a terminal run stops as soon as it reports).
        std::string text;
        for (int waited = 0; waited < 2600; waited += 20) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[512];
                const ssize_t got = read(fd, buf, sizeof buf);
                if (got > 0) text.append(buf, (size_t)got);
            }
            if (text.find(" s rendered") != std::string::npos) break;
        }
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fd);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 130);
        if (shown) {
            EXPECT_NE(text.find("\rvorn-render: "), std::string::npos) << text;
            EXPECT_NE(text.find(" of 86400.0 s rendered"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("rendered"), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// --- Golden render -------------------------------------------------------

// A short score that switches on every stage of the chain, stereo and mono
// samples, reversal, units, loops, glide, cut and take-over, the delay and
// the compressor, at a low rate to keep the golden file small.
TEST(VornRenderGolden, MixedScoreMatchesTheGoldenRender) {
    TempDir dir;
    auto wave = [](int64_t f, int c) {
        // A bent ramp: exact in float and different in every frame.
        const float x = (float)((f * 37) % 256) / 128.0f - 1.0f;
        return c == 0 ? x * 0.8f : -x * x * 0.6f;
    };
    add_sample(dir, "bd", 1500, wave, 1, 11025);
    add_sample(dir, "pad", 2600, wave, 2, 11025);
    dir.mkdir("samples/kit");
    ASSERT_TRUE(write_wav(dir / "samples/kit/0.wav", 700, 1, 22050, wave));
    ASSERT_TRUE(write_wav(dir / "samples/kit/1.wav", 900, 1, 11025, ramp_value));
    const std::string text =
        "0 sample_name=bd vowel_letter=a gain_setting=1.4\n"
        "0.01 sample_name=pad pan=0.5 lowpass_frequency=2000 lowpass_resonance=0.6 delay_send=0.4 "
        "delay_time=0.05 delay_feedback=0.6\n"
        "0.03 sample_name=kit sample_index=1 highpass_cutoff=0.2 highpass_resonance=0.4 pan=0.8\n"
        "0.05 sample_name=bd bandpass_freq=0.3 bandpass_q=2 speed=-1 begin=0.2 end=0.9\n"
        "0.07 sample_name=bd bandpass_freq=-0.4 bandpass_q=3 coarse=3 pan=0.1\n"
        "0.09 sample_name=kit coarse=-4 shape=0.7 crush=5 cut_group=2\n"
        "0.11 sample_name=kit crush=-3 cut_group=2 begin=-1 attack=0.005 hold=0.01 release=0.02\n"
        "0.13 sample_name=pad unit_letter=c cps=2 speed=1 accelerate=-0.5 vowel_letter=i\n"
        "0.15 sample_name=bd unit_letter=s speed=0.1 loops=3 delay_send=0.8 delay_time=0.02\n"
        "0.17 sample_name=kit sample_index=-1 speed=1.5 accelerate=2 shape=0.999 gain_setting=1.2 "
        "pan=0.6 vowel_letter=u lowpass_frequency=800 lowpass_resonance=0.3\n"
        "0.19 sample_name=pad speed=0.5 pan=0.25 coarse=2 cut_group=-1 crush=8\n"
        "0.22 sample_name=pad speed=0.75 cut_group=-1 release=0.03 attack=0 hold=0.02\n";
    RenderSettings settings;
    settings.samples_root = (dir / "samples").string();
    settings.rate = 11025;
    settings.seconds = 0.4;
    settings.shape_compensation = true;
    const Output out = render_text(dir, text, settings);
    ASSERT_EQ(out.status, RENDER_OK) << out.error;
    ASSERT_EQ(out.info.frames, 4410);

    const std::string golden = VORN_SOURCE_DIR "/tests/golden/vorn_render_mixed.txt";
    if (getenv("VORN_UPDATE_GOLDEN")) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(golden).parent_path(), ec);
        std::ofstream file(golden);
        file << "# Golden render of VornRenderGolden in tests/render_test.cpp: one frame a "
                "line, "
             << out.info.channels << " channels at " << out.info.samplerate << " Hz.\n"
             << "# Written by: VORN_UPDATE_GOLDEN=1 build/tests/render_test "
                "--gtest_filter='VornRenderGolden.*'\n";
        char v[32];
        for (int64_t f = 0; f < out.info.frames; f++) {
            for (int c = 0; c < out.info.channels; c++) {
                snprintf(v, sizeof v, c ? " %.9g" : "%.9g", out.at(f, c));
                file << v;
            }
            file << "\n";
        }
        ASSERT_TRUE(file.good());
        GTEST_SKIP() << "golden written to " << golden;
    }
    std::ifstream file(golden);
    ASSERT_TRUE(file.good()) << "no golden file " << golden;
    std::string line;
    std::vector<float> want;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream values(line);
        float v;
        while (values >> v) want.push_back(v);
    }
    ASSERT_EQ(want.size(), out.data.size());
    float peak = 0;
    for (float v : want) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05f);
    // Nine digits hold every float exactly: the render gives the very bits
    // of the file, with every kind of lanes the renderer has.
    auto differs = [&](const Output &o) {
        size_t differ = 0;
        for (size_t i = 0; i < want.size() && i < o.data.size(); i++)
            if (std::memcmp(&o.data[i], &want[i], sizeof(float)) != 0 && differ++ < 5)
                ADD_FAILURE() << "frame " << i / 2 << " channel " << i % 2 << ": " << o.data[i] << " not " << want[i];
        return differ;
    };
    EXPECT_EQ(differs(out), 0u);
    for (int kind : {LANES_PORTABLE, LANES_SSE2, LANES_AVX2}) {
        if (!render_lanes_select(kind)) continue;
        SCOPED_TRACE(testing::Message() << "lanes " << kind << ", " << render_lanes_width() << " wide");
        const Output lanes = render_text(dir, text, settings);
        ASSERT_EQ(lanes.status, RENDER_OK) << lanes.error;
        ASSERT_EQ(lanes.data.size(), want.size());
        EXPECT_EQ(differs(lanes), 0u);
    }
    render_lanes_select(LANES_BEST);
}

}  // namespace
