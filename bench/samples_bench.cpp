// Cost of loading a sample against the bare library call: a 10 s stereo
// 48000 Hz file loaded and converted to 44100 Hz through sample_bank_load,
// and src_simple alone on the same data. Their ratio is the bank's overhead
// (reading, allocating, registering); compare the two in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <samplerate.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "log/log.h"
#include "fixtures.h"
#include "samples/samples.h"

namespace {

constexpr int FILE_RATE = 48000;
constexpr int ENGINE_RATE = 44100;
constexpr int CHANNELS = 2;
constexpr int64_t FRAMES = 10 * FILE_RATE;

// The folder kit under a temporary root, holding the one 16-bit file.
struct LoadFixture {
    TempDir root;
    std::vector<float> data;   // the file's values as libsndfile reads them
    bool ok;
    LoadFixture() {
        root.mkdir("kit");
        // A sum of two sines per channel, so the converter works on real
        // content rather than silence.
        auto tone = [](int64_t f, int c) {
            const double t = (double)f / FILE_RATE;
            return (float)(0.4 * sin(2 * M_PI * (220.0 + 110.0 * c) * t) + 0.2 * sin(2 * M_PI * 3520.0 * t));
        };
        ok = write_wav(root / "kit/long.wav", FRAMES, CHANNELS, FILE_RATE, tone, SF_FORMAT_PCM_16);
        data = read_wav(root / "kit/long.wav");
    }
};

LoadFixture &fixture() {
    static LoadFixture f;
    return f;
}

void BM_SampleLoad_vorn(benchmark::State &state) {
    LoadFixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("could not write the fixture");
        return;
    }
    const std::string root = f.root.str();
    const std::string file = (f.root / "kit/long.wav").string();
    // Never a time given before, in this run or an earlier call of it.
    static int64_t stamp = 1000000000;
    for (auto _ : state) {
        // A loaded file is shared, not read again: a new modification time
        // makes it a changed file, so every load reads and converts it and
        // registers a new Sample that lives on (3.5 MB each).
        state.PauseTiming();
        const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
        stamp++;
        const int touched = utimensat(AT_FDCWD, file.c_str(), times, 0);
        state.ResumeTiming();
        if (touched != 0) {
            state.SkipWithError("could not change the fixture's time");
            return;
        }
        Sample *s = sample_bank_load("kit:0", root.c_str(), ENGINE_RATE);
        if (!s) {
            state.SkipWithError("the load failed");
            return;
        }
        benchmark::DoNotOptimize(s->data);
    }
    state.counters["frames_per_s"] = benchmark::Counter((double)FRAMES, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SampleLoad_src_simple(benchmark::State &state) {
    LoadFixture &f = fixture();
    if (!f.ok || f.data.size() != (size_t)(FRAMES * CHANNELS)) {
        state.SkipWithError("could not write the fixture");
        return;
    }
    // The same ratio and capacity as a load computes.
    const double ratio = (double)((float)ENGINE_RATE / (float)FILE_RATE);
    const long capacity = (long)((double)FRAMES * ratio + 32.0);
    std::vector<float> out((size_t)capacity * CHANNELS);
    for (auto _ : state) {
        SRC_DATA src = {};
        src.data_in = f.data.data();
        src.input_frames = (long)FRAMES;
        src.data_out = out.data();
        src.output_frames = capacity;
        src.src_ratio = ratio;
        if (src_simple(&src, SRC_SINC_BEST_QUALITY, CHANNELS) != 0) {
            state.SkipWithError("src_simple failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames_per_s"] = benchmark::Counter((double)FRAMES, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_SampleLoad_vorn)->Name("BM_SampleLoad/vorn")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleLoad_src_simple)->Name("BM_SampleLoad/src_simple")->Unit(benchmark::kMillisecond);
