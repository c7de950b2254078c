// Benchmarks of OSC control: decoding and scheduling "/play" messages, and
// receiving them through the liblo server over loopback.
//
// BM_OscLoopback starts a liblo server, which listens on every interface:
// run vorn_bench inside a private network namespace
// (unshare -n bash -c 'ip link set lo up && ./vorn_bench').
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "engine/audio.h"
#include "fixtures.h"
#include "jobs/jobqueue.h"
#include "osc/server.h"
#include "samples/samples.h"

namespace {

#if !defined(__OPTIMIZE__) || !defined(NDEBUG)
const bool warned = [] {
    fprintf(stderr, "osc_bench: built without optimisation or with assertions; "
                    "figures are not representative\n");
    return true;
}();
#endif

constexpr int SAMPLE_FRAMES = 64;

// The engine as the desktop program sets it up, with one short sample
// registered under "bench:1" and a loader pool without threads (Sounds for
// unregistered names park on loading and stay there).
void engine_once() {
    static bool done = false;
    if (done) return;
    done = true;
    log_init();
    engine_locks_init();
    engine_sample_rate = 44100;
    channel_count = 2;
    delays_create();
    engine_reset();
    read_file_pool = worker_pool_create(0);
    static float data[SAMPLE_FRAMES];
    for (int i = 0; i < SAMPLE_FRAMES; i++) data[i] = (float)i / SAMPLE_FRAMES;
    static Sample sample = {};
    snprintf(sample.name, sizeof sample.name, "bench:1");
    sample.info.frames = SAMPLE_FRAMES;
    sample.info.channels = 1;
    sample.info.samplerate = 44100;
    sample.data = data;
    sample_bank_register(&sample);
}

// A complete 34-argument message like a sequencer's: sample name, index 1,
// speed 1, no effects but gain and pan.
lo_message play_message(const char *name) {
    PlayArgs p;
    p.time = 1.0;
    p.cps = 0.5625f;
    p.name = name;
    p.index = 1;
    p.gain = 1.5f;
    return make_play_message(p);
}

// play_handler through sound_alloc, sound_prepare and the insertion into
// waiting. Between batches the renderer (outside the timing) starts and
// finishes them, so the pool never fills.
void BM_PlayDecodeSchedule(benchmark::State &state) {
    engine_once();
    // 4096 records held by Sounds that wait far ahead, as a dense set holds
    // them: taking a record and inserting into waiting must not walk them.
    if (sound_pool_size < 8192) engine_pool_create(8192);
    engine_reset();
    constexpr int HELD = 4096;
    for (int k = 0; k < HELD; k++) {
        Sound *s = sound_alloc();
        fill_as_handled(s, "bench:1", 0);
        s->sample = sample_bank_find("bench:1");
        sound_prepare(s);
        relaxed_store(s->start_time, 1e9 + k);
        pthread_mutex_lock(&waiting_lock);
        waiting_insert(&waiting, s);
        pthread_mutex_unlock(&waiting_lock);
    }
    const int batch = (int)state.range(0);
    lo_message m = play_message("bench");
    const char *types = lo_message_get_types(m);
    lo_arg **argv = lo_message_get_argv(m);
    const int argc = lo_message_get_argc(m);
    std::vector<float> left(4 * SAMPLE_FRAMES), right(4 * SAMPLE_FRAMES);
    float *out[2] = {left.data(), right.data()};
    double t = 1.0;
    int64_t messages = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++) play_handler("/play", types, argv, argc, m, nullptr);
        messages += batch;
        state.PauseTiming();
        render_block(out, 4 * SAMPLE_FRAMES, t);
        t += 4.0 * SAMPLE_FRAMES / engine_sample_rate;
        if (relaxed_load(active_sounds) != 0 || audio_waiting_count() != HELD) state.SkipWithError("Sounds left over");
        state.ResumeTiming();
    }
    lo_message_free(m);
    state.counters["messages_per_s"] = benchmark::Counter((double)messages, benchmark::Counter::kIsRate);
    engine_reset();
}
BENCHMARK(BM_PlayDecodeSchedule)->Arg(64)->Arg(256);

// Sounds parked on loading so far; they all ask for the same unregistered
// name.
int parked() {
    pthread_mutex_lock(&loading_lock);
    int n = 0;
    for (Sound *s = loading; s; s = s->next) n++;
    pthread_mutex_unlock(&loading_lock);
    return n;
}

void release_parked() {
    pthread_mutex_lock(&loading_lock);
    for (Sound *s = loading; s;) {
        Sound *next = s->next;
        s->next = s->prev = nullptr;
        sound_release(s);
        s = next;
    }
    loading = nullptr;
    pthread_mutex_unlock(&loading_lock);
}

// Bursts of range(0) messages sent with liblo to the running server, each
// burst waited for until all of it has arrived (or nothing more arrives for
// 50 ms: the rest is lost).
void BM_OscLoopback(benchmark::State &state) {
    engine_once();
    engine_reset();
    if (!server_init(nullptr)) {
        state.SkipWithError("the OSC server did not start");
        return;
    }
    const std::string port = std::to_string(server_port());
    lo_address to = lo_address_new("127.0.0.1", port.c_str());
    lo_message m = play_message("elsewhere");
    const int burst = (int)state.range(0);
    int64_t sent = 0, received = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; i++) lo_send_message(to, "/play", m);
        sent += burst;
        int got = 0, seen = -1;
        auto quiet_since = std::chrono::steady_clock::now();
        while (got < burst) {
            got = parked();
            if (got != seen) {
                seen = got;
                quiet_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(50)) {
                break;
            }
            std::this_thread::yield();
        }
        received += got;
        release_parked();
    }
    lo_message_free(m);
    lo_address_free(to);
    server_stop();
    state.counters["messages_per_s"] = benchmark::Counter((double)received, benchmark::Counter::kIsRate);
    state.counters["lost"] = (double)(sent - received);
}
BENCHMARK(BM_OscLoopback)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace
