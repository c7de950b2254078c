// Cost of the renderer: ns per voice and frame with no effect, a typical
// chain and every stage on, and the cost of a frame with nothing playing.
// Mono 44100 Hz samples into two output channels at 44100 Hz; the voices loop
// over a one-second sample so they all stay alive for the whole measurement.
// Beside them, two plain scalar loops of the same voices' arithmetic, one
// without and one with the ladder low-pass, as the yardstick that the
// renderer's figures are divided by (compared within one run).
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "fixtures.h"
#include "osc/server.h"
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
        const int kind = render_lanes_kind();
        char lanes[64];
        snprintf(lanes, sizeof lanes, "%s lanes (%d wide)",
                 kind == LANES_AVX2 ? "AVX2" : kind == LANES_SSE2 ? "SSE2" : "portable", render_lanes_width());
        benchmark::AddCustomContext("vorn_lanes", lanes);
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

// ENVELOPE: the bare chain with the envelope in its attack (even voices) or
// its release (odd ones) for the whole measurement.
enum Chain { BARE, TYPICAL, FULL, ENVELOPE };

void set_up_engine(int32_t channels) {
    // As a driver runs it: every block timed for the DSP load.
    dsp_clock_calibrate();
    engine_locks_init();
    channel_count = channels;
    engine_sample_rate = 44100;
    delays_create();
    // Room for the most voices a benchmark plays, none of them stolen.
    if (sound_pool_size < 4096) engine_pool_create(4096);
    polyphony = sound_pool_size;
    engine_reset();
    compressor_on = false;
    clock_offset = 0;
}

// Starts n voices with the given chain, each at its own offset into the
// sample so that they do not run in lock step, each filled as the /play
// handler fills it.
void start_voices(int n, Chain chain) {
    for (int k = 0; k < n; k++) {
        Sound *s = sound_alloc();
        if (!s) break;
        fill_as_handled(s, sample()->name, 0, [k, chain](PlayEvent &e) {
            PlayValue *v = e.values;
            v[PLAY_BEGIN].f = (float)(k % 97) / 200.0f;
            v[PLAY_GAIN_SETTING].f = 1.6817928f;        // a gain of 0.5
            v[PLAY_DELAY_TIME].f = -1;
            v[PLAY_DELAY_FEEDBACK].f = -1;
            v[PLAY_LOOPS].f = (float)INT_MAX;            // alive for the whole measurement
            if (chain != BARE) {
                v[PLAY_PAN].f = 0.3f;
                v[PLAY_LOWPASS_FREQUENCY].f = 6000;      // a cutoff of 0.2
                v[PLAY_LOWPASS_RESONANCE].f = 0.4f;
                v[PLAY_ATTACK].f = 0.01f;
                v[PLAY_HOLD].f = 1e6f;
                v[PLAY_RELEASE].f = 0.5f;
                v[PLAY_DELAY_SEND].f = 0.3f;
                v[PLAY_DELAY_TIME].f = 0.1f;
                v[PLAY_DELAY_FEEDBACK].f = 0.5f;
            }
            if (chain == ENVELOPE) {
                // Seconds: longer than any measurement, so each stays where it is.
                v[PLAY_ATTACK].f = k % 2 == 0 ? 1e5f : 0.0f;
                v[PLAY_HOLD].f = 0.0f;
                v[PLAY_RELEASE].f = 1e5f;
            }
            if (chain == FULL) {
                static const char *const VOWELS[] = {"a", "e", "i", "o", "u"};
                v[PLAY_VOWEL_LETTER].text = VOWELS[k % 5];
                v[PLAY_HIGHPASS_CUTOFF].f = 0.05f;
                v[PLAY_HIGHPASS_RESONANCE].f = 0.3f;
                v[PLAY_BANDPASS_FREQ].f = 0.3f;
                v[PLAY_BANDPASS_Q].f = 1.0f;
                v[PLAY_COARSE].i = 3;
                v[PLAY_SHAPE].f = 0.2f;                  // an amount of 0.5
                v[PLAY_CRUSH].f = 8;
            }
        });
        s->sample = (Sample *)sample();
        sound_prepare(s);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
    }
    start_due_sounds(0);
}

