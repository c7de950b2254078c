// The set recorder: the header names the settings in force, every message
// reads back through vorn-render's parser as it was received, the
// performer's controls land in the file when and where the output took
// them (and a set played through the engine bounces with them as it
// sounded), a full queue counts what it loses without making the OSC thread
// wait, and a recording that cannot be written says so and stops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/audio.h"
#include "fixtures.h"
#include "log/log.h"
#include "osc/server.h"
#include "record/record.h"
#include "render/render.h"
#include "render/score.h"
#include "samples/samples.h"

namespace {

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void record(lo_message m) {
    record_play(lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m);
}

// A full /play whose time carries n, so that order can be checked. The times
// lie in the past: a recording's bounce leaves out what was due more than a
// minute after it arrived.
constexpr int PAST = 1700000000;
lo_message numbered(int n, const char *name = "bd") {
    PlayArgs p;
    p.time = (double)PAST + n;
    p.name = name;
    p.index = (float)(n % 7);
    return make_play_message(p);
}

TEST(RecordFile, HeaderNamesTheSettingsInForce) {
    log_init();
    TempDir dir;
    dir.mkdir("kit");
    engine_sample_rate = 48000;
    channel_count = 4;
    relaxed_store(output_gain, render_output_gain(-6));
    relaxed_store(compressor_on, false);
    relaxed_store(shape_gain_compensation, true);
    char *root_before = samples_root;
    const std::string root = (dir / "kit").string();
    samples_root = strdup(root.c_str());
    const std::string path = (dir / "set.txt").string();

    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
    EXPECT_EQ(record_running(), 1);
    EXPECT_STREQ(record_path(), path.c_str());
    record_stop();
    EXPECT_EQ(record_running(), 0);
    free(samples_root);
    samples_root = root_before;

    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("# Vorn set recording", 0), 0u) << text;
    EXPECT_NE(text.find("# version: " VORN_VERSION "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# started: 20"), std::string::npos) << text;
    // What vorn-render takes from it.
    Score score;
    std::string error;
    ASSERT_FALSE(score_parse(text, "set.txt", &score, &error));
    EXPECT_EQ(error, "set.txt: no /play events");
    const ScoreHeader &h = score.header;
    EXPECT_TRUE(h.recorded);
    EXPECT_EQ(h.version, VORN_VERSION);
    EXPECT_EQ(h.rate, 48000);
    EXPECT_EQ(h.channels, 4);
    ASSERT_TRUE(h.output_gain.has_value());
    EXPECT_EQ(*h.output_gain, render_output_gain(-6));
    ASSERT_TRUE(h.gain_db.has_value());
    EXPECT_NEAR(*h.gain_db, -6, 0.01);
    EXPECT_EQ(h.compressor, false);
    EXPECT_EQ(h.shape_compensation, true);
    EXPECT_EQ(h.samples_root, std::filesystem::canonical(dir / "kit").string() + "/");
    EXPECT_NE(log_text().find("recording the set to " + path + "\n"), std::string::npos);
    EXPECT_NE(log_text().find("recording " + path + " stopped: 0 /play messages written, 0 lost\n"),
              std::string::npos)
        << log_text();
}

