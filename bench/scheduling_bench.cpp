// Cost of the Sound pool and the scheduling lists: one sound_alloc with a
// given number of voices playing (the pool walk, with voice stealing from
// eight on), one loaded Sound through audio_play and start_due_sounds, and
// the per-frame start_due_sounds when nothing is due.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/audio.h"
#include "osc/server.h"
#include "samples/samples.h"

namespace {

Sample *bench_sample(void) {
    static Sample sample;
    static std::vector<float> data;
    if (data.empty()) {
        data.assign(1000, 0.25f);
        snprintf(sample.name, sizeof sample.name, "sched:0");
        sample.info.frames = (sf_count_t)data.size();
        sample.info.channels = 1;
        sample.info.samplerate = 44100;
        sample.data = data.data();
        sample_bank_register(&sample);
    }
    return &sample;
}

// Inverted rate in units of 1e-9: nanoseconds per iteration.
benchmark::Counter ns_per_iteration(const benchmark::State &state) {
    return benchmark::Counter((double)state.iterations() * 1e-9,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void fresh_engine(void) {
    engine_locks_init();
    engine_sample_rate = 44100;
    channel_count = 2;
    clock_offset = 0;
    engine_reset();
}

// Marks the first n records as playing voices with plenty left to play.
void fake_playing(int n) {
    for (int i = 0; i < n; i++) {
        Sound *s = sound_take_record();
        s->is_playing = 1;
        s->start_time = 1.0 + i;
        s->position = 0;
        s->end = 1000;
    }
    active_sounds = n;
}

void BM_SoundAlloc(benchmark::State &state) {
    fresh_engine();
    const int n = (int)state.range(0);
    fake_playing(n);
    for (auto _ : state) {
        Sound *s = sound_alloc();
        benchmark::DoNotOptimize(s);
        // Undo the steal and the allocation, so every round sees the same pool.
        sound_pool[0].end = 1000;
        sound_release(s);
    }
    state.counters["ns_per_alloc"] = ns_per_iteration(state);
}
BENCHMARK(BM_SoundAlloc)->Arg(0)->Arg(8)->Arg(64)->Arg(500);

// One Sound of a loaded sample from allocation, through the handler's fill
// from a decoded message, to playing, then taken off again as the renderer
// would when it ends.
void BM_PlaySchedule(benchmark::State &state) {
    fresh_engine();
    bench_sample();
    PlayEvent e;
    play_event_plain(&e, "sched:0");
    for (auto _ : state) {
        Sound *s = sound_alloc();
        play_fill(&e, 0, s);
        audio_play(s);
        start_due_sounds(1.0);
        playing = nullptr;
        active_sounds = 0;
        sound_release(s);
    }
    state.counters["ns_per_sound"] = ns_per_iteration(state);
}
BENCHMARK(BM_PlaySchedule);

// The audio thread's call after every frame, with one Sound waiting far in
// the future: a lock, a look at the head, an unlock.
void BM_StartDueIdle(benchmark::State &state) {
    fresh_engine();
    Sound *s = sound_alloc();
    s->start_time = 1e12;
    waiting = s;
    double t = 0;
    for (auto _ : state) {
        start_due_sounds(t);
        t += 1.0 / 44100;
    }
    state.counters["ns_per_frame"] = ns_per_iteration(state);
}
BENCHMARK(BM_StartDueIdle);

}  // namespace
