// The renderer and the output bus: reading, the effect chain, fades, mixing,
// advancing and finishing, delay lines, compressor and gain, the guards
// against values that are no numbers, and that rendering allocates nothing.
#include <span>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "engine/audio.h"
#include "jobs/jobqueue.h"
#include "osc/server.h"
#include "samples/samples.h"
#include "tests/fixtures.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// A Sample held in memory for the test's life.
struct TestSample {
    Sample sample = {};
    std::vector<float> data;
};

// frames x channels values, frame f of channel c from fn.
std::unique_ptr<TestSample> make_sample(int64_t frames, int channels,
                                        const std::function<float(int64_t, int)> &fn) {
    auto t = std::make_unique<TestSample>();
    t->data.resize((size_t)(frames * channels));
    for (int64_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) t->data[(size_t)(f * channels + c)] = fn(f, c);
    snprintf(t->sample.name, sizeof t->sample.name, "test:%d", (int)frames);
    t->sample.info.frames = frames;
    t->sample.info.channels = channels;
    t->sample.info.samplerate = 44100;
    t->sample.data = t->data.data();
    return t;
}

// (f + 1) / 128, negated on channel 1: exact in float, distinct per frame.
float ramp(int64_t f, int c) {
    const float v = (float)(f + 1) / 128.0f;
    return c == 1 ? -v : v;
}

// An engine at rest with n output channels, unity output gain and the
// compressor off.
void fresh_engine(int32_t n = 2) {
    engine_locks_init();
    channel_count = n;
    engine_sample_rate = 44100;
    ASSERT_EQ(delays_create(), 1);
    engine_reset();
    output_gain = 1.0f;
    compressor_on = false;
    shape_gain_compensation = false;
    clock_offset = 0;
}

// Delay time and feedback -1: the Sound leaves the bus's delay alone.
void leave_the_bus_delay(PlayEvent &e) {
    e.values[PLAY_DELAY_TIME].f = -1;
    e.values[PLAY_DELAY_FEEDBACK].f = -1;
}

// A Sound as the /play handler leaves it for a message that asks for nothing
// special: rate 1, whole sample, no envelope, no effect, bus delay untouched.
Sound *new_sound(TestSample &ts) {
    Sound *s = sound_alloc();
    if (!s) return nullptr;
    fill_as_handled(s, ts.sample.name, 0, leave_the_bus_delay);
    s->sample = &ts.sample;
    return s;
}

// Prepares s and starts it at once (it is on playing afterwards).
void start(Sound *s) {
    sound_prepare(s);
    pthread_mutex_lock(&waiting_lock);
    waiting_insert(&waiting, s);
    pthread_mutex_unlock(&waiting_lock);
    start_due_sounds(s->start_time);
}

// Output of a run of render_frame calls, one vector per channel.
struct Render {
    std::vector<std::vector<float>> ch;
    std::vector<float *> ptrs;
    explicit Render(int32_t frames, int32_t channels = channel_count) {
        ch.assign((size_t)channels, std::vector<float>((size_t)frames, 7.0f));
        for (auto &c : ch) ptrs.push_back(c.data());
    }
    float *const *out() { return ptrs.data(); }
};

// Renders frames [from, to) of r at a clock that is long past every start.
void render(Render &r, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i++) render_frame(r.out(), i, 1000.0);
}

bool on_playing(const Sound *s) {
    for (const Sound *p = playing; p; p = p->next)
        if (p == s) return true;
    return false;
}

bool all_finite(const Render &r) {
    for (const auto &c : r.ch)
        for (float v : c)
            if (!std::isfinite(v)) return false;
    return true;
}

// The kinds of lanes this machine has, and the renderer's own choice among
// them (which can differ from group to group); render_block is tested with
// each.
struct LaneKind {
    int kind;
    const char *name;
};
std::vector<LaneKind> lane_kinds() {
    std::vector<LaneKind> kinds;
    for (LaneKind k : {LaneKind{LANES_PORTABLE, "portable lanes"}, LaneKind{LANES_SSE2, "SSE2 lanes"},
                       LaneKind{LANES_AVX2, "AVX2 lanes"}, LaneKind{LANES_BEST, "the lanes left to choose"}})
        if (render_lanes_select(k.kind)) kinds.push_back(k);
    render_lanes_select(LANES_BEST);
    return kinds;
}

// Renders with one kind of lanes while it lives.
struct UseLanes {
    explicit UseLanes(int kind) { EXPECT_EQ(render_lanes_select(kind), 1); }
    ~UseLanes() { render_lanes_select(LANES_BEST); }
};

bool delay_lines_finite() {
    for (int32_t c = 0; c < channel_count; c++)
        for (float v : delays[c].slots)
            if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

// --- Reading and fades ---

TEST(RenderFades, HundredFrameSampleRampsInAndOutAndEndsAfterLastFrame) {
    fresh_engine();
    auto ts = make_sample(100, 1, ramp);
    Sound *s = new_sound(*ts);
    start(s);
    Render r(101);
    render(r, 0, 99);
    EXPECT_TRUE(on_playing(s)) << "released before its last frame";
    render(r, 99, 100);
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(active_sounds, 0);
    EXPECT_EQ(s->in_use, 0);
    EXPECT_EQ(s->is_playing, 0);

    struct Case { int frame; float fade; };
    const Case cases[] = {{0, 0.0f},       {1, 1 / 16.0f},  {8, 0.5f},   {15, 15 / 16.0f},
                          {16, 1.0f},      {50, 1.0f},      {84, 1.0f},  {85, 15 / 16.0f},
                          {92, 8 / 16.0f}, {99, 1 / 16.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(r.ch[0][c.frame], ramp(c.frame, 0) * c.fade);
        EXPECT_EQ(r.ch[1][c.frame], 0.0f) << "pan 0 sends nothing to channel 1";
    }
    render(r, 100, 101);
    EXPECT_EQ(r.ch[0][100], 0.0f);
}

TEST(RenderReading, HalfSpeedRepeatsEachFrameThenInterpolatesHalfway) {
    fresh_engine();
    auto ts = make_sample(100, 1, ramp);
    Sound *s = new_sound(*ts);
    s->speed = 0.5f;
    start(s);
    Render r(120);
    render(r, 0, 120);
    for (int m = 16; m < 40; m++) {
        SCOPED_TRACE(m);
        EXPECT_EQ(r.ch[0][2 * m], ramp(m, 0));
        EXPECT_EQ(r.ch[0][2 * m + 1], ramp(m, 0) + (ramp(m + 1, 0) - ramp(m, 0)) * 0.5f);
    }
}

TEST(RenderReading, ReversedSpanPlaysFromTheEndBackToTheQuarter) {
    fresh_engine();
    auto ts = make_sample(100, 1, ramp);
    Sound *s = new_sound(*ts);
    s->speed = -1;
    s->begin = 0.25f;
    s->end = 1;
    start(s);
    Render r(80);
    render(r, 0, 74);
    EXPECT_TRUE(on_playing(s));
    render(r, 74, 75);
    EXPECT_FALSE(on_playing(s)) << "75 frames of playhead, then the end";
    render(r, 75, 80);

    struct Case { int frame; float expect; };
    const Case cases[] = {
        {0, 0.0f},                              // frame N lies past the data
        {16, ramp(84, 0)},   {20, ramp(80, 0)}, {58, ramp(42, 0)},
        {59, ramp(41, 0) * (16 / 16.0f)},       // 75 - 59 = 16: no fade yet
        {60, ramp(40, 0) * (15 / 16.0f)},
        {74, ramp(26, 0) * (1 / 16.0f)},        // the last frame heard: N/4 + 1
        {75, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(r.ch[0][c.frame], c.expect);
    }
}

TEST(RenderReading, BeginAfterEndGivesOneSilentFrameThenFinishes) {
    fresh_engine();
    auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    s->begin = 0.8f;
    s->end = 0.2f;
    start(s);
    Render r(2);
    render(r, 0, 1);
    EXPECT_EQ(r.ch[0][0], 0.0f);
    EXPECT_EQ(r.ch[1][0], 0.0f);
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(active_sounds, 0);
}

// A clock that steps back (a driver's readings overlap) must not pause a
// Sound that has started: it renders and advances in every frame, whatever
// time the frame bears, frame by frame and in blocks alike.
TEST(RenderReading, StartedSoundNeverPausesAtFramesBeforeItsStart) {
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "render_block" : "render_frame");
        fresh_engine();
        auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
        Sound *s = new_sound(*ts);
        start(s);
        relaxed_store(s->position, 30.0f);
        relaxed_store(s->start_time, 5.0);
        Render r(3);
        if (blocks) {
            render_block(r.out(), 2, 4.0);
        } else {
            render_frame(r.out(), 0, 4.0);
            render_frame(r.out(), 1, 4.0 + 1.0 / 44100.0);
        }
        EXPECT_EQ(r.ch[0][0], 0.5f);
        EXPECT_EQ(r.ch[0][1], 0.5f);
        EXPECT_EQ(s->position, 32.0f);
    }
}

TEST(RenderReading, BlockClockStartsASoundTheFrameAfterItsTime) {
    fresh_engine();
    auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    s->timestamp = 10.0 / 44100.0;
    sound_prepare(s);
    pthread_mutex_lock(&waiting_lock);
    waiting_insert(&waiting, s);
    pthread_mutex_unlock(&waiting_lock);
    Render r(20);
    render_block(r.out(), 20, 0.0);
    EXPECT_TRUE(on_playing(s));
    // Due at frame 10, first rendered (faded to 0) in frame 11.
    for (int i = 0; i <= 11; i++) EXPECT_EQ(r.ch[0][i], 0.0f) << i;
    EXPECT_EQ(r.ch[0][12], 0.5f * 0.0625f);
    EXPECT_EQ(r.ch[0][19], 0.5f * 8 * 0.0625f);
}

// --- Mixing and panning ---

TEST(RenderMixing, CentredStereoGoesChannelForChannelOverItsWholeLength) {
    fresh_engine(2);
    auto ts = make_sample(100, 2, ramp);
    Sound *s = new_sound(*ts);
    s->pan = 0.5f;
    start(s);
    EXPECT_EQ(s->first_channel_only, 0);
    Render r(100);
    render(r, 0, 100);
    EXPECT_EQ(playing, nullptr);
    for (int f = 1; f < 100; f++) {
        SCOPED_TRACE(f);
        const float fade = f < 16 ? f * 0.0625f : f >= 85 ? (100 - f) * 0.0625f : 1.0f;
        EXPECT_EQ(r.ch[0][f], ramp(f, 0) * fade);
        EXPECT_EQ(r.ch[1][f], ramp(f, 1) * fade);
    }
}

TEST(RenderMixing, PanPairsAndGainsForTwoAndFourChannels) {
    const float c8 = 0.92387953f, s8 = 0.38268343f;  // cos and sin of pi/8
    const float h = 0.70710677f;
    struct Case { int32_t channels; float pan; float gain; float expect[4]; };
    const Case cases[] = {
        {2, 0.0f, 1.0f, {1, 0}},
        {2, 0.25f, 1.0f, {c8, s8}},
        {2, 0.5f, 2.0f, {h * 2, h * 2}},   // mono at 0.5 on two channels
        {2, 1.0f, 1.0f, {0, 1}},
        {4, 0.375f, 1.0f, {0, h, h, 0}},   // d = 1.5: channels 1 and 2
        {4, 0.75f, 0.5f, {0, 0, 0, 0.5f}},
        {4, 0.875f, 1.0f, {h, 0, 0, h}},   // d = 3.5: channel 3 and round to 0
        {4, 1.0f, 1.0f, {1, 0, 0, 0}},     // d = 4 wraps to channel 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, pan " << c.pan);
        fresh_engine(c.channels);
        auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
        Sound *s = new_sound(*ts);
        s->pan = c.pan;
        s->gain = c.gain;
        start(s);
        Render r(40, c.channels);
        render(r, 0, 40);
        for (int32_t ch = 0; ch < c.channels; ch++)
            EXPECT_NEAR(r.ch[ch][30], 0.5f * c.expect[ch], 1e-6f) << "channel " << ch;
        engine_reset();
    }
}

// --- Effect chain ---

TEST(RenderEffects, CoarseHoldsEveryFourthValueOrAveragesBlocksOfFour) {
    struct Case { int coarse; };
    for (const Case c : {Case{4}, Case{-4}}) {
        SCOPED_TRACE(c.coarse);
        fresh_engine();
        auto ts = make_sample(200, 1, ramp);
        Sound *s = new_sound(*ts);
        s->coarse = c.coarse;
        start(s);
        Render r(40);
        render(r, 0, 40);
        for (int f = 0; f < 40; f++) {
            SCOPED_TRACE(f);
            float held = 0;  // frames 1 to 3 (0-based 0 to 2): nothing yet
            if (f >= 3) {
                const int last = (f + 1) / 4 * 4 - 1;  // the latest 4th frame, 0-based
                held = c.coarse > 0 ? ramp(last, 0)
                                    : (ramp(last - 3, 0) + ramp(last - 2, 0) + ramp(last - 1, 0) + ramp(last, 0)) / 4.0f;
            }
            const float fade = f < 16 ? f * 0.0625f : 1.0f;
            EXPECT_EQ(r.ch[0][f], held * fade);
        }
        engine_reset();
    }
}

TEST(RenderEffects, LinearAndCurvedCrushQuantise) {
    struct Case { int crush; float in; float out; };
    const float seven8 = 0.875f * 0.875f * 0.875f * 0.875f * 0.875f * 0.875f * 0.875f * 0.875f;
    const Case cases[] = {
        {1, 0.5f, 0.0f},  {1, -0.7f, 0.0f}, {1, 0.999f, 0.0f}, {1, 1.5f, 1.0f}, {1, -2.5f, -2.0f},
        {3, 0.3f, 0.25f}, {3, -0.3f, -0.25f},                         // step 4
        {-4, 0.5f, seven8}, {-4, -0.5f, -seven8}, {-4, 1.0f, 1.0f},   // step 8
        {-4, 0.01f, 0.00390625f},                                     // (4/8)^8
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "crush " << c.crush << " of " << c.in);
        fresh_engine();
        auto ts = make_sample(100, 1, [&](int64_t, int) { return c.in; });
        Sound *s = new_sound(*ts);
        s->crush = c.crush;
        start(s);
        Render r(30);
        render(r, 0, 30);
        EXPECT_EQ(r.ch[0][20], c.out);
        engine_reset();
    }
}

// A crush step past the float range (129 bits or more, of either kind) is
// infinite: every value would become a NaN and be dropped. With more bits
// than a float holds the value passes as it is.
TEST(RenderEffects, CrushWithMoreBitsThanAFloatHoldsLeavesTheValue) {
    const int32_t crushes[] = {129, 200, INT32_MAX, -129, -1000, INT32_MIN};
    auto wave = [](int64_t f, int) { return 0.9f * std::sin((float)f * 0.3f) + 0.05f; };
    fresh_engine();
    auto ts = make_sample(200, 1, wave);
    Render plain(100);
    start(new_sound(*ts));
    render(plain, 0, 100);
    for (int32_t crush : crushes) {
        SCOPED_TRACE(crush);
        fresh_engine();
        Sound *s = new_sound(*ts);
        s->crush = crush;
        start(s);
        EXPECT_EQ(s->do_crush + s->do_crush_curved, 0);
        Render r(100);
        render(r, 0, 100);
        for (int f = 0; f < 100; f++) {
            if (r.ch[0][f] == plain.ch[0][f]) continue;
            ADD_FAILURE() << "frame " << f << ": " << r.ch[0][f] << ", uncrushed " << plain.ch[0][f];
            break;
        }
    }
    engine_reset();
}

