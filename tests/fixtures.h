// Test fixtures: a temporary folder removed when the test ends, small WAV
// files written with libsndfile, the log's text as a string, and "/play"
// messages and Sounds made through the /play codec.
#pragma once

#include <lo/lo.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "osc/server.h"

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    // Under the system's temporary folder, or under another (a file system
    // in memory, for a tree of 100,000 folders that a disk takes minutes to
    // make and remove).
    explicit TempDir(const std::filesystem::path &under = std::filesystem::temp_directory_path()) {
        std::string templ = (under / "vorn-test-XXXXXX").string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const char *made = mkdtemp(buf.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string &rel) const { return path_ / rel; }

    // Creates the folder rel (and its parents) inside this one.
    std::filesystem::path mkdir(const std::string &rel) const {
        std::error_code ec;
        std::filesystem::create_directories(path_ / rel, ec);
        return path_ / rel;
    }
    // Creates an empty (or text) file rel inside this one.
    std::filesystem::path touch(const std::string &rel, const std::string &text = "") const {
        std::ofstream(path_ / rel) << text;
        return path_ / rel;
    }

private:
    std::filesystem::path path_;
};

// A folder in memory for large trees of files when the machine has one
// (/dev/shm), else the system's temporary folder.
inline std::filesystem::path memory_temp_folder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// Value of frame f, channel c of a generated fixture.
using SampleFn = std::function<float(int64_t frame, int channel)>;

// A ramp that tells frames and channels apart: frame f of channel c is
// (f + 1) / 1024, negated for channel 1, so every value is distinct and exact
// in float and in 24-bit PCM.
inline float ramp_value(int64_t frame, int channel) {
    const float v = (float)((frame % 1000) + 1) / 1024.0f;
    return channel == 0 ? v : -v;
}

// Writes a WAV file of frames x channels values from fn at rate Hz. format is
// an SF_FORMAT_* subtype (float by default). Returns true on success.
inline bool write_wav(const std::filesystem::path &path, int64_t frames, int channels, int rate,
                      const SampleFn &fn = ramp_value, int subtype = SF_FORMAT_FLOAT) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> data((size_t)(frames * channels));
    for (int64_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) data[(size_t)(i * channels + c)] = fn(i, c);
    const sf_count_t wrote = sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return wrote == frames;
}

// Reads a whole sound file as interleaved floats; info receives its format.
inline std::vector<float> read_wav(const std::filesystem::path &path, SF_INFO *info_out = nullptr) {
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> data((size_t)(info.frames * info.channels));
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    if (info_out) *info_out = info;
    return data;
}

// The log's whole text.
inline std::string log_text() {
    const int32_t n = log_read(nullptr, 0);
    std::string s((size_t)n + 1, '\0');
    log_read(s.data(), n + 1);
    s.resize((size_t)n);
    return s;
}

// Ends the test process with a failure if it still lives after the given
// number of seconds, so that a hang in a threaded test fails instead of
// stalling the run. Declare it first in the test so it goes last.
class Watchdog {
public:
    explicit Watchdog(int seconds = 60)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "watchdog: the test still runs after %d s, a hang\n", seconds);
                  fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;       // last, so that it starts after the fields it uses
};

// The fields of a complete "/play" that tests and benchmarks vary. The rest go
// out as a sequencer sends an event without effects: no vowel, filters, shape,
// delay, crush, coarse or cut group, and "r" as the unit.
struct PlayArgs {
    double time = 1.0;     // event time in seconds, sent as whole seconds and microseconds
    float cps = 0.5625f;
    const char *name = "";
    float index = 0;       // sample index
    float begin = 0;
    float end = 1;
    float speed = 1;
    float pan = 0.5f;
    float gain = 1;        // gain setting
    float loops = 0;
    float attack = -1;     // negative: no envelope
    float hold = 0;
    float release = 0;
};

// A new message (the caller frees it with lo_message_free) holding all 34
// arguments of a "/play", typed iifsffffffsffffffiffffiffffsfffffi.
inline lo_message make_play_message(const PlayArgs &p) {
    PlayEvent e;
    play_event_plain(&e, p.name);
    PlayValue *v = e.values;
    v[PLAY_SECONDS].i = (int32_t)p.time;
    v[PLAY_MICROSECONDS].i = (int32_t)((p.time - std::floor(p.time)) * 1e6);
    v[PLAY_CPS].f = p.cps;
    v[PLAY_SAMPLE_INDEX].f = p.index;
    v[PLAY_BEGIN].f = p.begin;
    v[PLAY_END].f = p.end;
    v[PLAY_SPEED].f = p.speed;
    v[PLAY_PAN].f = p.pan;
    v[PLAY_GAIN_SETTING].f = p.gain;
    v[PLAY_LOOPS].f = p.loops;
    v[PLAY_ATTACK].f = p.attack;
    v[PLAY_HOLD].f = p.hold;
    v[PLAY_RELEASE].f = p.release;
    return play_message_new(&e);
}

// Fills s (fresh from sound_alloc) as the /play handler leaves it for
// play_event_plain's message naming sample: played once, whole, at rate 1
// and gain 1 on the first channel (pan 0), with no effect; due at time. edit
// changes the message first, for the fields a case asks for.
inline void fill_as_handled(Sound *s, const char *sample, double time = 0,
                            const std::function<void(PlayEvent &)> &edit = nullptr) {
    PlayEvent e;
    play_event_plain(&e, sample);
    if (edit) edit(e);
    play_fill(&e, time, s);
}
