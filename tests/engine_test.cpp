// Tests of the Sound pool, the scheduling lists, cut groups and preparation.
// Samples are built in memory (or written as small WAV files where a load job
// must read one), and each case starts from engine_reset.
#include <span>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "engine/audio.h"
#include "jobs/jobqueue.h"
#include "osc/server.h"
#include "samples/samples.h"
#include "tests/fixtures.h"

namespace {

// Ends the test program when the threads of a test have not finished within
// 60 s, so that a lost wake-up shows as a failure instead of a hung run.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(lock_);
              if (!wake_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
                  fprintf(stderr, "EngineThreads: no progress within 60 s\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// A Sample held in memory, frames x channels of the fixtures' ramp.
// Samples are never released, like every Sample of the engine.
Sample *make_sample(const char *name, int64_t frames, int channels, bool registered = true) {
    Sample *sample = new Sample();
    snprintf(sample->name, sizeof sample->name, "%s", name);
    sample->info.frames = frames;
    sample->info.channels = channels;
    sample->info.samplerate = 44100;
    sample->data = new float[(size_t)(frames * channels)];
    for (int64_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) sample->data[f * channels + c] = ramp_value(f, c);
    if (registered) {
        EXPECT_EQ(sample_bank_register(sample), 1);
    }
    return sample;
}

// A filled record as the /play handler leaves it: rate 1, whole sample,
// no effects asked for.
Sound *new_sound(const char *name, double timestamp = 0) {
    Sound *s = sound_alloc();
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    fill_as_handled(s, name, timestamp);
    return s;
}

// Takes the first free record without sound_alloc, so that setting up a
// scene of playing voices steals none of them.
Sound *take_record() {
    Sound *s = sound_take_record();
    if (!s) ADD_FAILURE() << "pool full";
    return s;
}

// Puts a record straight onto playing, as start_due_sounds would.
Sound *start_playing(double start, float position, float end, int32_t cut_group = 0,
                     Sample *sample = nullptr) {
    Sound *s = take_record();
    s->start_time = start;
    s->position = position;
    s->end = end;
    s->cut_group = cut_group;
    s->sample = sample;
    s->is_playing = 1;
    s->prev = nullptr;
    s->next = playing;
    if (playing) playing->prev = s;
    playing = s;
    active_sounds++;
    return s;
}

std::vector<Sound *> list_of(Sound *head) {
    std::vector<Sound *> out;
    for (Sound *s = head; s && out.size() <= (size_t)sound_pool_size; s = s->next) out.push_back(s);
    return out;
}

// Every next/prev pair of a list agrees and the head has no predecessor.
void expect_well_linked(Sound *head) {
    if (!head) return;
    EXPECT_EQ(head->prev, nullptr);
    const std::vector<Sound *> sounds = list_of(head);
    for (size_t i = 1; i < sounds.size(); i++) EXPECT_EQ(sounds[i]->prev, sounds[i - 1]);
}

int queued_jobs() {
    return read_file_pool ? read_file_pool->queue->count : 0;
}

// Runs the first queued job on this thread, as a worker would.
bool run_one_job() {
    Job job = {};
    if (!job_queue_pop(read_file_pool->queue, &job)) return false;
    job.function(job.argument);
    return true;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init();
        log_clear();
        engine_locks_init();
        engine_sample_rate = 44100;
        channel_count = 2;
        clock_offset = 0;
        engine_reset();
    }
    void TearDown() override {
        if (read_file_pool) worker_pool_shutdown(read_file_pool);
        read_file_pool = nullptr;
    }
};

using EnginePool = EngineTest;
using EngineLists = EngineTest;
using EngineLoading = EngineTest;
using EngineCutGroups = EngineTest;
using EnginePrepare = EngineTest;
using EngineAssertDeathTest = EngineTest;
using EngineSetUp = EngineTest;
using EngineBetweenBlocks = EngineTest;

// --- Hand-over to a live engine ---

// The notes the audio thread hands a recording, as a test keeps them.
std::vector<EngineNote> notes_seen;
void keep_note(const EngineNote *n) { notes_seen.push_back(*n); }

// A live engine: Sounds prepared on another thread wait on the hand-over
// until a block admits them; the steal, the bus delay and the start time are
// taken there, and each admission is noted with the block's first frame.
class EngineHandOver : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        relaxed_store(engine_hands_over, true);
        notes_seen.clear();
        relaxed_store(engine_note_hook, keep_note);
    }
    void TearDown() override {
        relaxed_store(engine_note_hook, (void (*)(const EngineNote *))nullptr);
        relaxed_store(engine_hands_over, false);
        engine_reset();
        EngineTest::TearDown();
    }
    static Sound *handed(const char *name, double timestamp, uint64_t message, float delay_time = -1) {
        Sound *s = sound_record_alloc();
        EXPECT_NE(s, nullptr);
        if (!s) return nullptr;
        fill_as_handled(s, name, timestamp, [delay_time](PlayEvent &e) {
            e.values[PLAY_DELAY_TIME].f = delay_time;
            e.values[PLAY_DELAY_FEEDBACK].f = -1;
        });
        s->message = message;
        audio_play(s);
        return s;
    }
};

TEST_F(EngineHandOver, SoundsWaitForTheBlockThatAdmitsThemAndStealThere) {
    make_sample("handover:0", 1000, 1);
    // Nine voices playing, the oldest started at 1.
    std::vector<Sound *> voices;
    for (int i = 0; i < 9; i++) voices.push_back(start_playing(9 - i, 10, 500));
    Sound *a = handed("handover:0", 2.5, 7, 0.3f);
    Sound *b = handed("handover:0", 2.5, 9);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Not yet in the engine: nothing waits, nothing was stolen, the bus
    // delay is as it was.
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(audio_waiting_count(), 0);
    for (Sound *v : voices) EXPECT_EQ(v->end, 500.0f);
    EXPECT_EQ(bus_delay_time, 0.1f);
    // A clock restart before the block moves the offset these Sounds take.
    relaxed_store(clock_offset, 0.5);
    relaxed_store(engine_frames, (int64_t)4096);
    audio_admit_handed();
    EXPECT_EQ(list_of(waiting), (std::vector<Sound *>{a, b}));
    EXPECT_EQ(a->start_time, 2.0);
    EXPECT_EQ(b->start_time, 2.0);
    EXPECT_EQ(bus_delay_time, 0.3f);
    // Each admission steals the oldest voice that is not ending yet, until
    // seven remain: the first at start 1, the second at start 2.
    for (int i = 0; i < 9; i++) EXPECT_EQ(voices[i]->end, i >= 7 ? 26.0f : 500.0f) << i;
    ASSERT_EQ(notes_seen.size(), 2u);
    for (size_t k = 0; k < 2; k++) {
        EXPECT_EQ(notes_seen[k].kind, NOTE_ADMIT);
        EXPECT_EQ(notes_seen[k].frame, 4096);
    }
    EXPECT_EQ(notes_seen[0].message, 7u);
    EXPECT_EQ(notes_seen[1].message, 9u);
    // Admitted once: the next block has nothing more to admit.
    audio_admit_handed();
    EXPECT_EQ(notes_seen.size(), 2u);
}

TEST_F(EngineHandOver, SilenceAllDropsTheHandedAtOnceAndTheWaitingAtTheNextBlock) {
    make_sample("hush:0", 1000, 1);
    Sound *admitted = handed("hush:0", 50, 1);
    audio_admit_handed();
    Sound *pending = handed("hush:0", 50, 2);
    ASSERT_EQ(waiting, admitted);
    audio_silence_all();
    // The handed one never reaches the engine; the waiting one goes as the
    // block begins, so that a block either starts a Sound or drops it.
    EXPECT_EQ(relaxed_load(pending->in_use), 0);
    EXPECT_EQ(waiting, admitted);
    std::vector<float> left(64), right(64);
    float *out[2] = {left.data(), right.data()};
    render_block(out, 64, 0.0);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(relaxed_load(admitted->in_use), 0);
    EXPECT_EQ(relaxed_load(engine_frames), 64);
    // A Sound handed over after the press plays as usual.
    Sound *after = handed("hush:0", 0, 3);
    render_block(out, 64, 1.0);
    EXPECT_EQ(playing, after);
    ASSERT_FALSE(notes_seen.empty());
    EXPECT_EQ(notes_seen.back().message, 3u);
    EXPECT_EQ(notes_seen.back().frame, 64);
}

// --- Sound pool ---

TEST_F(EnginePool, FreshRecordHasOnlyInUseSet) {
    // Dirty the whole pool as earlier lives would, then free it again.
    memset(sound_pool, 0xA5, (size_t)sound_pool_size * sizeof(Sound));
    for (Sound &s : std::span(sound_pool, sound_pool_size)) {
        s.in_use = 0;
        s.is_playing = 0;
    }
    active_sounds = 0;
    Sound *s = sound_alloc();
    ASSERT_EQ(s, &sound_pool[0]);
    Sound expected;
    memset(&expected, 0, sizeof expected);
    expected.in_use = 1;
    EXPECT_EQ(memcmp(s, &expected, sizeof expected), 0);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(s->do_envelope, 0);
    EXPECT_EQ(s->fx[MAX_CHANNELS - 1].out_b, 0);
    // The next record is the next free one in pool order.
    EXPECT_EQ(sound_alloc(), &sound_pool[1]);
}