TEST(RenderEffects, EnvelopePointsAndTheSilentZeroEnvelope) {
    fresh_engine();
    auto ts = make_sample(20000, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    s->attack = 0.01f;
    s->hold = 0.1f;
    s->release = 0.2f;
    start(s);
    Render r(16000);
    render(r, 0, 16000);
    struct Case { int frame; float factor; float tolerance; };
    const Case cases[] = {
        {1, 0.0f, 0.01f},                 // about 0 at the start
        {441, 1.0f, 0.001f},              // the top of the attack at 0.01 s
        {500, 1.0f, 0.0f},  {3000, 1.0f, 0.0f}, {4800, 1.0f, 0.0f},   // the hold, exactly
        {9261, 1.0523957f * std::exp(-1.5f) - 0.0523957f, 0.001f},    // half the release
        {13671, 0.0f, 0.001f},            // about 0 at 0.31 s
        {13700, 0.0f, 0.0f}, {15999, 0.0f, 0.0f},                     // exactly 0 after
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_NEAR(r.ch[0][c.frame], 0.5f * c.factor, 0.5f * c.tolerance);
    }

    engine_reset();
    auto short_ts = make_sample(200, 1, [](int64_t, int) { return 0.5f; });
    Sound *z = new_sound(*short_ts);
    z->attack = 0;
    z->hold = 0;
    z->release = 0;
    start(z);
    ASSERT_TRUE(z->do_envelope);
    Render q(200);
    render(q, 0, 199);
    for (int f = 0; f < 199; f++) ASSERT_EQ(q.ch[0][f], 0.0f) << f;
    EXPECT_TRUE(on_playing(z)) << "a silent envelope keeps its voice to the end";
    render(q, 199, 200);
    EXPECT_EQ(playing, nullptr);
}

TEST(RenderEffects, EveryStageChangesTheSignal) {
    // Each stage on its own must leave a sine changed (a stage that
    // is skipped or mis-switched would pass the input through).
    struct Case { const char *name; std::function<void(Sound *)> set; };
    const Case cases[] = {
        {"formant", [](Sound *s) { s->vowel = 0; }},
        {"lowpass", [](Sound *s) { s->lowpass_cutoff = 0.01f; s->lowpass_resonance = 0.3f; }},
        {"highpass", [](Sound *s) { s->highpass_cutoff = 0.2f; s->highpass_resonance = 0.3f; }},
        {"bandpass", [](Sound *s) { s->bandpass_freq = 0.1f; s->bandpass_q = 1.0f; }},
        {"bandreject", [](Sound *s) { s->bandpass_freq = -0.1f; s->bandpass_q = 1.0f; }},
        {"shape", [](Sound *s) { s->shape_on = 1; s->shape_amount = 3.0f; }},
    };
    auto sine = [](int64_t f, int) { return 0.5f * std::sin((float)f * 0.0627f); };
    auto plain = make_sample(4000, 1, sine);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        Sound *s = new_sound(*plain);
        c.set(s);
        start(s);
        Render r(3000);
        render(r, 0, 3000);
        double diff = 0;
        for (int f = 1000; f < 3000; f++) diff += std::fabs(r.ch[0][f] - sine(f, 0));
        EXPECT_GT(diff / 2000, 1e-3);
        EXPECT_TRUE(all_finite(r));
        engine_reset();
    }
}

// --- The chain, stage by stage, against golden values ---
//
// Each stage on its own, and the whole chain in a row, over one short input:
// the values the renderer gave, recorded once as exact floats (hex) while
// every path agreed on them. A change of an operation, of its order or of
// its precision in any path shows here, frame by frame and in every kind of
// lanes, without a second writing of the formulas.
namespace {

constexpr int STAGE_FRAMES = 27;
// Silent frames on either side of the input, so that no fade touches it.
constexpr int STAGE_PAD = 16;

// A value that preparation derives for a stage, as the prepared Sound holds it.
struct PreparedField {
    const char *name;
    float (*get)(const Sound &);
};
const PreparedField LOWPASS_K = {"lowpass k", [](const Sound &s) { return s.fx[0].lowpass.k; }};
const PreparedField LOWPASS_P = {"lowpass p", [](const Sound &s) { return s.fx[0].lowpass.p; }};
const PreparedField LOWPASS_R = {"lowpass r", [](const Sound &s) { return s.fx[0].lowpass.r; }};
const PreparedField HIGHPASS_K = {"highpass k", [](const Sound &s) { return s.fx[0].highpass.k; }};
const PreparedField HIGHPASS_P = {"highpass p", [](const Sound &s) { return s.fx[0].highpass.p; }};
const PreparedField HIGHPASS_R = {"highpass r", [](const Sound &s) { return s.fx[0].highpass.r; }};
const PreparedField BAND_C = {"band c", [](const Sound &s) { return s.fx[0].bp_c; }};
const PreparedField BAND_D = {"band d", [](const Sound &s) { return s.fx[0].bp_d; }};
const PreparedField BAND_G = {"band g", [](const Sound &s) { return s.fx[0].bp_g; }};
const PreparedField CRUSH_STEP = {"crush step", [](const Sound &s) { return s.crush_step; }};

struct StageCase {
    const char *name;
    void (*set)(Sound *);   // the values of the /play message
    bool compensate;        // shape_gain_compensation
    std::vector<std::pair<PreparedField, float>> prepared;
    float want[STAGE_FRAMES];
};

const float STAGE_IN[STAGE_FRAMES] = {
    0x1.c377e4p-2f, 0x1.bc46cep-1f, 0x1.880a8ap-1f, 0x1.bb1172p-3f, -0x1.7dd91ep-2f,
    -0x1.270114p-1f, -0x1.141da6p-2f, 0x1.1c612p-2f, 0x1.38e83ap-1f, 0x1.c0ac58p-2f,
    -0x1.2ba5f4p-3f, -0x1.74e47ap-1f, -0x1.c55596p-1f, -0x1.026e9ap-1f, 0x1.0ecedp-3f,
    0x1.1fc69cp-1f, 0x1.f3fa18p-2f, 0x1.80fd8ap-9f, -0x1.f20614p-2f, -0x1.234538p-1f,
    -0x1.29e82cp-3f, 0x1.f8df62p-2f, 0x1.c4133p-1f, 0x1.79491p-1f, 0x1.489198p-3f,
    -0x1.b57796p-2f, -0x1.37c32p-1f,
};

const StageCase STAGE_CASES[] = {
    {"formant a",
     [](Sound *s) { s->vowel = 0; },
     false,
     {},
     {
        0x1.701ea4p-20f, 0x1.f61b38p-17f, 0x1.676e4ap-14f, 0x1.66a5dp-12f, 0x1.178288p-10f,
        0x1.69a712p-9f, 0x1.934736p-8f, 0x1.8d6c9p-7f, 0x1.60609ep-6f, 0x1.1cdf6p-5f,
        0x1.a8505p-5f, 0x1.25861p-4f, 0x1.7bcc16p-4f, 0x1.ce4efap-4f, 0x1.0a13a4p-3f,
        0x1.22fcbcp-3f, 0x1.2fa2e8p-3f, 0x1.2f71f8p-3f, 0x1.235088p-3f, 0x1.0d21ep-3f,
        0x1.de5ed4p-4f, 0x1.97550ep-4f, 0x1.48c64ep-4f, 0x1.eadb7ap-5f, 0x1.3ea604p-5f,
        0x1.208206p-6f, -0x1.d1b228p-9f,
     }},
    {"formant o",
     [](Sound *s) { s->vowel = 3; },
     false,
     {},
     {
        0x1.0cd304p-21f, 0x1.7062c8p-18f, 0x1.093262p-15f, 0x1.0a697cp-13f, 0x1.a29eacp-12f,
        0x1.117296p-10f, 0x1.34755ep-9f, 0x1.34358ap-8f, 0x1.15d80cp-7f, 0x1.ca4a4cp-7f,
        0x1.5da08cp-6f, 0x1.f202dap-6f, 0x1.4dc394p-5f, 0x1.a8075p-5f, 0x1.0107bcp-4f,
        0x1.2b4ba2p-4f, 0x1.50e244p-4f, 0x1.70d274p-4f, 0x1.8b127p-4f, 0x1.a04f18p-4f,
        0x1.b19a5p-4f, 0x1.c01bdap-4f, 0x1.ccd66cp-4f, 0x1.d886acp-4f, 0x1.e398e8p-4f,
        0x1.ee2e82p-4f, 0x1.f82b6p-4f,
     }},
    {"lowpass",
     [](Sound *s) { s->lowpass_cutoff = 0.1f; s->lowpass_resonance = 0.6f; },
     false,
     {{LOWPASS_K, -0x1.60418cp-2f}, {LOWPASS_P, 0x1.4fdf3ap-2f}, {LOWPASS_R, 0x1.85e87ep+0f}},
     {
        0x0p+0f, 0x0p+0f, 0x0p+0f, 0x1.4e6d2cp-8f, 0x1.32f054p-5f,
        0x1.049b62p-3f, 0x1.0f724ep-2f, 0x1.830e8ap-2f, 0x1.8b6c14p-2f, 0x1.10a6b8p-2f,
        0x1.16b4e4p-4f, -0x1.c10bdp-4f, -0x1.94c998p-3f, -0x1.ab284ap-3f, -0x1.aef4b6p-3f,
        -0x1.0c1fdcp-2f, -0x1.6de5dp-2f, -0x1.b73ec2p-2f, -0x1.9c4078p-2f, -0x1.f4226cp-3f,
        0x1.afbc2ep-7f, 0x1.0e782cp-2f, 0x1.a20fcp-2f, 0x1.b71baep-2f, 0x1.82383cp-2f,
        0x1.4b90bp-2f, 0x1.3ae7fcp-2f,
     }},
    {"highpass",
     [](Sound *s) { s->highpass_cutoff = 0.3f; s->highpass_resonance = 0.5f; },
     false,
     {{HIGHPASS_K, 0x1.2b021p-1f}, {HIGHPASS_P, 0x1.958108p-1f}, {HIGHPASS_R, 0x1.558ed2p-1f}},
     {
        0x1.12b974p-2f, 0x1.437238p-2f, 0x1.1afbcp-3f, 0x1.e4fd28p-5f, 0x1.528p-15f,
        -0x1.2959cp-3f, -0x1.471028p-4f, 0x1.2babbp-4f, 0x1.550574p-3f, 0x1.3686bp-4f,
        -0x1.a597bp-5f, -0x1.b46c48p-3f, -0x1.14818cp-2f, -0x1.188d08p-3f, -0x1.afp-13f,
        0x1.f4f05p-4f, 0x1.b29bep-4f, 0x1.282b12p-7f, -0x1.dc69ap-4f, -0x1.0e4518p-3f,
        -0x1.9ceeap-7f, 0x1.2349ccp-3f, 0x1.1b7228p-2f, 0x1.a21f6p-3f, 0x1.e1c828p-5f,
        -0x1.3ca158p-4f, -0x1.21cf94p-3f,
     }},
    {"bandpass",
     [](Sound *s) { s->bandpass_freq = 0.15f; s->bandpass_q = 2.0f; },
     false,
     {{BAND_C, 0x1.333334p-4f}, {BAND_D, 0x1.fa3d7p+0f}, {BAND_G, 0x1.dc477p-1f}},
     {
        0x1.f7f6f4p-6f, 0x1.6a884ap-4f, 0x1.10ea02p-3f, 0x1.11f5fp-3f, 0x1.7203cp-4f,
        0x1.155e5ap-5f, 0x1.06082cp-9f, 0x1.5857fap-7f, 0x1.53b2acp-5f, 0x1.d5a2fep-5f,
        0x1.ed4548p-6f, -0x1.2a996ap-5f, -0x1.bcab84p-4f, -0x1.2cabf4p-3f, -0x1.143c5ap-3f,
        -0x1.749d2cp-4f, -0x1.b5314ep-5f, -0x1.a2e02ep-5f, -0x1.505b84p-4f, -0x1.d6f7e4p-4f,
        -0x1.d1544p-4f, -0x1.0be17ap-4f, 0x1.0699f2p-7f, 0x1.0e1f2p-4f, 0x1.407a44p-4f,
        0x1.815d3ap-5f, 0x1.1d8bfcp-8f,
     }},
    {"bandreject",
     [](Sound *s) { s->bandpass_freq = -0.15f; s->bandpass_q = 0.7f; },
     false,
     {{BAND_C, 0x1.b6db7p-3f}, {BAND_D, 0x1.fa3d7p+0f}, {BAND_G, 0x1.a5a5a6p-1f}},
     {
        0x1.73cc24p-2f, 0x1.4dceacp-1f, 0x1.d555eap-2f, -0x1.0571dcp-4f, -0x1.0b017ep-1f,
        -0x1.27d4d6p-1f, -0x1.a25dfcp-3f, 0x1.33a4c2p-2f, 0x1.143754p-1f, 0x1.4851fp-2f,
        -0x1.920632p-3f, -0x1.3cf29cp-1f, -0x1.3d14b8p-1f, -0x1.73d87p-3f, 0x1.893ac6p-2f,
        0x1.595b6p-1f, 0x1.fcdabep-2f, 0x1.7c909cp-7f, -0x1.90e14cp-2f, -0x1.8f994p-2f,
        0x1.8bdb1p-6f, 0x1.142d06p-1f, 0x1.842c5ep-1f, 0x1.ff2e8p-2f, -0x1.0675d8p-4f,
        -0x1.10e72cp-1f, -0x1.2a74fp-1f,
     }},
    {"coarse hold",
     [](Sound *s) { s->coarse = 3; },
     false,
     {},
     {
        0x0p+0f, 0x0p+0f, 0x1.880a8ap-1f, 0x1.880a8ap-1f, 0x1.880a8ap-1f,
        -0x1.270114p-1f, -0x1.270114p-1f, -0x1.270114p-1f, 0x1.38e83ap-1f, 0x1.38e83ap-1f,
        0x1.38e83ap-1f, -0x1.74e47ap-1f, -0x1.74e47ap-1f, -0x1.74e47ap-1f, 0x1.0ecedp-3f,
        0x1.0ecedp-3f, 0x1.0ecedp-3f, 0x1.80fd8ap-9f, 0x1.80fd8ap-9f, 0x1.80fd8ap-9f,
        -0x1.29e82cp-3f, -0x1.29e82cp-3f, -0x1.29e82cp-3f, 0x1.79491p-1f, 0x1.79491p-1f,
        0x1.79491p-1f, -0x1.37c32p-1f,
     }},
    {"coarse average",
     [](Sound *s) { s->coarse = -3; },
     false,
     {},
     {
        0x0p+0f, 0x0p+0f, 0x1.62046ep-1f, 0x1.62046ep-1f, 0x1.62046ep-1f,
        -0x1.f43708p-3f, -0x1.f43708p-3f, -0x1.f43708p-3f, 0x1.a6b7f6p-3f, 0x1.a6b7f6p-3f,
        0x1.a6b7f6p-3f, -0x1.29f50ep-3f, -0x1.29f50ep-3f, -0x1.29f50ep-3f, -0x1.ad6052p-2f,
        -0x1.ad6052p-2f, -0x1.ad6052p-2f, 0x1.678318p-2f, 0x1.678318p-2f, 0x1.678318p-2f,
        -0x1.99d6dep-2f, -0x1.99d6dep-2f, -0x1.99d6dep-2f, 0x1.68995p-1f, 0x1.68995p-1f,
        0x1.68995p-1f, -0x1.2ae702p-2f,
     }},
    {"shape",
     [](Sound *s) { s->shape_on = 1; s->shape_amount = 4.0f; },
     false,
     {},
     {
        0x1.9869e4p-1f, 0x1.f0da36p-1f, 0x1.e2795ap-1f, 0x1.28e772p-1f, -0x1.7f22e6p-1f,
        -0x1.be566ep-1f, -0x1.4c18dcp-1f, 0x1.50ce3cp-1f, 0x1.c63384p-1f, 0x1.977ebep-1f,
        -0x1.d88e7ep-2f, -0x1.dc73b2p-1f, -0x1.f31532p-1f, -0x1.ac026p-1f, 0x1.bacf02p-2f,
        0x1.baf884p-1f, 0x1.a7461ap-1f, 0x1.dba64ap-7f, -0x1.a6b66p-1f, -0x1.bc9ceap-1f,
        -0x1.d6d214p-2f, 0x1.a8ab16p-1f, 0x1.f2c6ep-1f, 0x1.dddfb2p-1f, 0x1.f4566p-2f,
        -0x1.93bce6p-1f, -0x1.c5b7aep-1f,
     }},
    {"shape compensated",
     [](Sound *s) { s->shape_on = 1; s->shape_amount = 4.0f; },
     true,
     {},
     {
        0x1.4ad0a6p-1f, 0x1.92734ep-1f, 0x1.86cdcep-1f, 0x1.e0fc0ep-2f, -0x1.365724p-1f,
        -0x1.69889p-1f, -0x1.0cffa6p-1f, 0x1.10d002p-1f, 0x1.6fe72ap-1f, 0x1.4a122cp-1f,
        -0x1.7ec554p-2f, -0x1.81ed1p-1f, -0x1.9441cep-1f, -0x1.5abp-1f, 0x1.66accap-2f,
        0x1.66ce6ap-1f, 0x1.56da0ep-1f, 0x1.8146bp-7f, -0x1.5665a4p-1f, -0x1.6822fp-1f,
        -0x1.7d5d5cp-2f, 0x1.57fb36p-1f, 0x1.94025cp-1f, 0x1.8313e8p-1f, 0x1.9545f4p-2f,
        -0x1.470714p-1f, -0x1.6f82dap-1f,
     }},
    {"crush",
     [](Sound *s) { s->crush = 3; },
     false,
     {{CRUSH_STEP, 0x1p+2f}},
     {
        0x1p-2f, 0x1.8p-1f, 0x1.8p-1f, 0x0p+0f, -0x1p-2f,
        -0x1p-1f, -0x1p-2f, 0x1p-2f, 0x1p-1f, 0x1p-2f,
        -0x0p+0f, -0x1p-1f, -0x1.8p-1f, -0x1p-1f, 0x0p+0f,
        0x1p-1f, 0x1p-2f, 0x0p+0f, -0x1p-2f, -0x1p-1f,
        -0x0p+0f, 0x1p-2f, 0x1.8p-1f, 0x1p-1f, 0x0p+0f,
        -0x1p-2f, -0x1p-1f,
     }},
    {"crush of 25 bits",
     [](Sound *s) { s->crush = 25; },
     false,
     {{CRUSH_STEP, 0x1p+24f}},
     {
        0x1.c377e4p-2f, 0x1.bc46cep-1f, 0x1.880a8ap-1f, 0x1.bb117p-3f, -0x1.7dd91cp-2f,
        -0x1.270114p-1f, -0x1.141da4p-2f, 0x1.1c612p-2f, 0x1.38e83ap-1f, 0x1.c0ac58p-2f,
        -0x1.2ba5fp-3f, -0x1.74e47ap-1f, -0x1.c55596p-1f, -0x1.026e9ap-1f, 0x1.0ecedp-3f,
        0x1.1fc69cp-1f, 0x1.f3fa18p-2f, 0x1.80fcp-9f, -0x1.f20614p-2f, -0x1.234538p-1f,
        -0x1.29e828p-3f, 0x1.f8df6p-2f, 0x1.c4133p-1f, 0x1.79491p-1f, 0x1.489198p-3f,
        -0x1.b57794p-2f, -0x1.37c32p-1f,
     }},
    {"curved crush",
     [](Sound *s) { s->crush = -5; },
     false,
     {{CRUSH_STEP, 0x1p+4f}},
     {
        0x1.5fdb04p-2f, 0x1.318538p-1f, 0x1.318538p-1f, 0x1.84f882p-3f, -0x1.5fdb04p-2f,
        -0x1.5fdb04p-2f, -0x1.84f882p-3f, 0x1.84f882p-3f, 0x1.318538p-1f, 0x1.5fdb04p-2f,
        -0x1.9a1p-4f, -0x1.318538p-1f, -0x1.318538p-1f, -0x1.5fdb04p-2f, 0x1.9a1p-4f,
        0x1.5fdb04p-2f, 0x1.5fdb04p-2f, 0x1.5fdb04p-10f, -0x1.5fdb04p-2f, -0x1.5fdb04p-2f,
        -0x1.9a1p-4f, 0x1.5fdb04p-2f, 0x1.318538p-1f, 0x1.318538p-1f, 0x1.9a1p-4f,
        -0x1.5fdb04p-2f, -0x1.318538p-1f,
     }},
    {"envelope",
     [](Sound *s) { s->attack = 0.0001f; s->hold = 0.0001f; s->release = 0.0002f; },
     false,
     {},
     {
        -0x1.c377e4p-25f, 0x1.cd7ef8p-2f, 0x1.32bf0ep-1f, 0x1.95b3ccp-3f, -0x1.776978p-2f,
        -0x1.270114p-1f, -0x1.141da6p-2f, 0x1.1c612p-2f, 0x1.38e83ap-1f, 0x1.a4a196p-2f,
        -0x1.86cb16p-4f, -0x1.4ed5p-2f, -0x1.13ffc4p-2f, -0x1.a0a972p-4f, 0x1.15ff9cp-6f,
        0x1.5eec02p-5f, 0x1.390bd8p-6f, 0x1.39f8p-15f, -0x0p+0f, -0x0p+0f,
        -0x0p+0f, 0x0p+0f, 0x0p+0f, 0x0p+0f, 0x0p+0f,
        -0x0p+0f, -0x0p+0f,
     }},
    // Every filter: the lanes run the chain stage after stage over the run.
    {"all in a row",
     [](Sound *s) {
         s->vowel = 2;
         s->lowpass_cutoff = 0.2f; s->lowpass_resonance = 0.3f;
         s->highpass_cutoff = 0.05f; s->highpass_resonance = 0.2f;
         s->bandpass_freq = 0.4f; s->bandpass_q = 1.5f;
         s->coarse = -2;
         s->shape_on = 1; s->shape_amount = 1.5f;
         s->crush = -7;
         s->attack = 0.0001f; s->hold = 0.0001f; s->release = 0.0002f;
     },
     true,
     {{LOWPASS_K, 0x1.78d4fp-3f}, {LOWPASS_P, 0x1.2f1a9ep-1f}, {LOWPASS_R, 0x1.0e691cp-1f},
      {HIGHPASS_K, -0x1.4fdf3cp-1f}, {HIGHPASS_P, 0x1.604188p-3f}, {HIGHPASS_R, 0x1.42b15ep-1f},
      {BAND_C, 0x1.111112p-2f}, {BAND_D, 0x1.d70a3ep+0f}, {BAND_G, 0x1.9435e6p-1f}, {CRUSH_STEP, 0x1p+6f}},
     {
        -0x0p+0f, 0x0p+0f, 0x0p+0f, 0x1.422e9cp-26f, 0x1.59ecc8p-26f,
        0x1.84f882p-19f, 0x1.84f882p-19f, 0x1.7d784p-14f, 0x1.7d784p-14f, 0x1.6ca8fcp-11f,
        0x1.fb490ap-12f, 0x1.cbbdb8p-10f, 0x1.37b748p-10f, 0x1.49a22ep-9f, 0x1.a3c38ep-10f,
        0x1.1b629ep-9f, 0x1.2302d6p-10f, 0x1.156af6p-11f, 0x0p+0f, 0x0p+0f,
        0x0p+0f, -0x0p+0f, -0x0p+0f, -0x0p+0f, -0x0p+0f,
        -0x0p+0f, -0x0p+0f,
     }},
    // A single filter: the lanes run the chain inside their frame loop.
    {"one filter and the stages after it",
     [](Sound *s) {
         s->lowpass_cutoff = 0.35f; s->lowpass_resonance = 0.45f;
         s->coarse = 2;
         s->shape_on = 1; s->shape_amount = 0.8f;
         s->crush = 4;
         s->attack = 0.0001f; s->hold = 0.0001f; s->release = 0.0002f;
     },
     false,
     {{LOWPASS_K, 0x1.78d5p-1f}, {LOWPASS_P, 0x1.bc6a8p-1f}, {LOWPASS_R, 0x1.14a9d6p-1f}, {CRUSH_STEP, 0x1p+3f}},
     {
        -0x0p+0f, 0x0p+0f, 0x0p+0f, 0x1.d4d224p-3f, 0x1.f75ec2p-3f,
        0x1.8p-1f, 0x1.8p-1f, -0x1.8p-2f, -0x1.8p-2f, -0x1.a40004p-1f,
        -0x1.242286p-1f, 0x1.1f5694p-2f, 0x1.85a51ap-3f, 0x1.01f686p-3f, 0x1.487f2cp-4f,
        -0x1.1126e2p-4f, -0x1.18809cp-5f, -0x1.04f7b2p-7f, -0x0p+0f, 0x0p+0f,
        0x0p+0f, -0x0p+0f, -0x0p+0f, -0x0p+0f, -0x0p+0f,
        0x0p+0f, 0x0p+0f,
     }},
};

std::unique_ptr<TestSample> stage_sample() {
    return make_sample(STAGE_PAD + STAGE_FRAMES + STAGE_PAD, 1, [](int64_t f, int) {
        return f >= STAGE_PAD && f < STAGE_PAD + STAGE_FRAMES ? STAGE_IN[f - STAGE_PAD] : 0.0f;
    });
}

// Starts a Sound that plays STAGE_IN through the stages c asks for: from
// the first frame of the input, at rate 1 (so nothing is interpolated), gain
// 1 and pan 0, so that channel 0 receives each value of the chain as it is.
Sound *start_stage_sound(TestSample &ts, const StageCase &c) {
    Sound *s = new_sound(ts);
    c.set(s);
    sound_prepare(s);
    relaxed_store(s->position, (float)STAGE_PAD);
    pthread_mutex_lock(&waiting_lock);
    waiting_insert(&waiting, s);
    pthread_mutex_unlock(&waiting_lock);
    start_due_sounds(s->start_time);
    return s;
}

// Bit for bit. The mix starts from +0, so a stage's -0 reaches the output
// as +0.
void expect_golden(const StageCase &c, const std::vector<float> &got) {
    for (int f = 0; f < STAGE_FRAMES; f++) {
        const float want = c.want[f] + 0.0f;
        if (std::bit_cast<uint32_t>(got[(size_t)f]) == std::bit_cast<uint32_t>(want)) continue;
        ADD_FAILURE() << "frame " << f << ": " << std::hexfloat << got[(size_t)f] << ", expected " << want;
        return;
    }
}

}  // namespace

