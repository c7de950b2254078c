// Tests of the message log's view in the window, in a headless Dear ImGui
// context: only the lines in view are drawn and frames ask for no memory,
// the region fills the space left and wraps long lines, it follows the
// newest line unless scrolled up, every line shows its time of day, details
// are dim or hidden, "Copy" puts the whole log on the clipboard with dates
// and times, and drawing goes on safely while other threads log.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log_view.h"
#include "log/log.h"
#include "fixtures.h"

namespace {

// An allocator for Dear ImGui and the log that counts calls.
std::atomic<int> alloc_calls{0};

void *counting_alloc(size_t size, void *) {
    alloc_calls.fetch_add(1);
    return malloc(size);
}

void counting_free(void *ptr, void *) { free(ptr); }

// A Dear ImGui context with a built font, driven frame by frame: each frame
// opens a fixed window of the given size, as the panel is, and draws the
// log's view into it.
class LogPanel {
public:
    explicit LogPanel(ImVec2 size = ImVec2(400, 300)) : size_(size) {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = ImVec2(-1, -1);
        unsigned char *pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~LogPanel() { ImGui::DestroyContext(); }
    LogPanel(const LogPanel &) = delete;
    LogPanel &operator=(const LogPanel &) = delete;

    // One whole frame; allocations counts what the view itself asked for, of
    // Dear ImGui and of the log.
    void frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size_);
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::Text("status");
        const int before = alloc_calls.load();
        view_.draw();
        allocations = alloc_calls.load() - before;
        panel_ = ImGui::GetCurrentWindow();
        ImGui::End();
        ImGui::Render();
        ImGui::GetIO().MouseWheel = 0.0f;
    }
    // The region the lines are drawn in.
    ImGuiWindow *lines() const {
        for (ImGuiWindow *w : GImGui->Windows)
            if (strstr(w->Name, "/##log lines_")) return w;
        return nullptr;
    }
    ImGuiWindow *panel() const { return panel_; }
    // A line's step in the region, for lines of one row.
    static float step() { return ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y; }
    // The index, among the lines held, of the line at the top of the view.
    int top_line() const {
        const ImGuiWindow *w = lines();
        return (int)((w->Scroll.y - ImGui::GetStyle().WindowPadding.y) / step() + 0.5f);
    }
    int at_bottom() const { return lines()->Scroll.y >= lines()->ScrollMax.y && lines()->ScrollMax.y > 0; }
    void wheel(float amount) {
        ImGuiWindow *w = lines();
        ImGui::GetIO().MousePos = ImVec2(w->Pos.x + 20, w->Pos.y + 20);
        ImGui::GetIO().MouseWheel = amount;
    }

    int allocations = 0;
    LogView &view() { return view_; }

private:
    LogView view_;
    ImVec2 size_;
    ImGuiWindow *panel_ = nullptr;
};

// Every line of the log's text, without line ends.
std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

const std::string ELLIPSIS = "\u2026";

// An empty log without its flood limit: these tests fill it with many lines
// of one format, which the limit would sum up.
void fresh_log() {
    log_init();
    log_clear();
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
}

// The log's wall clock at 2024-03-14 21:07:09.042 UTC, standing still,
// while it lives.
double fixed_wall() { return 1710450429.0425; }
class FixedTime {
public:
    FixedTime() {
        const char *tz = getenv("TZ");
        if (tz) saved_ = tz;
        had_ = tz != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        log_set_clocks(nullptr, fixed_wall);
    }
    ~FixedTime() {
        log_set_clocks(nullptr, nullptr);
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    FixedTime(const FixedTime &) = delete;
    FixedTime &operator=(const FixedTime &) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

} // namespace

TEST(LogViewDraw, OnlyTheLinesInViewAreDrawnAndFramesAllocateNothing) {
    // Lines of one width, so any full view holds the same glyphs: the drawn
    // vertices do not grow with the log.
    fresh_log();
    ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
    log_set_allocator(counting_alloc, counting_free, nullptr);
    int vertices[2] = {};
    const int sizes[2] = {100, LOG_MAX_LINES};
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(sizes[k]);
        log_clear();
        for (int i = 0; i < sizes[k]; i++) log_message(0, "line %04d\n", i);
        LogPanel panel;
        for (int f = 0; f < 3; f++) panel.frame();
        const ImDrawData *data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; i++) vertices[k] += data->CmdLists[i]->VtxBuffer.Size;
        // Settled frames, and a frame after a new line, ask for no memory.
        panel.frame();
        EXPECT_EQ(panel.allocations, 0);
        log_message(0, "line %04d\n", 9999);
        panel.frame();
        EXPECT_EQ(panel.allocations, 0);
        EXPECT_TRUE(panel.at_bottom());
    }
    EXPECT_EQ(vertices[0], vertices[1]);
    // Far fewer than all 100 lines' glyphs.
    EXPECT_LT(vertices[0], 100 * 8 * 4);
}

