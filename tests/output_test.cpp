// Tests of engine start-up, the engine clock and the two output drivers, run
// headless: SDL2 through its disk and dummy drivers, PortAudio through a
// PulseAudio null sink that the test starts and stops itself.
#include <gtest/gtest.h>
#include <SDL.h>
#include <lo/lo.h>
#include <portaudio.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "app/teardown.h"
#include "engine/audio.h"
#include "fixtures.h"
#include "jobs/jobqueue.h"
#include "osc/server.h"
#include "output/output.h"
#include "samples/samples.h"

extern char **environ;

namespace {

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
}

// Settings as the panel would fill them, with gain 1 and the compressor off
// so that a captured sample value can be compared with what was played.
EngineSettings settings_for(const char *output, int32_t channels, int32_t rate, int32_t workers = 0) {
    EngineSettings s = {};
    s.output = output;
    s.channel_count = channels;
    s.engine_sample_rate = rate;
    s.output_gain = 1.0f;
    s.compressor_on = false;
    s.shape_gain_compensation = false;
    s.late_trigger = true;
    s.worker_count = workers;
    s.samples_root = strdup("./samples/");
    s.preload = false;
    return s;
}

// A mono sample of `frames` values, all `level`, registered under name at the
// engine's rate. The registry keeps it for the life of the process.
Sample *register_constant(const char *name, int64_t frames, float level) {
    Sample *smp = (Sample *)calloc(1, sizeof(Sample));
    snprintf(smp->name, sizeof smp->name, "%s", name);
    smp->info.frames = frames;
    smp->info.channels = 1;
    smp->info.samplerate = engine_sample_rate;
    smp->data = (float *)malloc(sizeof(float) * (size_t)frames);
    for (int64_t i = 0; i < frames; i++) smp->data[i] = level;
    EXPECT_EQ(sample_bank_register(smp), 1);
    return smp;
}

// A Sound of name at timestamp, played once at rate 1 on output channel 0,
// full gain, no effects but the given delay send; handed to audio_play.
Sound *schedule(const char *name, double timestamp, float delay_send = 0.0f) {
    Sound *s = sound_alloc();
    if (!s) return nullptr;
    fill_as_handled(s, name, timestamp, [delay_send](PlayEvent &e) {
        e.values[PLAY_CPS].f = 1;
        e.values[PLAY_DELAY_SEND].f = delay_send;
        e.values[PLAY_DELAY_TIME].f = -1;
        e.values[PLAY_DELAY_FEEDBACK].f = -1;
    });
    audio_play(s);
    return s;
}

// Waits (bounded) until the Sound's record has been released by the renderer.
bool wait_released(Sound *s, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (relaxed_load(s->in_use) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<float> read_raw(const std::string &path) {
    std::vector<float> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return v;
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// Where a burst sits in an interleaved capture.
struct Burst {
    int64_t first = -1;     // first frame with a non-zero value on `channel`
    int64_t last = -1;
    int64_t nonzero = 0;    // frames with a non-zero value on `channel`
    float middle = 0;       // value halfway through the burst
    float other_peak = 0;   // largest magnitude on every other channel
};

Burst find_burst(const std::vector<float> &raw, int channels, int channel) {
    Burst b;
    const int64_t frames = (int64_t)raw.size() / channels;
    for (int64_t f = 0; f < frames; f++) {
        for (int c = 0; c < channels; c++) {
            const float v = raw[(size_t)(f * channels + c)];
            if (c != channel) {
                b.other_peak = std::max(b.other_peak, std::fabs(v));
            } else if (v != 0.0f) {
                if (b.first < 0) b.first = f;
                b.last = f;
                b.nonzero++;
            }
        }
    }
    if (b.first >= 0) b.middle = raw[(size_t)(((b.first + b.last) / 2) * channels + channel)];
    return b;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The SDL2 driver reads the clock once in clock_start and then once at the
// start of every callback, before the check. block_time at that moment is
// where the previous block ended, so these readings give every block's start
// even across a clock restart.
constexpr int MAX_CHECKS = 4096;
double block_end_seen[MAX_CHECKS];
std::atomic<int> clock_reads{0};
double recording_clock() {
    const int n = clock_reads.load(std::memory_order_relaxed);
    if (n < MAX_CHECKS) block_end_seen[n] = block_time;
    clock_reads.store(n + 1, std::memory_order_release);
    return real_now();
}

// A clock that tests move by hand.
double fake_now = 0;
double fake_clock() { return fake_now; }

// Spawns argv with stdout and stderr into log_path; returns the pid or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &log_path) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

// A PulseAudio daemon with one null sink "vorn" in dir, reachable only through
// its socket there, and a low-latency recorder on its monitor that keeps the
// idle sink from stalling the first stream. Both are stopped by pid.
class PulseServer {
public:
    explicit PulseServer(const TempDir &dir) {
        dir.mkdir("home");
        dir.mkdir("run");
        chmod((dir / "run").c_str(), 0700);
        const std::string sock = (dir / "run/pulse.sock").string();
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
        daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                         "--load=module-null-sink sink_name=vorn rate=44100 channels=2",
                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + sock},
                        (dir / "pulse.log").string());
        for (int i = 0; i < 100 && daemon_ > 0; i++) {
            if (system("pactl info >/dev/null 2>&1") == 0) {
                up_ = true;
                break;
            }
            usleep(50000);
        }
        if (!up_) return;
        recorder_ = spawn({"sh", "-c",
                           "exec parec -d vorn.monitor --latency-msec=20 --format=float32le --rate=44100 "
                           "--channels=2 --raw > /dev/null"},
                          (dir / "parec.log").string());
        usleep(100000);
        up_ = system("pactl suspend-sink vorn 1 && pactl suspend-sink vorn 0") == 0;
    }
    ~PulseServer() {
        stop(recorder_);
        stop(daemon_);
    }
    bool up() const { return up_; }

private:
    pid_t daemon_ = -1;
    pid_t recorder_ = -1;
    bool up_ = false;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Sends one complete /play for name:index at time t.
void send_play(lo_address to, lo_server from, const char *name, float index, double t) {
    PlayArgs p;
    p.time = t;
    p.cps = 1.0f;
    p.name = name;
    p.index = index;
    p.gain = 1.4f;
    p.loops = 1;
    p.release = -1;
    lo_message m = make_play_message(p);
    lo_send_message_from(to, from, "/play", m);
    lo_message_free(m);
}

}  // namespace

// --- Start-up ---

TEST(OutputStartup, DriverNamesThatDoNotRunReturnZeroWithTheirMessage) {
    struct Case {
        const char *output;
        const char *message;
    };
    const Case cases[] = {
        {"jack", "not compiled with jack support\n"},
        {"pulse", "not compiled with pulse support\n"},
        {"SDL2", "unknown output SDL2\n"},          // the panel's labels are not driver names
        {"PortAudio", "unknown output PortAudio\n"},
        {"Jack", "unknown output Jack\n"},
        {"sdl2 ", "unknown output sdl2 \n"},
        {"", "unknown output \n"},
    };
    WorkerPool *first_pool = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        log_clear();
        EngineSettings es = settings_for(c.output, 3, 48000);
        es.output_gain = 0.5f;
        es.compressor_on = true;
        es.shape_gain_compensation = true;
        char *root = es.samples_root;
        EXPECT_EQ(audio_init(&es), 0);
        EXPECT_EQ(log_text(), c.message);
        // The settings are taken at the start, the flags only on success.
        EXPECT_EQ(channel_count, 3);
        EXPECT_EQ(engine_sample_rate, 48000);
        EXPECT_EQ(output_gain, 0.5f);
        EXPECT_FALSE(relaxed_load(compressor_on));
        EXPECT_FALSE(relaxed_load(shape_gain_compensation));
        EXPECT_FALSE(relaxed_load(late_trigger));
        EXPECT_EQ(samples_root, root);
        ASSERT_NE(delays, nullptr);
        // Every repeated call keeps the one pool; ASan sees any root or
        // delay lines a repeated call loses.
        ASSERT_NE(read_file_pool, nullptr);
        if (!first_pool) first_pool = read_file_pool;
        EXPECT_EQ(read_file_pool, first_pool);
        EXPECT_EQ(sdl2_running(), 0);
        EXPECT_EQ(pa_running(), 0);
    }
    // The delay lines follow the latest channel count and start silent.
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(delays[c].cursor, 0);
        EXPECT_EQ(delays[c].slots[DELAY_LENGTH - 1], 0.0f);
    }
    audio_shutdown();
    EXPECT_EQ(read_file_pool, nullptr);
    EXPECT_EQ(delays, nullptr);
    EXPECT_EQ(samples_root, nullptr);
    audio_shutdown();  // a second call finds nothing left to do
    EXPECT_EQ(read_file_pool, nullptr);
}

