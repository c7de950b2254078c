// Tests of the message log: exact appending, clearing, drawing through Dear
// ImGui, allocation failure, shutdown, the mirror stream, and writers on
// several threads.

#include <gtest/gtest.h>
#include <imgui.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "fixtures.h"

namespace {

// An allocator for Dear ImGui that counts calls and can be told to fail.
std::atomic<int> alloc_calls{0};
std::atomic<bool> alloc_fails{false};

void *counting_alloc(size_t size, void *) {
    alloc_calls.fetch_add(1);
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

// A Dear ImGui context with a built font and an open window, for log_draw.
class UiFrame {
public:
    UiFrame() {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char *pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::NewFrame();
        ImGui::Begin("log");
    }
    ~UiFrame() {
        ImGui::End();
        ImGui::EndFrame();
        ImGui::DestroyContext();
    }
};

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

TEST(LogText, GrowsAcrossManyMessages) {
    // Thousands of appends force many reallocations; the text must survive
    // every move whole and in order.
    log_init();
    std::string expect;
    for (int i = 0; i < 3000; i++) {
        log_message(i % 2, "line %d of the log\n", i);
        expect += "line " + std::to_string(i) + " of the log\n";
    }
    EXPECT_EQ(log_text(), expect);
}

TEST(LogDraw, EmptyLogDrawsAnEmptyItemAndAllocatesNothing) {
    log_init();
    ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
    {
        UiFrame frame;
        const int before = alloc_calls.load();
        log_draw();
        EXPECT_EQ(alloc_calls.load(), before);
        // An empty text item is one line high and has no width.
        EXPECT_EQ(ImGui::GetItemRectSize().x, 0.0f);
        EXPECT_EQ(ImGui::GetItemRectSize().y, ImGui::GetTextLineHeight());
    }
    EXPECT_EQ(log_read(nullptr, 0), 0);
}

TEST(LogDraw, DrawsTheWholeTextWithoutItsTerminator) {
    log_init();
    struct Case { const char *what; std::vector<std::string> messages; std::string drawn; };
    const Case cases[] = {
        {"two lines", {"first line\n", "second, longer line\n"}, "first line\nsecond, longer line\n"},
        {"open line", {"no end ", "yet"}, "no end yet"},
        {"after clear", {"\x01clear", "only this\n"}, "only this\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_clear();
        for (const std::string &m : c.messages) {
            if (m == "\x01clear")
                log_clear();
            else
                log_message(0, "%s", m.c_str());
        }
        UiFrame frame;
        log_draw();
        const ImVec2 want = ImGui::CalcTextSize(c.drawn.c_str());
        EXPECT_EQ(ImGui::GetItemRectSize().x, want.x);
        EXPECT_EQ(ImGui::GetItemRectSize().y, want.y);
        EXPECT_EQ(log_text(), c.drawn);
    }
}

TEST(LogMemory, MessageWithoutMemoryIsDroppedAndTextKept) {
    log_init();
    ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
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
    ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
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
    ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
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
            ImGui::SetAllocatorFunctions(counting_alloc, reporting_free);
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
    log_mirror(nullptr);
    log_message(0, "after\n");
    rewind(stream);
    char buf[128] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, stream);
    fclose(stream);
    EXPECT_EQ(std::string(buf, n), "one 1\ntwo\n");
    EXPECT_EQ(log_text(), "not mirrored\none 1\ntwo\nafter\n");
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

    const std::regex stamped(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) (.*)$)");
    const std::vector<std::string> want = {"one", "two", "three", "arg 0 arg 1 ", "open"};
    std::istringstream lines(got);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamped));
        ASSERT_LT(i, want.size());
        EXPECT_EQ(m[8].str(), want[i]);
        struct tm t = {};
        t.tm_year = std::stoi(m[1]) - 1900;
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_mday = std::stoi(m[3]);
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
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

TEST(LogThreads, TwoWritersGiveWholeMessagesInOrder) {
    Watchdog watchdog;
    log_init();
    constexpr int MESSAGES = 2000;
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
