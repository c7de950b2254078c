// Tests of the sample bank's watcher: files rewritten, added and removed
// under a running Vorn reach the names that lead to them, with inotify and
// by looking every few seconds, and the changes are told to a view; a
// rescan looks at everything. The watcher runs on a thread of its own, so
// the suites end in "Threads" and run under TSan too.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "log/log.h"
#include "samples/samples.h"

namespace {

constexpr int32_t RATE = 44100;

struct Mode {
    const char *name;
    int flags;
    int expected;
};
const Mode MODES[] = {{"inotify", 0, SAMPLE_WATCH_INOTIFY},
                      {"looking", SAMPLE_WATCH_NO_INOTIFY, SAMPLE_WATCH_POLL}};

// Waits (under the test's watchdog) until done() holds.
template <typename F> void wait_until(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The root entries told as changed since *seen, "" for everything.
std::set<std::string> changes_since(uint64_t *seen) {
    std::vector<SampleChange> out(64);
    const int32_t n = sample_bank_changes(seen, out.data(), (int32_t)out.size());
    std::set<std::string> entries;
    if (n < 0) entries.insert("");
    for (int32_t i = 0; i < n; i++) entries.insert(out[(size_t)i].entry);
    return entries;
}

class SamplesWatchThreads : public ::testing::TestWithParam<Mode> {
protected:
    void TearDown() override { sample_bank_watch_stop(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, SamplesWatchThreads, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

TEST_P(SamplesWatchThreads, ARewrittenFilePlaysItsNewContentForNewFinds) {
    Watchdog watchdog(60);
    TempDir root;
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 300, 1, RATE, [](int64_t, int) { return 0.25f; }));
    ASSERT_TRUE(write_wav(root / "bd/b.wav", 200, 1, RATE));
    log_init();
    const std::string r = root.str();
    const Sample *old_a = sample_bank_find_or_load("bd:0", r.c_str(), RATE);
    const Sample *b = sample_bank_find_or_load("bd:1", r.c_str(), RATE);
    ASSERT_TRUE(old_a && b);
    ASSERT_EQ(sample_bank_watch_start(r.c_str(), RATE, GetParam().flags), 1);
    wait_until([] { return sample_bank_watch_mode() != SAMPLE_WATCH_OFF; });
    EXPECT_EQ(sample_bank_watch_mode(), GetParam().expected);

    // Rewritten in place, of the same size, its old modification time set
    // back as a copy that keeps times does.
    struct stat before;
    ASSERT_EQ(stat((root / "bd/a.wav").c_str(), &before), 0);
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 300, 1, RATE, [](int64_t, int) { return -0.5f; }));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "bd/a.wav").c_str(), times, 0), 0);
    wait_until([] { return sample_bank_find("bd:0") != nullptr && sample_bank_find("bd:0")->data[0] == -0.5f; });
    // The Sample that Sounds already play keeps its data.
    EXPECT_EQ(old_a->data[0], 0.25f);
    EXPECT_EQ(sample_bank_find("bd:1"), b);
    // Told once the new content is in place, which may be a moment after.
    const std::string told = "picked up the changed file " + r + "/bd/a.wav\n";
    wait_until([&] { return log_text().find(told) != std::string::npos; });
}

TEST_P(SamplesWatchThreads, FoldersThatComeAndGoAreToldAndTheirNamesFollow) {
    Watchdog watchdog(60);
    TempDir root;
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 300, 1, RATE));
    log_init();
    const std::string r = root.str();
    ASSERT_NE(sample_bank_find_or_load("bd", r.c_str(), RATE), nullptr);
    uint64_t seen = sample_bank_change_count();
    ASSERT_EQ(sample_bank_watch_start(r.c_str(), RATE, GetParam().flags), 1);
    wait_until([] { return sample_bank_watch_mode() != SAMPLE_WATCH_OFF; });

    // A new folder with a file in it.
    root.mkdir("hh");
    ASSERT_TRUE(write_wav(root / "hh/x.wav", 100, 1, RATE));
    std::set<std::string> told;
    wait_until([&] {
        for (const std::string &e : changes_since(&seen)) told.insert(e);
        return told.count("hh") == 1;
    });
    EXPECT_EQ(told.count(""), 0u);

    // The folder bd removed: told, and its name leads to nothing any more.
    std::filesystem::remove_all(root / "bd");
    told.clear();
    wait_until([&] {
        for (const std::string &e : changes_since(&seen)) told.insert(e);
        return told.count("bd") == 1;
    });
    EXPECT_EQ(sample_bank_find("bd"), nullptr);

    // A rescan: everything is to be looked at again.
    sample_bank_rescan();
    told.clear();
    wait_until([&] {
        for (const std::string &e : changes_since(&seen)) told.insert(e);
        return told.count("") == 1;
    });
}

TEST_P(SamplesWatchThreads, FindsSeeWholeSamplesWhileNamesMove) {
    // The OSC thread finds names while the watcher points them at new
    // content: every Sample found is one of the file's versions, whole.
    Watchdog watchdog(60);
    TempDir root;
    root.mkdir("pad");
    constexpr int VERSIONS = 4;
    ASSERT_TRUE(write_wav(root / "pad/a.wav", 400, 1, RATE, [](int64_t, int) { return 1.0f; }));
    log_init();
    const std::string r = root.str();
    ASSERT_NE(sample_bank_find_or_load("pad", r.c_str(), RATE), nullptr);
    ASSERT_EQ(sample_bank_watch_start(r.c_str(), RATE, GetParam().flags), 1);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread finder([&] {
        while (!done.load()) {
            const Sample *s = sample_bank_find("pad");
            std::this_thread::yield();
            if (!s) continue;
            const float v = s->data[0];
            if (s->info.frames != 400 || v < 1.0f || v > (float)VERSIONS || s->data[399] != v) bad.fetch_add(1);
        }
    });
    for (int version = 2; version <= VERSIONS; version++) {
        const float value = (float)version;
        ASSERT_TRUE(write_wav(root / "pad/a.wav", 400, 1, RATE, [value](int64_t, int) { return value; }));
        wait_until([value] { return sample_bank_find("pad") && sample_bank_find("pad")->data[0] == value; });
    }
    done.store(true);
    finder.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SamplesWatchStartThreads, TheSameRootOnlyTakesTheNewRateAndAnotherRestarts) {
    Watchdog watchdog(60);
    TempDir one, two;
    log_init();
    ASSERT_EQ(sample_bank_watch_start(one.str().c_str(), 0, 0), 1);
    wait_until([] { return sample_bank_watch_mode() == SAMPLE_WATCH_INOTIFY; });
    // Before the engine runs nothing is loaded; its rate comes later.
    ASSERT_EQ(sample_bank_watch_start(one.str().c_str(), RATE, 0), 1);
    EXPECT_EQ(sample_bank_watch_mode(), SAMPLE_WATCH_INOTIFY);
    ASSERT_EQ(sample_bank_watch_start(two.str().c_str(), RATE, SAMPLE_WATCH_NO_INOTIFY), 1);
    wait_until([] { return sample_bank_watch_mode() == SAMPLE_WATCH_POLL; });
    sample_bank_watch_stop();
    EXPECT_EQ(sample_bank_watch_mode(), SAMPLE_WATCH_OFF);
    sample_bank_watch_stop();  // twice is harmless
    EXPECT_EQ(log_text(), "");
}

} // namespace