TEST(OutputStartup, PreloadRunsBeforeTheDriverIsChosen) {
    TempDir dir;
    dir.mkdir("bd");
    ASSERT_TRUE(write_wav(dir / "bd/kick.wav", 64, 1, 44100));
    struct Case {
        bool preload;
        bool found;
    };
    // Without the flag nothing is loaded; with it the folder's file is
    // registered under its indexed name before the driver step logs.
    for (const Case &c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.preload);
        log_clear();
        EngineSettings es = settings_for("jack", 2, 44100);
        free(es.samples_root);
        es.samples_root = strdup(dir.str().c_str());
        es.preload = c.preload;
        EXPECT_EQ(audio_init(&es), 0);
        EXPECT_EQ(sample_bank_find("bd:0") != nullptr, c.found);
        const std::string text = log_text();
        if (c.preload) {
            EXPECT_EQ(text.find("preloading ..\n"), 0u);
            EXPECT_LT(text.find("preload done.\n"), text.find("not compiled with jack support\n"));
        } else {
            EXPECT_EQ(text, "not compiled with jack support\n");
        }
    }
    audio_shutdown();
}

// --- The clock ---

TEST(OutputClock, WindowIsZeroToAQuarterSecondBehindBothEndsIncluded) {
    struct Case {
        const char *what;
        double behind;      // now - block_time at the check
        bool restarts;
    };
    const Case cases[] = {
        {"exactly on block_time", 0.0, false},
        {"nominal lag", 0.125, false},
        {"exactly a quarter second", 0.25, false},
        {"just past a quarter second", 0.25 + 1e-6, true},
        {"a second behind", 1.0, true},
        {"a microsecond ahead", -1e-6, true},
        {"far ahead", -3.0, true},
    };
    wall_clock = fake_clock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_now = 1000.0;
        clock_start();
        const double started = block_time;
        EXPECT_EQ(started, 1000.0 - 0.125);
        EXPECT_EQ(relaxed_load(clock_offset), 1000.0 - started);
        // The check compares now with block_time + 0.25 as computed, so the
        // boundary case is formed the same way.
        fake_now = c.behind == 0.25 ? started + 0.25 : started + c.behind;
        log_clear();
        EXPECT_EQ(clock_check(), c.restarts ? 1 : 0);
        if (c.restarts) {
            EXPECT_EQ(log_text(), "audio output fell behind; the clock restarted (xrun)\n");
            EXPECT_EQ(block_time, fake_now - 0.125);
            EXPECT_EQ(relaxed_load(clock_offset), fake_now - block_time);
        } else {
            EXPECT_EQ(log_text(), "");
            EXPECT_EQ(block_time, started);
            EXPECT_EQ(relaxed_load(clock_offset), 1000.0 - started);
        }
    }
}

TEST(OutputClock, LaterRestartsRaiseTheCountOfOneLine) {
    // The line says what a restart means once; later restarts count on it,
    // even with other lines logged in between.
    wall_clock = fake_clock;
    fake_now = 2000.0;
    clock_start();
    log_clear();
    const std::string line = "audio output fell behind; the clock restarted (xrun)";
    for (int i = 0; i < 3; i++) {
        fake_now += 1.0;
        ASSERT_EQ(clock_check(), 1);
        log_message(0, "loaded bd:%d\n", i);
    }
    EXPECT_EQ(log_text(), line + " (\u00d73)\nloaded bd:0\nloaded bd:1\nloaded bd:2\n");
    // Once cleared, the next restart is said in words again.
    log_clear();
    fake_now += 1.0;
    ASSERT_EQ(clock_check(), 1);
    EXPECT_EQ(log_text(), line + "\n");
}

TEST(OutputClock, RestartMovesTheOffsetForNewSoundsOnly) {
    engine_locks_init();
    register_constant("clocktone", 100, 0.5f);
    wall_clock = fake_clock;
    fake_now = 5000.0;
    clock_start();
    const double offset_before = relaxed_load(clock_offset);
    Sound *before = schedule("clocktone", 5010.0);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->start_time, 5010.0 - offset_before);

    // Two seconds of silence on the wall clock: the next check restarts.
    fake_now = 5002.0 + 1.0 / 3.0;
    log_clear();
    ASSERT_EQ(clock_check(), 1);
    const double offset_after = relaxed_load(clock_offset);
    EXPECT_EQ(offset_after, fake_now - (fake_now - 0.125));
    Sound *after = schedule("clocktone", 5010.0);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->start_time, 5010.0 - offset_before);
    EXPECT_EQ(after->start_time, 5010.0 - offset_after);
    EXPECT_EQ(log_text(), "audio output fell behind; the clock restarted (xrun)\n");
}

