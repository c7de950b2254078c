// Tests of the message log: exact appending, its bounds (lines cut at 1,000
// characters, the last 2,000 lines), repeated and recurring lines, clearing,
// reading the lines in place, allocation failure, shutdown, the mirror
// stream, and writers on several threads. The window's view of the log is
// tested in app_log_view_test.cpp.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "fixtures.h"

namespace {

// An allocator for the log that counts calls and can be told to fail.
std::atomic<int> alloc_calls{0};
std::atomic<bool> alloc_fails{false};
std::atomic<size_t> largest_alloc{0};

void *counting_alloc(size_t size, void *) {
    alloc_calls.fetch_add(1);
    size_t seen = largest_alloc.load();
    while (size > seen && !largest_alloc.compare_exchange_weak(seen, size)) {}
    if (alloc_fails.load()) return nullptr;
    return malloc(size);
}

void counting_free(void *ptr, void *) { free(ptr); }

// Tells the parent, through the pipe whose write end is here, of every
// release of storage in a child process.
int release_pipe = -1;

void reporting_free(void *ptr, void *) {
    if (ptr && release_pipe >= 0) (void)!write(release_pipe, "r", 1);
    free(ptr);
}

// Every line of the log's text, without line ends.
std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// n characters "é" (two bytes each).
std::string accents(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "\u00e9";
    return s;
}

const std::string ELLIPSIS = "\u2026";

} // namespace

TEST(LogText, AppendsExactlyWhatIsFormatted) {
    log_init();
    // C99 conversions, both levels, no prefix, no added line end.
    log_message(0, "%zu items, %ld ms, %f s\n", (size_t)3, 42L, 0.5);
    log_message(1, "%s:%d\n", "bd", -3);
    log_message(0, "%c%5.2f|%-4s|\n", 'x', 3.14159, "ab");
    EXPECT_EQ(log_text(), "3 items, 42 ms, 0.500000 s\nbd:-3\nx 3.14|ab  |\n");
}

TEST(LogText, EmptyResultChangesNothing) {
    log_init();
    log_message(0, "before\n");
    struct Case { const char *what; const char *arg; };
    const Case cases[] = {{"empty argument", ""}, {"precision cuts all", "abc"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arg[0] == '\0')
            log_message(0, "%s", c.arg);
        else
            log_message(1, "%.0s", c.arg);
        EXPECT_EQ(log_text(), "before\n");
    }
}

TEST(LogText, MessageWithoutLineEndIsContinued) {
    log_init();
    log_message(0, "arg %d '%c' ", 0, 'f');
    log_message(0, "arg %d '%c' ", 1, 's');
    log_message(0, "\n");
    log_message(1, "next\n");
    EXPECT_EQ(log_text(), "arg 0 'f' arg 1 's' \nnext\n");
}

TEST(LogText, ClearStartsAFreshBuffer) {
    log_init();
    log_message(0, "%s\n", std::string(5000, 'a').c_str());
    log_clear();
    EXPECT_EQ(log_read(nullptr, 0), 0);
    EXPECT_EQ(log_text(), "");
    log_message(0, "fresh\n");
    EXPECT_EQ(log_text(), "fresh\n");
}

TEST(LogText, ReadCutsToTheGivenSize) {
    log_init();
    log_message(0, "0123456789");
    char small[5];
    EXPECT_EQ(log_read(small, sizeof small), 10);
    EXPECT_STREQ(small, "0123");
    char big[32];
    EXPECT_EQ(log_read(big, sizeof big), 10);
    EXPECT_STREQ(big, "0123456789");
}

TEST(LogBounds, KeepsTheLastLinesAndNeverCopiesTheLog) {
    // 10,000 lines of 100 characters: the log holds the newest 2,000 in
    // order, and no request for memory is larger than one line, so no append
    // copies what the log holds.
    log_init();
    log_clear();
    log_set_allocator(counting_alloc, counting_free, nullptr);
    const std::string pad(90, '.');
    constexpr int LINES = 10000;
    int calls_at_full = 0;
    for (int i = 0; i < LINES; i++) {
        if (i == 2 * LOG_MAX_LINES) calls_at_full = alloc_calls.load();
        log_message(i % 2, "%s %07d\n", pad.c_str(), i);
    }
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), (size_t)LOG_MAX_LINES);
    for (int p = 0; p < LOG_MAX_LINES; p++) {
        char want[128];
        snprintf(want, sizeof want, "%s %07d", pad.c_str(), LINES - LOG_MAX_LINES + p);
        ASSERT_EQ(lines[(size_t)p], want) << p;
    }
    EXPECT_LE(largest_alloc.load(), (size_t)4 * LOG_MAX_LINE_CHARS);
    // Once every slot has its storage, lines of the same length need none.
    EXPECT_EQ(alloc_calls.load(), calls_at_full);
}

