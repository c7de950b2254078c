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
    // Lines of one format, all distinct: no flood limit here.
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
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
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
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

// The clocks the log reads in some tests below: moved by hand.
double fake_monotonic = 0;
double fake_wall = 0;
double read_fake_monotonic() { return fake_monotonic; }
double read_fake_wall() { return fake_wall; }

// The fake clocks from 0 (monotonic) and the given Unix time, in UTC, and
// the flood limit as given (its defaults unless told); all put back when it
// goes.
class FakeClocks {
public:
    explicit FakeClocks(double wall = 1710450429.0425, int32_t flood_lines = LOG_FLOOD_LINES) {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) tz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
        fake_monotonic = 0;
        fake_wall = wall;
        log_set_clocks(read_fake_monotonic, read_fake_wall);
        log_set_flood_limit(flood_lines, LOG_FLOOD_SECONDS);
    }
    ~FakeClocks() {
        log_set_clocks(nullptr, nullptr);
        log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
        if (had_tz_)
            setenv("TZ", tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    FakeClocks(const FakeClocks &) = delete;
    FakeClocks &operator=(const FakeClocks &) = delete;
    // Moves both clocks on.
    static void pass(double seconds) {
        fake_monotonic += seconds;
        fake_wall += seconds;
    }

private:
    bool had_tz_ = false;
    std::string tz_;
};

TEST(LogRepeats, ALineEqualToARecentOneRaisesItsCount) {
    log_init();
    // Every message comes through one format: no flood limit here.
    FakeClocks clocks(1710450429.0425, 0);
    const std::string missing = "could not open sound file samples/bd:9 for sample bd:9";
    // The line, then n other lines, then (seconds later) the line again.
    auto apart = [](const std::string &line, int n) {
        std::vector<std::string> messages = {line + "\n"};
        for (int i = 0; i < n; i++) messages.push_back("other " + std::to_string(i) + "\n");
        messages.push_back(line + "\n");
        return messages;
    };
    auto lines_apart = [](const std::string &line, int n, bool counted) {
        std::string text = line + (counted ? " (\u00d72)\n" : "\n");
        for (int i = 0; i < n; i++) text += "other " + std::to_string(i) + "\n";
        return counted ? text : text + line + "\n";
    };
    struct Case { const char *what; std::vector<std::string> messages; std::string text; double later; };
    const Case cases[] = {
        {"thirteen in a row", std::vector<std::string>(13, missing + "\n"), missing + " (\u00d713)\n", 0},
        {"another line between", {"a\n", "b\n", "a\n", "a\n"}, "a (\u00d73)\nb\n", 0},
        {"63 lines between, a minute later", apart("far", LOG_RECENT_LINES - 1),
         lines_apart("far", LOG_RECENT_LINES - 1, true), 60},
        {"64 lines between, at once", apart("far", LOG_RECENT_LINES), lines_apart("far", LOG_RECENT_LINES, true), 0},
        {"64 lines between, a period later: added anew", apart("far", LOG_RECENT_LINES),
         lines_apart("far", LOG_RECENT_LINES, false), LOG_FLOOD_SECONDS},
        {"built from pieces", {"arg 0 'i' ", "\n", "arg 0 'i' ", "\n"}, "arg 0 'i'  (\u00d72)\n", 0},
        {"one message of two equal lines", {"x\nx\n"}, "x (\u00d72)\n", 0},
        {"equal once cut", {std::string(1200, 'q') + "1\n", std::string(1200, 'q') + "2\n"},
         std::string(999, 'q') + ELLIPSIS + " (\u00d72)\n", 0},
        {"the open line is not compared", {"z\n", "z"}, "z\nz", 0},
        {"empty lines", {"\n", "\n", "end\n"}, " (\u00d72)\nend\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        for (size_t m = 0; m < c.messages.size(); m++) {
            if (m + 1 == c.messages.size()) FakeClocks::pass(c.later);
            log_message(0, "%s", c.messages[m].c_str());
        }
        EXPECT_EQ(log_text(), c.text);
    }
    // A line counted keeps counting as long as it keeps coming, however
    // many lines come between.
    log_clear();
    for (int round = 0; round < 5; round++) {
        log_message(0, "kept\n");
        for (int i = 0; i < 3 * LOG_RECENT_LINES; i++) log_message(0, "round %d other %d\n", round, i);
        FakeClocks::pass(LOG_FLOOD_SECONDS / 2);
    }
    EXPECT_EQ(log_lines().front(), "kept (\u00d75)");
    // A detail and a performer's line of one text are two lines.
    log_clear();
    log_message(LOG_DETAIL, "same\n");
    log_message(LOG_PERFORMER, "same\n");
    log_message(LOG_DETAIL, "same\n");
    EXPECT_EQ(log_text(), "same (\u00d72)\nsame\n");
}

TEST(LogRepeats, ARecurringLineCountsWhereItStands) {
    log_init();
    log_clear();
    const std::string restart = "audio output fell behind; the clock restarted (xrun)";
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
    log_recurring(0, "%s\n", restart.c_str());
    log_message(0, "late start\n");
    log_recurring(0, "%s\n", restart.c_str());
    log_message(0, "loaded bd:0\n");
    log_recurring(0, "%s\n", restart.c_str());
    EXPECT_EQ(log_text(), restart + " (\u00d73)\nlate start\nloaded bd:0\n");
    // The same text logged as a plain line is a line of its own.
    log_message(0, "%s\n", restart.c_str());
    EXPECT_EQ(log_lines().back(), restart);
    // Once the line has left the log, the next time adds it anew, and the
    // count goes on from where it was.
    for (int i = 0; i < LOG_MAX_LINES; i++) log_message(0, "line %d\n", i);
    log_recurring(0, "%s\n", restart.c_str());
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), (size_t)LOG_MAX_LINES);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), restart + " (\u00d74)");
    // Pushed out again and again, it never starts over.
    for (int round = 0; round < 30; round++) {
        for (int i = 0; i < LOG_MAX_LINES; i++) log_message(0, "round %d line %d\n", round, i);
        log_recurring(0, "%s\n", restart.c_str());
    }
    lines = log_lines();
    EXPECT_EQ(lines.back(), restart + " (\u00d734)");
    // A clear forgets it.
    log_clear();
    log_recurring(0, "%s\n", restart.c_str());
    EXPECT_EQ(log_text(), restart + "\n");
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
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
    log_message(0, "fifth\n");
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
    EXPECT_EQ(b.shown[4], "fifth");

    // Lines that leave the front are counted; the others keep their slots.
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
    for (int i = 0; i < LOG_MAX_LINES - 2; i++) log_message(0, "filler %d\n", i);
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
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