// An hour of 1024-frame blocks at 44100 Hz on a clock anchored at the
// epoch's magnitude: every block's time stays within a hundredth of a frame
// of anchor + frames / rate (one rounding, never piled up), for both drivers'
// clocks, and no restart comes. Block lengths summed in a double would drift
// by frames an hour here.
TEST(OutputClock, AnHourOfBlocksDoesNotDriftFromTheFrameCount) {
    const int32_t rate = 44100;
    engine_sample_rate = rate;
    const int64_t blocks = 3600LL * rate / 1024 + 1;
    struct Clock {
        const char *name;
        bool pa;
    };
    for (const Clock &c : {Clock{"SDL2", false}, Clock{"PortAudio", true}}) {
        SCOPED_TRACE(c.name);
        FrameClock pa = {0, 0};
        bool running = false;
        const double start = 1.8e9 + 0.123456;
        double anchor = 0;
        if (c.pa) {
            pa_clock_check(&pa, &running, start, rate);
            anchor = pa.anchor;
        } else {
            clock_start_at(start);
            anchor = sdl2_clock.anchor;
        }
        const uint32_t restarts = relaxed_load(engine_counters.clock_restarts);
        double worst = 0;
        int64_t frames = 0;
        for (int64_t b = 0; b < blocks; b++) {
            // The wall clock reads the block's own time (and the SDL2 clock's
            // eighth of a second), as a device in step with it would.
            double t;
            if (c.pa) {
                t = frame_clock_time(&pa, 0, rate);
                pa_clock_check(&pa, &running, t, rate);
                pa.frames += 1024;
            } else {
                t = block_time;
                fake_now = t + 0.125;
                wall_clock = fake_clock;
                clock_check();
                clock_advance(1024);
            }
            // The error against the count, in frames, formed in long double.
            const long double exact = (long double)anchor + (long double)frames / rate;
            const double error = (double)fabsl(((long double)t - exact) * rate);
            if (error > worst) worst = error;
            frames += 1024;
        }
        const double end = c.pa ? frame_clock_time(&pa, 0, rate) : block_time;
        EXPECT_EQ(relaxed_load(engine_counters.clock_restarts), restarts);
        EXPECT_LT(worst, 0.01);
        EXPECT_EQ(std::llround((end - anchor) * rate), frames);
        EXPECT_GE(frames, 3600LL * rate);
    }
}

TEST(OutputClock, DefaultWallClockIsSecondsSinceTheEpoch) {
    const double before = real_now();
    const double got = wall_clock();
    const double after = real_now();
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    // Microsecond resolution: the value is a whole number of microseconds.
    const double micros = (got - std::floor(got)) * 1e6;
    EXPECT_NEAR(micros, std::round(micros), 0.25);  // a double near 1.8e9 s keeps ~0.24 us
}

// --- The audio thread's scheduling ---

// How a thread is scheduled: its policy and priority.
struct Scheduling {
    int policy;
    int priority;
};
static Scheduling scheduling_of(pthread_t thread) {
    sched_param param = {};
    int policy = -1;
    pthread_getschedparam(thread, &policy, &param);
    return {policy, param.sched_priority};
}

// Each new thread asks once, on its first call; the answer is the log's one
// line, and the thread is scheduled as that line says: round-robin at the
// priority asked, or as before when the system refused.
TEST(OutputRealtime, EachThreadAsksOnceAndIsScheduledAsTheLogSays) {
    log_clear();
    const std::string granted = "audio thread: real-time, priority 10\n";
    const std::string refused_start = "audio thread: normal priority (real-time refused: ";
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("thread " + std::to_string(round));
        Scheduling before = {}, after_first = {}, after_second = {};
        std::string after_one_call;
        std::thread audio([&] {
            before = scheduling_of(pthread_self());
            audio_thread_realtime();
            after_first = scheduling_of(pthread_self());
            after_one_call = log_text();
            audio_thread_realtime();
            after_second = scheduling_of(pthread_self());
        });
        audio.join();
        EXPECT_EQ(before.policy, SCHED_OTHER);
        // The second call neither logs nor changes anything.
        EXPECT_EQ(log_text(), after_one_call);
        EXPECT_EQ(after_second.policy, after_first.policy);
        EXPECT_EQ(after_second.priority, after_first.priority);
        const std::string text = log_text();
        if (text.rfind(granted.substr(0, granted.size() - 1), 0) == 0) {
            // The same line again is counted on it: "(×2)" for the second thread.
            EXPECT_EQ(text, round == 1 ? granted : granted.substr(0, granted.size() - 1) + " (\u00d72)\n");
            EXPECT_EQ(after_first.policy, SCHED_RR);
            EXPECT_EQ(after_first.priority, AUDIO_THREAD_PRIORITY);
        } else {
            EXPECT_EQ(text.rfind(refused_start, 0), 0u) << text;
            EXPECT_EQ(after_first.policy, before.policy);
            EXPECT_EQ(after_first.priority, before.priority);
        }
    }
    // The thread that runs the tests (and calls the callbacks by hand in the
    // tests below) keeps its scheduling.
    EXPECT_EQ(scheduling_of(pthread_self()).policy, SCHED_OTHER);
    log_clear();
}

// --- The SDL2 callback, driven by hand ---

TEST(OutputSdl2Callback, FramesFollowTheBlockClockAndAreInterleaved) {
    struct Case {
        int32_t channels;
        int len;               // bytes SDL2 asks for
        int32_t frames;        // frames that yields
    };
    // 1 channel at 8192 bytes asks for twice the buffer length.
    const Case cases[] = {{2, 8192, 1024}, {1, 4096, 1024}, {1, 8192, 2048}, {3, 12288, 1024},
                          {2, 8196, 1024}, {2, 800, 100}};
    engine_locks_init();
    wall_clock = fake_clock;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.len << " bytes");
        channel_count = c.channels;
        engine_sample_rate = 44100;
        output_gain = 1.0f;
        relaxed_store(compressor_on, false);
        ASSERT_EQ(delays_create(), 1);
        engine_reset();
        ASSERT_EQ(frame_buffers_create(1024), 1);
        const std::string name = "cb" + std::to_string(c.channels) + "_" + std::to_string(c.len);
        register_constant(name.c_str(), 4000, 0.25f);
        fake_now = 2000.0;
        clock_start();
        const double base = block_time;
        // Due at frame 70 (the first frame whose time reaches it), first
        // rendered at frame 71 with the silent first fade step, heard from 72.
        const int32_t due = 70;
        Sound *s = schedule(name.c_str(), base + (due - 0.5) / 44100.0 + relaxed_load(clock_offset));
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> stream((size_t)c.len, 0xAB);
        fake_now = base + 0.125;  // inside the window
        log_clear();
        sdl2_callback(nullptr, stream.data(), c.len);
        EXPECT_EQ(log_text(), "");
        EXPECT_EQ(block_time, base + (double)c.frames / 44100.0);
        const float *out = (const float *)stream.data();
        for (int32_t i = 0; i < c.frames; i++) {
            for (int32_t j = 0; j < c.channels; j++) {
                const float v = out[i * c.channels + j];
                if (j != 0 || i < due + 2) {
                    ASSERT_EQ(v, 0.0f) << "frame " << i << " channel " << j;
                } else {
                    // Fade-in over 16 frames, then the sample's level.
                    const float expect = i - (due + 1) < 16 ? 0.25f * (float)(i - (due + 1)) * 0.0625f : 0.25f;
                    ASSERT_FLOAT_EQ(v, expect) << "frame " << i;
                }
            }
        }
        // Bytes that make no whole frame are silence.
        for (int b = c.frames * c.channels * 4; b < c.len; b++) EXPECT_EQ(stream[(size_t)b], 0);
        frame_buffers_destroy();
        delays_destroy();
    }
}