TEST(LogBounds, LongLinesAreCutAtAThousandCharacters) {
    log_init();
    const std::string a999(999, 'a'), a1000(1000, 'a');
    struct Case { const char *what; std::vector<std::string> messages; std::vector<std::string> lines; };
    const Case cases[] = {
        {"999 characters", {a999 + "\n"}, {a999}},
        {"1,000 characters", {a1000 + "\n"}, {a1000}},
        {"1,001 characters", {a1000 + "b\n"}, {a999 + ELLIPSIS}},
        {"a 60 KB path", {"path: <" + std::string(60000, 'p') + ">\n"}, {"path: <" + std::string(992, 'p') + ELLIPSIS}},
        {"a long line between short ones", {"a\n" + std::string(5000, 'x') + "\nb\n"},
         {"a", std::string(999, 'x') + ELLIPSIS, "b"}},
        {"pieces past the limit, then the rest of the line dropped",
         {"arg 0 's' ", std::string(1500, 'v'), "tail", "\n", "next\n"},
         {"arg 0 's' " + std::string(989, 'v') + ELLIPSIS, "next"}},
        {"a full line continued gives up its last character", {a1000, "b\n"}, {a999 + ELLIPSIS}},
        {"characters, not bytes", {accents(1500) + "\n"}, {accents(999) + ELLIPSIS}},
        {"1,000 two-byte characters are kept", {accents(1000) + "\n"}, {accents(1000)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        for (const std::string &m : c.messages) log_message(0, "%s", m.c_str());
        EXPECT_EQ(log_lines(), c.lines);
    }
    // log_cut cuts the same way, and never splits a character.
    struct Cut { const char *what; std::string text; int32_t size; std::string want; };
    const Cut cuts[] = {
        {"short", "\"x\"", 4200, "\"x\""},
        {"long", "\"" + std::string(3000, 's') + "\"", 4200, "\"" + std::string(998, 's') + ELLIPSIS},
        {"accents", accents(1200), 4200, accents(999) + ELLIPSIS},
        {"small buffer, whole characters", accents(10), 6, accents(2)},
        {"empty", "", 1, ""},
    };
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        std::vector<char> dest((size_t)c.size);
        EXPECT_EQ(log_cut(dest.data(), c.size, c.text.c_str()), (int32_t)c.want.size());
        EXPECT_EQ(std::string(dest.data()), c.want);
    }
}

TEST(LogRepeats, ALineEqualToTheOneBeforeRaisesItsCount) {
    log_init();
    const std::string missing = "could not open sound file samples/bd:9 for sample bd:9";
    struct Case { const char *what; std::vector<std::string> messages; std::string text; };
    const Case cases[] = {
        {"thirteen in a row", std::vector<std::string>(13, missing + "\n"), missing + " (\u00d713)\n"},
        {"another line between", {"a\n", "b\n", "a\n", "a\n"}, "a\nb\na (\u00d72)\n"},
        {"built from pieces", {"arg 0 'i' ", "\n", "arg 0 'i' ", "\n"}, "arg 0 'i'  (\u00d72)\n"},
        {"one message of two equal lines", {"x\nx\n"}, "x (\u00d72)\n"},
        {"equal once cut", {std::string(1200, 'q') + "1\n", std::string(1200, 'q') + "2\n"},
         std::string(999, 'q') + ELLIPSIS + " (\u00d72)\n"},
        {"the open line is not compared", {"z\n", "z"}, "z\nz"},
        {"empty lines", {"\n", "\n", "end\n"}, " (\u00d72)\nend\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        for (const std::string &m : c.messages) log_message(0, "%s", m.c_str());
        EXPECT_EQ(log_text(), c.text);
    }
}

TEST(LogRepeats, ARecurringLineCountsWhereItStands) {
    log_init();
    log_clear();
    const std::string restart = "audio output fell behind; the clock restarted (xrun)";
    log_recurring(0, "%s\n", restart.c_str());
    log_message(0, "late start\n");
    log_recurring(0, "%s\n", restart.c_str());
    log_message(0, "loaded bd:0\n");
    log_recurring(0, "%s\n", restart.c_str());
    EXPECT_EQ(log_text(), restart + " (\u00d73)\nlate start\nloaded bd:0\n");
    // The same text logged as a plain line is a line of its own.
    log_message(0, "%s\n", restart.c_str());
    EXPECT_EQ(log_lines().back(), restart);
    // Once the line has left the log, the next time adds it anew.
    for (int i = 0; i < LOG_MAX_LINES; i++) log_message(0, "line %d\n", i);
    log_recurring(0, "%s\n", restart.c_str());
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), (size_t)LOG_MAX_LINES);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), restart);
    // A clear forgets it too.
    log_clear();
    log_recurring(0, "%s\n", restart.c_str());
    EXPECT_EQ(log_text(), restart + "\n");
}