// Renders blocks of BLOCK frames for as long as the library asks; returns
// the wall-clock nanoseconds per frame.
double render_loop(benchmark::State &state, int32_t block = BLOCK) {
    std::vector<std::vector<float>> buffers((size_t)channel_count, std::vector<float>((size_t)block));
    std::vector<float *> out;
    for (auto &b : buffers) out.push_back(b.data());
    double base = 1.0;
    const auto from = std::chrono::steady_clock::now();
    for (auto _ : state) {
        render_block(out.data(), block, base);
        base += (double)block / 44100.0;
        benchmark::DoNotOptimize(out[0][block - 1]);
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count();
    return state.iterations() ? ns / ((double)state.iterations() * block) : 0.0;
}

// 512 voices in blocks of range(0) frames: what a shorter block costs.
void BM_RenderBlocks(benchmark::State &state, Chain chain) {
    const int n = 512;
    const int32_t block = (int32_t)state.range(0);
    set_up_engine(2);
    start_voices(n, chain);
    if (active_sounds != n) state.SkipWithError("voices did not start");
    const double ns_per_frame = render_loop(state, block);
    if (active_sounds != n) state.SkipWithError("voices ended during the measurement");
    state.counters["ns_per_voice_frame"] = ns_per_frame / n;
    engine_reset();
}

void BM_Render(benchmark::State &state, Chain chain, int lanes = LANES_BEST) {
    const int n = (int)state.range(0);
    if (!render_lanes_select(lanes)) {
        state.SkipWithError("this machine lacks these lanes");
        return;
    }
    set_up_engine(2);
    start_voices(n, chain);
    if (active_sounds != n) state.SkipWithError("voices did not start");
    const double ns_per_frame = render_loop(state);
    if (active_sounds != n) state.SkipWithError("voices ended during the measurement");
    state.counters["ns_per_voice_frame"] = ns_per_frame / n;
    engine_reset();
    render_lanes_select(LANES_BEST);
}

// The plain scalar reference: one record per voice, and for every frame each
// voice in turn reads with interpolation, fades at its ends, is panned,
// mixed and advanced, looping at its end. Written as plainly as possible,
// with no guard, no shared field and no staging, and built with the same
// flags as the renderer. Every voice of these benchmarks is panned between
// channels 0 and 1, so the frame's two sums stay in registers.
struct PlainVoice {
    const float *data;
    int64_t frames;
    float position, speed, begin, end;
    float gain_a, gain_b;
    // The ladder low-pass: coefficients, stage outputs and stage inputs.
    float k, p, r;
    float y[4], old[4];
};

template <bool LADDER>
void plain_block(std::vector<PlainVoice> &voices, float *const *out, int32_t frames) {
    for (int32_t i = 0; i < frames; i++) {
        float left = 0.0f, right = 0.0f;
        for (PlainVoice &v : voices) {
            const float P = v.position;
            const int64_t ip = (int64_t)P;
            const float frac = P - (float)ip;
            float x = 0.0f;
            if (ip >= 0 && ip < v.frames) {
                x = v.data[ip];
                if (ip + 1 < v.frames) x = x + (v.data[ip + 1] - x) * frac;
            }
            if (LADDER) {
                const float u = x - v.r * v.y[3];
                const float y1 = v.p * u + v.old[0] - v.k * v.y[0];
                const float y2 = v.p * v.y[0] + v.old[1] - v.k * v.y[1];
                const float y3 = v.p * v.y[1] + v.old[2] - v.k * v.y[2];
                const float w = v.p * v.y[2] + v.old[3] - v.k * v.y[3];
                const float y4 = w - w * w * w / 6.0f;
                v.old[0] = v.p * u;
                v.old[1] = v.p * v.y[0];
                v.old[2] = v.p * v.y[1];
                v.old[3] = v.p * v.y[2];
                v.y[0] = y1;
                v.y[1] = y2;
                v.y[2] = y3;
                v.y[3] = y4;
                x = y4;
            }
            float fade = 1.0f;
            if (v.end - P < 16.0f) fade = (v.end - P) * 0.0625f;
            else if (P - v.begin < 16.0f) fade = (P - v.begin) * 0.0625f;
            x = x * fade;
            left += v.gain_a * x;
            right += v.gain_b * x;
            v.position = P + v.speed;
            if (v.position >= v.end) v.position = v.begin;
        }
        out[0][i] = left;
        out[1][i] = right;
    }
}

// The envelope's arithmetic as plainly as it can be written, voice after
// voice: the phase from the elapsed time, the exponential curve in double,
// the factor; each voice with its own attack or release, as
// BM_Render/envelope's.
struct PlainEnvelope {
    float a, h, r, elapsed;
};

void envelope_block(std::vector<PlainVoice> &voices, std::vector<PlainEnvelope> &env, float *const *out,
                    int32_t frames) {
    const size_t n = voices.size();
    for (int32_t i = 0; i < frames; i++) {
        float left = 0.0f, right = 0.0f;
        for (size_t j = 0; j < n; j++) {
            PlainVoice &v = voices[j];
            PlainEnvelope &e = env[j];
            const float P = v.position;
            const int64_t ip = (int64_t)P;
            const float frac = P - (float)ip;
            float x = 0.0f;
            if (ip >= 0 && ip < v.frames) {
                x = v.data[ip];
                if (ip + 1 < v.frames) x = x + (v.data[ip + 1] - x) * frac;
            }
            const float t = e.elapsed;
            if (e.a > t) {
                const float E = (float)exp((double)(t * -3.0f / e.a));
                x = x * (1.0523957f - 1.0523958f * E);
            } else if (t <= (e.a + e.h) + e.r) {
                const float E = (float)exp((double)((t - e.a - e.h) * -3.0f / e.r));
                x = x * (1.0523957f * E - 0.0523957f);
            } else {
                x = 0.0f;
            }
            float fade = 1.0f;
            if (v.end - P < 16.0f) fade = (v.end - P) * 0.0625f;
            else if (P - v.begin < 16.0f) fade = (P - v.begin) * 0.0625f;
            x = x * fade;
            left += v.gain_a * x;
            right += v.gain_b * x;
            v.position = P + v.speed;
            if (v.position >= v.end) v.position = v.begin;
            e.elapsed = (float)(1.0 / 44100.0 + (double)t);
        }
        out[0][i] = left;
        out[1][i] = right;
    }
}

// The same voices as BM_Render's bare chain (and, with the ladder, the
// typical chain's low-pass), taken from Sounds the engine prepared.
void BM_RenderReference(benchmark::State &state, int kind) {
    const bool ladder = kind == 1, envelope = kind == 2;
    const int n = (int)state.range(0);
    set_up_engine(2);
    start_voices(n, ladder ? TYPICAL : envelope ? ENVELOPE : BARE);
    std::vector<PlainVoice> voices;
    std::vector<PlainEnvelope> env;
    for (const Sound *s = playing; s; s = s->next) {
        env.push_back({s->attack, s->hold, s->release, s->elapsed});
        PlainVoice v = {};
        v.data = s->sample_data;
        v.frames = (int64_t)s->sample->info.frames;
        v.position = s->position;
        v.speed = s->speed;
        v.begin = s->begin;
        v.end = s->end;
        if (s->fx[0].out_a != 0 || s->fx[0].out_b != 1) state.SkipWithError("a voice is not panned over channels 0 and 1");
        v.gain_a = s->fx[0].gain_a;
        v.gain_b = s->fx[0].gain_b;
        v.k = s->fx[0].lowpass.k;
        v.p = s->fx[0].lowpass.p;
        v.r = s->fx[0].lowpass.r;
        voices.push_back(v);
    }
    engine_reset();
    if ((int)voices.size() != n) state.SkipWithError("voices did not start");
    std::vector<std::vector<float>> buffers(2, std::vector<float>(BLOCK));
    float *out[2] = {buffers[0].data(), buffers[1].data()};
    const auto from = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (ladder) plain_block<true>(voices, out, BLOCK);
        else if (envelope) envelope_block(voices, env, out, BLOCK);
        else plain_block<false>(voices, out, BLOCK);
        benchmark::DoNotOptimize(out[0][BLOCK - 1]);
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - from).count();
    const double per_frame = state.iterations() ? ns / ((double)state.iterations() * BLOCK) : 0.0;
    state.counters["ns_per_voice_frame"] = per_frame / n;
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
                ->Arg(8)->Arg(64)->Arg(512)->Arg(2048)->Arg(4096);
        }
        benchmark::RegisterBenchmark("BM_Render/envelope", [](benchmark::State &st) { BM_Render(st, ENVELOPE); })
            ->Arg(512);
        const struct { const char *name; Chain chain; } block_kinds[] = {
            {"BM_RenderBlocks/bare", BARE}, {"BM_RenderBlocks/typical", TYPICAL}, {"BM_RenderBlocks/full", FULL},
            {"BM_RenderBlocks/envelope", ENVELOPE}};
        for (const auto &c : block_kinds) {
            const Chain chain = c.chain;
            benchmark::RegisterBenchmark(c.name, [chain](benchmark::State &st) { BM_RenderBlocks(st, chain); })
                ->Arg(64)->Arg(256)->Arg(1024);
        }
        // Each kind of lanes on its own (BM_Render uses the widest there is).
        const struct { const char *name; int lanes; } kinds[] = {
            {"portable", LANES_PORTABLE}, {"sse2", LANES_SSE2}, {"avx2", LANES_AVX2}};
        for (const auto &k : kinds)
            for (const auto &c : chains) {
                const Chain chain = c.chain;
                const int lanes = k.lanes;
                const std::string name = std::string("BM_RenderLanes/") + k.name + (c.name + 9);
                benchmark::RegisterBenchmark(name.c_str(), [chain, lanes](benchmark::State &st) {
                    BM_Render(st, chain, lanes);
                })->Arg(512);
            }
        benchmark::RegisterBenchmark("BM_RenderReference/bare",
                                     [](benchmark::State &st) { BM_RenderReference(st, 0); })->Arg(512);
        benchmark::RegisterBenchmark("BM_RenderReference/ladder",
                                     [](benchmark::State &st) { BM_RenderReference(st, 1); })->Arg(512);
        benchmark::RegisterBenchmark("BM_RenderReference/envelope",
                                     [](benchmark::State &st) { BM_RenderReference(st, 2); })->Arg(512);
        benchmark::RegisterBenchmark("BM_FrameOverhead", BM_FrameOverhead)->Arg(2)->Arg(16);
    }
} register_benchmarks;

}  // namespace