TEST(RenderStages, FrameByFrameEachStageGivesItsGoldenValues) {
    auto ts = stage_sample();
    for (const StageCase &c : STAGE_CASES) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        shape_gain_compensation = c.compensate;
        Sound *s = start_stage_sound(*ts, c);
        for (const auto &[field, want] : c.prepared) {
            SCOPED_TRACE(field.name);
            EXPECT_EQ(std::bit_cast<uint32_t>(field.get(*s)), std::bit_cast<uint32_t>(want))
                << std::hexfloat << field.get(*s) << ", expected " << want;
        }
        Render r(STAGE_FRAMES);
        render(r, 0, STAGE_FRAMES);
        expect_golden(c, r.ch[0]);
        EXPECT_TRUE(on_playing(s));
        engine_reset();
    }
}

// In a block the Sound goes through a lane kernel: alone, so that every lane
// of its group has its stages, and beside a Sound without effects (panned to
// channel 1), whose lane each stage must leave as it is.
TEST(RenderStages, EveryKindOfLanesGivesTheGoldenValues) {
    auto ts = stage_sample();
    for (const LaneKind &kind : lane_kinds()) {
        UseLanes use(kind.kind);
        for (bool beside : {false, true})
            for (const StageCase &c : STAGE_CASES) {
                SCOPED_TRACE(testing::Message() << kind.name << (beside ? ", beside a plain Sound: " : ": ") << c.name);
                fresh_engine();
                shape_gain_compensation = c.compensate;
                start_stage_sound(*ts, c);
                if (beside) {
                    Sound *plain = new_sound(*ts);
                    plain->pan = 1;
                    start(plain);
                }
                Render r(STAGE_FRAMES);
                render_block(r.out(), STAGE_FRAMES, 1000.0);
                expect_golden(c, r.ch[0]);
                engine_reset();
            }
    }
}

TEST(RenderEffects, ShapeGainCompensationScalesTheShapedValue) {
    for (bool comp : {false, true}) {
        SCOPED_TRACE(comp);
        fresh_engine();
        shape_gain_compensation = comp;
        auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
        Sound *s = new_sound(*ts);
        s->shape_on = 1;
        s->shape_amount = 2.0f;
        start(s);
        Render r(30);
        render(r, 0, 30);
        // (2 + 1) * 0.5 / (0.5 * 2 + 1) = 0.75; compensation (1 - 0.3/4)^2.
        const float g = 1.0f - 0.15f * 2.0f / 4.0f;
        EXPECT_FLOAT_EQ(r.ch[0][20], comp ? 0.75f * g * g : 0.75f);
        engine_reset();
    }
}

// --- Advancing ---

TEST(RenderAdvancing, LoopsWithNegativeAccelerateRunBackAndEndTheSecondPassAtOnce) {
    fresh_engine();
    auto ts = make_sample(20000, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    s->loops = 2;
    s->accelerate = -10;
    start(s);
    Render r(1);
    float top = 0;
    int pass_end = -1;
    for (int f = 0; f < 12000 && on_playing(s); f++) {
        render_frame(r.out(), 0, 1000.0);
        if (!on_playing(s)) {
            EXPECT_EQ(f, pass_end + 1) << "the second pass ends after its first frame";
            break;
        }
        if (f == 4405) { EXPECT_GT(s->speed, 0.0f); }
        if (f == 4415) { EXPECT_LT(s->speed, 0.0f); }
        top = std::max(top, s->position);
        if (pass_end < 0 && s->loops == 1) {
            pass_end = f;
            EXPECT_EQ(s->position, s->begin);
            EXPECT_LT(s->speed, 0.0f);
        }
    }
    EXPECT_FALSE(on_playing(s));
    EXPECT_NEAR(pass_end, 8820, 3);
    EXPECT_NEAR(top, 2205, 2);
    EXPECT_EQ(active_sounds, 0);
}

// A pass count at or below 0, however far below (loops -inf or
// -2147483647 from a sender become INT32_MIN), plays one pass: lowering it
// at the end of the pass must not wrap round to two thousand million passes.
// Huge counts are a fair request and stay as they are.
TEST(RenderAdvancing, PassCountsAtEitherEndOfTheRangeNeverWrap) {
    struct Case { int32_t loops; int passes; };
    const Case cases[] = {{INT32_MIN, 1}, {INT32_MIN + 1, 1}, {-7, 1}, {0, 1}, {1, 1}, {3, 3}, {INT32_MAX, -1}};
    for (const Case &c : cases) {
        for (bool blocks : {false, true}) {
            SCOPED_TRACE(testing::Message() << "loops " << c.loops << (blocks ? ", blocks" : ", frames"));
            fresh_engine();
            auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
            Sound *s = new_sound(*ts);
            s->loops = c.loops;
            start(s);
            // A pass of the 100-frame sample ends in its hundredth frame.
            const int32_t frames = 100 * (c.passes > 0 ? c.passes : 10);
            Render r(frames);
            if (blocks) {
                render_block(r.out(), frames - 1, 1000.0);
            } else {
                render(r, 0, frames - 1);
            }
            EXPECT_TRUE(on_playing(s));
            render(r, frames - 1, frames);
            EXPECT_EQ(on_playing(s), c.passes < 0);
            EXPECT_EQ(active_sounds, c.passes < 0 ? 1 : 0);
            engine_reset();
        }
    }
}

TEST(RenderAdvancing, ElapsedCountsSecondsInSinglePrecision) {
    fresh_engine();
    auto ts = make_sample(1000, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    start(s);
    Render r(1);
    float e = 0;
    for (int f = 0; f < 500; f++) {
        render_frame(r.out(), 0, 1000.0);
        e = (float)(1.0 / 44100.0 + (double)e);
    }
    EXPECT_EQ(s->elapsed, e);
    EXPECT_NEAR(s->elapsed, 500.0 / 44100.0, 1e-6);
}

// Block rendering steps elapsed a whole stretch of frames at a time; it
// must still hold, after every block, the value that the frame-by-frame sum
// gives, with the envelope reading it or not, across many binades of the
// float and at rates whose step rounds differently.
TEST(RenderAdvancing, BlocksCountElapsedAsFrameByFrameDoes) {
    struct Case { int32_t rate; int32_t block; bool envelope; };
    const Case cases[] = {{44100, 1024, false}, {48000, 333, false}, {22050, 1024, false}, {96000, 1000, false},
                          {8000, 64, false},    {44100, 1024, true},  {48000, 777, true}};
    for (const LaneKind &kind : lane_kinds()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << c.rate << " Hz, blocks of " << c.block
                                            << (c.envelope ? ", envelope" : ""));
            UseLanes lanes(kind.kind);
            fresh_engine(2);
            engine_sample_rate = c.rate;
            auto ts = make_sample(5000, 1, [](int64_t f, int) { return 0.25f * std::sin((float)f * 0.01f); });
            Sound *s = new_sound(*ts);
            s->loops = 1000;
            if (c.envelope) {
                s->attack = 0.001f;
                s->hold = 1e6f;
                s->release = 1;
            }
            start(s);
            ASSERT_TRUE(on_playing(s));
            ASSERT_EQ((bool)s->do_envelope, c.envelope);
            Render r(c.block);
            float e = 0;
            const int32_t total = 3 * c.rate;
            for (int32_t done = 0; done < total; done += c.block) {
                render_block(r.out(), c.block, 1000.0 + (double)done / (double)c.rate);
                for (int32_t i = 0; i < c.block; i++) e = (float)(1.0 / (double)c.rate + (double)e);
                if (s->elapsed != e) {
                    ADD_FAILURE() << "after " << done + c.block << " frames: " << s->elapsed << ", expected " << e;
                    break;
                }
            }
            EXPECT_TRUE(on_playing(s));
            // Seconds, give or take the rounding that single precision adds up.
            EXPECT_NEAR(s->elapsed, (double)((total + c.block - 1) / c.block * c.block) / c.rate, 0.02);
        }
    }
}