// Whatever a sender puts in a /play comes back from the file as it was sent:
// floats to the bit, 64-bit numbers, symbols, and the types only unused
// positions may carry; short messages and undecodable ones keep their place,
// and vorn-render skips the latter as the handler drops them.
TEST(RecordFile, EveryMessageReadsBackAsReceived) {
    log_init();
    TempDir dir;
    const std::string path = (dir / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();

    const float odd_floats[] = {0.1f, -0.0f, 1e-30f, 3.4e38f, INFINITY, -INFINITY, NAN,
                                1.17549435e-38f / 4, 123456.789f, -2.5f};
    std::vector<lo_message> sent;
    for (float v : odd_floats) {
        lo_message m = numbered((int)sent.size(), "kit \"odd\"name");
        lo_arg **argv = lo_message_get_argv(m);
        memcpy(argv[11], &v, sizeof v);  // lowpass_frequency
        memcpy(argv[7], &v, sizeof v);   // speed
        sent.push_back(m);
    }
    {
        // Other numeric types where numbers belong, a symbol where text does,
        // and every other type at the positions nobody reads.
        lo_message m = lo_message_new();
        lo_message_add_int64(m, PAST + 10);
        lo_message_add_int32(m, 250000);
        lo_message_add_double(m, 0.56250000000000011);
        lo_message_add_symbol(m, "sym'bol");
        uint8_t midi[4] = {0x90, 60, 127, 0};
        lo_message_add_midi(m, midi);
        lo_message_add_float(m, 0);
        lo_message_add_float(m, 1);
        lo_message_add_double(m, -1.25);
        lo_message_add_float(m, 0.5f);
        const char bytes[3] = {'x', 0, ' '};
        lo_blob blob = lo_blob_new(3, bytes);
        lo_message_add_blob(m, blob);
        lo_blob_free(blob);
        lo_message_add_string(m, "a");
        for (int i = 11; i <= 14; i++) lo_message_add_float(m, 0);
        lo_message_add_true(m);
        lo_message_add_float(m, 2);
        lo_message_add_int64(m, 5000000000LL);
        sent.push_back(m);
    }
    {
        lo_message m = lo_message_new();   // 15 arguments, the least that sounds
        lo_message_add_int32(m, PAST + 11);
        lo_message_add_int32(m, 5);
        lo_message_add_float(m, 0.5f);
        lo_message_add_string(m, "sn");
        for (int i = 4; i <= 9; i++) lo_message_add_float(m, i == 7 ? -1.0f : 0.0f);
        lo_message_add_string(m, "");
        for (int i = 11; i <= 14; i++) lo_message_add_float(m, 0);
        sent.push_back(m);
    }
    {
        // Undecodable: a number where the sample name belongs.
        lo_message m = lo_message_new();
        lo_message_add_int32(m, PAST + 12);
        lo_message_add_int32(m, 0);
        lo_message_add_float(m, 1);
        lo_message_add_float(m, 1);
        for (int i = 4; i <= 14; i++) lo_message_add_nil(m);
        sent.push_back(m);
    }
    const double before = (double)time(nullptr);
    for (lo_message m : sent) record(m);
    record_stop();
    const double after = (double)time(nullptr) + 1;

    const std::string text = read_file(path);
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "set.txt", &score, &error)) << error << "\n" << text;
    EXPECT_EQ(record_written(), sent.size());
    EXPECT_EQ(record_lost(), 0u);
    ASSERT_EQ(score.events.size(), sent.size() - 1);
    ASSERT_EQ(score.warnings.size(), 1u);
    EXPECT_NE(score.warnings[0].find("/play argument 3 has type 'f' where a text belongs"),
              std::string::npos)
        << score.warnings[0];

    for (size_t k = 0; k < std::size(odd_floats); k++) {
        SCOPED_TRACE(odd_floats[k]);
        const ScoreEvent &e = score.events[k];
        EXPECT_EQ(e.values[0].i, PAST + (int)k);
        EXPECT_EQ(score_text(score, e, 3), "kit \"odd\"name");
        for (int position : {7, 11}) {
            if (std::isnan(odd_floats[k]))
                EXPECT_TRUE(std::isnan(e.values[position].f));
            else
                EXPECT_EQ(memcmp(&e.values[position].f, &odd_floats[k], 4), 0)
                    << e.values[position].f;
        }
        EXPECT_EQ(score_sample_name(score, e), "kit \"odd\"name" +
                                                   (k % 7 ? ":" + std::to_string(k % 7) : ""));
    }
    const ScoreEvent &converted = score.events[std::size(odd_floats)];
    EXPECT_DOUBLE_EQ(converted.time, PAST + 10.25);
    EXPECT_EQ(converted.values[2].f, (float)0.56250000000000011);
    EXPECT_EQ(score_text(score, converted, 3), "sym'bol");
    EXPECT_EQ(converted.values[7].f, -1.25f);
    EXPECT_EQ(converted.values[16].f, 2.0f);
    EXPECT_EQ(converted.values[17].i, INT32_MAX);  // the handler saturates 64-bit numbers
    const ScoreEvent &shorter = score.events[std::size(odd_floats) + 1];
    EXPECT_EQ(shorter.values[1].i, 5);
    EXPECT_EQ(shorter.values[7].f, -1.0f);
    EXPECT_EQ(shorter.values[16].f, 0.0f);

    // Each line carries the time it arrived, as oscdump's column does.
    std::istringstream lines(text);
    std::string line;
    int tagged = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const double arrived = (double)std::stoul(line.substr(0, 8), nullptr, 16) - 2208988800.0;
        EXPECT_GE(arrived, before - 1);
        EXPECT_LE(arrived, after);
        tagged++;
    }
    EXPECT_EQ(tagged, (int)sent.size());
    for (lo_message m : sent) lo_message_free(m);
}

// A message this line format cannot carry is counted as lost and noted in
// the file, and the messages around it keep their lines.
TEST(RecordFile, TextsTheFormatCannotHoldAreCountedAsLost) {
    log_init();
    TempDir dir;
    const std::string path = (dir / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1);
    const char *names[] = {"bd", "two\nlines", "quote\" blank", "sn"};
    for (const char *name : names) {
        lo_message m = numbered(0, name);
        record(m);
        lo_message_free(m);
    }
    record_stop();
    EXPECT_EQ(record_written(), 2u);
    EXPECT_EQ(record_lost(), 2u);
    const std::string text = read_file(path);
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "set.txt", &score, &error)) << error << text;
    ASSERT_EQ(score.events.size(), 2u);
    EXPECT_EQ(score_text(score, score.events[0], 3), "bd");
    EXPECT_EQ(score_text(score, score.events[1], 3), "sn");
    EXPECT_EQ(score.header.lost, 2);
    EXPECT_NE(log_text().find("2 /play messages written, 2 lost"), std::string::npos) << log_text();
}