// A tool that exits with its mirror set still gets the counts of its
// repeats and the summary of a flood.
TEST(LogShutdown, ExitWritesWhatTheMirrorIsStillDue) {
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log_init();
        log_mirror(stream);
        for (int i = 0; i < LOG_FLOOD_LINES + 5; i++) log_message(0, "no sample 'x%d'\n", i);
        for (int i = 0; i < 3; i++) log_message(0, "again\n");
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    rewind(stream);
    std::vector<std::string> lines;
    char buf[256];
    while (fgets(buf, sizeof buf, stream)) lines.emplace_back(buf);
    fclose(stream);
    ASSERT_EQ(lines.size(), (size_t)LOG_FLOOD_LINES + 3);
    EXPECT_EQ(lines[(size_t)LOG_FLOOD_LINES], "again\n");
    EXPECT_EQ(lines[(size_t)LOG_FLOOD_LINES + 1].substr(0, 28), "5 more lines like \"no sample");
    EXPECT_EQ(lines.back(), "again (\u00d73)\n");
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
    log_message(1, "two\n");           // a repeat: its count is written later
    log_message(0, "%s\n", std::string(1200, 'c').c_str());   // cut as in the log
    log_mirror(nullptr);               // the stream that goes gets the count
    log_message(0, "after\n");
    rewind(stream);
    char buf[2048] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, stream);
    fclose(stream);
    const std::string cut = std::string(999, 'c') + ELLIPSIS;
    EXPECT_EQ(std::string(buf, n), "one 1\ntwo\n" + cut + "\ntwo (\u00d72)\n");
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
    // Lines of one format, all distinct: no flood limit here.
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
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
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
}