TEST(RenderAdvancing, ZeroRateSoundFreesItsVoice) {
    struct Case { const char *name; std::function<void(Sound *)> received, prepared; bool frees; };
    const Case cases[] = {
        {"unit c with cps 0", [](Sound *s) { s->unit = 'c'; s->cps = 0; }, [](Sound *) {}, true},
        {"rate 0 after preparation", [](Sound *) {}, [](Sound *s) { s->speed = 0; }, true},
        {"rate 0 with accelerate", [](Sound *s) { s->accelerate = 10; },
         [](Sound *s) { s->speed = 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        auto ts = make_sample(1000, 1, [](int64_t, int) { return 0.5f; });
        Sound *s = new_sound(*ts);
        c.received(s);
        sound_prepare(s);
        c.prepared(s);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
        start_due_sounds(0);
        ASSERT_EQ(active_sounds, 1);
        Render r(10);
        render(r, 0, 10);
        EXPECT_EQ(on_playing(s), !c.frees);
        EXPECT_EQ(active_sounds, c.frees ? 0 : 1);
        EXPECT_EQ(s->in_use, c.frees ? 0 : 1);
        engine_reset();
    }
}

TEST(RenderAdvancing, PlayheadStalledByRoundingFinishes) {
    // At 2^24 one more frame is lost in float rounding: the playhead would
    // hold there for ever.
    const float two24 = 16777216.0f;
    struct Case { float position; float speed; int frames_playing; };
    const Case cases[] = {
        {two24 - 8, 1.0f, 8},    // eight frames to 2^24, the ninth stalls
        {two24, 1.0f, 0},
        {100.0f, 1e-6f, 0},      // a step below the playhead's precision
        {two24 - 8, 2.0f, -1},   // step 2 still moves at 2^24: keeps playing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " + " << c.speed);
        fresh_engine();
        auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
        Sound *s = new_sound(*ts);
        start(s);
        s->speed = c.speed;
        s->begin = c.position;
        relaxed_store(s->end, two24 * 2);
        relaxed_store(s->position, c.position);
        Render r(1);
        const int limit = c.frames_playing < 0 ? 50 : c.frames_playing;
        for (int f = 0; f < limit; f++) render_frame(r.out(), 0, 1000.0);
        EXPECT_TRUE(on_playing(s));
        if (c.frames_playing >= 0) {
            render_frame(r.out(), 0, 1000.0);
            EXPECT_FALSE(on_playing(s));
            EXPECT_EQ(active_sounds, 0);
        }
        engine_reset();
    }
}

// Rounding may swallow every step of a playhead while accelerate keeps
// changing its speed (begin 0.5, speed 1e-30, accelerate -1e-30 would stand
// for 2^24 frames, six minutes): a second of standing still ends the Sound.
// One that stands for less and then moves on plays on.
TEST(RenderAdvancing, PlayheadStandingStillForASecondFinishes) {
    struct Case { const char *name; float position, speed, accelerate; bool finishes; };
    const Case cases[] = {
        {"speed 1e-30 gliding down from frame 50", 50, 1e-30f, -1e-30f, true},
        {"speed 1e-30 gliding up from frame 50", 50, 1e-30f, 1e-30f, true},
        // Half the float step at 5000 is 2.44e-4: the speed passes from
        // 2e-4 through 0 to -2.44e-4 in 0.8 s, and the playhead then runs
        // back. Its crawl, below a sample frame per second (2.27e-5 at
        // 44.1 kHz, 1.25e-4 at 8 kHz), lasts 0.08 s and 0.45 s of that.
        {"stands for most of a second, then runs back", 5000, 2e-4f, -5.55e-4f, false},
    };
    for (const Case &c : cases) {
        for (int32_t rate : {44100, 8000}) {
            for (bool blocks : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << rate << " Hz" << (blocks ? ", blocks" : ""));
                fresh_engine();
                engine_sample_rate = rate;
                auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
                Sound *s = new_sound(*ts);
                s->begin = 0.5f;
                start(s);
                s->begin = 0;
                relaxed_store(s->position, c.position);
                relaxed_store(s->end, 10000.0f);
                s->speed = c.speed;
                s->accelerate = c.accelerate;
                Render r(rate);
                if (blocks)
                    render_block(r.out(), rate - 1, 1000.0);
                else
                    render(r, 0, rate - 1);
                ASSERT_TRUE(on_playing(s));
                if (c.finishes) {
                    EXPECT_EQ(s->position, c.position);
                }
                render(r, rate - 1, rate);
                EXPECT_EQ(on_playing(s), !c.finishes);
                EXPECT_EQ(active_sounds, c.finishes ? 0 : 1);
                if (!c.finishes) {
                    render(r, 0, rate);
                    EXPECT_TRUE(on_playing(s));
                    EXPECT_LT(s->position, c.position) << "runs back";
                }
                engine_reset();
            }
        }
    }
}

// A playhead slower than a sample frame per second crawls through the
// fade-in, all but silent, for minutes (speed 1e-7 reaches the float step
// near 1.7 after 380 s at 44.1 kHz) or hours; gliding that slowly changes
// nothing of that, and an accelerate whose change per frame rounds to 0 in
// single precision is none. Such a Sound ends after a second of its crawl,
// R frames, as one that stands still does; one a little faster plays on.
TEST(RenderAdvancing, CrawlBelowAFramePerSecondFinishesAfterASecond) {
    struct Case {
        const char *name;
        float frames_per_second;    // the playback rate times R
        float accelerate;           // as received
        char unit;                  // 0: speed is the rate; 's': the rate comes from a duration
        bool finishes;
        bool accelerate_kept;       // preparation leaves accelerate as received
    };
    const Case cases[] = {
        {"crawl, accelerate rounding to 0", 0.0045f, 1e-42f, 0, true, false},
        {"reversed crawl, accelerate rounding to 0", -0.0045f, -1e-42f, 0, true, false},
        {"crawl, no accelerate", 0.9f, 0, 0, true, true},
        {"crawl gliding up too slowly to leave it", 0.0045f, 1e-9f, 0, true, true},
        {"crawl gliding down", 0.5f, -1e-7f, 0, true, true},
        {"a frame and a half per second plays on", 1.5f, 0, 0, false, true},
        {"gliding up out of the crawl plays on", 0.5f, 1e-3f, 0, false, true},
        // 100000 frames over 10^9 s: 1e-4 frames per second.
        {"unit s: a sample stretched over 10^9 s", 0, 0, 's', true, true},
    };
    auto ts = make_sample(100000, 1, [](int64_t, int) { return 0.5f; });
    for (const Case &c : cases) {
        for (int32_t rate : {44100, 8000}) {
            for (int blocks : {0, 1, 2}) {
                for (const LaneKind &kind : lane_kinds()) {
                    if (blocks != 1 && kind.kind != LANES_BEST) continue;
                    SCOPED_TRACE(testing::Message() << c.name << ", " << rate << " Hz, "
                                                    << (blocks == 0 ? "frames" : blocks == 1 ? "a block" : "blocks of 1024")
                                                    << ", " << kind.name);
                    fresh_engine();
                    engine_sample_rate = rate;
                    ASSERT_EQ(render_lanes_select(kind.kind), 1);
                    Sound *s = new_sound(*ts);
                    ASSERT_NE(s, nullptr);
                    if (c.unit == 's') {
                        s->unit = 's';
                        s->speed = 1e9f;
                    } else {
                        s->speed = c.frames_per_second / (float)rate;
                    }
                    s->accelerate = c.accelerate;
                    start(s);
                    ASSERT_TRUE(on_playing(s));
                    EXPECT_EQ(s->accelerate == c.accelerate, c.accelerate_kept) << s->accelerate;
                    EXPECT_EQ(s->reverse, c.frames_per_second < 0 ? 1 : 0);
                    Render r(rate);
                    if (blocks == 0) {
                        render(r, 0, rate - 1);
                    } else if (blocks == 1) {
                        render_block(r.out(), rate - 1, 1000.0);
                    } else {
                        for (int32_t done = 0; done < rate - 1; done += 1024)
                            render_block(r.out(), std::min<int32_t>(1024, rate - 1 - done), 1000.0 + done / (double)rate);
                    }
                    ASSERT_TRUE(on_playing(s));
                    render(r, rate - 1, rate);
                    EXPECT_EQ(on_playing(s), !c.finishes);
                    EXPECT_EQ(active_sounds, c.finishes ? 0 : 1);
                    EXPECT_EQ(s->in_use, c.finishes ? 0 : 1);
                    if (!c.finishes) {
                        render(r, 0, rate);
                        EXPECT_TRUE(on_playing(s)) << "a second more";
                    }
                    engine_reset();
                }
            }
        }
    }
    render_lanes_select(LANES_BEST);
}

// A stolen voice (sound_alloc moves its end to 16 frames past its playhead)
// or a cut one (apply_cut_groups) must leave the pool within a second of
// output whatever its speed, where one too slow to reach that end, running
// back from it or standing still would hold its record for minutes. A voice
// that reaches its end in time keeps its 16-frame fade exactly; one that does
// not fades over its last 16 output frames. A stolen voice keeps its passes
// (a cut one does not), but only for that second.
TEST(RenderStopping, StolenAndCutVoicesLeaveWithinASecondWhateverTheirSpeed) {
    const int32_t second = 44100;
    struct Case {
        const char *name;
        float position, speed, accelerate;
        int32_t loops, stolen_frames, cut_frames;
    };
    const Case cases[] = {
        {"half speed: 16 sample frames", 5000, 0.5f, 0, 0, 32, 32},
        {"double speed: 16 sample frames", 5000, 2.0f, 0, 0, 8, 8},
        {"speed 1 with passes left", 5000, 1.0f, 0, 1000, second, 16},
        {"speed 1e-4: too slow for 16 frames in a second", 100, 1e-4f, 0, 0, second, second},
        {"running back", 5000, -0.01f, 0, 0, second, second},
        {"standing still, gliding", 5000, 1e-30f, -1e-30f, 0, second, second},
    };
    auto ts = make_sample(200000, 1, [](int64_t, int) { return 0.5f; });
    for (const Case &c : cases) {
        for (bool cut : {false, true}) {
            for (bool blocks : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << (cut ? ", cut" : ", stolen")
                                                << (blocks ? ", blocks" : ", frames"));
                fresh_engine();
                Sound *victim = new_sound(*ts);
                victim->cut_group = cut ? 1 : 0;
                victim->loops = c.loops;
                start(victim);
                relaxed_store(victim->position, c.position);
                victim->speed = c.speed;
                victim->accelerate = c.accelerate;
                // Seven silent voices started after it, so that an allocation
                // steals the oldest; or one silent voice of its cut group.
                for (int k = 0; k < (cut ? 1 : 7); k++) {
                    Sound *other = new_sound(*ts);
                    other->gain = 0;
                    other->timestamp = 0.001;
                    other->cut_group = cut ? 1 : 0;
                    start(other);
                }
                if (!cut) {
                    ASSERT_NE(sound_alloc(), nullptr);
                }
                ASSERT_EQ(victim->end, c.position + 16);
                const int32_t frames = cut ? c.cut_frames : c.stolen_frames;
                Render r(second);
                if (blocks) {
                    render_block(r.out(), frames - 1, 1000.0);
                } else {
                    render(r, 0, frames - 1);
                }
                EXPECT_TRUE(on_playing(victim));
                render(r, frames - 1, frames);
                EXPECT_FALSE(on_playing(victim));
                EXPECT_EQ(victim->in_use, 0);
                if (frames == second && c.speed < 0) {
                    // Running back, the playhead never nears either end: the
                    // last output frames alone make the fade.
                    EXPECT_EQ(r.ch[0][second - 17], 0.5f);
                    EXPECT_EQ(r.ch[0][second - 16], 0.5f);
                    EXPECT_EQ(r.ch[0][second - 8], 0.5f * 8 / 16.0f);
                    EXPECT_EQ(r.ch[0][second - 1], 0.5f / 16.0f);
                }
                engine_reset();
            }
        }
    }
}

// 512 voices that stand still fill the pool: within a second they have left
// it, and the kick sent after them is heard.
TEST(RenderStopping, PoolOfStandingVoicesFreesItselfForTheNextKick) {
    fresh_engine();
    auto ts = make_sample(100, 1, [](int64_t, int) { return 0.25f; });
    for (int k = 0; k < MAX_SOUNDS; k++) {
        Sound *s = new_sound(*ts);
        ASSERT_NE(s, nullptr) << k;
        s->begin = 0.5f;
        s->speed = 1e-30f;
        s->accelerate = -1e-30f;
        sound_prepare(s);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
    }
    start_due_sounds(0);
    ASSERT_EQ(active_sounds, MAX_SOUNDS);
    EXPECT_EQ(sound_alloc(), nullptr);
    Render r(1024);
    for (int32_t done = 0; done < 44100; done += 1024) render_block(r.out(), 1024, 1000.0 + done / 44100.0);
    EXPECT_EQ(active_sounds, 0);
    Sound *kick = new_sound(*ts);
    ASSERT_NE(kick, nullptr);
    kick->timestamp = 1000.0;
    start(kick);
    render_block(r.out(), 64, 1002.0);
    EXPECT_EQ(r.ch[0][40], 0.25f);
    engine_reset();
}

// --- Blocks ---

namespace {

// A busy, varied scene: Sounds start at staggered times (some in the middle
// of a block), cut each other, loop, run backwards, glide, fade, run every
// effect stage and send to the delay lines. Returns the Samples it plays, which must outlive it.
std::vector<std::unique_ptr<TestSample>> build_scene(int variant) {
    std::vector<std::unique_ptr<TestSample>> samples;
    samples.push_back(make_sample(3000, 1, [](int64_t f, int) { return 0.6f * std::sin((float)f * 0.05f); }));
    samples.push_back(make_sample(2000, 2, [](int64_t f, int c) { return (c ? 0.3f : -0.4f) * std::cos((float)f * 0.021f); }));
    for (int k = 0; k < 60; k++) {
        Sound *s = new_sound(*samples[(size_t)(k % 2)]);
        if (!s) break;
        s->timestamp = 1.0 + (double)(k * 97 % 4000) / 44100.0;
        s->speed = k % 7 == 0 ? -1.25f : 0.75f + (float)(k % 5) * 0.2f;
        s->pan = k % 4 == 0 ? 0.5f : (float)(k % 9) / 9.0f;
        s->gain = 0.5f;
        s->loops = k % 3;
        s->accelerate = k % 11 == 0 ? -3.0f : 0.0f;
        s->cut_group = k % 13 == 0 ? 1 : (k % 17 == 0 ? -2 : 0);
        s->begin = k % 13 == 0 ? -1.0f : (float)(k % 4) * 0.1f;
        s->end = k % 6 == 0 ? 0.7f : 1.0f;
        s->vowel = k % 10 == 0 ? 2 : -1;
        s->lowpass_cutoff = 0.3f;
        // Variant 3: the low-pass on for every Sound, so that many run side
        // by side.
        s->lowpass_resonance = k % 3 == 0 || variant == 3 ? 0.4f : 0.0f;
        s->coarse = k % 8 == 0 ? 3 : (k % 8 == 5 ? -3 : 0);
        s->crush = k % 9 == 0 ? 6 : (k % 9 == 4 ? -5 : 0);
        s->highpass_cutoff = k % 5 == 1 ? 0.05f : 0.0f;
        s->highpass_resonance = 0.3f;
        s->bandpass_freq = k % 7 == 3 ? 0.2f : (k % 7 == 5 ? -0.25f : 0.0f);
        s->bandpass_q = 2.0f;
        s->shape_on = k % 6 == 2;
        s->shape_amount = 0.6f;
        s->attack = k % 2 ? 0.002f : -1.0f;
        s->hold = 0.01f;
        s->release = 0.02f;
        s->delay_send = k % 3 == 1 ? 0.4f : 0.0f;
        // Variant 0: a 10 ms delay (runs shorter than the block); 1: no
        // delay at all (every frame on its own); 2 and 3: the default 100 ms.
        s->delay_time = variant == 0 ? 0.01f : variant == 1 ? 0.0f : 0.1f;
        s->delay_feedback = 0.6f;
        if (variant == 4) {
            // Voices that crawl (too slow for a stolen or cut one to reach
            // its end within a second), stand still while gliding, or turn
            // round and run back.
            if (k % 5 == 2) s->speed = 1e-4f;
            if (k % 5 == 4) {
                s->speed = 1e-30f;
                s->accelerate = -1e-30f;
            }
            if (k % 5 == 3) {
                s->speed = 0.05f;
                s->accelerate = -2.0f;
            }
        }
        sound_prepare(s);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
    }
    return samples;
}

// Variant 4's steals: a Sound due at t, whose allocation shortens the oldest
// voice when eight or more play.
void steal_with_new_sound(TestSample &ts, double t, int n) {
    Sound *s = new_sound(ts);
    if (!s) return;
    s->timestamp = t;
    s->speed = n % 2 ? 0.3f : 1.1f;
    s->pan = 0.25f;
    s->gain = 0.5f;
    s->loops = n % 3;
    s->cut_group = n % 4 == 0 ? 1 : 0;
    sound_prepare(s);
    pthread_mutex_lock(&waiting_lock);
    waiting_insert(&waiting, s);
    pthread_mutex_unlock(&waiting_lock);
}

}  // namespace