TEST(OutputSdl2Callback, ClockRestartRendersFromNowAndLogsOncePerCallback) {
    engine_locks_init();
    channel_count = 2;
    engine_sample_rate = 44100;
    ASSERT_EQ(delays_create(), 1);
    ASSERT_EQ(frame_buffers_create(1024), 1);
    wall_clock = fake_clock;
    fake_now = 3000.0;
    clock_start();
    std::vector<uint8_t> stream(8192);
    struct Step {
        double now;            // wall clock at the callback
        bool restarts;
    };
    // A callback late by a second restarts; the next one, on time, does not;
    // one that comes before block_time restarts again.
    const double late = 3000.0 + 1.0;
    const Step steps[] = {{late, true}, {late + 1024.0 / 44100.0, false}, {late - 0.5, true}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.now);
        fake_now = st.now;
        const double expected_base = st.restarts ? st.now - 0.125 : block_time;
        log_clear();
        sdl2_callback(nullptr, stream.data(), (int)stream.size());
        EXPECT_EQ(count_of(log_text(), "audio output fell behind; the clock restarted (xrun)\n"),
                  st.restarts ? 1u : 0u);
        EXPECT_EQ(block_time, expected_base + 1024.0 / 44100.0);
    }
    frame_buffers_destroy();
    delays_destroy();
}

TEST(OutputSdl2Callback, WithoutFrameBuffersPlaysSilence) {
    engine_locks_init();
    channel_count = 2;
    ASSERT_EQ(delays_create(), 1);
    wall_clock = fake_clock;
    fake_now = 4000.0;
    clock_start();
    const double before = block_time;
    std::vector<uint8_t> stream(8192, 0xAB);
    sdl2_callback(nullptr, stream.data(), (int)stream.size());
    EXPECT_EQ(std::count(stream.begin(), stream.end(), 0), (long)stream.size());
    EXPECT_EQ(block_time, before);
    delays_destroy();
}

// The PortAudio callback renders on a frame clock anchored at its first
// reading, with no offset: its blocks follow each other without gap or
// overlap however the readings come (early, late, stepping back), until the
// clock falls more than a quarter second behind, when it restarts forward.
TEST(OutputPortAudioCallback, FrameClockFromTheFirstReadingNeverStepsBack) {
    engine_locks_init();
    channel_count = 2;
    engine_sample_rate = 44100;
    output_gain = 1.0f;
    ASSERT_EQ(delays_create(), 1);
    engine_reset();
    register_constant("pacb", 30000, 0.25f);
    wall_clock = fake_clock;
    relaxed_store(clock_offset, 0.0);
    pa_clock_reset();
    fake_now = 7000.0;
    // Due before the first reading: moved to playing at frame 0, rendered
    // from frame 1 (the silent fade step), heard from frame 2.
    Sound *early = schedule("pacb", 6999.5);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->start_time, 6999.5);
    std::vector<float> left(512, 9.0f), right(512, 9.0f);
    float *outputs[2] = {left.data(), right.data()};
    EXPECT_EQ(pa_callback(nullptr, outputs, 512, nullptr, 0, nullptr), 0);
    EXPECT_EQ(relaxed_load(engine_clock), 7000.0);
    EXPECT_EQ(left[0], 0.0f);
    EXPECT_EQ(left[1], 0.0f);
    EXPECT_FLOAT_EQ(left[2], 0.25f * 0.0625f);
    EXPECT_FLOAT_EQ(left[100], 0.25f);
    EXPECT_EQ(*std::max_element(right.begin(), right.end()), 0.0f);
    // Readings that step back, jump ahead or stand still: every block starts
    // where the last one ended.
    struct Step {
        double now;
        double base;      // the block's time, frames counted from the anchor
        int restarts;
    };
    const double b = 512.0 / 44100.0;
    const Step steps[] = {
        {7000.001, 7000.0 + b, 0},                  // sooner than the block's time
        {6999.9, 7000.0 + 2 * b, 0},                // a reading that steps back
        {7000.0 + 3 * b + 0.25, 7000.0 + 3 * b, 0}, // exactly a quarter second behind
        {7000.0 + 4 * b + 0.3, 7000.0 + 4 * b + 0.3, 1},  // further behind: forward to now
        {7000.0 + 4 * b + 0.3, 7000.0 + 5 * b + 0.3, 0},
    };
    const uint32_t restarts = relaxed_load(engine_counters.clock_restarts);
    uint32_t seen = restarts;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.now);
        fake_now = st.now;
        EXPECT_EQ(pa_callback(nullptr, outputs, 512, nullptr, 0, nullptr), 0);
        EXPECT_EQ(relaxed_load(engine_clock), st.base);
        seen += (uint32_t)st.restarts;
        EXPECT_EQ(relaxed_load(engine_counters.clock_restarts), seen);
        // The early Sound plays on at its level through all of them.
        EXPECT_FLOAT_EQ(left[0], 0.25f);
        EXPECT_FLOAT_EQ(left[511], 0.25f);
    }
    EXPECT_EQ(relaxed_load(clock_offset), 0.0);
    pa_clock_reset();
    delays_destroy();
}