TEST(LogViewDraw, FillsTheSpaceLeftAndWrapsLongLines) {
    fresh_log();
    FixedTime time;
    std::string words;
    for (int i = 0; i < 60; i++) words += "word" + std::to_string(i) + " ";
    log_message(0, "%s\n", words.c_str());
    struct Case { ImVec2 size; };
    const Case cases[] = {{ImVec2(400, 300)}, {ImVec2(800, 900)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size.x);
        LogPanel panel(c.size);
        panel.frame();
        panel.frame();
        const ImGuiWindow *lines = panel.lines();
        ASSERT_NE(lines, nullptr);
        // Down to the panel's bottom, less its padding.
        const ImGuiWindow *outer = panel.panel();
        EXPECT_FLOAT_EQ(lines->Pos.y + lines->Size.y, outer->Pos.y + outer->Size.y - ImGui::GetStyle().WindowPadding.y);
        EXPECT_FLOAT_EQ(lines->Pos.x + lines->Size.x, outer->Pos.x + outer->Size.x - ImGui::GetStyle().WindowPadding.x);
        // The line is laid out in rows no wider than the region.
        const float width = lines->ContentRegionRect.GetWidth();
        const float wrapped = ImGui::CalcTextSize(("21:07:09.042 " + words).c_str(), nullptr, false, width).y;
        EXPECT_GE(wrapped, 3 * ImGui::GetTextLineHeight());
        EXPECT_FLOAT_EQ(lines->ContentSize.y, wrapped);
        EXPECT_LE(lines->ContentSize.x, width);
    }
}

TEST(LogViewDraw, FollowsTheNewestLineUnlessScrolledUp) {
    fresh_log();
    for (int i = 0; i < 200; i++) log_message(0, "line %d\n", i);
    LogPanel panel;
    for (int f = 0; f < 3; f++) panel.frame();
    ASSERT_NE(panel.lines(), nullptr);
    EXPECT_TRUE(panel.at_bottom());
    // New lines: the view moves with them.
    for (int i = 200; i < 300; i++) log_message(0, "line %d\n", i);
    panel.frame();
    panel.frame();
    EXPECT_TRUE(panel.at_bottom());
    EXPECT_FLOAT_EQ(panel.lines()->ContentSize.y, 300 * LogPanel::step() - ImGui::GetStyle().ItemSpacing.y);
    const int bottom_top = panel.top_line();

    // Scrolled up, the view stays on its lines while more arrive...
    panel.wheel(2.0f);
    panel.frame();
    EXPECT_FALSE(panel.at_bottom());
    const int top = panel.top_line();
    EXPECT_LT(top, bottom_top);
    for (int i = 300; i < 400; i++) log_message(0, "line %d\n", i);
    panel.frame();
    panel.frame();
    EXPECT_EQ(panel.top_line(), top);
    // ... and when old lines leave the log, on the same lines still.
    for (int i = 400; i < LOG_MAX_LINES + 100; i++) log_message(0, "line %d\n", i);
    panel.frame();
    panel.frame();
    EXPECT_EQ(log_lines().front(), "line 100");
    EXPECT_EQ(panel.top_line(), top - 100);
    panel.frame();
    EXPECT_EQ(panel.top_line(), top - 100);
    EXPECT_FALSE(panel.at_bottom());

    // Back at the bottom, it follows again.
    panel.wheel(-1000.0f);
    panel.frame();
    EXPECT_TRUE(panel.at_bottom());
    for (int i = 0; i < 50; i++) log_message(0, "more %d\n", i);
    panel.frame();
    panel.frame();
    EXPECT_TRUE(panel.at_bottom());
    EXPECT_EQ(panel.top_line(), bottom_top + LOG_MAX_LINES - 300);
}

