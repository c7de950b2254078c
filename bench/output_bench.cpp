// Cost of the output drivers' callbacks against the engine's own block
// render: what the SDL2 callback (clock check, interleaving) and the PortAudio
// callback (one wall-clock reading) add per frame. Eight mono voices loop on
// a five-second sample into `channels` outputs at 44100 Hz, compressor on.
// Compare BM_DriverSdl2Callback and BM_DriverPaCallback with
// BM_DriverRenderBlock of the same channel count (ns_per_frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/audio.h"
#include "fixtures.h"
#include "osc/server.h"
#include "output/output.h"
#include "samples/samples.h"

namespace {

constexpr int32_t BLOCK = 1024;
constexpr int VOICES = 8;

#if !defined(__OPTIMIZE__) || !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool warned = [] {
    fprintf(stderr, "output_bench: built without optimisation, with assertions or with a sanitizer; "
                    "figures are not representative\n");
    return true;
}();
#endif

Sample *driver_sample(void) {
    static Sample sample;
    static std::vector<float> data;
    if (data.empty()) {
        data.resize(44100 * 5);
        for (size_t f = 0; f < data.size(); f++) data[f] = 0.25f * std::sin((float)f * 0.0627f);
        snprintf(sample.name, sizeof sample.name, "driverbench");
        sample.info.frames = (sf_count_t)data.size();
        sample.info.channels = 1;
        sample.info.samplerate = 44100;
        sample.data = data.data();
        sample_bank_register(&sample);
    }
    return &sample;
}

// The SDL2 callback always finds itself on time: no restart, no log line.
double on_time_clock(void) { return block_time + 0.125; }

// Eight voices already on playing, and the buffers the drivers would have.
void set_up_scene(int32_t channels) {
    engine_locks_init();
    channel_count = channels;
    engine_sample_rate = 44100;
    output_gain = 1.0f;
    relaxed_store(compressor_on, true);
    delays_create();
    engine_reset();
    frame_buffers_create(BLOCK);
    driver_sample();
    wall_clock = on_time_clock;
    relaxed_store(clock_offset, 0.0);
    clock_start_at(1000.125);
    pa_clock_reset();
    for (int v = 0; v < VOICES; v++) {
        Sound *s = sound_alloc();
        fill_as_handled(s, "driverbench", 999.0, [v](PlayEvent &e) {
            e.values[PLAY_PAN].f = (float)v / VOICES;
            e.values[PLAY_GAIN_SETTING].f = 1.6817928f;  // a gain of 0.5
            e.values[PLAY_LOOPS].f = (float)(1 << 30);   // alive for the whole measurement
            e.values[PLAY_DELAY_SEND].f = 0.2f;
            e.values[PLAY_DELAY_TIME].f = 0.1f;
            e.values[PLAY_DELAY_FEEDBACK].f = 0.5f;
        });
        audio_play(s);
    }
    render_block(frame_buffers, 1, block_time);  // moves them to playing
}

void tear_down_scene(void) {
    frame_buffers_destroy();
    engine_reset();
    delays_destroy();
}

// Inverted rate in units of 1e-9: nanoseconds per output frame. Also fails
// the run if the voices did not all play throughout.
void report(benchmark::State &state) {
    if (relaxed_load(active_sounds) != VOICES) state.SkipWithError("the voices did not all play");
    state.counters["ns_per_frame"] = benchmark::Counter(
        (double)BLOCK * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DriverRenderBlock(benchmark::State &state) {
    set_up_scene((int32_t)state.range(0));
    for (auto _ : state) {
        render_block(frame_buffers, BLOCK, block_time);
        block_time += (double)BLOCK / 44100.0;
        benchmark::ClobberMemory();
    }
    report(state);
    tear_down_scene();
}

void BM_DriverSdl2Callback(benchmark::State &state) {
    const int32_t channels = (int32_t)state.range(0);
    set_up_scene(channels);
    std::vector<uint8_t> stream((size_t)BLOCK * (size_t)channels * 4);
    for (auto _ : state) {
        sdl2_callback(nullptr, stream.data(), (int)stream.size());
        benchmark::ClobberMemory();
    }
    report(state);
    tear_down_scene();
}

void BM_DriverPaCallback(benchmark::State &state) {
    const int32_t channels = (int32_t)state.range(0);
    set_up_scene(channels);
    std::vector<std::vector<float>> buffers((size_t)channels, std::vector<float>(BLOCK));
    std::vector<float *> outputs;
    for (auto &b : buffers) outputs.push_back(b.data());
    for (auto _ : state) {
        pa_callback(nullptr, outputs.data(), BLOCK, nullptr, 0, nullptr);
        block_time += (double)BLOCK / 44100.0;  // moves the clock the callback reads
        benchmark::ClobberMemory();
    }
    report(state);
    tear_down_scene();
}

}  // namespace

BENCHMARK(BM_DriverRenderBlock)->Arg(2)->Arg(8);
BENCHMARK(BM_DriverSdl2Callback)->Arg(2)->Arg(8);
BENCHMARK(BM_DriverPaCallback)->Arg(2)->Arg(8);