// What the audio thread notes reaches the file after the messages it names,
// and reads back: the clock and the bus at the start, a restart, and each
// admission naming its message by the number record_play gave it, which the
// reader finds again across a message lost for its text.
TEST(RecordFile, EngineNotesNameTheirMessagesAndReadBack) {
    log_init();
    TempDir dir;
    const std::string path = (dir / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1);
    void (*hook)(const EngineNote *) = relaxed_load(engine_note_hook);
    ASSERT_NE(hook, nullptr);
    const char *names[] = {"bd", "two\nlines", "sn", "hh"};
    std::vector<uint64_t> numbers;
    for (const char *name : names) {
        lo_message m = numbered(0, name);
        numbers.push_back(record_play(lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m));
        lo_message_free(m);
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4}));
    EngineNote bus = {};
    bus.kind = NOTE_BUS;
    bus.frame = 2048;
    bus.message = 1024;
    bus.anchor = 1797895000.6843871;
    bus.anchor_frame = 0;
    bus.offset = 0.12500000186264515;
    bus.compressor = 0.25f;
    bus.gain = 2.0142808f;
    hook(&bus);
    // Admitted out of their order, as a sample that loads late makes them.
    for (uint64_t n : {4, 1, 3}) {
        EngineNote admit = {};
        admit.kind = NOTE_ADMIT;
        admit.frame = 3072 + 1024 * (int64_t)(n == 3);
        admit.message = n;
        hook(&admit);
    }
    EngineNote restart = {};
    restart.kind = NOTE_CLOCK;
    restart.frame = 5120;
    restart.anchor = bus.anchor + 1.5;
    restart.offset = bus.offset;
    hook(&restart);
    record_stop();
    const std::string text = read_file(path);
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "set.txt", &score, &error)) << error << text;
    EXPECT_EQ(score.header.with_engine, true);
    ASSERT_TRUE(score.bus.has_value()) << text;
    EXPECT_EQ(score.bus->frame, 2048);
    EXPECT_EQ(score.bus->block_frames, 1024);
    EXPECT_EQ(score.bus->compressor, 0.25f);
    EXPECT_EQ(score.bus->gain, 2.0142808f);
    ASSERT_EQ(score.clocks.size(), 2u);
    EXPECT_EQ(score.clocks[0].frame, 0);
    EXPECT_EQ(score.clocks[0].anchor, bus.anchor);
    EXPECT_EQ(score.clocks[0].offset, bus.offset);
    EXPECT_EQ(score.clocks[1].frame, 5120);
    EXPECT_EQ(score.clocks[1].anchor, restart.anchor);
    ASSERT_EQ(score.admits.size(), 3u);
    ASSERT_EQ(score.events.size(), 3u);
    const char *admitted[] = {"hh", "bd", "sn"};
    const int64_t frames[] = {3072, 3072, 4096};
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(score.admits[k].frame, frames[k]);
        const ScoreEvent *e = nullptr;
        for (const ScoreEvent &one : score.events)
            if (one.message == score.admits[k].message) e = &one;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(score_text(score, *e, 3), admitted[k]);
    }
}

// The writer is held up (a slow disk): the OSC thread goes on queueing
// without waiting, counts what no longer fits, and the file says where
// messages went missing.
TEST(RecordQueueThreads, AFullQueueCountsLostMessagesWithoutWaiting) {
    Watchdog watchdog(60);
    log_init();
    TempDir dir;
    const std::string path = (dir / "slow.txt").string();
    record_queue_bytes = 8192;
    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
    std::atomic_ref<int32_t>(record_writer_held).store(1);

    constexpr int SENT = 3000;
    for (int n = 0; n < SENT; n++) {
        lo_message m = numbered(n);
        record(m);
        lo_message_free(m);
    }
    // Every message was either queued or counted, while nothing was read;
    // the main thread's controls likewise.
    EXPECT_GT(record_lost(), 0u);
    constexpr int CONTROLS = RECORD_CONTROLS + 44;
    for (int n = 0; n < CONTROLS; n++) record_set_output_gain(render_output_gain((float)(n % 40)));
    EXPECT_GE(record_controls_lost(), 44u);

    std::atomic_ref<int32_t>(record_writer_held).store(0);
    record_stop();
    record_queue_bytes = RECORD_QUEUE_BYTES;
    const std::string text = read_file(path);

    const uint64_t written = record_written(), lost = record_lost();
    EXPECT_EQ(written + lost, (uint64_t)SENT);
    EXPECT_EQ(record_controls_written() + record_controls_lost(), (uint64_t)CONTROLS);
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "slow", &score, &error)) << error;
    EXPECT_EQ(score.events.size(), written);
    EXPECT_EQ(score.header.lost, (int64_t)lost);
    EXPECT_EQ(score.controls.size(), record_controls_written());
    EXPECT_EQ(score.header.lost_controls, (int64_t)record_controls_lost());
    EXPECT_NE(std::find(score.warnings.begin(), score.warnings.end(),
                        "slow: the recording lost " + std::to_string(record_controls_lost()) +
                            " Gain dB changes or Silence all presses; the render lacks them too"),
              score.warnings.end());
    EXPECT_NE(log_text().find("Gain dB changes or Silence all presses lost so far: the queue was full"),
              std::string::npos)
        << log_text();
    // The messages that were kept are in the order they came.
    for (size_t k = 1; k < score.events.size(); k++)
        ASSERT_LT(score.events[k - 1].values[0].i, score.events[k].values[0].i);
    EXPECT_NE(log_text().find("/play messages lost so far: the queue was full"), std::string::npos)
        << log_text();
}

// The OSC thread queues while the main thread starts and stops recordings:
// every file holds whole lines in order, and each message is written or
// counted in the recording it reached.
TEST(RecordQueueThreads, StartAndStopWhileMessagesArrive) {
    Watchdog watchdog(60);
    log_init();
    TempDir dir;
    std::atomic<bool> done{false};
    std::thread osc([&] {
        for (int n = 0; !done.load(); n = (n + 1) % 50000) {
            lo_message m = numbered(n);
            record(m);
            lo_message_free(m);
        }
    });
    struct Stop {
        std::atomic<bool> &done;
        std::thread &osc;
        ~Stop() {
            done = true;
            osc.join();
        }
    } stop{done, osc};
    for (int k = 0; k < 12; k++) {
        SCOPED_TRACE(k);
        const std::string path = (dir / ("set" + std::to_string(k) + ".txt")).string();
        ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
        usleep(20000);
        record_stop();
        const std::string text = read_file(path);
        Score score;
        std::string error;
        const bool parsed = score_parse(text, "set", &score, &error);
        if (record_written() > 0) {
            ASSERT_TRUE(parsed) << error;
        }
        EXPECT_EQ(score.events.size(), record_written());
        EXPECT_EQ(score.header.lost, (int64_t)record_lost());
    }
}