TEST(LogViewDraw, CopyPutsTheWholeLogOnTheClipboard) {
    fresh_log();
    FixedTime time;
    log_message(LOG_DETAIL, "init pa\n");
    for (int i = 0; i < 3; i++) log_message(0, "missing bd:%d\n", 9);
    log_message(0, "%s\n", std::string(1500, 'L').c_str());
    LogPanel panel;
    panel.frame();
    // "Copy" sits below the status line; press and release on it.
    ImGuiIO &io = ImGui::GetIO();
    const ImGuiStyle &style = ImGui::GetStyle();
    io.MousePos = ImVec2(style.WindowPadding.x + 5, style.WindowPadding.y + LogPanel::step() + 5);
    panel.frame();
    io.MouseDown[0] = true;
    panel.frame();
    io.MouseDown[0] = false;
    panel.frame();
    const char *clip = ImGui::GetClipboardText();
    ASSERT_NE(clip, nullptr);
    // Every line, details too, with its date and time as the program
    // without a window writes them.
    const std::string stamp = "2024-03-14 21:07:09.042 ";
    EXPECT_EQ(std::string(clip), stamp + "init pa\n" + stamp + "missing bd:9 (\u00d73)\n" + stamp +
                                     std::string(999, 'L') + ELLIPSIS + "\n");
}

// Each line is drawn after its time of day; a detail is drawn dim, and not
// at all (taking no room) once "details" is unticked.
TEST(LogViewDraw, LinesShowTheirTimeAndDetailsAreDimOrHidden) {
    fresh_log();
    FixedTime time;
    log_message(0, "first\n");
    log_message(LOG_DETAIL, "init pa\n");
    log_message(0, "last\n");
    LogPanel panel;
    // The glyphs drawn in a colour: four vertices each (blanks have none).
    auto vertices_of = [](ImU32 colour) {
        int n = 0;
        const ImDrawData *data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; i++)
            for (const ImDrawVert &v : data->CmdLists[i]->VtxBuffer) n += v.col == colour;
        return n;
    };
    const ImU32 dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    // "21:07:09.042 init pa": 12 glyphs of the time, 6 of the text.
    const int detail_glyphs = 12 + 6;
    struct Case { bool details; int dim_vertices; int rows; };
    const Case cases[] = {{true, 4 * detail_glyphs, 3}, {false, 0, 2}, {true, 4 * detail_glyphs, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.details);
        panel.view().set_details(c.details);
        panel.frame();
        panel.frame();
        EXPECT_EQ(vertices_of(dim), c.dim_vertices);
        EXPECT_FLOAT_EQ(panel.lines()->ContentSize.y, c.rows * LogPanel::step() - ImGui::GetStyle().ItemSpacing.y);
    }
    // The time comes before every line: a line of the region's width less
    // than a character wraps onto a second row.
    const float width = panel.lines()->ContentRegionRect.GetWidth();
    std::string fits;
    while (ImGui::CalcTextSize((fits + "w").c_str()).x <= width) fits += "w";
    log_clear();
    log_message(0, "%s\n", fits.c_str());
    panel.frame();
    panel.frame();
    EXPECT_GT(panel.lines()->ContentSize.y, 1.5f * ImGui::GetTextLineHeight());
}

TEST(LogViewThreads, DrawingWhileWritersAppend) {
    // The main thread draws while two writers fill the log past its bound,
    // so lines leave while they are in view.
    Watchdog watchdog;
    fresh_log();
    std::atomic<int> running{2};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 3 * LOG_MAX_LINES; i++)
                log_message(0, "writer %d line %d %s\n", t, i, i % 7 ? "" : std::string(1500, 'w').c_str());
            running.fetch_sub(1);
        });
    LogPanel panel;
    // Frames go on until both writers are through, however the threads are
    // scheduled: the log has then passed its bound while in view.
    for (int f = 0; f < 200 || running.load() > 0; f++) panel.frame();
    for (std::thread &w : writers) w.join();
    panel.frame();
    panel.frame();
    EXPECT_TRUE(panel.at_bottom());
    EXPECT_LE(log_lines().size(), (size_t)LOG_MAX_LINES);
}