TEST_F(EnginePool, StealsTheOldestVoiceWithEightPlaying) {
    struct Voice { double start; float position; float end; };
    struct Case {
        const char *name;
        std::vector<Voice> voices;     // in pool order
        int shortened;                 // index into voices, or -1
    };
    const Case cases[] = {
        {"seven playing: nothing", {{5, 0, 100}, {1, 0, 100}, {2, 0, 100}, {3, 0, 100}, {4, 0, 100},
                                     {6, 0, 100}, {7, 0, 100}}, -1},
        {"eight playing: oldest", {{5, 10, 100}, {1, 20, 100}, {2, 0, 100}, {3, 0, 100}, {4, 0, 100},
                                    {6, 0, 100}, {7, 0, 100}, {8, 0, 100}}, 1},
        {"equal start times: first in pool", {{3, 0, 100}, {1, 5, 100}, {1, 7, 100}, {3, 0, 100},
                                               {4, 0, 100}, {6, 0, 100}, {7, 0, 100}, {8, 0, 100}}, 1},
        {"eight, one in its last 16 frames", {{5, 0, 100}, {1, 90, 100}, {2, 0, 100}, {3, 0, 100},
                                               {4, 0, 100}, {6, 0, 100}, {7, 0, 100}, {8, 0, 100}}, -1},
        {"exactly 16 left counts as ending", {{5, 0, 100}, {1, 84, 100}, {2, 0, 100}, {3, 0, 100},
                                               {4, 0, 100}, {6, 0, 100}, {7, 0, 100}, {8, 0, 100}}, -1},
        {"nine, oldest ending: next oldest", {{5, 0, 100}, {1, 90, 100}, {2, 30, 100}, {3, 0, 100},
                                               {4, 0, 100}, {6, 0, 100}, {7, 0, 100}, {8, 0, 100},
                                               {9, 0, 100}}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        std::vector<Sound *> sounds;
        for (const Voice &v : c.voices) sounds.push_back(start_playing(v.start, v.position, v.end));
        Sound *fresh = sound_alloc();
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh, &sound_pool[c.voices.size()]);
        for (size_t i = 0; i < sounds.size(); i++) {
            SCOPED_TRACE(i);
            const float want = (int)i == c.shortened ? c.voices[i].position + 16 : c.voices[i].end;
            EXPECT_EQ(sounds[i]->end, want);
            EXPECT_EQ(sounds[i]->position, c.voices[i].position);
        }
    }
}

TEST_F(EnginePool, EachAllocationShortensOneMoreVoiceUntilSevenRemain) {
    // Ten voices, started at 10, 9, ..., 1: each allocation shortens the
    // oldest one that still has more than 16 frames to go, until only seven
    // are left that are not ending.
    std::vector<Sound *> sounds;
    for (int i = 0; i < 10; i++) sounds.push_back(start_playing(10 - i, 0, 1000));
    sounds[9]->loops = 3;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        ASSERT_NE(sound_alloc(), nullptr);
        for (int i = 0; i < 10; i++) {
            const bool cut = i >= 10 - std::min(round + 1, 3);
            EXPECT_EQ(sounds[i]->end, cut ? 16.0f : 1000.0f) << "voice " << i;
        }
    }
    // A shortened voice keeps its passes.
    EXPECT_EQ(sounds[9]->loops, 3);
}

TEST_F(EnginePool, ExhaustedPoolGivesNoneButStillSteals) {
    std::vector<Sound *> voices;
    for (int i = 0; i < 8; i++) voices.push_back(start_playing(100 - i, 2, 500));
    for (int i = 8; i < MAX_SOUNDS; i++) ASSERT_NE(sound_alloc(), nullptr) << i;
    EXPECT_EQ(sound_alloc(), nullptr);
    // The oldest is voice 7 (start 93).
    for (int i = 0; i < 8; i++) EXPECT_EQ(voices[i]->end, i == 7 ? 18.0f : 500.0f) << i;
    // A released record is found again.
    sound_release(&sound_pool[300]);
    EXPECT_EQ(sound_alloc(), &sound_pool[300]);
}

TEST_F(EnginePool, PolyphonyDecidesHowManyPlayBeforeTheOldestIsShortened) {
    struct Case { int32_t polyphony; int playing; bool steals; };
    const Case cases[] = {{1, 0, false}, {1, 1, true}, {3, 2, false}, {3, 3, true},
                          {8, 7, false}, {8, 8, true}, {100, 99, false}, {100, 100, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.polyphony << " with " << c.playing << " playing");
        engine_reset();
        polyphony = c.polyphony;
        const uint32_t stolen = engine_counters.stolen;
        std::vector<Sound *> voices;
        // Started at 1000, 999, ...: the last one is the oldest.
        for (int i = 0; i < c.playing; i++) voices.push_back(start_playing(1000 - i, 0, 500));
        ASSERT_NE(sound_alloc(), nullptr);
        for (int i = 0; i < c.playing; i++)
            EXPECT_EQ(voices[i]->end, c.steals && i == c.playing - 1 ? 16.0f : 500.0f) << i;
        EXPECT_EQ(engine_counters.stolen - stolen, c.steals ? 1u : 0u);
    }
    polyphony = DEFAULT_POLYPHONY;
}

TEST_F(EnginePool, APoolOfItsOwnSizeIsUsedWholeAndInOrder) {
    struct Case { int32_t records; int ok; };
    const Case cases[] = {{511, 0}, {MAX_POOL + 1, 0}, {-1, 0}, {512, 1}, {4096, 1}, {MAX_POOL, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        Sound *before = sound_pool;
        const int32_t size = sound_pool_size;
        ASSERT_EQ(engine_pool_create(c.records), c.ok);
        if (!c.ok) {
            EXPECT_EQ(sound_pool, before);
            EXPECT_EQ(sound_pool_size, size);
            continue;
        }
        EXPECT_EQ(sound_pool_size, c.records);
        polyphony = c.records;
        // Every record is handed out once, in pool order, and none after.
        for (int32_t i = 0; i < c.records; i++) ASSERT_EQ(sound_alloc(), &sound_pool[i]) << i;
        EXPECT_EQ(sound_alloc(), nullptr);
        // The last record is one of the pool's, with a serial of its own.
        const SoundRef last = sound_ref(&sound_pool[c.records - 1]);
        EXPECT_EQ(last.index, c.records - 1);
        EXPECT_NE(last.serial, sound_ref(&sound_pool[0]).serial);
        EXPECT_EQ(audio_sound_alive(last), 1);
        // Given back out of order, they come back first in pool order.
        const int32_t back[] = {c.records - 1, 64, 4095 % c.records, 3};
        for (int32_t i : back) sound_release(&sound_pool[i]);
        std::vector<int32_t> want(std::begin(back), std::end(back));
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        for (int32_t i : want) EXPECT_EQ(sound_alloc(), &sound_pool[i]);
        EXPECT_EQ(sound_alloc(), nullptr);
        // Handed out again, the last record holds another Sound.
        EXPECT_EQ(audio_sound_alive(last), 0);
        engine_reset();
        EXPECT_EQ(sound_alloc(), &sound_pool[0]);
    }
    ASSERT_EQ(engine_pool_create(MAX_SOUNDS), 1);
    polyphony = DEFAULT_POLYPHONY;
}

TEST_F(EnginePool, ResetPutsTheEngineBackToItsStart) {
    ASSERT_EQ(delays_create(), 1);
    Sound *a = start_playing(1, 5, 100);
    Sound *w = sound_alloc();
    waiting = w;
    loading = sound_alloc();
    a->fx[3].lowpass.y[0] = 1;
    for (int c = 0; c < channel_count; c++) {
        delays[c].slots[c + 7] = 0.5f;
        delays[c].slots[DELAY_LENGTH - 1] = -1;
        delays[c].cursor = 1234 + c;
    }
    compressor_gain = 3;
    bus_delay_time = 0.9f;
    bus_delay_feedback = 0.2f;

    engine_reset();

    static const Sound zero = {};
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) ASSERT_EQ(memcmp(&s, &zero, sizeof s), 0);
    EXPECT_EQ(loading, nullptr);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(active_sounds, 0);
    for (int c = 0; c < channel_count; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(delays[c].cursor, 0);
        for (int k = 0; k < DELAY_LENGTH; k++) ASSERT_EQ(delays[c].slots[k], 0.0f) << k;
    }
    EXPECT_EQ(compressor_gain, 0.0f);
    EXPECT_EQ(bus_delay_time, 0.1f);
    EXPECT_EQ(bus_delay_feedback, 0.7f);
    // The lines follow a channel count changed since they were made.
    channel_count = 5;
    engine_reset();
    ASSERT_NE(delays, nullptr);
    for (int c = 0; c < 5; c++) EXPECT_EQ(delays[c].cursor, 0);
    delays[4].slots[DELAY_LENGTH - 1] = 1;          // ASan sees an overrun here
    delays_destroy();
    engine_reset();                                 // without delay lines too
    EXPECT_EQ(delays, nullptr);
}

TEST_F(EnginePool, LocksAreMadeOnce) {
    // A second set-up must not re-create a lock that someone holds.
    pthread_mutex_lock(&waiting_lock);
    pthread_mutex_lock(&pool_lock);
    engine_locks_init();
    EXPECT_EQ(pthread_mutex_trylock(&waiting_lock), EBUSY);
    EXPECT_EQ(pthread_mutex_trylock(&pool_lock), EBUSY);
    pthread_mutex_unlock(&pool_lock);
    pthread_mutex_unlock(&waiting_lock);
    EXPECT_EQ(pthread_mutex_trylock(&loading_lock), 0);
    pthread_mutex_unlock(&loading_lock);
}

TEST_F(EngineSetUp, ConfigureTakesTheValuesAndFreshLinesAndLeavesTheFlags) {
    struct Case {
        EngineConfig config;
        int32_t polyphony, pool;   // as taken
    };
    const Case cases[] = {
        {{48000, 3, 0.25f, true, true, true, 0, 0, false}, DEFAULT_POLYPHONY, MAX_SOUNDS},
        {{22050, 1, 16.0f, false, true, false, 100, 1024, true}, 100, 1024},
        {{96000, MAX_CHANNELS, 0.0f, true, false, true, 20000, 0, false}, MAX_SOUNDS, MAX_SOUNDS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config.channel_count);
        relaxed_store(compressor_on, !c.config.compressor_on);
        relaxed_store(shape_gain_compensation, !c.config.shape_gain_compensation);
        relaxed_store(late_trigger, !c.config.late_trigger);
        relaxed_store(clock_offset, 12.5);
        if (delays) delays[0].slots[17] = 0.5f;   // lines of an earlier configuration
        ASSERT_EQ(engine_configure(&c.config), 1);
        EXPECT_EQ(engine_sample_rate, c.config.sample_rate);
        EXPECT_EQ(channel_count, c.config.channel_count);
        EXPECT_EQ(output_gain, c.config.output_gain);
        EXPECT_EQ(clock_offset, 0.0);
        EXPECT_EQ(polyphony, c.polyphony);
        EXPECT_EQ(sound_pool_size, c.pool);
        ASSERT_NE(delays, nullptr);
        EXPECT_EQ(delays[0].slots[17], 0.0f);
        EXPECT_EQ(audio_delay_lines_silent(), 1);
        // One line per channel: ASan sees an overrun on the last one.
        delays[c.config.channel_count - 1].slots[DELAY_LENGTH - 1] = 0.5f;
        EXPECT_EQ(audio_delay_lines_silent(), 0);
        // The flags stay until they are published.
        EXPECT_EQ(compressor_on, !c.config.compressor_on);
        EXPECT_EQ(shape_gain_compensation, !c.config.shape_gain_compensation);
        EXPECT_EQ(late_trigger, !c.config.late_trigger);
        engine_publish_flags(&c.config);
        EXPECT_EQ(compressor_on, c.config.compressor_on);
        EXPECT_EQ(shape_gain_compensation, c.config.shape_gain_compensation);
        EXPECT_EQ(late_trigger, c.config.late_trigger);
    }
    delays_destroy();
    EXPECT_EQ(audio_delay_lines_silent(), 1);        // no lines: nothing to hear
}