// The performer's controls: each does what the engine call does, and while
// a set is recorded it is written where it came among the messages, timed
// at the first frame of the block after the one the audio thread rendered
// last, on the /play messages' scale (engine time plus clock_offset): an
// SDL2 engine behind the wall clock, a PortAudio one on it, and one that has
// not rendered a block yet, which starts about now.
TEST(RecordControls, LinesSayWhenTheOutputTookThemAndWhatCameBefore) {
    log_init();
    engine_locks_init();
    TempDir dir;
    struct Case { const char *driver; double clock; int32_t frames, rate; double offset; };
    const Case cases[] = {
        {"sdl2", 1700000000.5, 1024, 44100, 0.125},
        {"portaudio", 1700000100.25, 256, 48000, 0},
        {"no block yet", NAN, 0, 44100, 0.125},
    };
    const double engine_clock_before = relaxed_load(engine_clock);
    const int32_t rate_before = engine_sample_rate;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.driver);
        log_clear();
        relaxed_store(engine_clock, c.clock);
        relaxed_store(engine_counters.block_frames, c.frames);
        engine_sample_rate = c.rate;
        relaxed_store(clock_offset, c.offset);
        const std::string path = (dir / (std::string(c.driver) + ".txt")).string();
        ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
        const uint32_t silences_before = relaxed_load(silence_requests);
        for (int n = 0; n < 2; n++) {
            lo_message m = numbered(n);
            record(m);
            lo_message_free(m);
        }
        const double before = (double)time(nullptr);
        const float quieter = render_output_gain(-12);
        record_set_output_gain(quieter);
        EXPECT_EQ(relaxed_load(output_gain), quieter);
        lo_message m = numbered(2);
        record(m);
        lo_message_free(m);
        record_silence_all();
        EXPECT_EQ(relaxed_load(silence_requests), silences_before + 1);
        const double after = (double)time(nullptr) + 1;
        record_stop();
        EXPECT_EQ(record_controls_written(), 2u);
        EXPECT_NE(log_text().find("recording " + path + " stopped: 3 /play messages written, 0 lost; "
                                  "1 Gain dB change and 1 Silence all press\n"),
                  std::string::npos)
            << log_text();

        const std::string text = read_file(path);
        char factor[32];
        snprintf(factor, sizeof factor, "%.9g", (double)quieter);
        EXPECT_NE(text.find(" /vorn/gain ff " + std::string(factor) + " -12.00\n"), std::string::npos) << text;
        Score score;
        std::string error;
        ASSERT_TRUE(score_parse(text, "set.txt", &score, &error)) << error << text;
        ASSERT_EQ(score.events.size(), 3u);
        ASSERT_EQ(score.controls.size(), 2u) << text;
        const ScoreControl &gain = score.controls[0], &silence = score.controls[1];
        EXPECT_EQ(gain.kind, SCORE_GAIN);
        EXPECT_EQ(gain.gain, quieter);
        EXPECT_EQ(gain.after, 2u);
        EXPECT_EQ(silence.kind, SCORE_SILENCE);
        EXPECT_EQ(silence.after, 3u);
        for (const ScoreControl *control : {&gain, &silence}) {
            if (std::isnan(c.clock)) {
                EXPECT_GE(control->time, before - 1);
                EXPECT_LE(control->time, after);
            } else {
                // The time tag's fraction holds the time to well under a
                // microsecond; a double at today's epoch to a quarter of one.
                EXPECT_NEAR(control->time, c.clock + (double)c.frames / c.rate + c.offset, 1e-6);
            }
        }
    }
    relaxed_store(engine_clock, engine_clock_before);
    relaxed_store(engine_counters.block_frames, 0);
    engine_sample_rate = rate_before;
    relaxed_store(clock_offset, 0.0);

    // Without a recording the controls still reach the engine, and nothing
    // is queued for a recording to come.
    const uint32_t silences_before = relaxed_load(silence_requests);
    record_set_output_gain(render_output_gain(6));
    record_silence_all();
    EXPECT_EQ(relaxed_load(output_gain), render_output_gain(6));
    EXPECT_EQ(relaxed_load(silence_requests), silences_before + 1);
    const std::string path = (dir / "later.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1);
    record_stop();
    EXPECT_EQ(record_controls_written(), 0u);
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line[0], '#') << line;
}

TEST(RecordControls, AuditionsAreMarkedAndPlayAsMessagesWhereTheyCame) {
    log_init();
    engine_locks_init();
    TempDir dir;
    const std::string path = (dir / "set.txt").string();
    // Before a recording an audition leaves nothing for one to come.
    lo_message early = numbered(9, "early");
    record_audition(lo_message_get_types(early), lo_message_get_argv(early), lo_message_get_argc(early));
    lo_message_free(early);
    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
    lo_message first = numbered(0), heard = numbered(1, "tone"), last = numbered(2);
    record(first);
    record_audition(lo_message_get_types(heard), lo_message_get_argv(heard), lo_message_get_argc(heard));
    record(last);
    // One too big for its place in the queue is lost, and counted.
    PlayArgs big;
    const std::string long_name(2 * RECORD_AUDITION_BYTES, 'n');
    big.name = long_name.c_str();
    lo_message too_big = make_play_message(big);
    record_audition(lo_message_get_types(too_big), lo_message_get_argv(too_big), lo_message_get_argc(too_big));
    record_stop();
    EXPECT_EQ(record_auditions_written(), 1u);
    EXPECT_EQ(record_controls_lost(), 1u);
    EXPECT_NE(log_text().find("recording " + path + " stopped: 2 /play messages written, 0 lost; 0 Gain dB changes "
                              "and 0 Silence all presses; 1 audition, 1 lost\n"),
              std::string::npos)
        << log_text();

    const std::string text = read_file(path);
    std::istringstream lines(text);
    int marked = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" /vorn/audition iifsffffffsffffffiffffiffffsfffffi ") == 17) {
            marked++;
            EXPECT_NE(line.find(" \"tone\" "), std::string::npos) << line;
        }
    EXPECT_EQ(marked, 1) << text;
    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(text, "set.txt", &score, &error)) << error << text;
    // In the order they came, the audition an ordinary event.
    ASSERT_EQ(score.events.size(), 3u) << text;
    const char *names[] = {"bd", "tone", "bd"};
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(score_text(score, score.events[k], PLAY_SAMPLE_NAME), names[k]);
        EXPECT_EQ(score.events[k].values[PLAY_SECONDS].i, PAST + (int32_t)k);
    }
    lo_message_free(first);
    lo_message_free(heard);
    lo_message_free(last);
    lo_message_free(too_big);
}