namespace {

// A scene in which Sounds keep arriving while more than seven play, so that
// every allocation steals the oldest voice, which then fades out inside a
// group of lanes; stereo Sounds (two lanes each) between mono ones, a
// one-frame sample, Sounds that end at every point of a run, reversed,
// gliding, looping and cut. add(frame) queues the Sounds that arrive at
// that frame (called at the same frames whatever the rendering).
struct StealScene {
    std::vector<std::unique_ptr<TestSample>> samples;
    int made = 0;

    StealScene() {
        samples.push_back(make_sample(9000, 1, [](int64_t f, int) { return 0.5f * std::sin((float)f * 0.031f); }));
        samples.push_back(make_sample(7000, 2, [](int64_t f, int c) { return (c ? 0.4f : -0.3f) * std::cos((float)f * 0.017f); }));
        samples.push_back(make_sample(1, 1, [](int64_t, int) { return 0.75f; }));
        samples.push_back(make_sample(1500, 1, ramp));
    }

    void add(int32_t frame, double t) {
        const int count = frame == 0 ? 20 : 3;
        for (int n = 0; n < count; n++, made++) {
            const int k = made;
            Sound *s = new_sound(*samples[(size_t)(k % 4 == 1 ? 1 : k % 9 == 4 ? 2 : k % 5 == 3 ? 3 : 0)]);
            if (!s) return;
            s->timestamp = t + (double)((k * 131) % 900) / 44100.0;
            s->speed = k % 6 == 5 ? -0.9f : 0.6f + (float)(k % 7) * 0.15f;
            s->pan = k % 4 == 1 ? 0.5f : (float)(k % 11) / 11.0f;
            s->gain = 0.4f;
            s->loops = k % 5 == 0 ? 3 : 0;
            s->accelerate = k % 7 == 2 ? 2.5f : 0.0f;
            s->cut_group = k % 10 == 6 ? 3 : 0;
            s->begin = (float)(k % 3) * 0.15f;
            s->end = k % 4 == 2 ? 0.6f : 1.0f;
            s->lowpass_cutoff = 0.25f;
            s->lowpass_resonance = k % 2 ? 0.3f : 0.0f;
            s->vowel = k % 8 == 3 ? 1 : -1;
            s->crush = k % 12 == 7 ? -6 : 0;
            s->coarse = k % 9 == 2 ? -2 : 0;
            s->attack = k % 3 == 0 ? 0.004f : -1.0f;
            s->hold = 0.02f;
            s->release = 0.05f;
            s->delay_send = k % 4 == 3 ? 0.3f : 0.0f;
            s->delay_time = 0.05f;
            s->delay_feedback = 0.4f;
            sound_prepare(s);
            pthread_mutex_lock(&waiting_lock);
            waiting_insert(&waiting, s);
            pthread_mutex_unlock(&waiting_lock);
        }
    }
};

// The moving state of every Sound still in use: playhead, pass count,
// elapsed time and the chain's state of its first two channels.
std::vector<float> live_state() {
    std::vector<float> state;
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) {
        if (!s.in_use) continue;
        const float values[] = {s.position, s.speed, s.elapsed, (float)s.loops, s.end};
        state.insert(state.end(), std::begin(values), std::end(values));
        for (int j = 0; j < 2; j++) {
            const ChannelFx &F = s.fx[j];
            for (int q = 0; q < 4; q++) {
                state.push_back(F.lowpass.y[q]);
                state.push_back(F.lowpass.old[q]);
                state.push_back(F.highpass.y[q]);
            }
            state.push_back(F.coarse_held);
            state.push_back(F.coarse_sum);
            state.push_back((float)F.formant_memory[0]);
        }
    }
    return state;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// Every kind of lanes, on busy scenes: block rendering gives, bit for bit,
// the output and the Sounds' state that frame-by-frame rendering gives.
TEST(RenderBlocks, BlocksGiveExactlyWhatFrameByFrameRenderingGives) {
    // cursor: where the delay lines start, so that sends also wrap round
    // the end of a line. gain_at: the frame before whose block the output
    // gain changes (and again at the first block 500 frames or more later,
    // mid-ramp when blocks are short), or -1.
    // Variant 4 runs at 4 kHz, so that its second-long limits (standing
    // still, stolen and cut voices) fall inside the render, and steals a
    // voice every fourth block. Variant 5 is the StealScene.
    struct Case {
        int variant;
        int32_t channels;
        int32_t block;
        bool compressor;
        bool compensation;
        int32_t cursor;
        int32_t rate = 44100;
        int32_t gain_at = -1;
    };
    const Case cases[] = {
        {0, 2, 1024, true, false, 0},     {0, 2, 300, false, true, 0},
        {1, 2, 1024, false, false, 0},    {2, 4, 1024, true, true, 0},
        {2, 1, 77, false, false, 0},      {0, 3, 4096, true, false, 0},
        {2, 2, 1024, false, true, 36000}, {0, 2, 1000, true, false, 43000},
        {3, 2, 1024, false, false, 0},    {3, 4, 500, true, true, 40000},
        {4, 2, 1024, false, false, 0, 4000}, {4, 2, 333, true, true, 20000, 4000},
        {2, 2, 1024, false, false, 0, 44100, 2048}, {0, 2, 300, true, false, 0, 44100, 3000},
        {5, 2, 1024, false, false, 0},    {5, 2, 256, true, true, 40000},
        {5, 4, 512, false, false, 0},     {5, 1, 333, false, true, 0},
    };
    const std::vector<LaneKind> kinds = lane_kinds();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << c.variant << ", " << c.channels << " channels, blocks of "
                                        << c.block);
        const int32_t total = 16384;
        // Renders the case in blocks (lanes of kind) or frame by frame.
        auto render_case = [&](bool blocks, int kind, std::vector<float> *state) {
            UseLanes lanes(kind);
            fresh_engine(c.channels);
            engine_sample_rate = c.rate;
            compressor_on = c.compressor;
            shape_gain_compensation = c.compensation;
            for (int32_t ch = 0; ch < c.channels; ch++) delays[ch].cursor = c.cursor;
            StealScene steals;
            std::vector<std::unique_ptr<TestSample>> samples;
            if (c.variant < 5) samples = build_scene(c.variant);
            std::vector<std::vector<float>> got((size_t)c.channels, std::vector<float>((size_t)total));
            std::vector<float *> ptrs((size_t)c.channels);
            // Crawlers that were stolen or cut by the middle of the render:
            // each must be gone by its end, a second of output later.
            std::vector<const Sound *> crawlers_stopping;
            bool first_change = true, second_change = true;
            for (int32_t done = 0, block = 0; done < total; done += c.block, block++) {
                if (c.gain_at >= 0 && first_change && done >= c.gain_at) {
                    audio_set_output_gain(0.3f);
                    first_change = false;
                } else if (c.gain_at >= 0 && second_change && done >= c.gain_at + 500) {
                    audio_set_output_gain(3.0f);
                    second_change = false;
                }
                const int32_t frames = std::min(c.block, total - done);
                for (int32_t ch = 0; ch < c.channels; ch++) ptrs[(size_t)ch] = got[(size_t)ch].data() + done;
                const double base = 1.0 + (double)done / c.rate;
                if (c.variant == 4 && block % 4 == 3) steal_with_new_sound(*samples[0], base, block);
                if (c.variant == 5 && block % 2 == 0) steals.add(done, base);
                if (blocks) {
                    render_block(ptrs.data(), frames, base);
                } else {
                    for (int32_t i = 0; i < frames; i++) {
                        const double t = base + (double)i / c.rate;
                        render_frame(ptrs.data(), i, t);
                        start_due_sounds(t);
                    }
                }
                if (done < total / 2)
                    for (const Sound *p = playing; p; p = p->next)
                        if (p->stop_frames > 0 && std::fabs(p->speed) < 0.01f) crawlers_stopping.push_back(p);
            }
            if (c.variant < 5) {
                EXPECT_EQ(waiting, nullptr);
            }
            if (c.variant == 4) {
                EXPECT_FALSE(crawlers_stopping.empty()) << "no voice too slow to reach its end was stolen or cut";
                for (const Sound *p : crawlers_stopping)
                    EXPECT_FALSE(on_playing(p) && std::fabs(p->speed) < 0.01f) << "a stolen or cut crawler plays on";
                for (const Sound *p = playing; p; p = p->next)
                    EXPECT_NE(p->accelerate, -1e-30f) << "a voice that stood still for a second plays on";
            }
            *state = live_state();
            engine_reset();
            return got;
        };
        std::vector<float> want_state;
        const uint32_t moved = ends_moved;
        const auto want = render_case(false, LANES_BEST, &want_state);
        if (c.variant == 5) {
            EXPECT_GE(ends_moved - moved, 10u) << "voices must be stolen";
        }
        double energy = 0;
        for (const auto &ch : want)
            for (float v : ch) energy += std::fabs(v);
        EXPECT_GT(energy, 10.0) << "the scene must be heard";
        if (c.variant == 5) {
            EXPECT_FALSE(want_state.empty()) << "Sounds still play at the end";
        }
        for (const LaneKind &kind : kinds) {
            SCOPED_TRACE(kind.name);
            std::vector<float> state;
            const auto got = render_case(true, kind.kind, &state);
            EXPECT_TRUE(same_bits(state, want_state)) << "the Sounds' state differs";
            for (int32_t ch = 0; ch < c.channels; ch++) {
                if (same_bits(got[(size_t)ch], want[(size_t)ch])) continue;
                for (int32_t f = 0; f < total; f++)
                    if (std::memcmp(&got[(size_t)ch][(size_t)f], &want[(size_t)ch][(size_t)f], sizeof(float)) != 0) {
                        ADD_FAILURE() << "channel " << ch << " frame " << f << ": block " << got[(size_t)ch][(size_t)f]
                                      << ", frame by frame " << want[(size_t)ch][(size_t)f];
                        break;
                    }
                break;
            }
        }
    }
}

// --- Output bus ---

TEST(OutputBus, EchoAndFeedbackRepeatsLandOnTheirFrames) {
    struct Case { float time; float feedback; std::vector<std::pair<int, float>> hits; };
    const Case cases[] = {
        {0.1f, 0.0f, {{4410, 1.0f}}},
        {0.1f, 0.5f, {{4410, 1.0f}, {8821, 0.5f}, {13232, 0.25f}, {17643, 0.125f}}},
        {0.0f, 0.0f, {{0, 1.0f}}},
        {1.0f, 0.0f, {{0, 1.0f}}},   // an offset of 44100 is the slot being played
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " feedback " << c.feedback);
        fresh_engine();
        bus_delay_time = c.time;
        bus_delay_feedback = c.feedback;
        delay_write(&delays[0], 1.0f, c.time, 1.0f);
        Render r(20000);
        render(r, 0, 20000);
        std::vector<float> expect(20000, 0.0f);
        for (auto [frame, v] : c.hits) expect[(size_t)frame] = v;
        for (int f = 0; f < 20000; f++) {
            if (r.ch[0][f] != expect[(size_t)f] || r.ch[1][f] != 0.0f) {
                ADD_FAILURE() << "frame " << f << ": " << r.ch[0][f] << ", " << r.ch[1][f]
                              << " expected " << expect[(size_t)f];
                break;
            }
        }
        engine_reset();
    }
}

TEST(OutputBus, SoundSendsComeBackDelayedOrInTheSameFrame) {
    struct Case { float delay_time; int offset; };
    for (const Case c : {Case{0.1f, 4410}, Case{0.0f, 0}}) {
        SCOPED_TRACE(c.delay_time);
        fresh_engine();
        auto ts = make_sample(100, 1, ramp);
        Sound *s = new_sound(*ts);
        s->delay_send = 0.5f;
        s->delay_time = c.delay_time;
        s->delay_feedback = 0;
        start(s);
        EXPECT_EQ(bus_delay_time, c.delay_time);
        Render r(4600);
        render(r, 0, 4600);
        for (int f = 0; f < 100; f++) {
            SCOPED_TRACE(f);
            const float fade = f < 16 ? f * 0.0625f : f >= 85 ? (100 - f) * 0.0625f : 1.0f;
            const float direct = ramp(f, 0) * fade;
            if (c.offset == 0) {
                EXPECT_EQ(r.ch[0][f], direct + direct * 0.5f);
            } else {
                EXPECT_EQ(r.ch[0][f], direct);
                EXPECT_EQ(r.ch[0][f + c.offset], direct * 0.5f);
            }
        }
        engine_reset();
    }
}

TEST(OutputBus, CompressorGrowsFromRestAndCutsTheLoudestChannelToAFifth) {
    fresh_engine();
    compressor_on = true;
    Render r(5000);
    render(r, 0, 1);
    EXPECT_EQ(compressor_gain, 50.0f / 44100.0f);
    render(r, 1, 2);
    EXPECT_EQ(compressor_gain, 50.0f / 44100.0f + 50.0f / 44100.0f);
    render(r, 2, 4410);
    EXPECT_NEAR(compressor_gain, 5.0f, 2e-3f);
    render(r, 4410, 4999);
    EXPECT_GT(compressor_gain, 5.5f) << "it keeps rising in silence";

    // After the silence: -0.8 and 0.4 leave as -0.2 and 0.1.
    bus_delay_time = 0;
    bus_delay_feedback = 0;
    delay_write(&delays[0], -0.8f, 0.0f, 1.0f);
    delay_write(&delays[1], 0.4f, 0.0f, 1.0f);
    render(r, 4999, 5000);
    EXPECT_FLOAT_EQ(r.ch[0][4999], -0.2f);
    EXPECT_FLOAT_EQ(r.ch[1][4999], 0.1f);
    EXPECT_FLOAT_EQ(compressor_gain, 1.25f);
}

TEST(OutputBus, WithoutCompressorEveryChannelIsScaledByTheOutputGain) {
    fresh_engine(4);
    output_gain = 2.0142806f;
    const float in[4] = {0.25f, -0.5f, 0.0f, 3.0f};
    for (int c = 0; c < 4; c++) delay_write(&delays[c], in[c], 0.0f, 1.0f);
    bus_delay_time = 0;
    Render r(1, 4);
    render(r, 0, 1);
    for (int c = 0; c < 4; c++) EXPECT_EQ(r.ch[c][0], in[c] * 2.0142806f) << c;
    EXPECT_EQ(compressor_gain, 0.0f);
}