// What a visit saw of the log: its state and every line as shown, with slot
// and version.
struct Seen {
    int calls = 0;
    LogState state = {};
    std::vector<std::string> shown, plain;
    std::vector<int32_t> slots;
    std::vector<uint64_t> versions;
};

Seen visit_log(int *opened = nullptr) {
    Seen seen;
    const int open = log_visit(
        [](const LogLines *lines, const LogState &state, void *context) {
            Seen &s = *static_cast<Seen *>(context);
            s.calls++;
            s.state = state;
            char text[LOG_SHOWN_BYTES];
            for (int32_t p = 0; p < state.count; p++) {
                s.shown.emplace_back(text, (size_t)log_line_shown(lines, p, text, 0));
                s.plain.emplace_back(text, (size_t)log_line_shown(lines, p, text, 1));
                s.slots.push_back(log_line_slot(lines, p));
                s.versions.push_back(log_line_version(lines, p));
            }
        },
        &seen);
    if (opened) *opened = open;
    return seen;
}

TEST(LogVisit, LinesAreReadInPlaceWithTheirSlotsVersionsAndCounts) {
    log_init();
    log_clear();
    const Seen empty = visit_log();
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.state.count, 0);

    log_message(0, "first\n");
    log_message(0, "%s\n", std::string(1200, 'c').c_str());
    log_message(0, "third\n");
    log_message(0, "third\n");
    log_message(0, "open");
    const Seen a = visit_log();
    ASSERT_EQ(a.state.count, 4);
    // As log_read shows them, line ends aside; plain cut lines end in "...".
    const std::vector<std::string> shown = {"first", std::string(999, 'c') + ELLIPSIS, "third (\u00d72)", "open"};
    EXPECT_EQ(a.shown, shown);
    EXPECT_EQ(a.plain[1], std::string(999, 'c') + "...");
    EXPECT_EQ(a.plain[2], shown[2]);
    EXPECT_GT(a.state.changes, empty.state.changes);
    EXPECT_EQ(a.state.dropped, 0u);

    // A repeat changes only the line it counts; a visit changes nothing.
    EXPECT_EQ(visit_log().state.changes, a.state.changes);
    log_message(0, " more\n");
    log_message(0, "first\n");
    const Seen b = visit_log();
    ASSERT_EQ(b.state.count, 5);
    EXPECT_GT(b.state.changes, a.state.changes);
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(b.slots[(size_t)p], a.slots[(size_t)p]);
        EXPECT_EQ(b.versions[(size_t)p], a.versions[(size_t)p]);
    }
    EXPECT_EQ(b.shown[3], "open more");
    EXPECT_GT(b.versions[3], a.versions[3]);
    EXPECT_EQ(b.shown[4], "first");

    // Lines that leave the front are counted; the others keep their slots.
    for (int i = 0; i < LOG_MAX_LINES - 2; i++) log_message(0, "filler %d\n", i);
    const Seen c = visit_log();
    ASSERT_EQ(c.state.count, LOG_MAX_LINES);
    EXPECT_EQ(c.state.dropped, 3u);
    EXPECT_EQ(c.shown[0], "open more");
    EXPECT_EQ(c.slots[0], b.slots[3]);
    EXPECT_EQ(c.versions[0], b.versions[3]);

    // A clear starts afresh and says so.
    log_clear();
    const Seen d = visit_log();
    EXPECT_EQ(d.state.count, 0);
    EXPECT_EQ(d.state.dropped, 0u);
    EXPECT_GT(d.state.clears, c.state.clears);
    EXPECT_GT(d.state.changes, c.state.changes);

    // A closed log is not visited.
    log_shutdown();
    int opened = -1;
    EXPECT_EQ(visit_log(&opened).calls, 0);
    EXPECT_EQ(opened, 0);
}

