// Cost of vorn-render's whole pipeline: reading a score, handing its events to
// the /play handler on the simulated clock, rendering and writing the WAV
// file. A generated 60 s score of 16 events a second with mixed effects, on
// one core; the counter realtime_factor is seconds of audio per second taken.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "log/log.h"
#include "fixtures.h"
#include "render/render.h"
#include "render/score.h"

namespace {

constexpr int SCORE_SECONDS = 60;
constexpr int EVENTS_PER_SECOND = 16;

// What one event asks for, in turn: a plain hit, the filters, the delay bus,
// the formant, rate reduction, shaping, pitch and cut groups, as a pattern mixes them.
const char *const RECIPES[] = {
    "sample_name=bd",
    "sample_name=hh pan=0.8 lowpass_frequency=4000 lowpass_resonance=0.3 attack=0.001 release=0.05",
    "sample_name=sn delay_send=0.3 delay_time=0.125 delay_feedback=0.4",
    "sample_name=hh sample_index=1 pan=0.2 vowel_letter=o",
    "sample_name=bd shape=0.4 crush=6 coarse=2",
    "sample_name=pad highpass_cutoff=0.1 highpass_resonance=0.2 gain_setting=0.9",
    "sample_name=sn bandpass_freq=0.4 bandpass_q=2 speed=1.5",
    "sample_name=hh cut_group=1 speed=-1 pan=0.6",
    "sample_name=bd accelerate=-0.5 attack=0.002 hold=0.05 release=0.1",
    "sample_name=hh cut_group=1 crush=-4 delay_send=0.2",
};

struct Fixture {
    TempDir dir;
    std::string score_path;
    std::string out_path;

    Fixture() {
        auto tone = [](float freq, float decay) {
            return [freq, decay](int64_t f, int c) {
                const float t = (float)f / 44100.0f;
                return (c == 0 ? 0.6f : 0.5f) * std::exp(-decay * t) * std::sin(6.2831853f * freq * t);
            };
        };
        dir.mkdir("samples/bd");
        dir.mkdir("samples/sn");
        dir.mkdir("samples/hh");
        dir.mkdir("samples/pad");
        write_wav(dir / "samples/bd/0.wav", 13230, 1, 44100, tone(60, 12));
        write_wav(dir / "samples/sn/0.wav", 8820, 1, 44100, tone(220, 20));
        write_wav(dir / "samples/hh/0.wav", 2205, 1, 44100, tone(7000, 60));
        write_wav(dir / "samples/hh/1.wav", 3300, 1, 44100, tone(5000, 40));
        write_wav(dir / "samples/pad/0.wav", 22050, 2, 44100, tone(330, 3));
        score_path = (dir / "score.txt").string();
        out_path = (dir / "out.wav").string();
        std::ofstream score(score_path);
        uint32_t seed = 12345;
        const int events = SCORE_SECONDS * EVENTS_PER_SECOND;
        for (int i = 0; i < events; i++) {
            seed = seed * 1664525u + 1013904223u;
            const double time = (double)i / EVENTS_PER_SECOND;
            const char *recipe = RECIPES[(i + (seed >> 28)) % (sizeof RECIPES / sizeof RECIPES[0])];
            char line[512];
            if (strstr(recipe, "pan="))
                snprintf(line, sizeof line, "%.6f %s\n", time, recipe);
            else
                snprintf(line, sizeof line, "%.6f %s pan=%.3f\n", time, recipe,
                         (double)(seed >> 8) / 16777216.0);
            score << line;
        }
    }
};

// Made the first time a render asks for it.
const Fixture &fixture_of() {
    static Fixture fixture;
    return fixture;
}

// Reads the score and renders it as vorn-render would; false, with the
// reason handed to the benchmark, when either fails.
bool render_once(benchmark::State &state, const RenderSettings &settings, RenderReport *report) {
    Score score;
    std::string error;
    if (!score_load(fixture_of().score_path, &score, &error) ||
        render_score(score, settings, fixture_of().out_path, report, &error) != RENDER_OK) {
        state.SkipWithError(error.c_str());
        return false;
    }
    return true;
}

void BM_RenderScore(benchmark::State &state) {
    log_init();
    RenderSettings settings;
    settings.samples_root = (fixture_of().dir / "samples").string();
    // The first render loads the samples; the measured ones find them loaded.
    RenderReport report;
    if (!render_once(state, settings, &report)) return;
    double seconds = 0;
    for (auto _ : state) {
        if (!render_once(state, settings, &report)) return;
        seconds += (double)report.frames / settings.rate;
    }
    state.counters["realtime_factor"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RenderScore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