TEST_F(EngineBetweenBlocks, WaitingCountAndNextStartFollowTheList) {
    make_sample("next:0", 100, 1);
    EXPECT_EQ(audio_waiting_count(), 0);
    EXPECT_TRUE(std::isnan(audio_next_start()));
    for (double t : {0.5, 0.2, 0.9, 0.2}) audio_play(new_sound("next:0", t));
    EXPECT_EQ(audio_waiting_count(), 4);
    EXPECT_EQ(audio_next_start(), 0.2);
    start_due_sounds(0.3);
    EXPECT_EQ(audio_waiting_count(), 2);
    EXPECT_EQ(audio_next_start(), 0.5);
    audio_silence_all();
    EXPECT_EQ(audio_waiting_count(), 0);
    EXPECT_TRUE(std::isnan(audio_next_start()));
}

TEST_F(EngineBetweenBlocks, PlayingSoundsAreListedNewestFirstUpToTheRoomGiven) {
    make_sample("a:0", 100, 1);
    make_sample("b:0", 100, 1);
    make_sample("c:0", 100, 1);
    PlayingSound list[3] = {};
    EXPECT_EQ(audio_playing_sounds(list, 3), 0);
    const char *names[] = {"a:0", "b:0", "c:0"};
    for (int k = 0; k < 3; k++) {
        audio_play(new_sound(names[k], 0.25 * k));
        start_due_sounds(0.25 * k);
    }
    EXPECT_EQ(audio_playing_sounds(nullptr, 0), 3);
    memset(list, 0x5A, sizeof list);
    ASSERT_EQ(audio_playing_sounds(list, 2), 3);
    EXPECT_STREQ(list[0].sample_name, "c:0");
    EXPECT_EQ(list[0].timestamp, 0.5);
    EXPECT_STREQ(list[1].sample_name, "b:0");
    EXPECT_EQ(list[1].timestamp, 0.25);
    PlayingSound untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(memcmp(&list[2], &untouched, sizeof untouched), 0) << "written past the room given";
}

// Output buffers of channel_count channels for render_block.
struct Planes {
    std::vector<std::vector<float>> ch;
    std::vector<float *> ptrs;
    explicit Planes(int32_t frames) {
        ch.assign((size_t)channel_count, std::vector<float>((size_t)frames));
        for (auto &c : ch) ptrs.push_back(c.data());
    }
};