TEST(LogMemory, MessageWithoutMemoryIsDroppedAndTextKept) {
    log_init();
    log_set_allocator(counting_alloc, counting_free, nullptr);
    log_message(0, "kept\n");
    alloc_fails.store(true);
    const int before = alloc_calls.load();
    log_message(0, "%s\n", std::string(4096, 'x').c_str());
    EXPECT_GT(alloc_calls.load(), before); // the log did ask for memory
    EXPECT_EQ(log_text(), "kept\n");
    alloc_fails.store(false);
    log_message(0, "after\n");
    EXPECT_EQ(log_text(), "kept\nafter\n");
}

TEST(LogMemory, FirstMessageWithoutMemoryLeavesTheLogEmpty) {
    log_init();
    log_set_allocator(counting_alloc, counting_free, nullptr);
    alloc_fails.store(true);
    log_message(0, "lost\n");
    EXPECT_EQ(log_read(nullptr, 0), 0);
    alloc_fails.store(false);
    log_message(0, "found\n");
    EXPECT_EQ(log_text(), "found\n");
}

TEST(LogShutdown, LateMessagesAreDroppedWithoutTouchingTheLog) {
    log_init();
    log_message(0, "before\n");
    log_shutdown();
    log_set_allocator(counting_alloc, counting_free, nullptr);
    const int before = alloc_calls.load();
    log_message(0, "late %d\n", 1);
    log_clear();
    log_mirror(stderr);
    EXPECT_EQ(alloc_calls.load(), before);
    EXPECT_EQ(log_read(nullptr, 0), 0);
    log_shutdown(); // a second shutdown is harmless
    // The log can be opened again, empty.
    log_init();
    log_message(0, "again\n");
    EXPECT_EQ(log_text(), "again\n");
}

TEST(LogShutdown, ExitReleasesTheRemainingText) {
    // Each child ends with text still in the log; the storage must go at
    // exit, exactly once, whether or not log_shutdown ran first.
    struct Case { const char *what; bool shut_down; const char *released; };
    const Case cases[] = {{"no shutdown", false, "r"}, {"after shutdown", true, "r"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            release_pipe = fds[1];
            log_set_allocator(counting_alloc, reporting_free, nullptr);
            log_init();
            log_message(0, "left in the log at exit\n");
            if (c.shut_down) log_shutdown();
            exit(0);
        }
        close(fds[1]);
        std::string got;
        char ch;
        while (read(fds[0], &ch, 1) == 1) got += ch;
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(got, c.released);
    }
}

TEST(LogMirror, CopiesEveryAppendedMessageToTheStream) {
    log_init();
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    log_message(0, "not mirrored\n");
    log_mirror(stream);
    log_message(0, "one %d\n", 1);
    log_message(1, "%s", "");           // dropped, so not mirrored either
    log_message(1, "two\n");
    log_message(1, "two\n");           // a repeat: written again, with its count
    log_message(0, "%s\n", std::string(1200, 'c').c_str());   // cut as in the log
    log_mirror(nullptr);
    log_message(0, "after\n");
    rewind(stream);
    char buf[2048] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, stream);
    fclose(stream);
    const std::string cut = std::string(999, 'c') + ELLIPSIS;
    EXPECT_EQ(std::string(buf, n), "one 1\ntwo\ntwo (\u00d72)\n" + cut + "\n");
    EXPECT_EQ(log_text(), "not mirrored\none 1\ntwo (\u00d72)\n" + cut + "\nafter\n");
}