// Two sines of their own period on the two channels, peak amp after the
// output gain factor gain, rendered in blocks of 256 with the limiter on or
// off.
Render limited_render(float amp, float gain, bool limit, int32_t frames) {
    fresh_engine();
    auto ts = make_sample(frames, 2, [amp](int64_t f, int c) {
        return amp * (float)std::sin((double)f * (c ? 0.031 : 0.017)) * (c ? -1.0f : 1.0f);
    });
    output_gain = gain;
    limiter_on = limit;
    start(new_sound(*ts));
    Render r(frames);
    for (int32_t i = 0; i < frames; i += 256) {
        float *out[2] = {r.ch[0].data() + i, r.ch[1].data() + i};
        render_block(out, std::min(256, frames - i), 1000.0 + i / 44100.0);
    }
    limiter_on = false;
    return r;
}

TEST(OutputBus, LimiterOnlyDelaysWhatStaysUnderTheCeiling) {
    ASSERT_EQ(limiter_delay_frames(), 45);
    const int32_t frames = 8192, delay = limiter_delay_frames();
    // 0.98 after the gain: just under -0.1 dBFS (0.98855).
    const Render off = limited_render(0.49f, 2.0f, false, frames);
    const Render on = limited_render(0.49f, 2.0f, true, frames);
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        for (int32_t i = 0; i < delay; i++) ASSERT_EQ(on.ch[c][i], 0.0f) << i;
        for (int32_t i = 0; i + delay < frames; i++)
            ASSERT_EQ(std::bit_cast<uint32_t>(on.ch[c][i + delay]), std::bit_cast<uint32_t>(off.ch[c][i])) << i;
    }
    EXPECT_EQ(engine_counters.limiter_gain, 1.0f);
}

TEST(OutputBus, LimiterHoldsTwelveDecibelsOverFullScaleWithinIt) {
    const int32_t frames = 16384, delay = limiter_delay_frames();
    // A 0.9 peak at +12 dB: 3.58 times full scale.
    const float gain = audio_gain_factor(12.0f) / 16.0f;
    const Render off = limited_render(0.9f, gain, false, frames);
    const Render on = limited_render(0.9f, gain, true, frames);
    float most_off = 0, most_on = 0;
    for (int c = 0; c < 2; c++)
        for (int32_t i = 0; i < frames; i++) {
            most_off = std::max(most_off, std::fabs(off.ch[c][i]));
            most_on = std::max(most_on, std::fabs(on.ch[c][i]));
            ASSERT_LE(std::fabs(on.ch[c][i]), 0.98855309f) << c << " " << i;
        }
    EXPECT_GT(most_off, 3.5f);
    // Limited, not silenced: it reaches the ceiling.
    EXPECT_GT(most_on, 0.95f);
    // The sign of every value is the input's, a delay later.
    for (int c = 0; c < 2; c++)
        for (int32_t i = 0; i + delay < frames; i++)
            ASSERT_EQ(std::signbit(on.ch[c][i + delay]), std::signbit(off.ch[c][i])) << c << " " << i;
    // The meters see about 11 dB of reduction.
    EXPECT_GT(engine_counters.limiter_gain, 0.2f);
    EXPECT_LT(engine_counters.limiter_gain, 0.3f);
}

TEST(OutputBus, DelayReadEmptiesItsSlotAndWritesWrapRound) {
    fresh_engine();
    DelayLine *line = &delays[0];
    line->cursor = DELAY_LENGTH - 1;
    line->slots[DELAY_LENGTH - 1] = 0.75f;
    delay_write(line, 0.5f, 0.1f, 0.5f);   // 4410 slots on from 44099: slot 4409
    delay_write(line, 0.5f, 0.1f, 0.5f);   // a slot sums what is written to it
    EXPECT_EQ(line->slots[4409], 0.5f);
    EXPECT_EQ(delay_read(line), 0.75f);
    EXPECT_EQ(line->slots[DELAY_LENGTH - 1], 0.0f);
    EXPECT_EQ(line->cursor, 0);
    EXPECT_EQ(delay_read(line), 0.0f);
    EXPECT_EQ(line->cursor, 1);
}

TEST(OutputBus, DelayWriteOffsetsStayInsideTheLineForAnyTime) {
    struct Case { float time; int slot; };
    const Case cases[] = {
        {0.1f, 4410}, {0.5f, 22050}, {1.0f, 0},     // 44100 slots wrap to the one being played
        {0.0f, 0},    {-0.1f, 39690},               // a negative time wraps back into the line
        {NaN, 0},     {INF, 0}, {1e30f, 0},         // no number, or beyond any offset: slot 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        fresh_engine();
        delay_write(&delays[0], 0.5f, c.time, 0.5f);
        for (int k = 0; k < DELAY_LENGTH; k++) ASSERT_EQ(delays[0].slots[k], k == c.slot ? 0.25f : 0.0f) << k;
    }
}

// --- Counters ---

namespace {

// Fills every slot of each delay line with fn(channel, slot) and turns the
// feedback off: the bus then plays fn as a signal of its own, with no Sound.
void delay_signal(const std::function<float(int32_t, int32_t)> &fn) {
    bus_delay_feedback = 0;
    for (int32_t c = 0; c < channel_count; c++)
        for (int32_t k = 0; k < DELAY_LENGTH; k++) delays[c].slots[k] = fn(c, k);
}

}  // namespace

TEST(RenderCounters, PeaksAndClipFlagsOfAKnownBlock) {
    // One loud value per channel at a frame of its own; the rest 0.01.
    struct Case {
        int32_t frames; float gain;
        int32_t at[2]; float value[2];       // per channel: frame and value
        float peak[2]; bool clip[2];
    };
    const Case cases[] = {
        {1024, 1.0f, {500, 1000}, {-0.75f, 1.0f}, {0.75f, 1.0f}, {false, true}},
        {1024, 1.0f, {0, 1023}, {0.9999f, -1.5f}, {0.9999f, 1.5f}, {false, true}},
        {77, 1.0f, {76, 3}, {-0.5f, 0.25f}, {0.5f, 0.25f}, {false, false}},      // past the last group of 8
        {1024, 2.0f, {7, 8}, {0.5f, -0.4f}, {1.0f, 0.8f}, {true, false}},        // after the output gain
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, gain " << c.gain);
        fresh_engine(2);
        output_gain = c.gain;
        bus_delay_time = 0;
        delay_signal([&](int32_t ch, int32_t k) { return k == c.at[ch] ? c.value[ch] : 0.01f; });
        Render r(c.frames);
        render_block(r.out(), c.frames, 1.0);
        for (int ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(ch);
            EXPECT_EQ(relaxed_load(engine_counters.peak[ch]), c.peak[ch]);
            EXPECT_EQ(relaxed_load(engine_counters.clip[ch]), c.clip[ch] ? 1 : 0);
        }
        EXPECT_EQ(relaxed_load(engine_counters.block_frames), c.frames);
        // A quiet block lowers the peaks; a clip stays flagged until cleared.
        delay_signal([](int32_t, int32_t) { return 0.0f; });
        render_block(r.out(), c.frames, 2.0);
        for (int ch = 0; ch < 2; ch++) {
            EXPECT_EQ(relaxed_load(engine_counters.peak[ch]), 0.0f);
            EXPECT_EQ(relaxed_load(engine_counters.clip[ch]), c.clip[ch] ? 1 : 0);
            relaxed_store(engine_counters.clip[ch], 0);
        }
        render_block(r.out(), c.frames, 3.0);
        for (int ch = 0; ch < 2; ch++) EXPECT_EQ(relaxed_load(engine_counters.clip[ch]), 0);
        engine_reset();
    }
}

TEST(RenderCounters, DspLoadStaysWithinZeroAndOne) {
    dsp_clock_calibrate();
    fresh_engine(2);
    compressor_on = true;
    auto samples = build_scene(2);
    Render r(256);
    float highest = 0;
    for (int block = 0; block < 64; block++) {
        render_block(r.out(), 256, 1.0 + block * 256 / 44100.0);
        const float load = relaxed_load(engine_counters.dsp_load);
        ASSERT_GE(load, 0.0f) << block;
        ASSERT_LE(load, 1.0f) << block;
        highest = std::max(highest, load);
    }
    const float max = counters_window_max(engine_counters.dsp_load_max);
    // Rendering takes time, and the smoothed load never passes the largest
    // block's.
    EXPECT_GT(highest, 0.0f);
    EXPECT_GT(max, 0.0f);
    EXPECT_LE(max, 1.0f);
    EXPECT_LE(highest, max);
    EXPECT_EQ(relaxed_load(engine_counters.blocks), 64u);
    engine_reset();
}

TEST(RenderCounters, WindowedMaximaForgetWhatIsOlderThanTenSeconds) {
    fresh_engine(2);
    auto ts = make_sample(100, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    ASSERT_NE(s, nullptr);
    s->timestamp = 0.5;                       // half a second before the render starts
    sound_prepare(s);
    pthread_mutex_lock(&waiting_lock);
    waiting_insert(&waiting, s);
    pthread_mutex_unlock(&waiting_lock);
    Render r(1024);
    double t = 1.0;
    int64_t frames = 0;
    // seconds: output rendered before the look; the lateness seen then.
    const struct { double seconds; float late; } looks[] = {{0.1, 0.5f}, {5.0, 0.5f}, {9.0, 0.5f}, {11.0, 0.0f}};
    for (const auto &look : looks) {
        while (frames < (int64_t)(look.seconds * 44100)) {
            render_block(r.out(), 1024, t);
            t += 1024 / 44100.0;
            frames += 1024;
        }
        SCOPED_TRACE(look.seconds);
        EXPECT_NEAR(counters_window_max(engine_counters.late_max), look.late, 1e-6);
        EXPECT_EQ(relaxed_load(engine_counters.late_starts), 1u);
    }
    engine_reset();
}

// --- Gain during a set, silence all ---

TEST(RenderGain, ANewGainIsReachedWithinTwentyMillisecondsInEvenSteps) {
    // from: the factor in use; to: the one set; then: set 300 frames later,
    // in the middle of the ramp (0: nothing more); rate: the engine's.
    struct Case { float from, to, then; int32_t rate; };
    const Case cases[] = {
        {2.0142806f, 0.16f, 0, 44100},       // -18 dB down to -40
        {0.16f, 160.0f, 0, 48000},           // -40 up to +40
        {2.0142806f, 0.5f, 4.0f, 22050},     // turned back up half way
        {1.0f, 0.25f, 0.25f, 96000},         // the same value again goes on as it was
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << " then " << c.then << " at " << c.rate);
        fresh_engine(2);
        engine_sample_rate = c.rate;
        output_gain = c.from;
        bus_delay_time = 0;
        delay_signal([](int32_t ch, int32_t) { return ch ? -0.003f : 0.002f; });
        Render before(512), after(4096);
        render_block(before.out(), 512, 1.0);
        ASSERT_EQ(before.ch[0][511], 0.002f * c.from);
        audio_set_output_gain(c.to);
        render_block(after.out(), 300, 2.0);
        if (c.then != 0) audio_set_output_gain(c.then);
        float *rest[2] = {after.ch[0].data() + 300, after.ch[1].data() + 300};
        render_block(rest, 3796, 3.0);

        // What the bus applied, frame by frame: the output over its input.
        const float target = c.then != 0 ? c.then : c.to;
        const int32_t change = c.then != 0 && c.then != c.to ? 300 : 0;
        const int32_t ramp = (int32_t)(0.02 * c.rate);
        const float span = std::max({std::fabs(c.to - c.from), std::fabs(c.then - c.from), std::fabs(c.then - c.to)});
        const float most = span / (float)ramp * 1.001f;
        float previous = c.from;
        int32_t reached = -1;
        for (int32_t k = 0; k < 4096; k++) {
            const float f = after.ch[0][(size_t)k] / 0.002f;
            ASSERT_LE(std::fabs(f - previous), most) << "frame " << k;
            // Both channels move together.
            ASSERT_FLOAT_EQ(after.ch[1][(size_t)k] / -0.003f, f) << "frame " << k;
            if (after.ch[0][(size_t)k] == 0.002f * target) {
                if (reached < 0) reached = k;
            } else if (k >= change) {
                reached = -1;   // not there yet, or left it again
            }
            previous = f;
        }
        ASSERT_GE(reached, 0);
        // Reached on the ramp's last frame, 20 ms after the change, and kept.
        EXPECT_EQ(reached - change, ramp - 1);
        engine_reset();
    }
}

TEST(RenderGain, AnUnchangedGainRendersAsBefore) {
    // The gain taken afresh after a reset, and set again to the same value,
    // start no ramp: every frame is the input times the gain exactly.
    fresh_engine(2);
    output_gain = 2.0142806f;
    bus_delay_time = 0;
    delay_signal([](int32_t ch, int32_t k) { return (float)(k % 50 + 1) / (ch ? -64.0f : 64.0f); });
    Render r(1024);
    for (int block = 0; block < 3; block++) {
        audio_set_output_gain(2.0142806f);
        render_block(r.out(), 1024, 1.0 + block);
        for (int32_t k = 0; k < 1024; k++) {
            const int32_t slot = block * 1024 + k;
            ASSERT_EQ(r.ch[0][k], (float)(slot % 50 + 1) / 64.0f * 2.0142806f) << slot;
            ASSERT_EQ(r.ch[1][k], (float)(slot % 50 + 1) / -64.0f * 2.0142806f) << slot;
        }
    }
    engine_reset();
}

TEST(RenderSilence, SilenceAllLeavesNothingPlayingOrWaitingAfterSixteenFrames) {
    fresh_engine(2);
    auto long_sample = make_sample(100000, 1, [](int64_t, int) { return 0.5f; });
    auto stereo = make_sample(100000, 2, [](int64_t, int c) { return c ? -0.25f : 0.25f; });
    // Playing: forward, reversed, fast, looping, stereo, crawling, running
    // back after a turn; waiting: due later.
    struct Voice { TestSample *sample; float speed, accelerate; int32_t loops; double timestamp; };
    const Voice voices[] = {
        {long_sample.get(), 1.0f, 0, 0, 0.0}, {long_sample.get(), -1.0f, 0, 0, 0.0},
        {long_sample.get(), 2.0f, 0, 0, 0.0}, {long_sample.get(), 1.0f, 0, 40, 0.0},
        {stereo.get(), 1.0f, 0, 0, 0.0},      {long_sample.get(), 0.001f, 0, 0, 0.0},
        {long_sample.get(), 1.0f, -40.0f, 0, 0.0},
        {long_sample.get(), 1.0f, 0, 0, 1.5}, {long_sample.get(), 1.0f, 0, 0, 2000.0},
    };
    const size_t playing_count = 7;
    std::vector<Sound *> records;
    for (const Voice &v : voices) {
        Sound *s = new_sound(*v.sample);
        ASSERT_NE(s, nullptr);
        s->speed = v.speed;
        s->accelerate = v.accelerate;
        // Half-way in, so the one that runs back has room to.
        s->begin = v.accelerate != 0 ? 0.5f : 0.0f;
        s->loops = v.loops;
        s->pan = 0.5f;
        s->timestamp = v.timestamp;
        sound_prepare(s);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
        records.push_back(s);
    }
    // Long enough for the one with accelerate -40 to have turned (at about
    // frame 1100) and to run back.
    Render r(1500);
    render_block(r.out(), 1500, 1.0);
    ASSERT_LT(records[6]->speed, -0.2f);
    ASSERT_EQ(active_sounds, (int32_t)playing_count);
    ASSERT_EQ(relaxed_load(engine_counters.waiting), 2);
    const float loud = r.ch[0][1499];

    audio_silence_all();
    // The waiting ones go back to the pool at once.
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(relaxed_load(engine_counters.waiting), 0);
    EXPECT_EQ(records[playing_count]->in_use, 0);
    EXPECT_EQ(records[playing_count + 1]->in_use, 0);
    // The playing ones fade out over the next 16 frames, step by step.
    Render fade(16);
    render_block(fade.out(), 16, 1.0 + 1500 / 44100.0);
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(active_sounds, 0);
    // Never up, not even for the crawler still fading in (which rises by a
    // hair in the first frame, as it did before).
    EXPECT_LE(std::fabs(fade.ch[0][0]), std::fabs(loud) * 1.0001f);
    for (int32_t k = 1; k < 16; k++) EXPECT_LT(std::fabs(fade.ch[0][k]), std::fabs(fade.ch[0][k - 1])) << k;
    EXPECT_LT(std::fabs(fade.ch[0][15]), std::fabs(loud) / 8);
    for (int k = 0; k < MAX_SOUNDS; k++) EXPECT_EQ(sound_pool[k].in_use, 0) << k;

    // A Sound queued afterwards plays as usual, at full level from its fade-in on.
    Sound *next = new_sound(*long_sample);
    ASSERT_NE(next, nullptr);
    next->timestamp = 0;
    start(next);
    Render again(64);
    render_block(again.out(), 64, 2.0);
    EXPECT_TRUE(on_playing(next));
    EXPECT_EQ(again.ch[0][40], 0.5f * next->fx[0].gain_a);
    engine_reset();
}