// audio_frames_left_at_least is a promise: the Sound plays on for at least
// that many frames however the render goes in blocks. 0 where the end cannot
// be foreseen.
TEST_F(EngineBetweenBlocks, FramesLeftAtLeastAreFramesTheSoundStillPlays) {
    struct Case {
        const char *name;
        int64_t frames;          // of the sample
        float speed;
        float loops;
        float accelerate;
        int32_t stop_frames;     // a stopping Sound's last frames; 0 for none
        bool foreseen;
    };
    const Case cases[] = {
        {"rate 1", 3000, 1, 0, 0, 0, true},
        {"half rate", 3000, 0.5f, 0, 0, 0, true},
        {"three passes", 1000, 1, 3, 0, 0, true},
        {"faster than the block", 5000, 7.25f, 0, 0, 0, true},
        {"stopping", 30000, 1, 0, 0, 300, true},
        {"a glide", 3000, 1, 0, 0.5f, 0, false},
        {"running back", 3000, -1, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        ASSERT_EQ(delays_create(), 1);
        char name[32];
        snprintf(name, sizeof name, "left:%d", (int)(&c - cases));
        make_sample(name, c.frames, 1);
        Sound *s = sound_alloc();
        ASSERT_NE(s, nullptr);
        fill_as_handled(s, name, 0, [&c](PlayEvent &e) {
            e.values[PLAY_SPEED].f = c.speed;
            e.values[PLAY_LOOPS].f = c.loops;
            e.values[PLAY_ACCELERATE].f = c.accelerate;
        });
        audio_play(s);
        Planes out(1);
        render_block(out.ptrs.data(), 1, 0);
        ASSERT_EQ(active_sounds, 1);
        if (c.stop_frames > 0) relaxed_store(s->stop_frames, c.stop_frames);
        const int64_t left = audio_frames_left_at_least();
        if (!c.foreseen) {
            EXPECT_EQ(left, 0);
            continue;
        }
        EXPECT_GT(left, 0);
        // Blocks of a driver's size, then the rest.
        int64_t done = 0;
        Planes block(1024);
        while (done < left) {
            const int32_t n = (int32_t)std::min<int64_t>(1024, left - done);
            render_block(block.ptrs.data(), n, (double)(1 + done) / 44100.0);
            done += n;
            ASSERT_EQ(active_sounds, 1) << "ended after " << done << " of " << left << " frames";
        }
    }
}

// --- Lists ---

TEST_F(EngineLists, WaitingKeepsStartOrderAndArrivalOrderForEqualTimes) {
    struct Case { const char *name; std::vector<double> starts; };
    const Case cases[] = {
        {"ascending", {1, 2, 3}},
        {"descending", {3, 2, 1}},
        {"all equal", {5, 5, 5, 5}},
        {"mixed with ties", {3, 1, 2, 1, 3, 0, 2, 1}},
        {"one", {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        Sound *head = nullptr;
        std::vector<Sound *> arrived;
        for (double t : c.starts) {
            Sound *s = sound_alloc();
            s->start_time = t;
            waiting_insert(&head, s);
            arrived.push_back(s);
        }
        // The model: a stable sort of the arrivals by start time.
        std::vector<Sound *> want = arrived;
        std::stable_sort(want.begin(), want.end(),
                         [](const Sound *a, const Sound *b) { return a->start_time < b->start_time; });
        EXPECT_EQ(list_of(head), want);
        expect_well_linked(head);
        EXPECT_EQ(want.back()->next, nullptr);
    }
}

// The index over waiting only shortens the walk: thousands of Sounds, with
// many equal start times, land where the plain walk puts them, come off the
// front in that order, and the last one is the one given up to a Sound due
// sooner; a start that is no number puts the walk back on the list alone.
TEST_F(EngineLists, ManyWaitingSoundsKeepTheirStartAndArrivalOrder) {
    ASSERT_EQ(engine_pool_create(4096), 1);
    make_sample("many:0", 100, 1);
    struct Case { const char *name; bool with_nan; };
    const Case cases[] = {{"ordered", false}, {"one start no number", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        uint32_t r = 12345;
        std::vector<Sound *> arrived;
        Sound *nan_sound = nullptr;
        for (int k = 0; k < 3000; k++) {
            r = r * 1664525u + 1013904223u;
            // 200 distinct times: most arrivals tie with earlier ones.
            const double t = 10 + (double)((r >> 24) % 200) * 0.01;
            Sound *s = sound_alloc();
            ASSERT_NE(s, nullptr);
            fill_as_handled(s, "many:0", c.with_nan && k == 1500 ? NAN : t);
            if (c.with_nan && k == 1500) nan_sound = s;
            audio_play(s);
            arrived.push_back(s);
        }
        // The model: the plain walk, one insertion after the other.
        std::vector<Sound *> want;
        for (Sound *s : arrived) {
            size_t at = 0;
            while (at < want.size() && want[at]->start_time <= s->start_time) at++;
            want.insert(want.begin() + (long)at, s);
        }
        ASSERT_EQ(list_of(waiting), want);
        expect_well_linked(waiting);
        EXPECT_EQ(engine_counters.waiting, 3000);
        if (!c.with_nan) {
            // The last one goes to a Sound due sooner, then the next last.
            EXPECT_EQ(sound_take_waiting(0), want.back());
            EXPECT_EQ(sound_take_waiting(0), want[want.size() - 2]);
            want.resize(want.size() - 2);
            ASSERT_EQ(list_of(waiting), want);
        }
        // Started in that order, up to the first one due later than 10.995.
        start_due_sounds(10.995);
        std::vector<Sound *> started;
        for (Sound *s = playing; s; s = s->next) started.insert(started.begin(), s);
        size_t due = 0;
        while (due < want.size() && want[due]->start_time <= 10.995) due++;
        EXPECT_EQ(started, std::vector<Sound *>(want.begin(), want.begin() + (long)due));
        EXPECT_EQ(list_of(waiting), std::vector<Sound *>(want.begin() + (long)due, want.end()));
        // Inserted afterwards, a Sound still finds its place.
        Sound *late = sound_alloc();
        fill_as_handled(late, "many:0", 11.5);
        audio_play(late);
        const std::vector<Sound *> now = list_of(waiting);
        const auto at = std::find(now.begin(), now.end(), late);
        ASSERT_NE(at, now.end());
        if (at + 1 != now.end() && *(at + 1) != nan_sound) {
            EXPECT_GT((*(at + 1))->start_time, 11.5);
        }
        if (at != now.begin() && *(at - 1) != nan_sound) {
            EXPECT_LE((*(at - 1))->start_time, 11.5);
        }
        playing = nullptr;
        active_sounds = 0;
    }
    ASSERT_EQ(engine_pool_create(MAX_SOUNDS), 1);
}

// A full pool: a Sound due sooner than the one that waits to start last takes
// its record; one due no sooner, or a pool with nothing waiting, takes none.
TEST_F(EngineLists, FullPoolGivesTheLastWaitingRecordOnlyToASoundDueSooner) {
    make_sample("full:0", 100, 1);
    struct Case { const char *name; double offset; double timestamp; bool takes; };
    // The last waiting Sound is stamped 15.11, so it starts at 15.11 - offset.
    const Case cases[] = {
        {"due now", 0, 1, true},
        {"a moment before the last", 0, 15.1, true},
        {"as late as the last", 0, 15.11, false},
        {"later than the last", 0, 20, false},
        {"offset applied to both", 0.125, 15.1, true},
        {"no number", 0, NAN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        log_clear();
        clock_offset = c.offset;
        for (int k = 0; k < MAX_SOUNDS; k++) audio_play(new_sound("full:0", 10 + k * 0.01));
        ASSERT_EQ(sound_alloc(), nullptr);
        const std::vector<Sound *> before = list_of(waiting);
        ASSERT_EQ(before.size(), (size_t)MAX_SOUNDS);
        const uint32_t taken = take_overs;
        Sound *s = sound_take_waiting(c.timestamp);
        if (c.takes) {
            ASSERT_EQ(s, before.back());
            Sound expected;
            memset(&expected, 0, sizeof expected);
            expected.in_use = 1;
            EXPECT_EQ(memcmp(s, &expected, sizeof expected), 0) << "handed over zeroed, as sound_alloc would";
            EXPECT_EQ(list_of(waiting), std::vector<Sound *>(before.begin(), before.end() - 1));
            expect_well_linked(waiting);
            EXPECT_EQ(take_overs - taken, 1u);
            EXPECT_NE(log_text().find("sound pool full: a Sound of 'full:0' due "), std::string::npos) << log_text();
            EXPECT_NE(log_text().find(" s later gave its record to one due sooner\n"), std::string::npos);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(list_of(waiting), before);
            EXPECT_EQ(take_overs, taken);
            EXPECT_EQ(log_text(), "");
        }
    }
    // Records held on loading or by the caller are never taken.
    engine_reset();
    for (int k = 0; k < MAX_SOUNDS; k++) ASSERT_NE(sound_alloc(), nullptr);
    EXPECT_EQ(sound_take_waiting(0), nullptr);
    clock_offset = 0;
}

// A sender that keeps the pool full: the take-overs are a report of the
// log's, so past its limit they are only counted and summed up once the
// period is over.
double take_over_log_now = 0;
TEST_F(EngineLists, RepeatedTakeOversCannotFloodTheLog) {
    log_set_clocks([] { return take_over_log_now; }, nullptr);
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
    make_sample("flood:0", 100, 1);
    for (int k = 0; k < MAX_SOUNDS; k++) audio_play(new_sound("flood:0", 100 + k));
    ASSERT_NE(sound_take_waiting(0), nullptr);
    const std::string first = "sound pool full: a Sound of 'flood:0' due 611.000 s later gave its record to one due sooner\n";
    EXPECT_EQ(log_text(), first);
    // Each gives up the last waiting Sound, a second sooner than the one before.
    for (int k = 0; k < 300; k++) ASSERT_NE(sound_take_waiting(0), nullptr) << k;
    std::vector<std::string> lines;
    {
        std::istringstream in(log_text());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), (size_t)LOG_FLOOD_LINES);
    EXPECT_EQ(lines.back(), "sound pool full: a Sound of 'flood:0' due 592.000 s later gave its record to one due "
                            "sooner");
    take_over_log_now = LOG_FLOOD_SECONDS;
    log_tick();
    EXPECT_EQ(log_text().substr(log_text().rfind('\n', log_text().size() - 2) + 1),
              "281 more Sounds that gave their record to one due sooner in the last 10 s\n");
    log_set_clocks(nullptr, nullptr);
}

TEST_F(EngineLists, StartDueSoundsMovesOnlyDueSoundsNewestFirst) {
    Sample *sample = make_sample("lists:0", 1000, 1);
    (void)sample;
    const double times[] = {0.5, 0.1, 0.3, 0.3, 1e12};
    std::vector<Sound *> sounds;
    for (double t : times) {
        Sound *s = new_sound("lists:0", t);
        EXPECT_EQ(audio_play(s), 1);
        sounds.push_back(s);
    }
    EXPECT_EQ(list_of(waiting).size(), 5u);

    start_due_sounds(0.05);                         // nothing due yet
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(active_sounds, 0);

    start_due_sounds(0.3);                          // 0.1, then both 0.3 in arrival order
    const std::vector<Sound *> want = {sounds[3], sounds[2], sounds[1]};
    EXPECT_EQ(list_of(playing), want);
    expect_well_linked(playing);
    EXPECT_EQ(active_sounds, 3);
    for (Sound *s : want) EXPECT_EQ(s->is_playing, 1);
    EXPECT_EQ(sounds[0]->is_playing, 0);
    EXPECT_EQ(list_of(waiting), (std::vector<Sound *>{sounds[0], sounds[4]}));
    expect_well_linked(waiting);

    start_due_sounds(1e6);                          // the far future stays
    EXPECT_EQ(list_of(waiting), (std::vector<Sound *>{sounds[4]}));
    EXPECT_EQ(active_sounds, 4);
    EXPECT_EQ(playing, sounds[0]);
    start_due_sounds(1e12);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(active_sounds, 5);
    EXPECT_EQ(playing, sounds[4]);
}

TEST_F(EngineLists, ClockOffsetShiftsTheStart) {
    make_sample("offset:0", 100, 1);
    clock_offset = 1000;
    Sound *s = new_sound("offset:0", 1000.25);
    audio_play(s);
    EXPECT_DOUBLE_EQ(s->start_time, 0.25);
    start_due_sounds(0.2);
    EXPECT_EQ(playing, nullptr);
    start_due_sounds(0.25);                         // due at exactly its time
    EXPECT_EQ(playing, s);
}

TEST_F(EngineLists, RunawayPlayingListIsLoggedAndTheSoundStarts) {
    make_sample("loop:0", 100, 1);
    // A two-record circle stands for a corrupt list.
    Sound *a = start_playing(0, 0, 100);
    Sound *b = start_playing(0, 0, 100);
    a->next = b;
    Sound *s = new_sound("loop:0", 0);
    audio_play(s);
    start_due_sounds(1);
    EXPECT_EQ(log_text(), "whoops, big queue 4097\n");
    EXPECT_EQ(playing, s);
    EXPECT_EQ(s->is_playing, 1);
    EXPECT_EQ(s->next, b);
    playing = nullptr;
}

// --- Loading ---

class EngineLoadingFiles : public EngineTest {
protected:
    TempDir dir;
    std::string root;
    // A folder of its own per case, so that no case finds a Sample that an
    // earlier one registered when they share a process.
    std::string kit = std::string("kit") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string k0 = kit + ":0", k1 = kit + ":1";
    void SetUp() override {
        EngineTest::SetUp();
        dir.mkdir(kit);
        ASSERT_TRUE(write_wav(dir / kit / "a.wav", 300, 1, 44100));
        root = dir.str() + "/";
        samples_root = strdup(root.c_str());
    }
    void TearDown() override {
        EngineTest::TearDown();
        free(samples_root);
        samples_root = nullptr;
    }
};

TEST_F(EngineLoadingFiles, TenRequestsQueueOneJobThatServesThemAll) {
    read_file_pool = worker_pool_create(0);         // the job stays queued until run here
    ASSERT_NE(read_file_pool, nullptr);
    std::vector<Sound *> sounds;
    for (int i = 0; i < 10; i++) {
        Sound *s = new_sound(k0.c_str(), 1.0 + i);
        EXPECT_EQ(audio_play(s), 1);
        sounds.push_back(s);
    }
    EXPECT_EQ(queued_jobs(), 1);
    EXPECT_EQ(list_of(loading).size(), 10u);
    EXPECT_EQ(loading, sounds.back());              // newest first
    expect_well_linked(loading);
    EXPECT_EQ(waiting, nullptr);

    ASSERT_TRUE(run_one_job());
    EXPECT_EQ(queued_jobs(), 0);
    EXPECT_EQ(loading, nullptr);
    EXPECT_EQ(list_of(waiting), sounds);            // by start time
    expect_well_linked(waiting);
    const Sample *sample = sample_bank_find(k0.c_str());
    ASSERT_NE(sample, nullptr) << log_text();
    for (Sound *s : sounds) {
        EXPECT_EQ(s->sample, sample);
        EXPECT_EQ(s->sample_data, sample->data);
        EXPECT_EQ(s->end, 300.0f);
        EXPECT_EQ(s->in_use, 1);
    }

    // Now loaded: a further request goes straight to waiting, no job.
    Sound *late = new_sound(k0.c_str(), 0.5);
    audio_play(late);
    EXPECT_EQ(queued_jobs(), 0);
    EXPECT_EQ(waiting, late);
}

TEST_F(EngineLoadingFiles, DifferentNamesGetTheirOwnJobs) {
    read_file_pool = worker_pool_create(0);
    ASSERT_NE(read_file_pool, nullptr);
    ASSERT_TRUE(write_wav(dir / kit / "b.wav", 200, 1, 44100));
    Sound *a = new_sound(k0.c_str());
    Sound *b = new_sound(k1.c_str());
    Sound *a2 = new_sound(k0.c_str());
    audio_play(a);
    audio_play(b);
    audio_play(a2);
    EXPECT_EQ(queued_jobs(), 2);
    // The first job serves only the Sounds of its own name.
    ASSERT_TRUE(run_one_job());
    EXPECT_EQ(list_of(loading), (std::vector<Sound *>{b}));
    EXPECT_EQ(list_of(waiting).size(), 2u);
    EXPECT_EQ(a->end, 300.0f);
    EXPECT_EQ(a2->end, 300.0f);
    ASSERT_TRUE(run_one_job());
    EXPECT_EQ(loading, nullptr);
    EXPECT_EQ(b->end, 200.0f);
}

TEST_F(EngineLoadingFiles, MissingFileReleasesItsSoundsAndALaterRequestRetries) {
    read_file_pool = worker_pool_create(0);
    ASSERT_NE(read_file_pool, nullptr);
    Sound *sounds[3];
    for (Sound *&s : sounds) {
        s = new_sound("nothere:0");
        audio_play(s);
    }
    Sound *other = new_sound(k0.c_str());
    audio_play(other);
    EXPECT_EQ(queued_jobs(), 2);
    ASSERT_TRUE(run_one_job());                     // the one for nothere:0
    for (Sound *s : sounds) {
        EXPECT_EQ(s->in_use, 0);
        EXPECT_EQ(s->is_playing, 0);
    }
    EXPECT_EQ(list_of(loading), (std::vector<Sound *>{other}));
    EXPECT_EQ(waiting, nullptr);
    // The bank says why; the engine adds nothing of its own.
    const std::string log = log_text();
    EXPECT_NE(log.find("nothere"), std::string::npos) << log;
    EXPECT_EQ(log.find("audio_play"), std::string::npos) << log;

    Sound *again = new_sound("nothere:0");
    audio_play(again);
    EXPECT_EQ(queued_jobs(), 2);                    // kit:0's and a fresh one
    EXPECT_EQ(loading, again);
}

TEST_F(EngineLoadingFiles, UnqueueableJobIsLoggedAndItsSoundReleased) {
    read_file_pool = nullptr;                       // every submit fails
    Sound *s = new_sound(k0.c_str());
    EXPECT_EQ(audio_play(s), 1);
    const std::string line = "audio_play: Could not add file reading job for '" + k0 + "'";
    EXPECT_EQ(log_text(), line + "\n");
    EXPECT_EQ(s->in_use, 0);
    EXPECT_EQ(loading, nullptr);
    EXPECT_EQ(waiting, nullptr);
    // The next request for the name tries again rather than joining a
    // Sound that waits for nothing.
    Sound *t = new_sound(k0.c_str());
    EXPECT_EQ(t, s);                                // the record was free again
    audio_play(t);
    EXPECT_EQ(log_text(), line + " (\u00d72)\n");   // reported again, as a repeat
    EXPECT_EQ(loading, nullptr);
}

TEST_F(EngineLoadingFiles, LoaderUsesTheDefaultFolderWithoutARoot) {
    // With no root the loader looks in ./samples/ of the working folder.
    free(samples_root);
    samples_root = nullptr;
    TempDir cwd;
    cwd.mkdir("samples/here");
    ASSERT_TRUE(write_wav(cwd / "samples" / "here" / "x.wav", 120, 1, 44100));
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    read_file_pool = worker_pool_create(0);
    Sound *s = new_sound("here:0");
    audio_play(s);
    ASSERT_TRUE(run_one_job());
    std::filesystem::current_path(before);
    EXPECT_EQ(waiting, s);
    EXPECT_EQ(s->end, 120.0f);
}

// --- Cut groups ---

TEST_F(EngineCutGroups, CutsByGroupAndSample) {
    Sample *kick = make_sample("cut:0", 5000, 1);
    Sample *snare = make_sample("cut:1", 5000, 1);
    struct Voice { int32_t group; Sample *sample; float position; float end; };
    struct Want { float end; int32_t loops; };
    struct Case {
        const char *name;
        int32_t group;                 // of the starting Sound, which plays kick
        std::vector<Voice> voices;
        std::vector<Want> want;
    };
    const Case cases[] = {
        {"group 1 cuts group 1 whatever the sample",
         1, {{1, kick, 100, 5000}, {1, snare, 200, 5000}, {2, kick, 300, 5000}, {0, kick, 400, 5000}},
         {{116, 0}, {216, 0}, {5000, 4}, {5000, 4}}},
        {"group -1 cuts only the same sample",
         -1, {{-1, kick, 100, 5000}, {-1, snare, 200, 5000}, {1, kick, 300, 5000}},
         {{116, 0}, {5000, 4}, {5000, 4}}},
        {"within its last 16 frames keeps its end",
         1, {{1, kick, 4990, 5000}, {1, kick, 4984, 5000}},
         {{5000, 0}, {5000, 0}}},
        {"group 0 cuts nothing",
         0, {{0, kick, 100, 5000}, {1, kick, 200, 5000}},
         {{5000, 4}, {5000, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        std::vector<Sound *> voices;
        for (const Voice &v : c.voices) {
            Sound *p = start_playing(0, v.position, v.end, v.group, v.sample);
            p->loops = 4;
            voices.push_back(p);
        }
        Sound *s = new_sound("cut:0", 1);
        s->cut_group = c.group;
        audio_play(s);
        start_due_sounds(1);
        ASSERT_EQ(playing, s);
        for (size_t i = 0; i < voices.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(voices[i]->end, c.want[i].end);
            EXPECT_EQ(voices[i]->loops, c.want[i].loops);
        }
        // Without take_over the starting Sound keeps its own span.
        EXPECT_EQ(s->position, 0.0f);
        EXPECT_EQ(s->end, 5000.0f);
    }
}

TEST_F(EngineCutGroups, TakeOverContinuesFromTheCutPlayhead) {
    Sample *kick = make_sample("take:0", 5000, 1);
    struct Case {
        const char *name;
        std::vector<float> positions;  // playing voices of group 1, oldest first; -1: none
        float want;                    // begin and position of the starting Sound
        int32_t take_over_left;
    };
    const Case cases[] = {
        {"cuts a voice at 1000", {1000}, 1000, 0},
        {"the most recently started voice wins", {300, 1000}, 1000, 0},
        {"a voice in its last frames is skipped", {2000, 4990}, 2000, 0},
        {"cuts nothing", {}, 0, 1},
        {"playhead past its own end", {4995}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_reset();
        for (float x : c.positions) start_playing(0, x, 5000, 1, kick);
        Sound *s = new_sound("take:0", 1);
        s->cut_group = 1;
        s->begin = -0.5f;
        s->end = 0.999f;                           // 4995 frames
        audio_play(s);
        EXPECT_EQ(s->take_over, 1);
        start_due_sounds(1);
        EXPECT_EQ(s->begin, c.want);
        EXPECT_EQ(s->position, c.want);
        EXPECT_EQ(s->take_over, c.take_over_left);
    }
}

// --- Preparation ---

// Prepares a filled Sound for a Sample in memory, without scheduling it.
Sound *prepared(Sample *sample, const std::function<void(Sound *)> &fill) {
    Sound *s = sound_alloc();
    EXPECT_NE(s, nullptr);
    // Delay time and feedback -1: the Sound leaves the bus's delay alone.
    fill_as_handled(s, "", 0, [](PlayEvent &e) {
        e.values[PLAY_DELAY_TIME].f = -1;
        e.values[PLAY_DELAY_FEEDBACK].f = -1;
    });
    fill(s);
    s->sample = sample;
    sound_prepare(s);
    return s;
}

TEST_F(EnginePrepare, PlaybackRateFromUnit) {
    Sample *long_one = make_sample("rate:0", 88200, 1, false);
    Sample *short_one = make_sample("rate:1", 44100, 1, false);
    struct Case {
        const char *name;
        Sample *sample;
        char unit;
        float speed, cps, accelerate;
        int32_t rate;
        float want_speed;
        int32_t want_reverse;
        float want_accelerate;
    };
    const Case cases[] = {
        {"seconds: 2 s of 88200 frames", long_one, 's', 2, 0, 4, 44100, 1.0f, 0, 2},
        {"seconds, negative", long_one, 's', -4, 0, 4, 44100, 0.5f, 1, -1},
        {"seconds at 22050 Hz", long_one, 's', 2, 0, 0, 22050, 2.0f, 0, 0},
        {"cycles: one cycle at 0.5 cps", short_one, 'c', 1, 0.5f, 2, 44100, 0.5f, 0, 1},
        {"cycles, cps 0", short_one, 'c', 1, 0, 2, 44100, 0.0f, 0, 0},
        {"rate", short_one, 'r', 1.5f, 9, 3, 44100, 1.5f, 0, 3},
        {"rate, backwards", short_one, 'r', -0.25f, 0, 0, 44100, 0.25f, 1, 0},
        {"any other letter acts as rate", short_one, (char)0xFF, -2, 3, 1, 44100, 2.0f, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_sample_rate = c.rate;
        Sound *s = prepared(c.sample, [&](Sound *x) {
            x->unit = c.unit;
            x->speed = c.speed;
            x->cps = c.cps;
            x->accelerate = c.accelerate;
        });
        EXPECT_EQ(s->speed, c.want_speed);
        EXPECT_EQ(s->reverse, c.want_reverse);
        EXPECT_EQ(s->accelerate, c.want_accelerate);
        EXPECT_EQ(s->next, nullptr);
        EXPECT_EQ(s->prev, nullptr);
        EXPECT_EQ(s->sample_channels, 1);
        EXPECT_EQ(s->sample_data, c.sample->data);
        EXPECT_EQ(s->in_use, 1);
    }
}

TEST_F(EnginePrepare, SpanFromBeginAndEnd) {
    Sample *sample = make_sample("span:0", 1000, 1, false);
    const float n = 1000;
    struct Case {
        const char *name;
        float speed, begin, end;
        float want_begin, want_end;
        int32_t take_over, reverse;
    };
    const Case cases[] = {
        {"whole sample", 1, 0, 1, 0, n, 0, 0},
        {"end 0 is the whole sample", 1, 0, 0, 0, n, 0, 0},
        {"a part", 1, 0.25f, 0.5f, 0.25f * n, n * 0.5f, 0, 0},
        {"begin 1 is the last point", 1, 1, 1, n, n, 0, 0},
        {"begin past 1 stays 0", 1, 1.5f, 1, 0, n, 0, 0},
        {"end past 1 is the whole sample", 1, 0, 1.5f, 0, n, 0, 0},
        {"negative begin asks for take-over", 1, -0.5f, 1, 0, n, 1, 0},
        {"reversed mirrors the span", -1, 0.25f, 1, 0, 0.75f * n, 0, 1},
        {"reversed part", -1, 0.25f, 0.5f, 0.5f * n, n * 0.75f, 0, 1},
        {"reversed with take-over", -1, -0.5f, 0.5f, 0.5f * n, n, 1, 1},
        {"begin after end", 1, 0.8f, 0.2f, 0.8f * n, n * 0.2f, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sound *s = prepared(sample, [&](Sound *x) {
            x->speed = c.speed;
            x->begin = c.begin;
            x->end = c.end;
            x->timestamp = 12.5;
            x->elapsed = 3;
        });
        EXPECT_EQ(s->begin, c.want_begin);
        EXPECT_EQ(s->end, c.want_end);
        EXPECT_EQ(s->position, c.want_begin);
        EXPECT_EQ(s->take_over, c.take_over);
        EXPECT_EQ(s->reverse, c.reverse);
        EXPECT_EQ(s->elapsed, 0.0f);
        EXPECT_EQ(s->start_time, 12.5);
    }
}

TEST_F(EnginePrepare, ChannelMappingAndPanGains) {
    Sample *mono = make_sample("pan:0", 100, 1, false);
    Sample *stereo = make_sample("pan:1", 100, 2, false);
    const float c45 = 0.70710677f;
    struct Out { int32_t a; float gain_a; int32_t b; float gain_b; };
    struct Case {
        const char *name;
        Sample *sample;
        int32_t outputs;
        float pan, gain;
        int32_t first_only;
        float want_pan;
        std::vector<Out> want;         // one per sample channel
    };
    // Gains between the exact points, as this code gave them once (the cosine
    // and sine of the pan's share of a quarter turn): 0.4 gives 0.809 and
    // 0.588, 0.25 gives 0.924 and 0.383, 0.3 gives 0.891 and 0.454.
    const float cos_40 = 0x1.9e377ap-1f, sin_40 = 0x1.2cf23p-1f;
    const float cos_25 = 0x1.d906bcp-1f, sin_25 = 0x1.87de2cp-2f;
    const float cos_30 = 0x1.c83202p-1f, sin_30 = 0x1.d0e2e6p-2f;
    const Case cases[] = {
        {"stereo centred: channel for channel", stereo, 2, 0.5f, 0.8f, 0, 0,
         {{0, 0.8f, 1, 0}, {1, 0.8f, 0, 0}}},
        {"stereo off centre: first channel panned", stereo, 2, 0.4f, 1, 1, 0.4f,
         {{0, cos_40, 1, sin_40}, {1, cos_40, 0, sin_40}}},
        {"mono, two outputs, half way", mono, 2, 0.5f, 2, 1, 0.5f, {{0, c45 * 2, 1, c45 * 2}}},
        {"mono, two outputs, a quarter", mono, 2, 0.25f, 1, 1, 0.25f, {{0, cos_25, 1, sin_25}}},
        {"mono, pan 1 on two outputs", mono, 2, 1, 1, 1, 1, {{1, 1, 0, 0}}},
        {"four outputs, 0.375", mono, 4, 0.375f, 1, 1, 1.5f, {{1, c45, 2, c45}}},
        {"four outputs, pan 1 wraps", mono, 4, 1, 0.5f, 1, 4, {{0, 0.5f, 1, 0}}},
        {"four outputs, 0.875 pairs 3 with 0", mono, 4, 0.875f, 1, 1, 3.5f, {{3, c45, 0, c45}}},
        {"four outputs, negative", mono, 4, -0.125f, 1, 1, -0.5f, {{0, c45, 1, c45}}},
        {"stereo on four outputs", stereo, 4, 0.25f, 1, 1, 1, {{1, 1, 2, 0}, {2, 1, 3, 0}}},
        {"one output", mono, 1, 0.3f, 1, 1, 0.3f, {{0, cos_30, 0, sin_30}}},
        {"just below a whole channel", mono, 2, -1e-9f, 1, 1, -1e-9f, {{0, 0, 1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channel_count = c.outputs;
        Sound *s = prepared(c.sample, [&](Sound *x) {
            x->pan = c.pan;
            x->gain = c.gain;
        });
        EXPECT_EQ(s->first_channel_only, c.first_only);
        EXPECT_EQ(s->pan, c.want_pan);
        for (size_t i = 0; i < c.want.size(); i++) {
            SCOPED_TRACE(i);
            const ChannelFx &fx = s->fx[i];
            EXPECT_EQ(fx.out_a, c.want[i].a);
            EXPECT_EQ(fx.out_b, c.want[i].b);
            EXPECT_EQ(fx.gain_a, c.want[i].gain_a);
            EXPECT_EQ(fx.gain_b, c.want[i].gain_b);
        }
    }
}

TEST_F(EnginePrepare, PanOfAnySizeGivesAPairInRange) {
    Sample *mono = make_sample("huge:0", 100, 1, false);
    Sample *stereo = make_sample("huge:1", 100, 2, false);
    const float inf = INFINITY;
    struct Case { const char *name; Sample *sample; int32_t outputs; float pan; };
    const Case cases[] = {
        {"NaN", mono, 3, NAN},
        {"infinity", mono, 3, inf},
        {"minus infinity", mono, 4, -inf},
        {"beyond int32", mono, 3, 1e9f},             // d = 3e9 on 3 outputs
        {"below int32", mono, 3, -1e9f},
        {"far beyond", mono, 3, 1e30f},
        {"largest float", mono, 4, 3.4e38f},          // x 4 overflows to infinity
        {"stereo at 2^31", stereo, 2, 2147483648.0f},
        {"int32 edge", mono, 2, 2147483520.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channel_count = c.outputs;
        Sound *s = prepared(c.sample, [&](Sound *x) {
            x->pan = c.pan;
            x->gain = 1;
        });
        const int channels = s->first_channel_only ? 1 : 2;
        for (int i = 0; i < channels; i++) {
            SCOPED_TRACE(i);
            const ChannelFx &fx = s->fx[i];
            ASSERT_GE(fx.out_a, 0);
            ASSERT_LT(fx.out_a, c.outputs);
            EXPECT_EQ(fx.out_b, (fx.out_a + 1) % c.outputs);
            EXPECT_TRUE(std::isfinite(fx.gain_a) && std::isfinite(fx.gain_b));
            const float d = (float)i + s->pan;
            if (!std::isfinite(d)) {
                EXPECT_EQ(fx.gain_a, 0.0f);
                EXPECT_EQ(fx.gain_b, 0.0f);
                continue;
            }
            // A float this large is a whole number: the pair is its exact
            // remainder, and the whole gain goes to the first channel.
            const long double r = fmodl((long double)d, (long double)c.outputs);
            const int32_t want = (int32_t)(r < 0 ? r + c.outputs : r);
            EXPECT_EQ(fx.out_a, want);
            EXPECT_EQ(fx.gain_a, 1.0f);
            EXPECT_EQ(fx.gain_b, 0.0f);
        }
    }
    // d = 3e9 is exactly 3000000000, a multiple of 3: channel 0. A
    // saturating conversion would have given INT32_MIN, and channel 1.
    channel_count = 3;
    Sound *s = prepared(mono, [](Sound *x) { x->pan = 1e9f; });
    EXPECT_EQ(s->fx[0].out_a, 0);
    EXPECT_EQ(s->fx[0].out_b, 1);
}

TEST_F(EnginePrepare, DelayValuesAreClampedAndSetTheBus) {
    Sample *sample = make_sample("delay:0", 100, 1, false);
    struct Case {
        const char *name;
        float send, time, feedback;
        float want_send, want_time, want_feedback;
        float bus_time, bus_feedback;
    };
    const Case cases[] = {
        {"feedback 1.5", 0.5f, 0.2f, 1.5f, 0.5f, 0.2f, 0.9999f, 0.2f, 0.9999f},
        {"feedback exactly 1", 0, 0.2f, 1, 0, 0.2f, 0.9999f, 0.2f, 0.9999f},
        {"time 3, send 2", 2, 3, 0.5f, 1, 1, 0.5f, 1, 0.5f},
        {"negative values leave the bus alone", 0.3f, -1, -0.5f, 0.3f, -1, -0.5f, 0.1f, 0.7f},
        {"zero values are taken", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bus_delay_time = 0.1f;
        bus_delay_feedback = 0.7f;
        Sound *s = prepared(sample, [&](Sound *x) {
            x->delay_send = c.send;
            x->delay_time = c.time;
            x->delay_feedback = c.feedback;
        });
        EXPECT_EQ(s->delay_send, c.want_send);
        EXPECT_EQ(s->delay_time, c.want_time);
        EXPECT_EQ(s->delay_feedback, c.want_feedback);
        EXPECT_EQ(bus_delay_time, c.bus_time);
        EXPECT_EQ(bus_delay_feedback, c.bus_feedback);
    }
}

TEST_F(EnginePrepare, EffectSwitches) {
    Sample *sample = make_sample("flags:0", 100, 1, false);
    enum { FORMANT, LOWPASS, HIGHPASS, BANDPASS, BANDREJECT, HOLD, AVERAGE, SHAPE, CRUSH, CURVED, ENVELOPE };
    struct Case {
        const char *name;
        std::function<void(Sound *)> fill;
        std::vector<int> on;
    };
    const Case cases[] = {
        {"nothing asked for", [](Sound *) {}, {}},
        {"vowel a", [](Sound *x) { x->vowel = 0; }, {FORMANT}},
        {"low-pass cutoff without resonance stays off", [](Sound *x) { x->lowpass_cutoff = 0.1f; }, {}},
        {"low-pass", [](Sound *x) { x->lowpass_cutoff = 0.1f; x->lowpass_resonance = 0.5f; }, {LOWPASS}},
        {"low-pass cutoff 1 is off", [](Sound *x) { x->lowpass_cutoff = 1; x->lowpass_resonance = 0.5f; }, {}},
        {"low-pass resonance 1 is off", [](Sound *x) { x->lowpass_cutoff = 0.5f; x->lowpass_resonance = 1; }, {}},
        {"high-pass", [](Sound *x) { x->highpass_cutoff = 0.3f; x->highpass_resonance = 0.2f; }, {HIGHPASS}},
        {"high-pass cutoff as received, 300 is off",
         [](Sound *x) { x->highpass_cutoff = 300; x->highpass_resonance = 0.2f; }, {}},
        {"band-pass", [](Sound *x) { x->bandpass_freq = 0.5f; x->bandpass_q = 1; }, {BANDPASS}},
        {"band-reject", [](Sound *x) { x->bandpass_freq = -0.5f; x->bandpass_q = 1; }, {BANDREJECT}},
        {"band with q 0 is off", [](Sound *x) { x->bandpass_freq = 0.5f; x->bandpass_q = 0; }, {}},
        {"coarse hold", [](Sound *x) { x->coarse = 4; }, {HOLD}},
        {"coarse average", [](Sound *x) { x->coarse = -4; }, {AVERAGE}},
        {"shape", [](Sound *x) { x->shape_on = 1; }, {SHAPE}},
        {"crush", [](Sound *x) { x->crush = 3; }, {CRUSH}},
        {"curved crush", [](Sound *x) { x->crush = -4; }, {CURVED}},
        {"envelope with attack and release 0", [](Sound *x) { x->attack = 0; x->release = 0; }, {ENVELOPE}},
        {"negative release: no envelope", [](Sound *x) { x->attack = 0.1f; x->release = -0.01f; }, {}},
        {"NaN attack: no envelope", [](Sound *x) { x->attack = NAN; x->release = 0.1f; }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sound *s = prepared(sample, c.fill);
        const uint8_t got[] = {s->do_formant, s->do_lowpass, s->do_highpass, s->do_bandpass,
                               s->do_bandreject, s->do_coarse_hold, s->do_coarse_average, s->do_shape,
                               s->do_crush, s->do_crush_curved, s->do_envelope};
        for (int f = 0; f <= ENVELOPE; f++) {
            const bool want = std::find(c.on.begin(), c.on.end(), f) != c.on.end();
            EXPECT_EQ(got[f], want ? 1 : 0) << "switch " << f;
        }
    }
}

TEST_F(EnginePrepare, CrushBitsAndStep) {
    Sample *sample = make_sample("crush:0", 100, 1, false);
    // on: the switch of the crush's kind. A step past the float range (129
    // bits or more) leaves the stage off.
    struct Case { int32_t crush; int32_t want_crush; float bits, step; bool on; };
    const Case cases[] = {
        {-4, -1, 4, 8, true},
        {4, 1, 4, 8, true},
        {1, 1, 1, 1, true},
        {16, 1, 16, 32768, true},
        {0, 0, 0, 0, false},
        {128, 1, 128, 0x1p127f, true},
        {129, 1, 129, INFINITY, false},
        {-129, -1, 129, INFINITY, false},
        {INT32_MIN, -1, 2147483648.0f, INFINITY, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.crush);
        Sound *s = prepared(sample, [&](Sound *x) { x->crush = c.crush; });
        EXPECT_EQ(s->crush, c.want_crush);
        EXPECT_EQ(s->crush_bits, c.bits);
        EXPECT_EQ(s->crush_step, c.step);
        EXPECT_EQ(s->do_crush, c.on && c.want_crush > 0);
        EXPECT_EQ(s->do_crush_curved, c.on && c.want_crush < 0);
    }
}

// The coefficients this code gave once for each cutoff and resonance, kept
// as exact floats: a change to the tuning's arithmetic or its precisions (a
// single rounding moved: 0.068 tells 1.6·f·f taken left to right from
// 1.6·(f·f)) changes a bit here. The high-pass is tuned from half the
// cutoff and half the resonance, the band-pass from the cutoff with q 2.
struct LadderGolden {
    float k, p, r;
};
struct FilterGolden {
    float cutoff, resonance;
    LadderGolden lowpass, highpass;
    float bp_c, bp_d, bp_g;
};
const FilterGolden FILTER_GOLDEN[] = {
    {0x1p-2f, 0x1p-1f, {0x1.999998p-2f, 0x1.666666p-1f, 0x1.8404a6p-1f},
     {-0x1.9999ap-3f, 0x1.999998p-2f, 0x1.260f0cp-1f}, 0x1p-3f, 0x1.fp+0f, 0x1.c71c72p-1f},
    {0x1.99999ap-4f, 0x0p+0f, {-0x1.60418cp-2f, 0x1.4fdf3ap-2f, 0x0p+0f},
     {-0x1.4fdf3cp-1f, 0x1.604188p-3f, 0x0p+0f}, 0x1.99999ap-5f, 0x1.fd70a4p+0f, 0x1.e79e7cp-1f},
    {0x1.a9fbe8p-7f, 0x1.ccccccp-1f, {-0x1.d0a16ep-1f, 0x1.7af49p-5f, 0x1.b02886p+1f},
     {-0x1.e82d46p-1f, 0x1.7d2bap-6f, 0x1.be27d8p+0f}, 0x1.a9fbe8p-8f, 0x1.fff4ecp+0f, 0x1.fcb188p-1f},
    {0x1.16872cp-4f, 0x1.99999ap-2f, {-0x1.147a0cp-1f, 0x1.d70be8p-3f, 0x1.29c308p+0f},
     {-0x1.86734cp-1f, 0x1.e632dp-4f, 0x1.5b702ep-1f}, 0x1.16872cp-5f, 0x1.fed0f6p+0f, 0x1.ef2a16p-1f},
    {0x1.f5c29p-2f, 0x1.333334p-2f, {0x1.fb9384p-1f, 0x1.fdc9c2p-1f, 0x1.350b98p-2f},
     {0x1.84f4cp-2f, 0x1.613d3p-1f, 0x1.d82c8p-3f}, 0x1.f5c29p-3f, 0x1.c288cep+0f, 0x1.9b3eb6p-1f},
    // Far out of range: the resonance scale overflows.
    {0x1.2cp+8f, 0x1.99999ap-3f, {-0x1.18322p+19f, -0x1.1832p+18f, INFINITY},
     {-0x1.17248p+17f, -0x1.1724p+16f, INFINITY}, 0x1.2cp+7f, -0x1.5f8ep+16f, 0x1.b20364p-8f},
};

TEST_F(EnginePrepare, FilterCoefficients) {
    Sample *sample = make_sample("filter:0", 100, 1, false);
    channel_count = 3;
    for (const FilterGolden &c : FILTER_GOLDEN) {
        SCOPED_TRACE(c.cutoff);
        Sound *s = prepared(sample, [&](Sound *x) {
            x->lowpass_cutoff = c.cutoff;
            x->lowpass_resonance = c.resonance;
            x->highpass_cutoff = c.cutoff / 2;
            x->highpass_resonance = c.resonance / 2;
            x->bandpass_freq = c.cutoff;
            x->bandpass_q = 2;
        });
        for (int ch = 0; ch < MAX_CHANNELS; ch++) {
            SCOPED_TRACE(ch);
            const ChannelFx &fx = s->fx[ch];
            // Only the records of the output channels are set up.
            const bool set = ch < channel_count;
            EXPECT_EQ(fx.lowpass.k, set ? c.lowpass.k : 0);
            EXPECT_EQ(fx.lowpass.p, set ? c.lowpass.p : 0);
            EXPECT_EQ(fx.lowpass.r, set ? c.lowpass.r : 0);
            EXPECT_EQ(fx.highpass.k, set ? c.highpass.k : 0);
            EXPECT_EQ(fx.highpass.p, set ? c.highpass.p : 0);
            EXPECT_EQ(fx.highpass.r, set ? c.highpass.r : 0);
            EXPECT_EQ(fx.bp_c, set ? c.bp_c : 0);
            EXPECT_EQ(fx.bp_d, set ? c.bp_d : 0);
            EXPECT_EQ(fx.bp_g, set ? c.bp_g : 0);
        }
    }
    // What the first row means, worked by hand: cutoff 0.25 gives f 0.5, k
    // 0.4, p 0.7 and a resonance scale of exp(0.3 x 1.386249) = 1.5157; the
    // band-pass c = 0.25 / 2, d = 2 - 0.25², g = 1 / (c + 1).
    const FilterGolden &first = FILTER_GOLDEN[0];
    EXPECT_NEAR(first.lowpass.k, 0.4, 1e-6);
    EXPECT_NEAR(first.lowpass.p, 0.7, 1e-6);
    EXPECT_NEAR(first.lowpass.r, 0.757848, 1e-6);
    EXPECT_EQ(first.bp_c, 0.125f);
    EXPECT_EQ(first.bp_d, 1.9375f);
    EXPECT_NEAR(first.bp_g, 0.888889, 1e-6);
}

TEST_F(EnginePrepare, EffectStateStartsAtZero) {
    Sample *sample = make_sample("state:0", 100, 1, false);
    Sound *s = sound_alloc();
    // Left-overs a record cannot have after sound_alloc, to see them cleared.
    for (ChannelFx &fx : s->fx) {
        fx.lowpass.y[2] = 5;
        fx.formant_memory[9] = 7;
        fx.coarse_count = 3;
        fx.bp_y1 = 2;
    }
    fill_as_handled(s, "state:0");
    s->sample = sample;
    sound_prepare(s);
    for (int ch = 0; ch < channel_count; ch++) {
        EXPECT_EQ(s->fx[ch].lowpass.y[2], 0.0f);
        EXPECT_EQ(s->fx[ch].formant_memory[9], 0.0);
        EXPECT_EQ(s->fx[ch].coarse_count, 0);
        EXPECT_EQ(s->fx[ch].bp_y1, 0.0f);
    }
}

// --- Output gain ---

// Factors this code gave once, kept as bits: the panel, a bounce and a
// recording's header must keep giving the very same ones. -18 dB is one
// float step above the rounded all-double 16 * 10^(-18/20).
TEST(EngineGain, FactorsOfDecibelsAndBackKeepTheirBits) {
    struct Case { float db; uint32_t factor_bits; double back; };
    const Case cases[] = {
        {-100, 0x3927c5acu, -100.00000021942404}, {-40, 0x3e23d70au, -40.000000194144761},
        {-18, 0x4000e9fau, -17.999999408457107},  {-6, 0x41004dceu, -6.0000004906757844},
        {-12.5f, 0x4072d424u, -12.499999754740127}, {0, 0x41800000u, 0},
        {1, 0x418f9e4du, 1.0000000166986343},     {40, 0x44c80000u, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.db);
        const float factor = audio_gain_factor(c.db);
        uint32_t bits;
        memcpy(&bits, &factor, sizeof bits);
        EXPECT_EQ(bits, c.factor_bits);
        EXPECT_EQ(audio_gain_db(factor), c.back);
    }
    // Silence has no dB; it is written as -100.
    EXPECT_EQ(audio_gain_db(0.0f), -100.0);
}

// --- Invariants ---

TEST_F(EngineAssertDeathTest, BrokenListsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Sound *a = sound_alloc();
    Sound *b = sound_alloc();
    Sound *head = nullptr;

    a->next = a;
    EXPECT_DEATH(waiting_insert(&head, a), "audio: new->next != new");
    a->next = nullptr;
    a->prev = a;
    EXPECT_DEATH(waiting_insert(&head, a), "audio: new->prev != new");
    a->prev = b;                                   // a head with a predecessor
    head = a;
    EXPECT_DEATH(waiting_insert(&head, b), "audio: tmp->prev == NULL");
    a->prev = nullptr;
    a->next = a;
    a->start_time = 10;
    waiting = a;
    EXPECT_DEATH(start_due_sounds(0), "audio: waiting == NULL \\|\\| waiting->next != waiting");
    waiting = nullptr;
}

// --- Threads ---

// The audio thread's side, standing in for the renderer: every frame it
// starts due Sounds, moves each playhead one frame and finishes the Sounds
// that reach their end, giving their records back as the renderer does.
int finish_played(void) {
    int finished = 0;
    Sound *s = playing;
    while (s) {
        Sound *next = s->next;
        const float position = relaxed_load(s->position) + 1;
        relaxed_store(s->position, position);
        if (position >= relaxed_load(s->end)) {
            if (s->prev)
                s->prev->next = next;
            else
                playing = next;
            if (next) next->prev = s->prev;
            relaxed_store(active_sounds, relaxed_load(active_sounds) - 1);
            sound_release(s);
            finished++;
        }
        s = next;
    }
    return finished;
}

// The OSC side allocates and plays a few thousand Sounds for names in
// memory, on disk and missing, while two workers load and the audio side
// runs either the stand-in above with start_due_sounds, or the renderer's
// render_block.
void play_load_and_start(bool renderer) {
    log_init();
    engine_locks_init();
    engine_sample_rate = 44100;
    channel_count = 2;
    if (renderer) {
        ASSERT_EQ(delays_create(), 1);
    }
    engine_reset();

    TempDir dir;
    const char *folders[] = {"bd", "sn", "hh"};
    for (const char *f : folders) {
        dir.mkdir(f);
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(write_wav(dir / f / ("x" + std::to_string(i) + ".wav"), 40 + 10 * i, 1, 44100));
    }
    const std::string root = dir.str() + "/";
    samples_root = strdup(root.c_str());
    make_sample("mem:0", 30, 1);
    make_sample("mem:1", 50, 2);
    read_file_pool = worker_pool_create(2);
    ASSERT_NE(read_file_pool, nullptr);

    // Names in memory, many names on disk (an index wraps round its
    // folder's three files, so each is a load of its own) and names that
    // never loads, whose requests queue a fresh job each time one has
    // failed. (One such name only: libsndfile writes its error text to a
    // global when an open fails, so two failing opens at once race inside
    // the library.)
    std::vector<std::string> names = {"mem:0", "mem:1", "missing:0"};
    for (const char *f : folders)
        for (int i = 0; i < 30; i++) names.push_back(std::string(f) + ":" + std::to_string(i));
    const int REQUESTS = 3000;

    Watchdog watchdog;

    std::atomic<bool> requests_done{false};
    int expected_starts = 0;
    std::thread osc([&] {
        for (int r = 0; r < REQUESTS; r++) {
            const std::string &name = names[(size_t)(r * 7 + r / 5) % names.size()];
            Sound *s = nullptr;
            // A full pool only waits for the audio thread to finish voices.
            while (!(s = sound_alloc())) std::this_thread::yield();
            fill_as_handled(s, name.c_str(), 0.0001 * r, [r](PlayEvent &e) {
                e.values[PLAY_CUT_GROUP].i = r % 3 - 1;
                e.values[PLAY_BEGIN].f = r % 4 == 0 ? -1.0f : 0.0f;
                e.values[PLAY_DELAY_TIME].f = 0.01f * (float)(r % 10);
            });
            audio_play(s);
            if (name.rfind("missing", 0) != 0) expected_starts++;
        }
        requests_done = true;
    });

    int started = 0, finished = 0;
    std::thread audio([&] {
        constexpr int BLOCK = 32;
        float left[BLOCK], right[BLOCK];
        float *const out[2] = {left, right};
        double t = 0;
        for (long frame = 0; frame < 50'000'000; frame++) {
            if (renderer) {
                render_block(out, BLOCK, t);
                t += (double)BLOCK / 44100;
            } else {
                t += 1.0 / 44100;
                finished += finish_played();
                const int32_t before = relaxed_load(active_sounds);
                start_due_sounds(t);
                started += relaxed_load(active_sounds) - before;
            }
            // Once the requests are in, the run is over when every record is
            // free again: nothing is left on any list.
            if (requests_done.load() && !playing) {
                bool idle = true;
                for (Sound &s : std::span(sound_pool, sound_pool_size))
                    if (std::atomic_ref<int32_t>(s.in_use).load(std::memory_order_acquire)) idle = false;
                if (idle) break;
            }
        }
    });
    osc.join();
    audio.join();
    watchdog.stop();

    // The model: every loadable request played once and finished; the
    // missing name's Sounds were released; nothing is left anywhere.
    if (!renderer) {
        EXPECT_EQ(started, expected_starts);
        EXPECT_EQ(finished, expected_starts);
    }
    EXPECT_EQ(active_sounds, 0);
    EXPECT_EQ(loading, nullptr);
    EXPECT_EQ(waiting, nullptr);
    EXPECT_EQ(playing, nullptr);
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) ASSERT_EQ(s.in_use, 0);
    EXPECT_NE(log_text().find("missing"), std::string::npos);
    worker_pool_shutdown(read_file_pool);
    read_file_pool = nullptr;
    free(samples_root);
    samples_root = nullptr;
    if (renderer) delays_destroy();
}

// The pool full of Sounds due late while the renderer renders: two threads
// that stand in for senders keep scheduling Sounds due now, taking a waiting
// record whenever none is free. Each gets a record, plays and finishes; the
// late Sounds that kept theirs still wait, in order; every other record is
// free again.
TEST(EngineThreads, FullPoolGivesWaitingRecordsToSoundsDueNowWhileRendering) {
    log_init();
    engine_locks_init();
    engine_sample_rate = 44100;
    channel_count = 2;
    clock_offset = 0;
    ASSERT_EQ(delays_create(), 1);
    engine_reset();
    make_sample("late:0", 64, 1);
    make_sample("now:0", 32, 1);
    // Two senders share the pool here, where the OSC server has one: the
    // other's sound_alloc may read end once this record plays, and the fill
    // writes it whole.
    auto fill = [](Sound *s, const char *name, double timestamp) {
        fill_as_handled(s, name, timestamp);
        audio_play(s);
    };
    // Due at 30 s; the engine clock is held below 20 s.
    for (int k = 0; k < MAX_SOUNDS; k++) {
        Sound *s = sound_alloc();
        ASSERT_NE(s, nullptr);
        fill(s, "late:0", 30 + k * 0.001);
    }
    const uint32_t taken_before = take_overs;

    Watchdog watchdog;

    constexpr int REQUESTS = 1500;
    std::atomic<int> senders_left{2};
    std::atomic<int> took{0};
    auto sender = [&] {
        for (int r = 0; r < REQUESTS; r++) {
            for (;;) {
                // Due from the first frame on: never later than another
                // Sound due now, so only late Sounds give their records.
                Sound *s = sound_alloc();
                if (!s && (s = sound_take_waiting(0))) took++;
                if (s) {
                    fill(s, "now:0", 0);
                    break;
                }
                // Every record plays or waits: the renderer frees one soon.
                std::this_thread::yield();
            }
        }
        senders_left--;
    };
    std::thread a(sender), b(sender);
    std::thread audio([&] {
        constexpr int BLOCK = 64;
        float left[BLOCK], right[BLOCK];
        float *const out[2] = {left, right};
        double t = 0;
        for (long block = 0; block < 10'000'000; block++) {
            render_block(out, BLOCK, t);
            if (t < 20) t += (double)BLOCK / 44100;
            if (senders_left.load() > 0 || playing) continue;
            // Done once only late Sounds are left waiting.
            pthread_mutex_lock(&waiting_lock);
            const bool only_late = !waiting || waiting->start_time >= 30;
            pthread_mutex_unlock(&waiting_lock);
            if (only_late) break;
        }
    });
    a.join();
    b.join();
    audio.join();
    watchdog.stop();

    EXPECT_EQ(take_overs - taken_before, (uint32_t)took.load());
    EXPECT_GT(took.load(), 0);
    EXPECT_LE(took.load(), MAX_SOUNDS);
    EXPECT_EQ(playing, nullptr);
    EXPECT_EQ(active_sounds, 0);
    // The model: the late Sounds not taken wait, in their order, and hold the
    // only records in use.
    const std::vector<Sound *> left = list_of(waiting);
    EXPECT_EQ(left.size(), (size_t)(MAX_SOUNDS - took.load()));
    expect_well_linked(waiting);
    for (size_t i = 0; i < left.size(); i++) {
        EXPECT_STREQ(left[i]->sample_name, "late:0");
        if (i > 0) {
            EXPECT_LT(left[i - 1]->start_time, left[i]->start_time);
        }
    }
    int in_use = 0;
    for (const Sound &s : std::span(sound_pool, sound_pool_size)) in_use += s.in_use;
    EXPECT_EQ(in_use, (int)left.size());
    delays_destroy();
}

TEST(EngineThreads, PlayLoadAndStartConcurrently) { play_load_and_start(false); }
TEST(EngineThreads, PlayLoadAndRenderConcurrently) { play_load_and_start(true); }

}  // namespace