TEST(LogMirror, TimedStyleStampsEveryLineWithTheLocalTime) {
    // A zone half an hour off the hour, so that a stamp in UTC or in a
    // whole-hour zone shows.
    const char *old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "XST-05:30", 1);
    tzset();
    log_init();
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    // The clock the stamps read: time() may lag it by a tick.
    auto realtime = [] {
        struct timespec t = {};
        clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec;
    };
    const time_t before = realtime();
    log_mirror(stream, LOG_MIRROR_TIMED);
    log_message(0, "one\n");
    log_message(1, "two\nthree\n");            // two lines in one message
    log_message(0, "arg %d ", 0);              // one line from three messages
    log_message(0, "arg %d ", 1);
    log_message(0, "\n");
    log_message(0, "open");
    log_mirror(nullptr);
    const time_t after = realtime();
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    rewind(stream);
    std::string got;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) got.append(buf, n);
    fclose(stream);

    const std::vector<std::string> want = {"one", "two", "three", "arg 0 arg 1 ", "open"};
    std::istringstream lines(got);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // "YYYY-MM-DD HH:MM:SS.mmm text", every field of its full width.
        int year, mon, day, hour, min, sec, ms, end = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %n", &year, &mon, &day, &hour, &min, &sec, &ms,
                         &end),
                  7);
        ASSERT_EQ(end, 24);
        for (int at : {4, 7}) EXPECT_EQ(line[at], '-');
        for (int at : {13, 16}) EXPECT_EQ(line[at], ':');
        EXPECT_EQ(line[19], '.');
        for (int at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
            EXPECT_TRUE(isdigit((unsigned char)line[at])) << at;
        ASSERT_LT(i, want.size());
        EXPECT_EQ(line.substr(24), want[i]);
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = mon - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = min;
        t.tm_sec = sec;
        // The stamp read as UTC is 5 h 30 min ahead of the true time.
        const time_t when = timegm(&t) - (5 * 3600 + 30 * 60);
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
        i++;
    }
    EXPECT_EQ(i, want.size());
    // The log itself holds the text as appended, without stamps.
    EXPECT_EQ(log_text(), "one\ntwo\nthree\narg 0 arg 1 \nopen");
}

TEST(LogThreads, LinesWrittenStraightToTheMirrorStayBetweenLoggedLines) {
    // The headless banner goes straight to standard error while the audio
    // thread may log to it: each of its lines must stay whole, and so must
    // each stamped line of the log.
    Watchdog watchdog;
    log_init();
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    log_mirror(stream, LOG_MIRROR_TIMED);
    constexpr int LINES = 20000;
    std::atomic<bool> go{false};
    std::thread logger([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < LINES; i++) log_message(0, "logged %d\n", i);
    });
    go.store(true);
    for (int i = 0; i < LINES; i++) fprintf(stream, "straight %d\n", i);
    logger.join();
    log_mirror(nullptr);
    rewind(stream);
    std::string got;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) got.append(buf, n);
    fclose(stream);

    std::istringstream lines(got);
    std::string line;
    int logged = 0, straight = 0;
    while (std::getline(lines, line)) {
        // "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters.
        if (line.size() > 24 && isdigit((unsigned char)line[0]) && line[23] == ' ' &&
            line.substr(24) == "logged " + std::to_string(logged))
            logged++;
        else
            ASSERT_EQ(line, "straight " + std::to_string(straight++));
    }
    EXPECT_EQ(logged, LINES);
    EXPECT_EQ(straight, LINES);
}

TEST(LogThreads, TwoWritersGiveWholeMessagesInOrder) {
    Watchdog watchdog;
    log_init();
    // Together within the lines the log keeps.
    constexpr int MESSAGES = LOG_MAX_LINES / 2;
    // Long messages, so that a torn append would show in the middle of one.
    const std::string pad(200, '.');
    auto writer = [&](char tag) {
        for (int i = 0; i < MESSAGES; i++) log_message(i % 2, "%c %d %s %c\n", tag, i, pad.c_str(), tag);
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();
    std::istringstream lines(log_text());
    std::string line;
    std::map<char, int> next = {{'A', 0}, {'B', 0}};
    int total = 0;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 4u);
        const char tag = line[0];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << line;
        const std::string want = std::string(1, tag) + " " + std::to_string(next[tag]) + " " + pad + " " + tag;
        ASSERT_EQ(line, want);
        next[tag]++;
        total++;
    }
    EXPECT_EQ(next['A'], MESSAGES);
    EXPECT_EQ(next['B'], MESSAGES);
    EXPECT_EQ(total, 2 * MESSAGES);
}

TEST(LogThreads, MessagesRacingWithShutdownAreSafe) {
    Watchdog watchdog;
    log_init();
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([&, t] {
            started.fetch_add(1);
            // Bounded: the writers stop by themselves after this many messages.
            for (int i = 0; i < 20000 && !stop.load(); i++) log_message(0, "writer %d message %d\n", t, i);
        });
    while (started.load() < 4) std::this_thread::yield();
    log_message(0, "main\n");
    log_shutdown();
    // Nothing gets into the closed log, however the writers were placed.
    EXPECT_EQ(log_read(nullptr, 0), 0);
    stop.store(true);
    for (std::thread &w : writers) w.join();
    EXPECT_EQ(log_read(nullptr, 0), 0);
}