TEST(RenderStopOne, StoppingOneSoundFadesItAloneAndNeverReachesItsRecordsNextSound) {
    fresh_engine(2);
    auto left = make_sample(100000, 1, [](int64_t, int) { return 0.5f; });
    auto other = make_sample(100000, 1, [](int64_t, int) { return 0.25f; });
    Sound *kept = new_sound(*other);
    Sound *stopped = new_sound(*left);
    ASSERT_TRUE(kept && stopped);
    const SoundRef kept_ref = sound_ref(kept), ref = sound_ref(stopped);
    EXPECT_EQ(ref.index, (int32_t)(stopped - sound_pool));
    EXPECT_NE(ref.serial, kept_ref.serial);
    EXPECT_NE(ref.serial, 0u);
    kept->pan = 0;       // channel 0
    stopped->pan = 1;    // channel 1
    start(kept);
    start(stopped);
    EXPECT_EQ(audio_sound_alive(ref), 1);
    // What plays, one Sample per playing Sound.
    const Sample *now[MAX_SOUNDS];
    ASSERT_EQ(audio_playing_samples(now, MAX_SOUNDS), 2);
    EXPECT_TRUE((now[0] == &left->sample && now[1] == &other->sample) ||
                (now[1] == &left->sample && now[0] == &other->sample));
    Render r(1024);
    render_block(r.out(), 1024, 1.0);
    const float loud = r.ch[1][1023];
    ASSERT_GT(loud, 0.1f);

    audio_stop_sound(ref);
    Render fade(64);
    render_block(fade.out(), 64, 1.0 + 1024 / 44100.0);
    // Down over 16 frames and gone; the other plays on at its level.
    for (int32_t k = 1; k < 16; k++) EXPECT_LT(fade.ch[1][k], fade.ch[1][k - 1]) << k;
    for (int32_t k = 16; k < 64; k++) EXPECT_EQ(fade.ch[1][k], 0.0f) << k;
    for (int32_t k = 0; k < 64; k++) EXPECT_EQ(fade.ch[0][k], r.ch[0][1023]) << k;
    EXPECT_EQ(audio_sound_alive(ref), 0);
    EXPECT_EQ(audio_sound_alive(kept_ref), 1);
    ASSERT_EQ(audio_playing_samples(now, MAX_SOUNDS), 1);
    EXPECT_EQ(now[0], &other->sample);

    // The record handed out again is another Sound: the old stop, asked
    // again, does not reach it.
    Sound *next = new_sound(*left);
    ASSERT_EQ(next, stopped);
    const SoundRef next_ref = sound_ref(next);
    EXPECT_NE(next_ref.serial, ref.serial);
    EXPECT_EQ(audio_sound_alive(ref), 0);
    next->pan = 1;
    start(next);
    audio_stop_sound(ref);
    Render on(64);
    render_block(on.out(), 64, 2.0);
    EXPECT_TRUE(on_playing(next));
    EXPECT_GT(on.ch[1][63], 0.1f);

    // A Sound stopped before it starts fades out from its first frames.
    Sound *later = new_sound(*left);
    ASSERT_NE(later, nullptr);
    later->pan = 1;
    later->timestamp = 3.0;
    sound_prepare(later);
    pthread_mutex_lock(&waiting_lock);
    waiting_insert(&waiting, later);
    pthread_mutex_unlock(&waiting_lock);
    const SoundRef later_ref = sound_ref(later);
    audio_stop_sound(later_ref);
    audio_stop_sound(next_ref);
    Render after(64);
    render_block(after.out(), 64, 3.0);
    EXPECT_EQ(audio_sound_alive(later_ref), 0);
    EXPECT_EQ(audio_sound_alive(next_ref), 0);
    EXPECT_EQ(audio_playing_samples(now, MAX_SOUNDS), 1);
    // A reference to nothing is harmless.
    audio_stop_sound({-1, 0});
    audio_stop_sound({MAX_SOUNDS, 5});
    EXPECT_EQ(audio_sound_alive({-1, 0}), 0);
    engine_reset();
    EXPECT_EQ(audio_playing_samples(now, MAX_SOUNDS), 0);
}

TEST(RenderSilence, SilenceAllReleasesSoundsWaitingForTheirSample) {
    fresh_engine(2);
    read_file_pool = worker_pool_create(0);   // jobs are queued, never run
    ASSERT_NE(read_file_pool, nullptr);
    std::vector<Sound *> parked;
    for (int k = 0; k < 3; k++) {
        Sound *s = sound_alloc();
        ASSERT_NE(s, nullptr);
        snprintf(s->sample_name, sizeof s->sample_name, "never:%d", k % 2);
        audio_play(s);
        parked.push_back(s);
    }
    ASSERT_EQ(relaxed_load(engine_counters.loading), 3);
    audio_silence_all();
    EXPECT_EQ(loading, nullptr);
    EXPECT_EQ(relaxed_load(engine_counters.loading), 0);
    for (Sound *s : parked) EXPECT_EQ(s->in_use, 0);
    // The load that was under way finds nobody to serve and leaves the pool as it is.
    Job job;
    int ran = 0;
    while (job_queue_pop(read_file_pool->queue, &job)) {
        job.function(job.argument);
        ran++;
    }
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(waiting, nullptr);
    for (int k = 0; k < MAX_SOUNDS; k++) EXPECT_EQ(sound_pool[k].in_use, 0) << k;
    worker_pool_shutdown(read_file_pool);
    read_file_pool = nullptr;
    engine_reset();
}

// --- Values that are no numbers ---

TEST(RenderSafety, NonFiniteValuesNeverReachTheOutputOrTheDelayLines) {
    // runs_on: an end moved far out (positive) leaves a legitimately long
    // Sound; it is cut once the rest has been checked.
    struct Case { const char *name; std::function<void(Sound *, float)> received, prepared; bool runs_on = false; };
    auto none = [](Sound *, float) {};
    const Case cases[] = {
        {"speed", [](Sound *s, float v) { s->speed = v; }, none},
        {"pan", [](Sound *s, float v) { s->pan = v; }, none},
        {"gain", [](Sound *s, float v) { s->gain = v; }, none},
        {"begin", [](Sound *s, float v) { s->begin = v; }, none},
        {"end", [](Sound *s, float v) { s->end = v; }, none},
        {"accelerate", [](Sound *s, float v) { s->accelerate = v; }, none},
        {"cps", [](Sound *s, float v) { s->unit = 'c'; s->cps = v; }, none},
        {"lowpass cutoff", [](Sound *s, float v) { s->lowpass_cutoff = v; }, none},
        {"shape amount", [](Sound *s, float v) { s->shape_amount = v; }, none},
        {"bandpass q", [](Sound *s, float v) { s->bandpass_q = v; }, none},
        {"delay send", [](Sound *s, float v) { s->delay_send = v; }, none},
        {"delay time", [](Sound *s, float v) { s->delay_time = v; }, none},
        {"delay feedback", [](Sound *s, float v) { s->delay_feedback = v; }, none},
        {"hold", [](Sound *s, float v) { s->hold = v; }, none},
        {"prepared speed", none, [](Sound *s, float v) { s->speed = v; }},
        {"prepared gains", none, [](Sound *s, float v) { s->fx[0].gain_a = v; s->fx[0].gain_b = v; }},
        {"prepared end", none, [](Sound *s, float v) { relaxed_store(s->end, v); }, true},
        {"prepared begin", none, [](Sound *s, float v) { s->begin = v; }},
        {"prepared position", none, [](Sound *s, float v) { relaxed_store(s->position, v); }},
        {"lowpass coefficients", none, [](Sound *s, float v) { s->fx[0].lowpass.r = v; s->fx[0].lowpass.k = v; }},
        {"highpass coefficients", none, [](Sound *s, float v) { s->fx[0].highpass.p = v; }},
        {"band coefficients", none, [](Sound *s, float v) { s->fx[0].bp_g = v; }},
        {"crush step", none, [](Sound *s, float v) { s->crush_step = v; }},
        {"crush step zero", none, [](Sound *s, float) { s->crush_step = 0; }},
        {"envelope", none, [](Sound *s, float v) { s->attack = v; s->release = v; }},
        {"elapsed", none, [](Sound *s, float v) { s->elapsed = v; }},
        {"bus delay time", none, [](Sound *, float v) { relaxed_store(bus_delay_time, v); }},
        {"bus delay feedback", none, [](Sound *, float v) { relaxed_store(bus_delay_feedback, v); }},
    };
    auto ts = make_sample(300, 1, [](int64_t f, int) { return 0.9f * std::sin((float)f * 0.3f); });
    for (bool compressor : {false, true}) {
        for (const Case &c : cases) {
            for (float bad : {NaN, INF, -INF, 3e38f}) {
                SCOPED_TRACE(testing::Message() << c.name << " = " << bad << (compressor ? ", compressor on" : ""));
                fresh_engine();
                compressor_on = compressor;
                Sound *s = new_sound(*ts);
                // Every stage that can run together, and a strong send.
                s->vowel = 2;
                s->lowpass_cutoff = 0.3f;
                s->lowpass_resonance = 0.5f;
                s->highpass_cutoff = 0.01f;
                s->highpass_resonance = 0.2f;
                s->bandpass_freq = 0.2f;
                s->bandpass_q = 0.5f;
                s->coarse = -2;
                s->shape_on = 1;
                s->shape_amount = 1.0f;
                s->crush = 8;
                s->attack = 0.001f;
                s->hold = 0.001f;
                s->release = 0.001f;
                s->delay_send = 1.0f;
                s->delay_time = 0.0f;
                s->delay_feedback = 0.0f;
                c.received(s, bad);
                sound_prepare(s);
                c.prepared(s, bad);
                pthread_mutex_lock(&waiting_lock);
                waiting_insert(&waiting, s);
                pthread_mutex_unlock(&waiting_lock);
                start_due_sounds(0);
                Render r(400);
                // Both ways of rendering: frame by frame, and in blocks
                // (which render runs of frames one Sound at a time).
                if (compressor) render_block(r.out(), 400, 1000.0);
                else render(r, 0, 400);
                EXPECT_TRUE(all_finite(r));
                EXPECT_TRUE(delay_lines_finite());
                EXPECT_TRUE(std::isfinite(compressor_gain));
                if (c.runs_on && bad > 0) {
                    EXPECT_TRUE(on_playing(s));
                    relaxed_store(s->end, 0.0f);
                    render(r, 0, 1);
                }
                EXPECT_EQ(playing, nullptr) << "did not finish";
                EXPECT_EQ(active_sounds, 0);

                // A clean Sound after it, once the echoes have died away,
                // sounds exactly as in a fresh engine.
                relaxed_store(bus_delay_time, 0.0f);
                relaxed_store(bus_delay_feedback, 0.0f);
                Render quiet(DELAY_LENGTH + 1);
                render(quiet, 0, DELAY_LENGTH + 1);
                EXPECT_TRUE(all_finite(quiet));
                for (int32_t ch = 0; ch < channel_count; ch++)
                    for (float v : delays[ch].slots) ASSERT_EQ(v, 0.0f);
                if (compressor) continue;
                Sound *clean = new_sound(*ts);
                start(clean);
                Render after(300);
                render(after, 0, 300);
                for (int f = 16; f < 284; f += 17) ASSERT_EQ(after.ch[0][f], ts->data[(size_t)f]) << f;
                engine_reset();
            }
        }
    }
}

TEST(RenderSafety, ABrokenVoiceLeavesTheOthersInTheSameFramesExact) {
    // The broken Sound plays beside a clean one, ahead of it in the list:
    // only its own contribution may be dropped.
    struct Case { const char *name; std::function<void(Sound *)> spoil; };
    const Case cases[] = {
        {"NaN gains", [](Sound *s) { s->fx[0].gain_a = NaN; s->fx[0].gain_b = NaN; }},
        {"infinite gain", [](Sound *s) { s->fx[0].gain_a = INF; }},
        {"NaN low-pass state", [](Sound *s) { s->do_lowpass = 1; s->fx[0].lowpass.y[3] = NaN; }},
        {"crush step 0", [](Sound *s) { s->do_crush = 1; s->crush_step = 0; }},
        {"infinite shape", [](Sound *s) { s->do_shape = 1; s->shape_amount = INF; }},
    };
    auto ts = make_sample(300, 1, [](int64_t f, int) { return 0.9f * std::sin((float)f * 0.3f); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        Sound *clean = new_sound(*ts);
        clean->delay_send = 0.5f;
        clean->delay_time = 0.01f;
        clean->delay_feedback = 0.5f;
        start(clean);
        Sound *bad = new_sound(*ts);
        bad->delay_send = 1.0f;
        sound_prepare(bad);
        c.spoil(bad);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, bad);
        pthread_mutex_unlock(&waiting_lock);
        start_due_sounds(0);
        ASSERT_EQ(playing, bad);
        Render r(1000);
        render(r, 0, 1000);

        engine_reset();
        Sound *alone = new_sound(*ts);
        alone->delay_send = 0.5f;
        alone->delay_time = 0.01f;
        alone->delay_feedback = 0.5f;
        start(alone);
        Render ref(1000);
        render(ref, 0, 1000);
        for (int f = 0; f < 1000; f++) ASSERT_EQ(r.ch[0][f], ref.ch[0][f]) << f;
        engine_reset();
    }
}

TEST(RenderSafety, OutOfRangeChannelCountsRenderNothingAndStillAdvance) {
    // Never set by the panel: below 1 no channel is written, the Sounds
    // still move on so that they end.
    fresh_engine();
    auto ts = make_sample(50, 1, [](int64_t, int) { return 0.5f; });
    Sound *s = new_sound(*ts);
    start(s);
    channel_count = 0;
    Render r(60, 2);
    render(r, 0, 50);
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(r.ch[0][20], 7.0f) << "no channel written";
    channel_count = 2;
}

// --- Allocation ---

TEST(RenderAlloc, BusyScenesOfFiveHundredTwelveVoicesAllocateNothing) {
    // Under a sanitizer only operator new is counted (see alloc_counter.h).
    for (const LaneKind &kind : lane_kinds()) {
        SCOPED_TRACE(kind.name);
        UseLanes lanes(kind.kind);
        fresh_engine(2);
        compressor_on = true;
        shape_gain_compensation = true;
        auto mono = make_sample(50000, 1, [](int64_t f, int) { return 0.8f * std::sin((float)f * 0.05f); });
        auto stereo = make_sample(50000, 2, ramp);
        for (int k = 0; k < MAX_SOUNDS; k++) {
            Sound *s = new_sound(k % 3 == 0 ? *stereo : *mono);
            ASSERT_NE(s, nullptr);
            s->pan = k % 3 == 0 ? 0.5f : (float)(k % 7) / 7.0f;
            s->vowel = k % 5;
            s->lowpass_cutoff = 0.2f;
            s->lowpass_resonance = 0.4f;
            s->highpass_cutoff = 0.05f;
            s->highpass_resonance = 0.3f;
            s->bandpass_freq = k % 2 ? 0.3f : -0.3f;
            s->bandpass_q = 1.0f;
            s->coarse = k % 2 ? 3 : -3;
            s->shape_on = 1;
            s->shape_amount = 0.5f;
            s->crush = k % 2 ? 6 : -6;
            s->attack = 0.01f;
            s->hold = 0.02f;
            s->release = 0.5f;
            s->delay_send = 0.3f;
            s->delay_time = 0.05f;
            s->delay_feedback = 0.6f;
            s->loops = 3;
            s->accelerate = k % 4 ? 0.0f : 0.5f;
            s->speed = k % 2 ? 1.0f : -1.0f;
            sound_prepare(s);
            pthread_mutex_lock(&waiting_lock);
            waiting_insert(&waiting, s);
            pthread_mutex_unlock(&waiting_lock);
        }
        Render r(1024);
        dsp_clock_calibrate();
        alloc_counter_start();
        start_due_sounds(0);
        for (int block = 0; block < 8; block++) {
            // A gain ramp on top of the counters, from the fourth block on.
            if (block == 3) audio_set_output_gain(0.5f);
            render_block(r.out(), 1024, 1.0 + block * 1024 / 44100.0);
        }
        EXPECT_EQ(active_sounds, MAX_SOUNDS);
        // And the fade of every voice at once.
        audio_silence_all();
        render_block(r.out(), 1024, 1.0 + 8 * 1024 / 44100.0);
        alloc_counter_stop();
        EXPECT_EQ(active_sounds, 0);
        EXPECT_EQ(alloc_counter_total(), 0);
        EXPECT_TRUE(all_finite(r));
        engine_reset();
    }

    // The counter itself sees allocations, by malloc where it can.
    static void *volatile sink;
    alloc_counter_start();
    if (ALLOC_COUNTER_COUNTS_MALLOC) sink = malloc(16);
    else sink = new char[16];
    alloc_counter_stop();
    if (ALLOC_COUNTER_COUNTS_MALLOC) free(sink);
    else delete[] (char *)sink;
    EXPECT_EQ(alloc_counter_total(), 1);
}