// The number a summary line starts with ("4,210 more ..."), or -1.
long long summary_count(const std::string &line) {
    const size_t more = line.find(" more ");
    if (more == std::string::npos) return -1;
    std::string digits;
    for (size_t i = 0; i < more; i++) {
        if (isdigit((unsigned char)line[i])) digits += line[i];
        else if (line[i] != ',') return -1;
    }
    return digits.empty() ? -1 : std::stoll(digits);
}

// A flood of distinct lines from one place: the first LOG_FLOOD_LINES of a
// period are added, the rest summed up once per period, and every line is
// accounted for. Once the flood has stopped for a period, lines of the kind
// are added again.
TEST(LogFloods, DistinctLinesOfOneKindBecomeAPeriodicSummary) {
    log_init();
    log_clear();
    FakeClocks clocks;
    constexpr int LINES = 100000;
    // 100,000 distinct names over 50 s.
    for (int i = 0; i < LINES; i++) {
        log_message(0, "could not open sound file samples/x%d for sample x%d\n", i, i);
        FakeClocks::pass(50.0 / LINES);
    }
    // The last period ends a moment after the last line.
    fake_monotonic = 50.2;
    log_tick();
    const std::vector<std::string> lines = log_lines();
    long long counted = 0;
    int shown = 0, summaries = 0;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        if (line.rfind("could not open sound file samples/x", 0) == 0) {
            EXPECT_EQ(line, "could not open sound file samples/x" + std::to_string(shown) + " for sample x" +
                                std::to_string(shown));
            shown++;
            continue;
        }
        const long long n = summary_count(line);
        ASSERT_GT(n, 0);
        EXPECT_NE(line.find(" more lines like \"could not open sound file samples/x\u2026\" in the last 10 s"),
                  std::string::npos);
        counted += n;
        summaries++;
    }
    EXPECT_EQ(shown, LOG_FLOOD_LINES);
    // One summary per period of the flood: 50 s, then the tick's.
    EXPECT_EQ(summaries, 5);
    EXPECT_EQ(shown + counted, LINES);
    // The first period's summary counts what came after the 20 shown.
    EXPECT_EQ(lines[(size_t)LOG_FLOOD_LINES],
              "19,980 more lines like \"could not open sound file samples/x\u2026\" in the last 10 s");

    // A period without a line of the kind ends the flood: lines come again.
    FakeClocks::pass(10.0);
    log_message(0, "could not open sound file samples/%s for sample %s\n", "late", "late");
    EXPECT_EQ(log_lines().back(), "could not open sound file samples/late for sample late");
}

// A report named by its noun: summed up under that noun, whatever its
// format; other kinds and repeats are not counted with it, and details are
// never summed up.
TEST(LogFloods, ReportsAreSummedUpUnderTheirNoun) {
    log_init();
    log_clear();
    FakeClocks clocks;
    const char *const noun = "messages to other addresses";
    for (int i = 0; i < LOG_FLOOD_LINES + 4210; i++) {
        if (i % 2)
            log_report(noun, 0, "path: </x%d>\n", i);
        else
            log_report(noun, 0, "path: </y%d> i %d\n", i, i);
        // Repeats of one line count on it, not as a flood.
        log_message(0, "sound pool full\n");
        // Details between them keep neither from counting.
        if (i % 4 == 0) log_message(LOG_DETAIL, "> bd:%d\n", i);
        FakeClocks::pass(0.001);
    }
    log_tick();
    // Still within the period: nothing summed up yet.
    EXPECT_EQ(log_text().find(" more "), std::string::npos);
    fake_monotonic = 10.0;
    log_tick();
    const std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "4,210 more messages to other addresses in the last 10 s");
    int paths = 0, details = 0, pool = 0;
    for (const std::string &line : lines) {
        paths += line.rfind("path: <", 0) == 0;
        details += line.rfind("> bd:", 0) == 0;
        if (line.rfind("sound pool full", 0) == 0) {
            pool++;
            EXPECT_EQ(line, "sound pool full (\u00d7" + std::to_string(LOG_FLOOD_LINES + 4210) + ")");
        }
    }
    EXPECT_EQ(paths, LOG_FLOOD_LINES);
    EXPECT_EQ(pool, 1);
    EXPECT_EQ(details, (LOG_FLOOD_LINES + 4210 + 3) / 4);
}