TEST(OutputCallbacks, AllocateNothingOnAPlayingScene) {
    engine_locks_init();
    channel_count = 2;
    engine_sample_rate = 44100;
    output_gain = 1.0f;
    relaxed_store(compressor_on, true);
    ASSERT_EQ(delays_create(), 1);
    ASSERT_EQ(frame_buffers_create(1024), 1);
    register_constant("quiet", 44100 * 5, 0.1f);
    wall_clock = fake_clock;
    fake_now = 9000.0;
    clock_start();
    // Sounds that start during the run, with the bus delay in use.
    for (int i = 0; i < 24; i++) {
        Sound *s = schedule("quiet", 9000.0 + 0.01 * i, 0.3f);
        ASSERT_NE(s, nullptr);
    }
    std::vector<uint8_t> stream(8192);
    std::vector<float> left(1024), right(1024);
    float *outputs[2] = {left.data(), right.data()};
    struct Case {
        const char *what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"sdl2_callback",
         [&] {
             for (int b = 0; b < 40; b++) {
                 fake_now = block_time + 0.125;  // on time: no restart, no log line
                 sdl2_callback(nullptr, stream.data(), (int)stream.size());
             }
         }},
        {"pa_callback",
         [&] {
             for (int b = 0; b < 40; b++) {
                 fake_now += 1024.0 / 44100.0;
                 pa_callback(nullptr, outputs, 1024, nullptr, 0, nullptr);
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        alloc_counter_start();
        c.run();
        alloc_counter_stop();
        EXPECT_EQ(alloc_counter_total(), 0);
        EXPECT_EQ(log_text(), "");
        // Sounds played meanwhile, so the run was not an empty one.
        EXPECT_GT(relaxed_load(active_sounds), 0);
    }
    // The counter is live in this binary: one operator new is seen.
    alloc_counter_start();
    std::vector<int> *v = new std::vector<int>(8);
    alloc_counter_stop();
    delete v;
    EXPECT_GE(alloc_counter_total(), 1);
    frame_buffers_destroy();
    delays_destroy();
}

// --- The SDL2 driver on a device ---

TEST(OutputSdl2Threads, DiskDriverCapturesTheScheduledSoundAtItsFrame) {
    TempDir dir;
    const std::string raw = (dir / "sdl.raw").string();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    wall_clock = recording_clock;
    EngineSettings es = settings_for("sdl2", 2, 44100);
    es.shape_gain_compensation = true;
    log_clear();
    ASSERT_EQ(audio_init(&es), 1);
    const std::string text = log_text();
    EXPECT_NE(text.find("engine sample rate: 44100\n"), std::string::npos);
    EXPECT_NE(text.find("engine block size: 1024\n"), std::string::npos);
    EXPECT_LT(text.find("engine sample rate: "), text.find("engine block size: "));
    EXPECT_EQ(engine_sample_rate, 44100);
    EXPECT_EQ(sdl2_running(), 1);
    EXPECT_EQ(frame_buffer_length, 1024);
    // clock_start ran: the engine runs 0.125 s behind the wall clock.
    EXPECT_NEAR(relaxed_load(clock_offset), 0.125, 1e-6);
    // Published last, as handed over.
    EXPECT_FALSE(relaxed_load(compressor_on));
    EXPECT_TRUE(relaxed_load(shape_gain_compensation));
    EXPECT_TRUE(relaxed_load(late_trigger));

    const int64_t length = 4410;  // a tenth of a second
    register_constant("disk", length, 0.5f);
    const double ts = real_now() + 0.3;
    Sound *s = schedule("disk", ts);
    ASSERT_NE(s, nullptr);
    const double start_time = ts - relaxed_load(clock_offset);
    EXPECT_TRUE(wait_released(s, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audio_shutdown();
    EXPECT_EQ(sdl2_running(), 0);
    EXPECT_EQ(frame_buffers, nullptr);
    const int64_t callbacks = clock_reads.load(std::memory_order_acquire) - 1;
    ASSERT_LT(callbacks + 1, MAX_CHECKS);
    block_end_seen[callbacks + 1] = block_time;
    const double block = 1024.0 / 44100.0;

    const std::vector<float> capture = read_raw(raw);
    ASSERT_GT(capture.size(), (size_t)(2 * 44100 * 0.4));
    // SDL2 plays silent blocks while the device is still paused, before the
    // first callback: the capture holds those and then one block per callback.
    const int64_t blocks = (int64_t)capture.size() / (2 * 1024);
    ASSERT_EQ((int64_t)capture.size(), blocks * 2 * 1024);
    const int64_t paused_blocks = blocks - callbacks;
    EXPECT_GE(paused_blocks, 0);
    EXPECT_LE(paused_blocks, 3);
    // Frame i of callback n has engine time (start of block n) + i / 44100;
    // the Sound is due at the first frame that reaches its start_time and is
    // heard two frames later (its first frame is the silent fade step).
    int64_t due = -1;
    for (int64_t n = 0; n < callbacks && due < 0; n++) {
        const double base = block_end_seen[n + 2] - block;
        for (int i = 0; i < 1024 && due < 0; i++)
            if (base + i / 44100.0 >= start_time) due = n * 1024 + i;
    }
    ASSERT_GE(due, 0);
    const Burst b = find_burst(capture, 2, 0);
    const int64_t expected = paused_blocks * 1024 + due + 2;
    EXPECT_NEAR((double)b.first, (double)expected, 2.0);
    EXPECT_EQ(b.nonzero, length - 1);
    EXPECT_EQ(b.last - b.first, length - 2);
    EXPECT_EQ(b.middle, 0.5f);
    EXPECT_EQ(b.other_peak, 0.0f);
}

TEST(OutputSdl2Threads, SecondStartIsRefusedWhileTheDriverRuns) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EngineSettings es = settings_for("sdl2", 2, 44100);
    es.compressor_on = true;
    ASSERT_EQ(audio_init(&es), 1);
    EXPECT_TRUE(relaxed_load(compressor_on));
    float **buffers = frame_buffers;
    DelayLine *lines = delays;
    WorkerPool *pool = read_file_pool;
    // SDL2's thread says how it is scheduled on its first block; that line
    // comes first, so that the log below holds the refusal alone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_text().find("audio thread: ") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(log_text().find("audio thread: "), std::string::npos) << "SDL2's thread did not say how it is scheduled";
    log_clear();
    EngineSettings again = settings_for("portaudio", 4, 22050, 3);
    EXPECT_EQ(audio_init(&again), 0);
    EXPECT_EQ(log_text(), "audio engine already running\n");
    EXPECT_EQ(again.samples_root, nullptr);  // taken over and released
    EXPECT_EQ(channel_count, 2);
    EXPECT_EQ(engine_sample_rate, 44100);
    EXPECT_EQ(frame_buffers, buffers);
    EXPECT_EQ(delays, lines);
    EXPECT_EQ(read_file_pool, pool);
    EXPECT_EQ(sdl2_running(), 1);
    EXPECT_EQ(pa_running(), 0);
    audio_shutdown();
}

TEST(OutputSdl2Threads, DeviceFailuresReturnZeroWithTheirReason) {
    TempDir dir;
    struct Case {
        const char *what;
        const char *driver;
        int32_t channels;
        const char *device;
        std::string file;
        const char *reason;    // SDL's own text, or the driver's where SDL's says too little
    };
    const Case cases[] = {
        {"unknown SDL audio driver", "nosuchdriver", 2, nullptr, "", "Audio target 'nosuchdriver' not available"},
        {"nine channels", "disk", 9, nullptr, (dir / "nine.raw").string(),
         "SDL2 plays at most 8 output channels, 9 asked: choose fewer, or PortAudio"},
        {"sixteen channels", "disk", 16, nullptr, (dir / "sixteen.raw").string(),
         "SDL2 plays at most 8 output channels, 16 asked: choose fewer, or PortAudio"},
        {"unwritable capture file", "disk", 2, nullptr, (dir / "missing/dir/x.raw").string(), "Couldn't open"},
        {"a device that is not there", "dummy", 2, "Stage USB", "", "could not open SDL audio device: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        setenv("SDL_DISKAUDIOFILE", c.file.c_str(), 1);
        log_clear();
        EngineSettings es = settings_for("sdl2", c.channels, 44100);
        es.device = c.device;
        EXPECT_EQ(audio_init(&es), 0);
        const std::string text = log_text();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(count_of(text, "\n"), 1u) << text;
        // The kept reason is the logged line.
        EXPECT_EQ(std::string(audio_error) + "\n", text);
        EXPECT_EQ(text.find("engine sample rate"), std::string::npos);
        EXPECT_EQ(sdl2_running(), 0);
        EXPECT_EQ(frame_buffers, nullptr);
        EXPECT_FALSE(relaxed_load(late_trigger));
    }
    // Nothing of the failed attempts stands in the way of a good one.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EngineSettings es = settings_for("sdl2", 8, 44100);
    EXPECT_EQ(audio_init(&es), 1);
    EXPECT_EQ(sdl2_running(), 1);
    EXPECT_STREQ(audio_error, "");
    audio_shutdown();
}

// Waits up to seconds for the log to hold text.
bool wait_logged(const std::string &text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A device whose callbacks stop (SDL2 plays a paused device without calling
// them) counts as lost: the watchdog says so, the fallback renders so that
// the Sounds due meanwhile start and finish, and the device is opened again
// and plays on, its callbacks rendering.
TEST(OutputSdl2Threads, StalledCallbacksCountAsLostWhileTheEnginePlaysOnUntilTheDeviceIsBack) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EngineSettings es = settings_for("sdl2", 2, 44100);
    log_clear();
    ASSERT_EQ(audio_init(&es), 1);
    register_constant("lost", 441, 0.5f);
    // The device's id, as SDL2 numbers open devices.
    SDL_AudioDeviceID id = 0;
    for (SDL_AudioDeviceID k = 1; k < 16 && !id; k++)
        if (SDL_GetAudioDeviceStatus(k) == SDL_AUDIO_PLAYING) id = k;
    ASSERT_NE(id, 0u);
    // Once it has played: a device that never calls back is told apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relaxed_load(engine_counters.blocks) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(relaxed_load(engine_counters.blocks), 2u);
    SDL_PauseAudioDevice(id, 1);
    const uint32_t blocks = relaxed_load(engine_counters.blocks);
    ASSERT_TRUE(wait_logged("audio output lost: no audio callback for ", 10)) << log_text();
    char reason[160];
    EXPECT_EQ(output_is_lost(reason, sizeof reason), 1);
    // Within two seconds of the start a stall may be the server waking up.
    EXPECT_TRUE(!strcmp(reason, "no audio callback for 0.8 s") || !strcmp(reason, "no audio callback for 2.0 s"))
        << reason;
    // Due over the next half second, while nothing plays.
    std::vector<Sound *> sounds;
    const double now = real_now();
    for (int k = 0; k < 10; k++) sounds.push_back(schedule("lost", now + 0.05 * k));
    for (Sound *s : sounds) EXPECT_TRUE(wait_released(s, 10.0));
    EXPECT_EQ(relaxed_load(engine_counters.played), 10u);
    EXPECT_GT(relaxed_load(engine_counters.blocks), blocks) << "the fallback renders";
    ASSERT_TRUE(wait_logged("audio output back: ", 10)) << log_text();
    EXPECT_EQ(output_is_lost(reason, sizeof reason), 0);
    EXPECT_EQ(sdl2_running(), 1);
    // The reopened device's callbacks render.
    Sound *after = schedule("lost", real_now() + 0.05);
    EXPECT_TRUE(wait_released(after, 10.0));
    EXPECT_EQ(relaxed_load(engine_counters.played), 11u);
    audio_shutdown();
    EXPECT_EQ(sdl2_running(), 0);
}

// SDL2's dummy driver lists its one device, the default, under SDL's own
// name, which then opens by that name; an unknown backend lists nothing and
// says why.
TEST(OutputSdl2Threads, ListedDeviceOpensByItsName) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    OutputDeviceList list;
    ASSERT_EQ(output_devices("sdl2", &list), 1) << list.error;
    EXPECT_STREQ(list.driver, "dummy");
    ASSERT_EQ(list.count, 1);
    EXPECT_TRUE(list.devices[0].is_default);
    EXPECT_EQ(list.devices[0].index, 0);
    const std::string name = list.devices[0].name;
    EXPECT_FALSE(name.empty());

    log_clear();
    EngineSettings es = settings_for("sdl2", 2, 44100);
    es.device = list.devices[0].name;
    ASSERT_EQ(audio_init(&es), 1) << log_text();
    EXPECT_EQ(std::string(audio_device), name);
    EXPECT_NE(log_text().find("engine sample rate: "), std::string::npos);
    // Listing while the device plays leaves it playing.
    EXPECT_EQ(output_devices("sdl2", &list), 1);
    EXPECT_EQ(sdl2_running(), 1);
    audio_shutdown();
    EXPECT_STREQ(audio_device, "");

    for (const char *backend : {"jack", "SDL2", ""}) {
        SCOPED_TRACE(backend);
        EXPECT_EQ(output_devices(backend, &list), 0);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(std::string(list.error), std::string("unknown output ") + backend);
    }
}

// --- PortAudio ---

namespace {

// What a child that started the engine on "portaudio" left behind.
struct ChildRun {
    int status = -1;           // exit status, or -1 when it did not exit
    std::string log;           // every message it logged, then the exit note
};

FILE *child_log = nullptr;

// Runs after the exit hook that audio_init registers (exit hooks run in
// reverse order), so it sees what that hook left.
void note_exit_state(void) {
    if (child_log)
        fprintf(child_log, "[exit: pool %s, delays %s]\n", read_file_pool ? "kept" : "gone",
                delays ? "kept" : "gone");
}

ChildRun run_portaudio_child(const std::string &log_path, int32_t channels, int32_t rate = 44100) {
    ChildRun run;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        child_log = fopen(log_path.c_str(), "w");
        if (!child_log) _exit(3);
        setvbuf(child_log, nullptr, _IONBF, 0);
        if (!freopen("/dev/null", "w", stderr)) _exit(3);  // PortAudio's ALSA and JACK chatter
        log_mirror(child_log);
        atexit(note_exit_state);
        EngineSettings es = settings_for("portaudio", channels, rate);
        audio_init(&es);
        _exit(4);  // audio_init must not come back
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    std::ifstream in(log_path);
    run.log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return run;
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(OutputPortAudio, NoDefaultDeviceLogsTheFourLinesAndExitsMinusOne) {
    TempDir dir;
    dir.touch("asound.conf", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
    setenv("JACK_DEFAULT_SERVER", "none", 1);
    setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1);
    setenv("HOME", dir.str().c_str(), 1);
    const ChildRun run = run_portaudio_child((dir / "child.log").string(), 2);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.log.find("init pa\nDevices = #"), 0u) << run.log;
    EXPECT_TRUE(ends_with(run.log,
                          "Error: No default output device.\n"
                          "An error occured while using the portaudio stream\n"
                          "Error number: 0\n"
                          "Error message: Success\n"
                          "[exit: pool gone, delays gone]\n"))
        << run.log;
    EXPECT_EQ(run.log.find("Host API error"), std::string::npos);
    EXPECT_EQ(run.log.find("default device:"), std::string::npos);
}

TEST(OutputPortAudioThreads, StreamThatCannotOpenTakesTheErrorPathAndExitsMinusOne) {
    TempDir dir;
    PulseServer pulse(dir);
    ASSERT_TRUE(pulse.up()) << "pulseaudio did not come up";
    dir.touch("asound.conf", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    // A rate far beyond what the device plays: Pa_OpenStream refuses.
    const ChildRun run = run_portaudio_child((dir / "child.log").string(), 2, 500000);
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.log.find("default device: "), std::string::npos) << run.log;
    const size_t at = run.log.find("failed to open stream.\n"
                                   "An error occured while using the portaudio stream\n"
                                   "Error number: ");
    ASSERT_NE(at, std::string::npos) << run.log;
    int err = 0;
    ASSERT_EQ(sscanf(run.log.c_str() + run.log.find("Error number: "), "Error number: %d", &err), 1);
    EXPECT_LT(err, 0);
    EXPECT_NE(err, paUnanticipatedHostError);
    EXPECT_TRUE(ends_with(run.log, "Error number: " + std::to_string(err) + "\nError message: " +
                                       Pa_GetErrorText(err) + "\n[exit: pool gone, delays gone]\n"))
        << run.log;
}

// Every callback's wall-clock reading, in order, so the capture's frames can
// be given their engine times.
constexpr int MAX_READINGS = 4096;
double readings[MAX_READINGS];
std::atomic<int> reading_count{0};
double logging_clock() {
    const double now = real_now();
    const int n = reading_count.load(std::memory_order_relaxed);
    if (n < MAX_READINGS) {
        readings[n] = now;
        reading_count.store(n + 1, std::memory_order_release);
    }
    return now;
}

TEST(OutputPortAudioThreads, NullSinkStreamPlaysTheScheduledSound) {
    TempDir dir;
    PulseServer pulse(dir);
    ASSERT_TRUE(pulse.up()) << "pulseaudio did not come up";
    // The ALSA file plugin records exactly the frames PortAudio writes, paced
    // by the null sink behind it.
    const std::string raw = (dir / "pa.raw").string();
    dir.touch("asound.conf", "pcm.!default { type file slave.pcm { type pulse } file \"" + raw +
                                 "\" format \"raw\" }\nctl.!default { type pulse }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    wall_clock = logging_clock;
    log_clear();
    EngineSettings es = settings_for("portaudio", 2, 44100);
    testing::internal::CaptureStdout();
    ASSERT_EQ(audio_init(&es), 1);
    EXPECT_EQ(pa_running(), 1);
    const std::string text = log_text();
    EXPECT_EQ(text.find("init pa\nDevices = #"), 0u) << text;
    EXPECT_NE(text.find("default device: "), std::string::npos) << text;
    EXPECT_EQ(relaxed_load(clock_offset), 0.0);

    const int64_t length = 4410;
    register_constant("patone", length, 0.5f);
    const double ts = real_now() + 0.3;
    Sound *s = schedule("patone", ts);
    ASSERT_NE(s, nullptr);
    // No offset under PortAudio (read whole: the audio thread stores it again
    // as it admits the Sound).
    EXPECT_EQ(relaxed_load(s->start_time), ts);
    EXPECT_TRUE(wait_released(s, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audio_shutdown();
    EXPECT_EQ(pa_running(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stream Completed\n");

    const std::vector<float> capture = read_raw(raw);
    const Burst b = find_burst(capture, 2, 0);
    ASSERT_GE(b.first, 0) << "nothing captured";
    EXPECT_EQ(b.nonzero, length - 1);
    EXPECT_EQ(b.middle, 0.5f);
    EXPECT_EQ(b.other_peak, 0.0f);
    // The Sound is due in the first frame whose time t0 + i / rate reaches
    // its timestamp; every callback renders 1024 frames.
    // The clock counts frames from the first callback's reading, and starts
    // again from a reading more than a quarter second past its time (a
    // starved machine's): the Sound is due in the first frame whose time on
    // that clock reaches its timestamp.
    const int n = reading_count.load(std::memory_order_acquire);
    ASSERT_GE(n, 1);
    double anchor = readings[0];
    int64_t counted = 0, due = -1;
    for (int c = 0; c < n && due < 0; c++) {
        if (c > 0 && readings[c] > anchor + (double)counted / 44100.0 + 0.25) {
            anchor = readings[c];
            counted = 0;
        }
        for (int i = 0; i < 1024 && due < 0; i++)
            if (anchor + (double)(counted + i) / 44100.0 >= ts) due = (int64_t)c * 1024 + i;
        counted += 1024;
    }
    ASSERT_GE(due, 0);
    EXPECT_EQ(b.first, due + 2);
}

// Through the null sink PortAudio's callbacks come in bursts, 10 to 50 ms
// apart; a clock read afresh at each one stepped back and paused Sounds that
// had just started. Sixty Sounds at onsets spread over the block grid each
// come out as one unbroken run of non-zero frames of their full length.
TEST(OutputPortAudioThreads, NullSinkSoundsPlayWithoutAZeroRunInside) {
    TempDir dir;
    PulseServer pulse(dir);
    ASSERT_TRUE(pulse.up()) << "pulseaudio did not come up";
    const std::string raw = (dir / "pa.raw").string();
    dir.touch("asound.conf", "pcm.!default { type file slave.pcm { type pulse } file \"" + raw +
                                 "\" format \"raw\" }\nctl.!default { type pulse }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    wall_clock = real_now;
    EngineSettings es = settings_for("portaudio", 2, 44100);
    testing::internal::CaptureStdout();
    ASSERT_EQ(audio_init(&es), 1);
    const int64_t length = 1500;
    const int sounds = 60;
    register_constant("pagap", length, 0.5f);
    const double first = real_now() + 0.3;
    Sound *last = nullptr;
    for (int k = 0; k < sounds; k++) {
        // 0.1 s apart and a 37th of a block further each time.
        last = schedule("pagap", first + 0.1 * k + (double)(k * 1024 / 37) / 44100.0);
        ASSERT_NE(last, nullptr) << k;
    }
    EXPECT_TRUE(wait_released(last, 15.0));
    audio_shutdown();
    testing::internal::GetCapturedStdout();

    const std::vector<float> capture = read_raw(raw);
    std::vector<int64_t> runs;
    int64_t run = 0;
    for (size_t f = 0; f < capture.size() / 2; f++) {
        if (capture[2 * f] != 0.0f) {
            run++;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (run > 0) runs.push_back(run);
    // The first frame rendered is the silent step of the fade-in.
    EXPECT_EQ(runs, std::vector<int64_t>((size_t)sounds, length - 1));
}

// A refusal before opening, and a PortAudio failure while pa_failure_exits is
// off, return 0 with their line in the log and the reason in audio_error;
// nothing ends, and a good start afterwards runs.
TEST(OutputPortAudioThreads, RefusalsAndFailuresWithoutExitReturnZeroWithTheirReason) {
    TempDir dir;
    PulseServer pulse(dir);
    ASSERT_TRUE(pulse.up()) << "pulseaudio did not come up";
    dir.touch("asound.conf", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    OutputDeviceList list;
    ASSERT_EQ(output_devices("portaudio", &list), 1) << list.error;
    ASSERT_EQ(list.count, 1);
    const std::string most = std::to_string(list.devices[0].max_channels);
    struct Case {
        const char *what;
        int32_t channels, rate;
        const char *device;
        std::string reason;  // audio_error; the log's last line is this and "\n"
        bool error_path;     // the error path's lines come before it
    };
    const Case cases[] = {
        {"more channels than the device takes", list.devices[0].max_channels + 1, 44100, nullptr,
         "output device default takes at most " + most + " channels, " +
             std::to_string(list.devices[0].max_channels + 1) + " asked",
         false},
        {"a device that is not there", 2, 44100, "stage_usb", "no PortAudio output device is named \"stage_usb\" now",
         false},
        {"a rate the device refuses, without exit", 2, 500000, nullptr, "PortAudio: Invalid sample rate", true},
    };
    pa_failure_exits = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        EngineSettings es = settings_for("portaudio", c.channels, c.rate);
        es.device = c.device;
        EXPECT_EQ(audio_init(&es), 0);
        EXPECT_EQ(std::string(audio_error), c.reason);
        EXPECT_EQ(pa_running(), 0);
        const std::string text = log_text();
        if (c.error_path)
            EXPECT_TRUE(ends_with(text, "failed to open stream.\n"
                                        "An error occured while using the portaudio stream\n"
                                        "Error number: -9997\n"
                                        "Error message: Invalid sample rate\n"))
                << text;
        else
            EXPECT_TRUE(ends_with(text, c.reason + "\n")) << text;
    }
    pa_failure_exits = true;
    EngineSettings es = settings_for("portaudio", 2, 44100);
    EXPECT_EQ(audio_init(&es), 1);
    EXPECT_STREQ(audio_error, "");
    EXPECT_STREQ(audio_device, "default");
    testing::internal::CaptureStdout();
    audio_shutdown();
    testing::internal::GetCapturedStdout();
}

// A device chosen by name and index is the one that plays: the ALSA file
// plugin behind "stage_usb" records what reaches it, and the default's
// recording stays silent. An index that no longer carries the name is
// looked up by name again.
TEST(OutputPortAudioThreads, ChosenDeviceIsTheOneThatPlays) {
    TempDir dir;
    PulseServer pulse(dir);
    ASSERT_TRUE(pulse.up()) << "pulseaudio did not come up";
    const std::string stage = (dir / "stage.raw").string();
    const std::string other = (dir / "default.raw").string();
    dir.touch("asound.conf", "pcm.!default { type file slave.pcm { type pulse } file \"" + other +
                                 "\" format \"raw\" }\nctl.!default { type pulse }\n"
                                 "pcm.stage_usb { type file slave.pcm { type pulse } file \"" +
                                 stage + "\" format \"raw\" }\n");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    OutputDeviceList list;
    ASSERT_EQ(output_devices("portaudio", &list), 1) << list.error;
    const OutputDevice *chosen = nullptr;
    for (int32_t i = 0; i < list.count; i++) {
        const OutputDevice &d = list.devices[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.is_default, std::string(d.name) == "default");
        EXPECT_STREQ(d.host_api, "ALSA");
        EXPECT_GT(d.max_channels, 1);
        EXPECT_GT(d.default_rate, 0.0);
        if (std::string(d.name) == "stage_usb") chosen = &d;
    }
    ASSERT_EQ(list.count, 2);
    ASSERT_NE(chosen, nullptr);
    const int32_t other_index = list.devices[0].index == chosen->index ? list.devices[1].index : list.devices[0].index;

    register_constant("stagetone", 4410, 0.5f);
    for (int32_t index : {chosen->index, other_index}) {
        SCOPED_TRACE(index);
        std::remove(stage.c_str());
        std::remove(other.c_str());
        log_clear();
        EngineSettings es = settings_for("portaudio", 2, 44100);
        es.device = "stage_usb";
        es.device_index = index;
        ASSERT_EQ(audio_init(&es), 1) << log_text();
        EXPECT_STREQ(audio_device, "stage_usb");
        const std::string text = log_text();
        EXPECT_NE(text.find("output device: " + std::to_string(chosen->index) + " = stage_usb\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("default device:"), std::string::npos) << text;
        Sound *s = schedule("stagetone", real_now() + 0.2);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(wait_released(s, 5.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        testing::internal::CaptureStdout();
        audio_shutdown();
        testing::internal::GetCapturedStdout();
        const Burst b = find_burst(read_raw(stage), 2, 0);
        EXPECT_EQ(b.nonzero, 4410 - 1);
        EXPECT_EQ(b.middle, 0.5f);
        EXPECT_LT(find_burst(read_raw(other), 2, 0).first, 0) << "the default device played too";
    }
}

// --- Shutdown ---

namespace {

// Everything running at once: an SDL2 device, the OSC server with a sender
// on loopback, workers loading a long file, and Sounds playing.
struct Traffic {
    TempDir dir;
    std::atomic<bool> stop{false};
    std::thread sender;
    int port = -1;

    void start() {
        dir.mkdir("long");
        // Long enough that resampling it is still going on at shutdown.
        ASSERT_TRUE(write_wav(dir / "long/a.wav", 22050 * 40, 2, 22050,
                              [](int64_t f, int c) { return (float)std::sin(0.01 * (double)f + c); }));
        dir.mkdir("short");
        ASSERT_TRUE(write_wav(dir / "short/a.wav", 2000, 1, 44100));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir / "out.raw").c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "2", 1);  // a fast, busy audio thread
        EngineSettings es = settings_for("sdl2", 2, 44100, 2);
        free(es.samples_root);
        es.samples_root = strdup(dir.str().c_str());
        ASSERT_EQ(audio_init(&es), 1);
        register_constant("steady", 44100 * 5, 0.1f);
        for (int i = 0; i < 20; i++) ASSERT_NE(schedule("steady", real_now() + 0.01 * i), nullptr);
        port = free_udp_port();
        ASSERT_GT(port, 0);
        ASSERT_EQ(server_init(std::to_string(port).c_str()), 1);
        sender = std::thread([this] {
            lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
            // Sent from a socket of its own: without one liblo borrows the
            // first server's socket, which server_stop closes under it.
            lo_server from = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
            // Bounded: at most 4000 messages, 1 ms apart.
            for (int i = 0; i < 4000 && !stop.load() && from; i++) {
                const char *names[] = {"long", "short", "steady", "nothing"};
                send_play(to, from, names[i % 4], 0, real_now());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (from) lo_server_free(from);
            lo_address_free(to);
        });
        // Let the long load begin and messages flow.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void finish() {
        stop.store(true);
        if (sender.joinable()) sender.join();
    }
    ~Traffic() { finish(); }
};

}  // namespace

TEST(OutputExitThreads, ShutdownStopsEverythingWhileSoundsPlayAndJobsLoad) {
    Watchdog watchdog(60);
    Traffic traffic;
    traffic.start();
    if (HasFatalFailure()) return;
    // Converting the long file takes about two seconds: it is still going on.
    ASSERT_EQ(sample_bank_find("long"), nullptr);
    // The program's teardown while the sender still sends: the server goes
    // after the audio output and before the pool, whose running load
    // finishes first.
    program_teardown();
    EXPECT_NE(sample_bank_find("long"), nullptr);
    EXPECT_EQ(sdl2_running(), 0);
    EXPECT_EQ(read_file_pool, nullptr);
    EXPECT_EQ(delays, nullptr);
    EXPECT_EQ(samples_root, nullptr);
    EXPECT_EQ(frame_buffers, nullptr);
    traffic.finish();
    // The exit hooks call it and audio_shutdown again at process exit; that
    // must be harmless.
    program_teardown();
    audio_shutdown();
    EXPECT_EQ(read_file_pool, nullptr);
}

namespace {

std::string exit_child_dir;

// Registered before audio_init, so it runs after the exit hooks of the
// program and of the engine and reports what they left; it also removes the
// child's folder, which exit() does not unwind to.
void report_after_exit_hook(void) {
    fprintf(stderr, "after exit hook: audio %s, pool %s, delays %s, root %s\n",
            sdl2_running() ? "running" : "stopped", read_file_pool ? "kept" : "gone",
            delays ? "kept" : "gone", samples_root ? "kept" : "gone");
    std::error_code ec;
    if (!exit_child_dir.empty()) std::filesystem::remove_all(exit_child_dir, ec);
}

}  // namespace

TEST(OutputExitThreads, ProcessExitThroughTheExitHookIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child starts everything and leaves by exit(0) while Sounds play, a
    // load runs and the sender still sends, as when main returns; the exit
    // hooks (the program's teardown, as the start path sets it, then the
    // engine's) must stop the threads before they release memory. A
    // sanitizer report or a crash changes the status.
    EXPECT_EXIT(
        {
            Watchdog watchdog(60);
            Traffic traffic;
            exit_child_dir = traffic.dir.str();
            atexit(report_after_exit_hook);
            traffic.start();
            program_teardown_at_exit();
            fflush(stdout);
            exit(0);
        },
        testing::ExitedWithCode(0), "after exit hook: audio stopped, pool gone, delays gone, root gone");
}