// --- Threads ---

TEST(RenderThreads, PlaysFromAnotherThreadWhileRendering) {
    // The OSC side allocates, prepares and queues Sounds while the audio
    // side renders blocks; every Sound must finish and be released.
    fresh_engine(2);
    auto ts = make_sample(300, 1, [](int64_t, int) { return 0.5f; });
    std::atomic<bool> done{false};
    std::atomic<int> played{0};
    std::thread watchdog([&] {
        for (int k = 0; k < 600 && !done.load(); k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load()) {
            fprintf(stderr, "render thread test hung\n");
            std::abort();
        }
    });
    std::thread osc([&] {
        for (int k = 0; k < 2000; k++) {
            Sound *s = new_sound(*ts);
            if (!s) {
                std::this_thread::yield();
                continue;
            }
            s->delay_send = 0.2f;
            s->lowpass_cutoff = 0.2f;
            s->lowpass_resonance = 0.2f;
            s->timestamp = 0;
            sound_prepare(s);
            pthread_mutex_lock(&waiting_lock);
            waiting_insert(&waiting, s);
            pthread_mutex_unlock(&waiting_lock);
            played++;
        }
    });
    Render r(256);
    for (int block = 0; block < 400; block++) render_block(r.out(), 256, 1.0 + block * 256 / 44100.0);
    osc.join();
    for (int block = 0; block < 10 && (playing || waiting); block++) render_block(r.out(), 256, 100.0);
    done = true;
    watchdog.join();
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(active_sounds, 0);
    EXPECT_GT(played.load(), 0);
    for (int k = 0; k < MAX_SOUNDS; k++) EXPECT_EQ(sound_pool[k].in_use, 0) << k;
    EXPECT_TRUE(all_finite(r));
}

TEST(RenderThreads, SilenceAllAndGainChangesWhileSoundsArriveAndPlay) {
    // A sender queues Sounds, the window silences everything and moves the
    // gain, and another reads the counters, all while blocks are rendered;
    // afterwards every record is back in the pool and the counts agree.
    fresh_engine(2);
    auto ts = make_sample(20000, 1, [](int64_t, int) { return 0.5f; });
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
        for (int k = 0; k < 600 && !done.load(); k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load()) {
            fprintf(stderr, "silence thread test hung\n");
            std::abort();
        }
    });
    std::thread sender([&] {
        for (int k = 0; k < 3000; k++) {
            Sound *s = new_sound(*ts);
            if (!s) {
                std::this_thread::yield();
                continue;
            }
            // Some due at once, some a little later, some far ahead.
            s->timestamp = k % 3 == 0 ? 0.0 : 1.0 + (double)(k % 50) / 100.0 + (k % 7 == 0 ? 100.0 : 0.0);
            sound_prepare(s);
            pthread_mutex_lock(&waiting_lock);
            waiting_insert(&waiting, s);
            pthread_mutex_unlock(&waiting_lock);
        }
    });
    std::thread window([&] {
        for (int k = 0; k < 200 && !stop.load(); k++) {
            if (k % 10 == 0) audio_silence_all();
            audio_set_output_gain(k % 2 ? 0.5f : 2.0f);
            float seen = 0;
            for (int c = 0; c < 2; c++) seen += relaxed_load(engine_counters.peak[c]);
            seen += relaxed_load(engine_counters.dsp_load) + counters_window_max(engine_counters.late_max);
            EXPECT_TRUE(std::isfinite(seen));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Render r(256);
    for (int block = 0; block < 400; block++) render_block(r.out(), 256, 1.0 + block * 256 / 44100.0);
    sender.join();
    stop = true;
    window.join();
    audio_silence_all();
    for (int block = 0; block < 10; block++) render_block(r.out(), 256, 2.0 + block * 256 / 44100.0);
    done = true;
    watchdog.join();
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(active_sounds, 0);
    EXPECT_EQ(relaxed_load(engine_counters.waiting), 0);
    for (int k = 0; k < MAX_SOUNDS; k++) EXPECT_EQ(sound_pool[k].in_use, 0) << k;
    EXPECT_TRUE(all_finite(r));
}

TEST(RenderThreads, CounterTextsAreReadWhole) {
    // One writer switches between a long and a short text; a reader must
    // only ever see one of the two, never a mix.
    CounterText text = {};
    const std::string long_text(COUNTER_TEXT - 1, 'a'), short_text = "bd:3";
    counter_text_set(&text, short_text.c_str());
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int k = 0; k < 600 && !done.load(); k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load()) {
            fprintf(stderr, "counter text test hung\n");
            std::abort();
        }
    });
    std::thread writer([&] {
        for (int k = 0; k < 20000; k++) counter_text_set(&text, (k % 2 ? long_text : short_text).c_str());
    });
    // Read as fast as it writes, the reader may give up (an empty text) but
    // must never give a mix.
    int torn = 0, whole = 0;
    char got[COUNTER_TEXT];
    for (int reads = 0; reads < 20000; reads++) {
        counter_text_get(&text, got, sizeof got);
        if (got == long_text || got == short_text) whole++;
        else if (got[0] != '\0') torn++;
    }
    writer.join();
    done = true;
    watchdog.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(whole, 0);
    // A shorter destination is cut and terminated.
    counter_text_get(&text, got, 3);
    EXPECT_EQ(std::string(got), "aa");
}

// Two samples whose data lie 12 GB apart, further than the lanes' 32-bit
// offsets reach from one base: Sounds of the two alternate on the playing
// list, so groups must end where the next Sound's data is out of reach, and
// every kind of lanes still renders exactly what frame by frame rendering
// does (and, under ASan, reads nothing else).
TEST(RenderBlocks, SampleDataFarApartInMemoryRendersExactly) {
    const size_t span = (size_t)20 << 30, gap = (size_t)12 << 30, piece = (size_t)1 << 20;
    void *area = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) GTEST_SKIP() << "no 20 GB of address space to reserve";
    float *data[2] = {(float *)area, (float *)((char *)area + gap)};
    Sample samples[2] = {};
    for (int n = 0; n < 2; n++) {
        ASSERT_EQ(mprotect(data[n], piece, PROT_READ | PROT_WRITE), 0);
        const int64_t frames = 20000;
        for (int64_t f = 0; f < frames; f++) data[n][f] = (n ? 0.3f : 0.6f) * std::sin((float)f * (n ? 0.013f : 0.029f));
        snprintf(samples[n].name, sizeof samples[n].name, "far:%d", n);
        samples[n].info.frames = frames;
        samples[n].info.channels = 1;
        samples[n].info.samplerate = 44100;
        samples[n].data = data[n];
    }
    auto render_scene = [&](bool blocks, int kind) {
        UseLanes lanes(kind);
        fresh_engine(2);
        for (int k = 0; k < 14; k++) {
            Sound *s = sound_alloc();
            fill_as_handled(s, samples[k % 2].name, (double)k * 100 / 44100.0, [k](PlayEvent &e) {
                leave_the_bus_delay(e);
                e.values[PLAY_SPEED].f = 0.5f + (float)k * 0.1f;
                e.values[PLAY_GAIN_SETTING].f = 1.6817928f;  // a gain of 0.5
                e.values[PLAY_PAN].f = (float)k / 14.0f;
                e.values[PLAY_LOWPASS_FREQUENCY].f = 9000;   // a cutoff of 0.3
                e.values[PLAY_LOWPASS_RESONANCE].f = k % 3 ? 0.2f : 0.0f;
            });
            s->sample = &samples[k % 2];
            sound_prepare(s);
            pthread_mutex_lock(&waiting_lock);
            waiting_insert(&waiting, s);
            pthread_mutex_unlock(&waiting_lock);
        }
        Render r(8192);
        for (int32_t done = 0; done < 8192; done += 1024) {
            float *out[2] = {r.ch[0].data() + done, r.ch[1].data() + done};
            const double base = (double)done / 44100.0;
            if (blocks) {
                render_block(out, 1024, base);
            } else {
                for (int32_t i = 0; i < 1024; i++) {
                    render_frame(out, i, base + (double)i / 44100.0);
                    start_due_sounds(base + (double)i / 44100.0);
                }
            }
        }
        EXPECT_EQ(active_sounds, 14);
        engine_reset();
        return r.ch;
    };
    const auto want = render_scene(false, LANES_BEST);
    for (const LaneKind &kind : lane_kinds()) {
        SCOPED_TRACE(kind.name);
        const auto got = render_scene(true, kind.kind);
        for (int c = 0; c < 2; c++) EXPECT_TRUE(same_bits(got[(size_t)c], want[(size_t)c])) << "channel " << c;
    }
    munmap(area, span);
}

// sound_alloc on another thread steals a voice while blocks render: with
// every kind of lanes, the stolen voice fades out over its last frames from
// where it is, down by 1/16 a frame, rather than stopping dead (which it
// would if the lanes read its end only when a run began, or published its
// playhead only then). Eight voices play, the seven beside the stolen one
// with costly chains, so that their lanes, and the stolen one's among them,
// render nearly all the time and each frame is long enough for the renderer
// to see the new end within a frame or two of the playhead sound_alloc read.
TEST(RenderThreads, AVoiceStolenWhileBlocksRenderFadesOutFromWhereItIs) {
    auto dc = make_sample(400000, 1, [](int64_t, int) { return 0.5f; });
    for (const LaneKind &kind : lane_kinds()) {
        SCOPED_TRACE(kind.name);
        UseLanes lanes(kind.kind);
        fresh_engine(2);
        // The oldest voice alone on channel 0 (pan 0); every other on
        // channel 1 (pan 1), adding +0 to channel 0.
        for (int k = 0; k < 8; k++) {
            Sound *s = new_sound(*dc);
            ASSERT_NE(s, nullptr);
            s->timestamp = k * 1e-3;
            if (k > 0) {
                s->pan = 1.0f;
                s->vowel = k % 5;
                s->crush = -6;
                s->lowpass_cutoff = 0.2f;
                s->lowpass_resonance = 0.3f;
            }
            start(s);
        }
        start_due_sounds(1.0);
        ASSERT_EQ(active_sounds, 8);
        ASSERT_EQ(sound_pool[0].fx[0].out_a, 0);

        // Blocks render until two after the steal, however long the other
        // thread takes to be scheduled on a busy machine.
        constexpr int32_t BLOCK = 1024;
        std::atomic<int> rendered{0};
        std::atomic<bool> done{false}, stolen{false};
        std::thread watchdog([&] {
            for (int k = 0; k < 600 && !done.load(); k++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done.load()) {
                fprintf(stderr, "steal test hung\n");
                std::abort();
            }
        });
        std::thread osc([&] {
            while (rendered.load() < 4) std::this_thread::yield();
            // Into the next block: eight play, so the oldest is shortened.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            EXPECT_NE(sound_alloc(), nullptr);
            stolen = true;
        });
        std::vector<float> heard;
        Render r(BLOCK);
        for (int b = 0, after = 0; after < 2; b++) {
            const bool was_stolen = stolen.load();
            render_block(r.out(), BLOCK, 1.0 + b * BLOCK / 44100.0);
            heard.insert(heard.end(), r.ch[0].begin(), r.ch[0].end());
            rendered++;
            if (was_stolen) after++;
        }
        osc.join();
        done = true;
        watchdog.join();

        // Past the fade-in: 0.5 until the steal, then (q / 16) * 0.5 for q
        // falling by one a frame to 1, then silence.
        size_t f = 16;
        while (f < heard.size() && heard[f] == 0.5f) f++;
        ASSERT_LT(f, heard.size()) << "the voice was not stolen";
        const float first = heard[f] / 0.5f / 0.0625f;
        EXPECT_GE(first, 8.0f) << "the fade began " << 16 - first << " frames late, at frame " << f;
        const int32_t q0 = (int32_t)first;
        ASSERT_EQ((float)q0, first) << "not a step of the fade: " << heard[f];
        for (int32_t q = q0; q >= 1; q--, f++) ASSERT_EQ(heard[f], 0.5f * ((float)q * 0.0625f)) << q;
        for (; f < heard.size(); f++) ASSERT_EQ(heard[f], 0.0f) << f;
        EXPECT_EQ(active_sounds, 7);
        engine_reset();
    }
}

// The kinds of lanes: each one this machine has can be selected, AVX2 only
// where the CPU has it, and a kind that cannot be had leaves the selection
// as it was.
// The envelope's exponential in every kind of lanes gives the library's
// float, bit for bit: over a spread of every float pattern, and densely
// over the values an envelope takes ([-3, 0], where a lane near a tie goes
// to the library about once in 16,000). With VORN_EXP_EVERY_FLOAT=1 in the
// environment it goes through all 2^32 floats instead (a few minutes per
// kind): build/tests/engine_render_test --gtest_filter='RenderLanes.Exp*'.
TEST(RenderLanes, ExpOfTheEnvelopeIsTheLibrarysForEveryKind) {
    const bool every = getenv("VORN_EXP_EVERY_FLOAT") && strcmp(getenv("VORN_EXP_EVERY_FLOAT"), "1") == 0;
    struct Range { const char *name; uint64_t first, count, step; };
    const Range ranges[] = {
        {"every float", 0, (uint64_t)1 << 32, 1},
        {"a spread of all patterns", 7, ((uint64_t)1 << 32) / 4099, 4099},
        // 0x80000000 (-0) up to 0xc0400000 (-3).
        {"the envelope's [-3, 0]", 0x80000000u, 0x40400000u / 61, 61},
        {"past the top of the range (84 to 108)", 0x42a80000u, 1 << 20, 3},
    };
    for (const LaneKind &k : lane_kinds()) {
        if (k.kind == LANES_BEST) continue;
        SCOPED_TRACE(k.name);
        for (const Range &r : ranges) {
            if ((r.step == 1) != every) continue;
            SCOPED_TRACE(r.name);
            EXPECT_EQ(render_lanes_exp_check(k.kind, r.first, r.count, r.step), 0);
        }
    }
    EXPECT_EQ(render_lanes_exp_check(-5, 0, 8, 1), -1);
}

TEST(RenderLanes, SelectsWhatTheMachineHas) {
    EXPECT_EQ(render_lanes_select(LANES_PORTABLE), 1);
    EXPECT_EQ(render_lanes_kind(), LANES_PORTABLE);
    EXPECT_EQ(render_lanes_width(), 4);
#if defined(__x86_64__)
    EXPECT_EQ(render_lanes_select(LANES_SSE2), 1);
    EXPECT_EQ(render_lanes_width(), 4);
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    EXPECT_EQ(render_lanes_select(LANES_AVX2), avx2 ? 1 : 0);
    EXPECT_EQ(render_lanes_kind(), avx2 ? LANES_AVX2 : LANES_SSE2);
    EXPECT_EQ(render_lanes_width(), avx2 ? 8 : 4);
    EXPECT_EQ(render_lanes_select(LANES_BEST), 1);
    EXPECT_EQ(render_lanes_kind(), avx2 ? LANES_AVX2 : LANES_SSE2);
#else
    EXPECT_EQ(render_lanes_select(LANES_SSE2), 0);
    EXPECT_EQ(render_lanes_select(LANES_AVX2), 0);
    EXPECT_EQ(render_lanes_kind(), LANES_PORTABLE);
#endif
    const int before = render_lanes_kind();
    EXPECT_EQ(render_lanes_select(99), 0);
    EXPECT_EQ(render_lanes_kind(), before);
    render_lanes_select(LANES_BEST);
}