// A set played through the engine as the drivers play it (blocks of 1024 on
// a clock an eighth of a second behind the messages' times), with the
// performer turning the gain down while a tone plays and pressing Silence
// all before a hit that had arrived and after which another arrived, then
// bounced: the bounce turns down where the live output did, over the same
// ramp, to the same level, goes silent where it did, leaves out the hit
// that was waiting and plays the one that came after, each to the frame
// relative to the set's first onset.
// The recording notes each sample file of the samples folder once, as it is
// first loaded: those loaded before it started too, one loaded at two rates
// once, and none of another folder.
TEST(RecordFile, SampleFilesAreNotedOnceAsTheyLoad) {
    log_init();
    TempDir dir;
    dir.mkdir("samples/kit");
    dir.mkdir("other/kit");
    ASSERT_TRUE(write_wav(dir / "samples/kit/a.wav", 300, 1, 44100, [](int64_t f, int) { return 0.001f * (float)f; }));
    ASSERT_TRUE(write_wav(dir / "samples/kit/b c.wav", 500, 2, 44100, [](int64_t, int c) { return 0.1f * (float)c; }));
    ASSERT_TRUE(write_wav(dir / "other/kit/z.wav", 100, 1, 44100, [](int64_t, int) { return 0.5f; }));
    char *root_before = samples_root;
    samples_root = strdup((dir / "samples").c_str());
    const std::string other = (dir / "other").string();
    ASSERT_NE(sample_bank_load("kit:0", samples_root, 44100), nullptr) << log_text();
    ASSERT_NE(sample_bank_load("kit:0", other.c_str(), 44100), nullptr) << log_text();
    const std::string path = (dir / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
    ASSERT_NE(sample_bank_load("kit:1", samples_root, 48000), nullptr) << log_text();
    ASSERT_NE(sample_bank_load("kit:2", samples_root, 22050), nullptr) << log_text();  // a.wav again
    lo_message m = numbered(1, "kit");
    record(m);
    lo_message_free(m);
    record_stop();
    free(samples_root);
    samples_root = root_before;

    Score score;
    std::string error;
    ASSERT_TRUE(score_parse(read_file(path), "set", &score, &error)) << error;
    const std::vector<ScoreSampleFile> &files = score.header.sample_files;
    ASSERT_EQ(files.size(), 2u) << read_file(path);
    const char *const want[] = {"kit/a.wav", "kit/b c.wav"};
    for (size_t k = 0; k < 2; k++) {
        SCOPED_TRACE(want[k]);
        EXPECT_EQ(files[k].path, want[k]);
        const std::string full = (dir / "samples" / want[k]).string();
        struct stat st;
        ASSERT_EQ(stat(full.c_str(), &st), 0);
        EXPECT_EQ(files[k].size, (int64_t)st.st_size);
        EXPECT_EQ(files[k].modified_ns, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec);
        const int fd = open(full.c_str(), O_RDONLY);
        uint64_t hash = 0;
        ASSERT_EQ(sample_bank_hash(fd, &hash), 1);
        close(fd);
        EXPECT_EQ(files[k].hash, hash);
    }
    EXPECT_NE(files[0].hash, files[1].hash);
    EXPECT_EQ(score.events.size(), 1u);
}

TEST(RecordControls, ABounceFollowsTheLiveGainAndSilence) {
    log_init();
    TempDir dir;
    const int rate = 44100;
    dir.mkdir("samples/ctltone");
    dir.mkdir("samples/ctlhit");
    ASSERT_TRUE(write_wav(dir / "samples/ctltone/0.wav", 3 * rate, 1, rate,
                          [](int64_t, int) { return 0.25f; }));
    ASSERT_TRUE(write_wav(dir / "samples/ctlhit/0.wav", 4000, 1, rate, [](int64_t, int) { return 0.5f; }));
    char *root_before = samples_root;
    char *root = strdup((dir / "samples").c_str());
    samples_root = root;
    engine_sample_rate = rate;
    channel_count = 1;
    relaxed_store(output_gain, 16.0f);
    relaxed_store(compressor_on, false);
    relaxed_store(shape_gain_compensation, false);
    engine_locks_init();
    ASSERT_EQ(delays_create(), 1);
    engine_reset();
    for (const char *name : {"ctltone", "ctlhit"})
        ASSERT_NE(sample_bank_find_or_load(name, samples_root, rate), nullptr) << log_text();
    relaxed_store(clock_offset, 0.125);
    const std::string path = (dir / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();

    // The live set. Engine time 0 is block 0's first frame; a message due
    // at engine time t carries B0 + 0.125 + t.
    const double B0 = 1700000000.0;
    const auto play = [&](const char *name, double t) {
        PlayArgs p;
        p.time = B0 + 0.125 + t;
        p.name = name;
        p.gain = 2;  // the sample's values times the output gain
        lo_message m = make_play_message(p);
        play_handler("/play", lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m,
                     nullptr);
        lo_message_free(m);
    };
    constexpr int BLOCK = 1024, BLOCKS = 150, GAIN_BLOCK = 65, SILENCE_BLOCK = 90;
    std::vector<float> live((size_t)BLOCK * BLOCKS);
    double base = B0;
    for (int j = 0; j < BLOCKS; j++) {
        if (j == 2) play("ctltone", 0.5);
        if (j == 70) play("ctlhit", 2.5);     // waiting at the press: never heard
        if (j == GAIN_BLOCK) record_set_output_gain(4.0f);
        if (j == SILENCE_BLOCK) record_silence_all();
        if (j == SILENCE_BLOCK + 1) play("ctlhit", 2.25);  // after the press: heard
        float *out[1] = {live.data() + (size_t)j * BLOCK};
        render_block(out, BLOCK, base);
        base += (double)BLOCK / (double)rate;
    }
    record_stop();
    relaxed_store(clock_offset, 0.0);

    Score score;
    std::string error;
    ASSERT_TRUE(score_load(path, &score, &error)) << error;
    ASSERT_EQ(score.events.size(), 3u);
    ASSERT_EQ(score.controls.size(), 2u);
    RenderSettings settings;
    settings.samples_root = *score.header.samples_root;
    settings.rate = *score.header.rate;
    settings.channels = *score.header.channels;
    settings.output_gain = *score.header.output_gain;
    settings.compressor = *score.header.compressor;
    settings.preroll = 1;
    RenderReport report;
    const std::string bounce_path = (dir / "bounce.wav").string();
    ASSERT_EQ(render_score(score, settings, bounce_path, &report, &error), RENDER_OK) << error;
    const std::vector<float> bounce = read_wav(bounce_path);
    // The render put a root of its own in its place, which it keeps.
    free(root);
    samples_root = root_before;
    EXPECT_EQ(report.gain_changes, 1);
    EXPECT_EQ(report.silences, 1);
    EXPECT_EQ(report.silenced, 1);
    EXPECT_EQ(report.events, 2);

    // What each shows, in frames from its first onset.
    struct Shape {
        int64_t onset = -1, ramp_from = -1, ramp_to = -1, silent_from = -1, hit = -1;
        float before = 0, after = 0, hit_level = 0;
    };
    const auto shape_of = [](const std::vector<float> &x) {
        Shape s;
        size_t i = 0;
        while (i < x.size() && x[i] == 0.0f) i++;
        s.onset = (int64_t)i;
        i += 100;                               // past the fade-in
        if (i >= x.size()) return s;
        s.before = x[i];
        while (i < x.size() && x[i] == s.before) i++;
        s.ramp_from = (int64_t)i;
        while (i + 1 < x.size() && x[i + 1] != x[i]) i++;
        s.ramp_to = (int64_t)i;
        s.after = x[i];
        while (i < x.size() && x[i] != 0.0f) i++;
        s.silent_from = (int64_t)i;
        while (i < x.size() && x[i] == 0.0f) i++;
        s.hit = (int64_t)i;
        if (i + 100 < x.size()) s.hit_level = x[i + 100];
        while (i < x.size() && x[i] != 0.0f) i++;
        for (; i < x.size(); i++)
            if (x[i] != 0.0f) s.hit = -1;      // nothing sounds after the hit
        for (int64_t *f : {&s.ramp_from, &s.ramp_to, &s.silent_from, &s.hit})
            if (*f >= 0) *f -= s.onset;
        return s;
    };
    const Shape l = shape_of(live), b = shape_of(bounce);
    // Live: the ramp starts with the gain's block and lasts 20 ms (882
    // frames); the tone fades out over 16 frames from the silence's block.
    EXPECT_EQ(l.onset + l.ramp_from, GAIN_BLOCK * BLOCK);
    EXPECT_EQ(l.ramp_to - l.ramp_from, 881);
    EXPECT_EQ(l.onset + l.silent_from, SILENCE_BLOCK * BLOCK + FADE_FRAMES);
    EXPECT_GT(l.before, 0.0f);
    EXPECT_EQ(l.after, l.before / 4);
    EXPECT_EQ(l.hit_level, l.after * 2);
    // The bounce, where the frame grids of the two clocks let it be: the
    // messages' times are microseconds, the live blocks are not.
    EXPECT_EQ(b.before, l.before);
    EXPECT_EQ(b.after, l.after);
    EXPECT_EQ(b.hit_level, l.hit_level);
    for (auto [live_at, bounce_at, what] : {std::tuple{l.ramp_from, b.ramp_from, "ramp start"},
                                            std::tuple{l.ramp_to, b.ramp_to, "ramp end"},
                                            std::tuple{l.silent_from, b.silent_from, "silence"},
                                            std::tuple{l.hit, b.hit, "the later hit"}}) {
        SCOPED_TRACE(what);
        EXPECT_GE(bounce_at, 0);
        EXPECT_LE(std::llabs(bounce_at - live_at), 1) << live_at << " live, " << bounce_at << " bounced";
    }
}

// The main thread makes controls while the OSC thread queues messages: each
// control is written after every message whose queueing had ended when it
// was made, and before every one whose queueing began after.
TEST(RecordQueueThreads, ControlsKeepTheirPlaceAmongArrivingMessages) {
    Watchdog watchdog(60);
    log_init();
    engine_locks_init();
    TempDir dir;
    const std::string path = (dir / "set.txt").string();
    ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
    std::atomic<int> begun{0}, ended{0};
    std::atomic<bool> done{false};
    std::thread osc([&] {
        for (int n = 0; !done.load() && n < 200000; n++) {
            lo_message m = numbered(n);
            begun.store(n + 1);
            record(m);
            ended.store(n + 1);
            lo_message_free(m);
            if (n % 64 == 0) usleep(100);
        }
    });
    struct Bounds { int ended_before, begun_after; };
    std::vector<Bounds> bounds;
    for (int k = 0; k < 60; k++) {
        usleep(1000);
        const int ended_before = ended.load();
        if (k % 2) record_set_output_gain(render_output_gain((float)(k % 20)));
        else record_silence_all();
        bounds.push_back({ended_before, begun.load()});
    }
    done = true;
    osc.join();
    record_stop();

    Score score;
    std::string error;
    ASSERT_TRUE(score_load(path, &score, &error)) << error;
    ASSERT_EQ(score.controls.size(), bounds.size());
    for (size_t k = 0; k < bounds.size(); k++) {
        SCOPED_TRACE(k);
        const ScoreControl &c = score.controls[k];
        EXPECT_EQ(c.kind, k % 2 ? SCORE_GAIN : SCORE_SILENCE);
        ASSERT_LE(c.after, score.events.size());
        // Message n carries PAST + n; the file keeps them in order.
        const int last_before = c.after > 0 ? score.events[c.after - 1].values[0].i - PAST : -1;
        const int first_after =
            c.after < score.events.size() ? score.events[c.after].values[0].i - PAST : INT32_MAX;
        EXPECT_GE(first_after, bounds[k].ended_before);
        EXPECT_LT(last_before, bounds[k].begun_after);
    }
}

// A recording that cannot start is refused with one line and nothing runs:
// a path that names anything but a regular file, or lies inside the samples
// folder (where a recording would be taken for a sample), or cannot be
// opened. The next recording starts afresh.
TEST(RecordFailures, RecordingsThatCannotStartAreRefused) {
    log_init();
    TempDir dir;
    std::filesystem::create_directories(dir / "samples/kick");
    dir.touch("samples/kick/a.wav", "not yet a sound");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "samples/kick", dir / "kit-link");
    char *root_before = samples_root;
    samples_root = strdup((dir / "samples").c_str());
    const std::string root = std::filesystem::canonical(dir / "samples").string();
    const std::string inside = ": it is inside the samples folder " + root + ", where it would be taken for a sample\n";
    struct Case { std::string path; std::string message; };
    const Case cases[] = {
        {(dir / "no-folder/set.txt").string(), ": No such file or directory\n"},
        {"/dev/full", ": it is a device, not a regular file\n"},
        {"/dev/null", ": it is a device, not a regular file\n"},
        {(dir / "pipe").string(), ": it is a pipe (FIFO), not a regular file\n"},
        {dir.str(), ": it is a folder, not a regular file\n"},
        {(dir / "samples/kick/a.wav").string(), inside},
        {(dir / "samples/set.txt").string(), inside},
        {(dir / "samples/kick/../set.txt").string(), inside},
        {(dir / "kit-link/set.txt").string(), inside},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        log_clear();
        EXPECT_EQ(record_start(c.path.c_str()), 0);
        EXPECT_EQ(record_running(), 0);
        EXPECT_EQ(log_text(), "cannot record to " + c.path + c.message);
        char why[600];
        if (c.message != ": No such file or directory\n") {
            EXPECT_EQ(record_path_allowed(c.path.c_str(), samples_root, why, sizeof why), 0);
            EXPECT_EQ(why + std::string("\n"), "cannot record to " + c.path + c.message);
        }
        lo_message m = numbered(1);
        record(m);  // nothing to queue into, and no harm done
        lo_message_free(m);
    }
    EXPECT_EQ(read_file(dir / "samples/kick/a.wav"), "not yet a sound");
    EXPECT_FALSE(std::filesystem::exists(dir / "samples/set.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "samples/kick/a-2.wav"));
    // Beside the samples folder, or in a folder whose name only starts like it.
    std::filesystem::create_directories(dir / "samples-old");
    for (const std::string &path : {(dir / "set.txt").string(), (dir / "samples-old/set.txt").string()}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
        record_stop();
        EXPECT_EQ(read_file(path).rfind("# Vorn set recording", 0), 0u);
    }
    free(samples_root);
    samples_root = root_before;
}

// Sends numbered messages from first on until the recording has stopped on
// its own (its file failed) and then count more; returns how many it sent.
int send_until_failed(int first, int count) {
    int n = first;
    for (; record_running(); n++) {
        lo_message m = numbered(n);
        record(m);
        lo_message_free(m);
        if (n % 64 == 0) usleep(2000);
    }
    for (int k = 0; k < count; k++, n++) {
        lo_message m = numbered(n);
        record(m);
        lo_message_free(m);
    }
    return n - first;
}

// A recording that fails on the way (the file at its size limit, the file or
// its folder removed) is logged once, within a second, and ends; playback
// goes on. Every message offered from the start to record_stop is either in
// the file, whole, or counted as not recorded: the last word names both
// counts and the reason.
TEST(RecordFailures, RecordingsThatFailAccountForEveryMessage) {
    Watchdog watchdog(120);
    log_init();
    TempDir dir;
    enum How { SIZE_LIMIT, FILE_REMOVED, FOLDER_REMOVED };
    struct Case { How how; const char *name; const char *reason; };
    const Case cases[] = {
        {SIZE_LIMIT, "size limit", "the file reached the size limit"},
        {FILE_REMOVED, "file removed", "the file was removed (or its folder)"},
        {FOLDER_REMOVED, "folder removed", "the file was removed (or its folder)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_clear();
        std::filesystem::create_directories(dir / "sets");
        const std::string path = (dir / "sets/set.txt").string();
        rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
        if (c.how == SIZE_LIMIT) {
            rlimit small = before;
            small.rlim_cur = 40000;  // the header and some hundred messages
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        ASSERT_EQ(record_start(path.c_str()), 1) << log_text();
        int sent = 0;
        for (; sent < 300; sent++) {
            lo_message m = numbered(sent);
            record(m);
            lo_message_free(m);
        }
        const double removed_at = monotonic_seconds();
        if (c.how == FILE_REMOVED) std::filesystem::remove(path);
        if (c.how == FOLDER_REMOVED) std::filesystem::remove_all(dir / "sets");
        sent += send_until_failed(sent, 77);
        const double noticed_after = monotonic_seconds() - removed_at;
        std::string text;
        if (c.how == SIZE_LIMIT) text = read_file(path);
        record_stop();
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, handler);

        const std::string log = log_text();
        const uint64_t written = record_written(), not_recorded = record_lost();
        EXPECT_EQ(written + not_recorded, (uint64_t)sent);
        EXPECT_NE(log.find("recording stopped: cannot write " + path + ": " + c.reason + " ("),
                  std::string::npos) << log;
        EXPECT_NE(log.find("; playback goes on)\n"), std::string::npos) << log;
        EXPECT_NE(log.find("recording " + path + ": " + std::to_string(written) + " written, " +
                           std::to_string(not_recorded) + " not recorded: " + c.reason + "\n"),
                  std::string::npos) << log;
        if (c.how == SIZE_LIMIT) {
            // The file ends where the limit cut it: every whole line is a
            // message counted as written, in order.
            EXPECT_EQ(text.size(), 40000u);
            EXPECT_GT(written, 0u);
            Score score;
            std::string error;
            ASSERT_TRUE(score_parse(text, "set", &score, &error)) << error;
            EXPECT_EQ(score.events.size(), written);
            for (size_t k = 0; k < score.events.size(); k++)
                ASSERT_EQ(score.events[k].values[0].i, PAST + (int)k);
        } else {
            // What went into the removed file is gone with it.
            EXPECT_EQ(written, 0u);
            EXPECT_GT(not_recorded, 300u);
            // Looked for every RECORD_CHECK_SECONDS; the bound leaves a
            // loaded machine room and still catches a writer that never looks.
            EXPECT_LT(noticed_after, 1.0 + 4 * RECORD_CHECK_SECONDS);
        }
        // The next recording starts afresh and counts from nothing.
        const std::string after = (dir / "after.txt").string();
        log_clear();
        ASSERT_EQ(record_start(after.c_str()), 1) << log_text();
        record_stop();
        EXPECT_EQ(record_written() + record_lost(), 0u);
        EXPECT_NE(log_text().find("recording " + after + " stopped: 0 /play messages written, 0 lost\n"),
                  std::string::npos) << log_text();
        std::filesystem::remove(after);
        std::filesystem::remove_all(dir / "sets");
    }
}

// A recording never replaces an earlier one: the next free name is taken,
// and the default name is the date and time in the working directory.
TEST(RecordFile, ExistingRecordingsAreKept) {
    log_init();
    TempDir dir;
    const std::string path = (dir / "set.txt").string();
    dir.touch("set.txt", "the first set\n");
    dir.touch("set-2.txt", "the second set\n");
    ASSERT_EQ(record_start(path.c_str()), 1);
    record_stop();
    EXPECT_EQ(read_file(dir / "set.txt"), "the first set\n");
    EXPECT_EQ(read_file(dir / "set-2.txt"), "the second set\n");
    EXPECT_EQ(read_file(dir / "set-3.txt").rfind("# Vorn set recording", 0), 0u);
    EXPECT_STREQ(record_path(), (dir / "set-3.txt").c_str());
    EXPECT_NE(log_text().find(path + " exists already; recording to " + (dir / "set-3.txt").string() +
                              " instead\n"),
              std::string::npos)
        << log_text();

    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ASSERT_EQ(record_start(nullptr), 1);
    record_stop();
    std::filesystem::current_path(cwd);
    const std::string name = record_path();
    EXPECT_EQ(name.size(), strlen("vorn-set-YYYYMMDD-HHMMSS.txt")) << name;
    EXPECT_EQ(name.rfind("vorn-set-20", 0), 0u) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

}  // namespace