// Many kinds flooding at once, through the mirror, which keeps the whole
// run: every line is accounted for by its kind, and while the kinds fit the
// log's table none shows more than the limit. Past that, those used
// longest ago are summed up early and their counts stay right.
TEST(LogFloods, ManyKindsAtOnceKeepTheirCounts) {
    static char nouns[300][32];
    for (int k = 0; k < 300; k++) snprintf(nouns[k], sizeof nouns[k], "reports of kind %d", k);
    struct Case { int kinds; bool bounded; };
    const Case cases[] = {{50, true}, {300, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kinds);
        log_init();
        log_clear();
        FakeClocks clocks;
        constexpr int EACH = LOG_FLOOD_LINES + 7;
        FILE *stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        log_mirror(stream);
        for (int round = 0; round < EACH; round++)
            for (int k = 0; k < c.kinds; k++) log_report(nouns[k], 0, "kind %d line %d\n", k, round);
        log_flush();
        log_mirror(nullptr);
        rewind(stream);
        std::vector<long long> shown((size_t)c.kinds, 0), summed((size_t)c.kinds, 0);
        char buf[512];
        while (fgets(buf, sizeof buf, stream)) {
            const std::string line(buf);
            int k = -1, r = -1;
            if (sscanf(buf, "kind %d line %d", &k, &r) == 2) {
                ASSERT_GE(k, 0);
                ASSERT_LT(k, c.kinds);
                shown[(size_t)k]++;
                continue;
            }
            const size_t of = line.find(" more reports of kind ");
            ASSERT_NE(of, std::string::npos) << line;
            k = atoi(line.c_str() + of + 22);
            ASSERT_GE(k, 0);
            ASSERT_LT(k, c.kinds);
            summed[(size_t)k] += summary_count(line);
        }
        fclose(stream);
        for (int k = 0; k < c.kinds; k++) {
            SCOPED_TRACE(k);
            if (c.bounded) {
                EXPECT_EQ(shown[(size_t)k], LOG_FLOOD_LINES);
            }
            EXPECT_EQ(shown[(size_t)k] + summed[(size_t)k], EACH);
        }
    }
}

// The mirror gets a flood as the log does, and a repeated line once, then
// its count once a period: at most a few lines for ten seconds of any
// flood, with the counts right.
TEST(LogFloods, TheMirrorWritesRepeatsAndFloodsBounded) {
    log_init();
    log_clear();
    FakeClocks clocks;
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    log_mirror(stream, LOG_MIRROR_TIMED);
    constexpr int MESSAGES = 100000;  // 10 s at 10,000 a second
    for (int i = 0; i < MESSAGES; i++) {
        if (i % 2)
            log_report("messages to other addresses", 0, "path: </x%d>\n", i);
        else
            log_recurring(0, "audio output fell behind; the clock restarted (xrun)\n");
        log_message(0, "play server dropped a message it cannot decode: it has 2 arguments\n");
        FakeClocks::pass(10.0 / MESSAGES);
    }
    log_flush();
    log_mirror(nullptr);
    rewind(stream);
    std::vector<std::string> lines;
    char buf[512];
    while (fgets(buf, sizeof buf, stream)) lines.emplace_back(buf);
    fclose(stream);
    EXPECT_LE(lines.size(), 40u);
    int paths = 0;
    long long more = 0;
    std::string last_restart, last_undecodable;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        ASSERT_GT(line.size(), 24u);
        const std::string text = line.substr(24, line.size() - 25);
        if (text.rfind("path: <", 0) == 0) paths++;
        else if (text.rfind("audio output", 0) == 0) last_restart = text;
        else if (text.rfind("play server", 0) == 0) last_undecodable = text;
        else {
            ASSERT_GT(summary_count(text), 0);
            EXPECT_NE(text.find(" more messages to other addresses in the last "), std::string::npos);
            more += summary_count(text);
        }
    }
    EXPECT_EQ(paths + more, MESSAGES / 2);
    EXPECT_EQ(last_restart, "audio output fell behind; the clock restarted (xrun) (\u00d750000)");
    EXPECT_EQ(last_undecodable,
              "play server dropped a message it cannot decode: it has 2 arguments (\u00d7100000)");
}

