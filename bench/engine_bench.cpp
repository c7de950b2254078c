// Cost of the renderer: ns per voice and frame with no effect, a typical
// chain and every stage on, and the cost of a frame with nothing playing.
// Mono 44100 Hz samples into two output channels at 44100 Hz; the voices loop
// over a one-second sample so they all stay alive for the whole measurement.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/audio.h"
#include "samples/samples.h"

namespace {

constexpr int32_t BLOCK = 1024;

struct BuildWarning {
    BuildWarning() {
        const char *why = nullptr;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        why = "built with a sanitizer";
#elif !defined(NDEBUG)
        why = "built with assertions (not a Release build)";
#endif
#if !defined(__OPTIMIZE__)
        why = "built without optimisation";
#endif
        if (why) {
            fprintf(stderr, "WARNING: vorn_bench %s; its figures mean little.\n", why);
            benchmark::AddCustomContext("vorn_build_warning", why);
        }
    }
} build_warning;

Sample bench_sample;
std::vector<float> bench_data;

const Sample *sample(void) {
    if (bench_data.empty()) {
        bench_data.resize(44100);
        for (size_t f = 0; f < bench_data.size(); f++) bench_data[f] = 0.5f * std::sin((float)f * 0.0627f);
        snprintf(bench_sample.name, sizeof bench_sample.name, "bench:0");
        bench_sample.info.frames = (sf_count_t)bench_data.size();
        bench_sample.info.channels = 1;
        bench_sample.info.samplerate = 44100;
        bench_sample.data = bench_data.data();
    }
    return &bench_sample;
}

enum Chain { BARE, TYPICAL, FULL };

void set_up_engine(int32_t channels) {
    // As a driver runs it: every block timed for the DSP load.
    dsp_clock_calibrate();
    engine_locks_init();
    channel_count = channels;
    engine_sample_rate = 44100;
    delays_create();
    engine_reset();
    compressor_on = false;
    clock_offset = 0;
}

// Starts n voices with the given chain, each at its own offset into the
// sample so that they do not run in lock step.
void start_voices(int n, Chain chain) {
    for (int k = 0; k < n; k++) {
        Sound *s = sound_alloc();
        if (!s) break;
        s->sample = (Sample *)sample();
        memcpy(s->sample_name, s->sample->name, sizeof s->sample_name);
        s->speed = 1;
        s->unit = 'r';
        s->end = 1;
        s->begin = (float)(k % 97) / 200.0f;
        s->vowel = -1;
        s->gain = 0.5f;
        s->attack = -1;
        s->release = -1;
        s->delay_time = -1;
        s->delay_feedback = -1;
        s->loops = INT_MAX;
        if (chain != BARE) {
            s->pan = 0.3f;
            s->lowpass_cutoff = 0.2f;
            s->lowpass_resonance = 0.4f;
            s->attack = 0.01f;
            s->hold = 1e6f;
            s->release = 0.5f;
            s->delay_send = 0.3f;
            s->delay_time = 0.1f;
            s->delay_feedback = 0.5f;
        }
        if (chain == FULL) {
            s->vowel = k % 5;
            s->highpass_cutoff = 0.05f;
            s->highpass_resonance = 0.3f;
            s->bandpass_freq = 0.3f;
            s->bandpass_q = 1.0f;
            s->coarse = 3;
            s->shape_on = 1;
            s->shape_amount = 0.5f;
            s->crush = 8;
        }
        sound_prepare(s);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
    }
    start_due_sounds(0);
}

// Renders blocks of BLOCK frames for as long as the library asks; returns
// the wall-clock nanoseconds per frame.
double render_loop(benchmark::State &state) {
    std::vector<std::vector<float>> buffers((size_t)channel_count, std::vector<float>(BLOCK));
    std::vector<float *> out;
    for (auto &b : buffers) out.push_back(b.data());
    double base = 1.0;
    const auto from = std::chrono::steady_clock::now();
    for (auto _ : state) {
        render_block(out.data(), BLOCK, base);
        base += (double)BLOCK / 44100.0;
        benchmark::DoNotOptimize(out[0][BLOCK - 1]);
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count();
    return state.iterations() ? ns / ((double)state.iterations() * BLOCK) : 0.0;
}

void BM_Render(benchmark::State &state, Chain chain) {
    const int n = (int)state.range(0);
    set_up_engine(2);
    start_voices(n, chain);
    if (active_sounds != n) state.SkipWithError("voices did not start");
    const double ns_per_frame = render_loop(state);
    if (active_sounds != n) state.SkipWithError("voices ended during the measurement");
    state.counters["ns_per_voice_frame"] = ns_per_frame / n;
    engine_reset();
}

void BM_FrameOverhead(benchmark::State &state) {
    set_up_engine((int32_t)state.range(0));
    state.counters["ns_per_frame"] = render_loop(state);
    engine_reset();
}

struct Register {
    Register() {
        const struct { const char *name; Chain chain; } chains[] = {
            {"BM_Render/bare", BARE}, {"BM_Render/typical", TYPICAL}, {"BM_Render/full", FULL}};
        for (const auto &c : chains) {
            const Chain chain = c.chain;
            benchmark::RegisterBenchmark(c.name, [chain](benchmark::State &st) { BM_Render(st, chain); })
                ->Arg(8)->Arg(64)->Arg(512);
        }
        benchmark::RegisterBenchmark("BM_FrameOverhead", BM_FrameOverhead)->Arg(2)->Arg(16);
    }
} register_benchmarks;

}  // namespace