// Each line keeps the time of day it came, in the local time, and the level
// it was logged at; a count never moves it.
TEST(LogTimes, EachLineKeepsItsTimeAndLevel) {
    log_init();
    log_clear();
    FakeClocks clocks(1710450429.0425);  // 2024-03-14 21:07:09.042 UTC
    log_message(LOG_DETAIL, "init pa\n");
    FakeClocks::pass(1.5);
    log_message(0, "sound pool full\n");
    FakeClocks::pass(60.0);
    log_message(0, "sound pool full\n");  // counted on the line before; its time stays
    log_message(0, "arg %d ", 0);          // a line from pieces: the time of its first
    FakeClocks::pass(0.25);
    log_message(0, "arg %d\n", 1);
    EXPECT_EQ(log_text(), "init pa\nsound pool full (\u00d72)\narg 0 arg 1\n");
    const std::string dated = "2024-03-14 21:07:09.042 init pa\n"
                              "2024-03-14 21:07:10.542 sound pool full (\u00d72)\n"
                              "2024-03-14 21:08:10.542 arg 0 arg 1\n";
    std::vector<char> text((size_t)log_read(nullptr, 0, LOG_SHOW_DATE) + 1);
    log_read(text.data(), (int32_t)text.size(), LOG_SHOW_DATE);
    EXPECT_EQ(std::string(text.data()), dated);
    EXPECT_EQ(log_read(nullptr, 0, LOG_SHOW_DATE), (int32_t)dated.size());

    struct Seen {
        std::vector<std::string> timed;
        std::vector<int32_t> levels;
        std::vector<int64_t> times;
    } seen;
    log_visit(
        [](const LogLines *lines, const LogState &state, void *context) {
            Seen &s = *static_cast<Seen *>(context);
            char shown[LOG_SHOWN_BYTES];
            for (int32_t p = 0; p < state.count; p++) {
                s.timed.emplace_back(shown, (size_t)log_line_shown(lines, p, shown, LOG_SHOW_TIME));
                s.levels.push_back(log_line_level(lines, p));
                s.times.push_back(log_line_time(lines, p));
            }
        },
        &seen);
    const std::vector<std::string> timed = {"21:07:09.042 init pa", "21:07:10.542 sound pool full (\u00d72)",
                                            "21:08:10.542 arg 0 arg 1"};
    EXPECT_EQ(seen.timed, timed);
    EXPECT_EQ(seen.levels, (std::vector<int32_t>{LOG_DETAIL, LOG_PERFORMER, LOG_PERFORMER}));
    EXPECT_EQ(seen.times, (std::vector<int64_t>{1710450429042, 1710450430542, 1710450490542}));
    // Levels other than the two count as the performer's.
    log_clear();
    log_message(7, "odd level\n");
    log_visit([](const LogLines *lines, const LogState &, void *) { EXPECT_EQ(log_line_level(lines, 0), 0); },
              nullptr);
}

TEST(LogThreads, TwoWritersGiveWholeMessagesInOrder) {
    Watchdog watchdog;
    log_init();
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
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
    log_set_flood_limit(LOG_FLOOD_LINES, LOG_FLOOD_SECONDS);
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
