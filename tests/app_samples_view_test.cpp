// The Samples view in a headless Dear ImGui context: folders with their
// counts, opened to their files with each file's state; the filter; the
// lights of the folders whose Sounds play; auditions started and stopped by
// clicks and by Return; "Copy name"; the selected file's length, channels,
// rate and waveform; a root that cannot be listed; and frames that go on
// being drawn while a listing is under way.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/samples_view.h"
#include "engine/audio.h"
#include "log/log.h"
#include "samples/samples.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr int KEY_ENTER = 1;
constexpr int KEY_UP = 2;
constexpr int KEY_DOWN = 3;

// What the view asked of the engine.
struct Calls {
    std::vector<std::string> auditions;  // "name index"
    std::vector<uint32_t> stops;
    std::vector<uint32_t> alive;         // serials that still play
    std::vector<const Sample *> playing;
    uint32_t next_serial = 1;
};
Calls calls;

int fake_audition(const char *name, int32_t index, SoundRef *ref) {
    calls.auditions.push_back(std::string(name) + " " + std::to_string(index));
    *ref = {7, calls.next_serial++};
    calls.alive.push_back(ref->serial);
    return 1;
}
void fake_stop(SoundRef ref) {
    calls.stops.push_back(ref.serial);
    calls.alive.erase(std::remove(calls.alive.begin(), calls.alive.end(), ref.serial), calls.alive.end());
}
int fake_alive(SoundRef ref) {
    return std::find(calls.alive.begin(), calls.alive.end(), ref.serial) != calls.alive.end();
}
int32_t fake_playing(const Sample **out, int32_t max) {
    int32_t n = 0;
    for (const Sample *s : calls.playing)
        if (n < max) out[n++] = s;
    return n;
}

struct Widget {
    ImVec2 min, max;
};

// One headless context drawing the view in a window of its own.
class ViewUi {
public:
    SamplesView view;
    fs::path root;
    bool engine_running = true;
    std::map<std::string, Widget> widgets;
    std::string text;       // drawn on the last frame
    std::string clipboard;

    ViewUi() {
        calls = Calls();
        context_ = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(600.0f, 500.0f);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
        io.KeyMap[ImGuiKey_UpArrow] = KEY_UP;
        io.KeyMap[ImGuiKey_DownArrow] = KEY_DOWN;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.ClipboardUserData = this;
        io.SetClipboardTextFn = [](void *ui, const char *t) { static_cast<ViewUi *>(ui)->clipboard = t; };
        view.auditioner = fake_audition;
        view.stopper = fake_stop;
        view.alive = fake_alive;
        view.playing = fake_playing;
        view.item_hook = [this](const char *label) {
            widgets[label] = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
        };
    }
    ~ViewUi() {
        view.stop();
        ImGui::DestroyContext(context_);
    }

    void frame() {
        widgets.clear();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::LogToBuffer();
        view.draw(root, 400.0f, engine_running);
        text = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::Render();
    }

    // Frames until done() holds (the view's threads work meanwhile).
    template <typename F> void frames_until(F done) {
        for (;;) {
            frame();
            if (done()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Frames until the view shows a listing of root and what the bank held
    // when it was asked now.
    void settle() {
        const uint64_t generation = sample_bank_generation();
        frames_until([&] {
            const SamplesView::Snapshot s = view.snapshot();
            return s.listing && s.states && !s.busy && s.listing->root == root && s.states->generation >= generation &&
                   s.filter == filter_;
        });
        frame();
    }

    bool has(const std::string &label) const { return widgets.count(label) == 1; }

    void click(const std::string &label) {
        ASSERT_TRUE(has(label)) << label << "\n" << text;
        const Widget w = widgets.at(label);
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = ImVec2((w.min.x + w.max.x) * 0.5f, (w.min.y + w.max.y) * 0.5f);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
    }

    void key(int k) {
        ImGuiIO &io = ImGui::GetIO();
        io.KeysDown[k] = true;
        frame();
        io.KeysDown[k] = false;
        frame();
    }

    void filter(const std::string &f) {
        filter_ = f;
        view.set_filter(f);
        settle();
    }

private:
    ImGuiContext *context_;
    std::string filter_;
};

void make_kit(const TempDir &root) {
    root.mkdir("bd");
    ASSERT_TRUE(write_wav(root / "bd/a.wav", 4410, 1, 44100));
    ASSERT_TRUE(write_wav(root / "bd/b.wav", 22050, 2, 22050, [](int64_t f, int) { return f % 2 ? 0.5f : -0.25f; }));
    root.mkdir("sn");
    ASSERT_TRUE(write_wav(root / "sn/x.wav", 100, 1, 44100));
    root.touch("sn/bad.wav", "not a sound");
    root.mkdir("my-kit");
    ASSERT_TRUE(write_wav(root / "my-kit/k.wav", 100, 1, 44100));
    ASSERT_TRUE(write_wav(root / "pad.wav", 100, 1, 44100));
}

}  // namespace

TEST(SamplesView, ShowsEveryFolderWithItsCountAndOpensToItsFilesStates) {
    Watchdog watchdog(60);
    TempDir root;
    make_kit(root);
    log_init();
    // What the bank holds: bd's first file, and sn's broken one refused.
    ASSERT_NE(sample_bank_find_or_load("bd:0", root.str().c_str(), 44100), nullptr);
    EXPECT_EQ(sample_bank_find_or_load("sn:0", root.str().c_str(), 44100), nullptr);
    ViewUi ui;
    ui.root = root.path();
    ui.settle();
    for (const char *shown : {"Samples", "3 folders, 6 files, 18 KB", "(files in the root)", "bd", "2 files",
                              "1 loaded, 18 KB", "my-kit", "cannot be named", "sn", "none loaded"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(ui.text.find(shown), std::string::npos) << ui.text;
    }
    EXPECT_EQ(ui.view.row_count(), 4);
    EXPECT_FALSE(ui.has("samples file: bd:0"));
    ui.click("samples folder: bd");
    EXPECT_EQ(ui.view.row_count(), 6);
    ui.click("samples folder: sn");
    EXPECT_EQ(ui.view.row_count(), 8);
    for (const char *shown : {"0  a.wav", "loaded, 18 KB", "1  b.wav", "not loaded", "0  bad.wav",
                              "refused: not a sound file that libsndfile reads", "1  x.wav"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(ui.text.find(shown), std::string::npos) << ui.text;
    }
    // Closed again, the files go.
    ui.click("samples folder: bd");
    EXPECT_EQ(ui.view.row_count(), 6);
    EXPECT_FALSE(ui.has("samples file: bd:0"));
}

TEST(SamplesView, ClicksAndReturnAuditionAndStopAndCopyNameGivesFolderAndIndex) {
    Watchdog watchdog(60);
    TempDir root;
    make_kit(root);
    log_init();
    ViewUi ui;
    ui.root = root.path();
    ui.settle();
    ui.click("samples folder: bd");
    ui.click("samples file: bd:1");
    EXPECT_EQ(calls.auditions, (std::vector<std::string>{"bd 1"}));
    EXPECT_TRUE(ui.view.auditioning());
    EXPECT_EQ(ui.view.selected_name(), "bd:1");
    // Length, channels and rate of the file as it is, once read.
    ui.frames_until([&] { return ui.text.find("bd:1: 1.000 s, 2 channels, 22050 Hz") != std::string::npos; });
    ui.click("Copy name");
    EXPECT_EQ(ui.clipboard, "bd:1");
    // A second click stops it.
    ui.click("samples file: bd:1");
    EXPECT_EQ(calls.stops, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(ui.view.auditioning());
    // Return on the selected file plays it again, and stops it.
    ui.click("samples file: bd:0");
    EXPECT_EQ(calls.auditions.back(), "bd 0");
    ui.key(KEY_ENTER);
    EXPECT_EQ(calls.stops.size(), 2u);
    ui.key(KEY_ENTER);
    EXPECT_EQ(calls.auditions.size(), 3u);
    EXPECT_EQ(calls.auditions.back(), "bd 0");
    // Down moves to the next file, and Return plays it in place of the first.
    ui.key(KEY_DOWN);
    EXPECT_EQ(ui.view.selected_name(), "bd:1");
    ui.key(KEY_ENTER);
    EXPECT_EQ(calls.stops.size(), 3u);
    EXPECT_EQ(calls.auditions.back(), "bd 1");
    // An audition that ended by itself: the next click starts it again.
    calls.alive.clear();
    ui.frame();
    EXPECT_FALSE(ui.view.auditioning());
    ui.click("samples file: bd:1");
    EXPECT_EQ(calls.auditions.back(), "bd 1");
    EXPECT_EQ(calls.stops.size(), 3u);
    // A file in the root is played and named by its file name.
    ui.click("samples folder: ");
    ui.click("samples file: pad.wav");
    EXPECT_EQ(calls.auditions.back(), "pad.wav 0");
    ui.click("Copy name");
    EXPECT_EQ(ui.clipboard, "pad.wav");
    // A folder a /play cannot name is not auditioned; nor is anything
    // before the engine runs.
    const size_t before = calls.auditions.size();
    ui.click("samples folder: my-kit");
    ui.click("samples file: my-kit:0");
    ui.engine_running = false;
    ui.click("samples file: bd:0");
    EXPECT_EQ(calls.auditions.size(), before);
    EXPECT_EQ(ui.view.selected_name(), "bd:0");
}

TEST(SamplesView, TheFilterKeepsFoldersWhoseNameOrFilesHoldIt) {
    Watchdog watchdog(60);
    TempDir root;
    make_kit(root);
    log_init();
    ViewUi ui;
    ui.root = root.path();
    ui.settle();
    struct Case { const char *filter; int64_t rows; std::vector<const char *> shown; };
    const Case cases[] = {
        {"SN", 1, {"samples folder: sn"}},
        {"x.wav", 1, {"samples folder: sn"}},
        {".wav", 4, {"samples folder: bd", "samples folder: sn", "samples folder: my-kit", "samples folder: "}},
        {"nothing", 0, {}},
        {"", 4, {"samples folder: bd"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        ui.filter(c.filter);
        EXPECT_EQ(ui.view.row_count(), c.rows);
        for (const char *label : c.shown) EXPECT_TRUE(ui.has(label)) << label;
    }
    ui.filter("nothing");
    EXPECT_NE(ui.text.find("no folder or file holds \"nothing\""), std::string::npos) << ui.text;
}

TEST(SamplesView, FoldersLightWhileOneOfTheirSoundsPlays) {
    Watchdog watchdog(60);
    TempDir root;
    make_kit(root);
    log_init();
    const Sample *kick = sample_bank_find_or_load("bd:0", root.str().c_str(), 44100);
    const Sample *snare = sample_bank_find_or_load("sn:1", root.str().c_str(), 44100);
    ASSERT_TRUE(kick && snare);
    ViewUi ui;
    ui.root = root.path();
    ui.settle();
    // The light of a folder is its first drawing: a filled circle when lit.
    auto lit = [&](const char *folder) {
        const Widget w = ui.widgets.at(std::string("samples folder: ") + folder);
        // Filled circles are drawn as a fan of triangles; an outline as a
        // thin ring. Count the vertices drawn within the light's square.
        const float h = w.max.y - w.min.y;
        int inside = 0;
        for (ImGuiWindow *window : ImGui::GetCurrentContext()->Windows)
            for (const ImDrawVert &v : window->DrawList->VtxBuffer)
                if (v.pos.x >= w.min.x && v.pos.x <= w.min.x + h && v.pos.y >= w.min.y && v.pos.y <= w.max.y &&
                    (v.col & 0x00ffffffu) == (ImGui::GetColorU32(ImVec4(0.35f, 0.85f, 0.35f, 1.0f)) & 0x00ffffffu))
                    inside++;
        return inside > 0;
    };
    EXPECT_FALSE(lit("bd"));
    EXPECT_FALSE(lit("sn"));
    calls.playing = {kick, kick, snare};
    ui.frame();
    EXPECT_TRUE(lit("bd"));
    EXPECT_TRUE(lit("sn"));
    calls.playing = {snare};
    ui.frame();
    EXPECT_FALSE(lit("bd"));
    EXPECT_TRUE(lit("sn"));
}

TEST(SamplesView, ARootThatCannotBeListedSaysWhy) {
    Watchdog watchdog(60);
    TempDir top;
    top.touch("file");
    fs::create_symlink(top / "loop", top / "loop");
    log_init();
    ViewUi ui;
    struct Case { fs::path root; std::string said; };
    const Case cases[] = {
        {top / "none", "the samples root " + (top / "none").string() + " does not exist"},
        {top / "file", "the samples root " + (top / "file").string() + " is not a folder"},
        {top / "loop", "cannot read the samples root " + (top / "loop").string() + ": Too many levels of symbolic links"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        ui.root = c.root;
        ui.settle();
        EXPECT_NE(ui.text.find(c.said), std::string::npos) << ui.text;
        EXPECT_EQ(ui.view.row_count(), 0);
    }
}

TEST(SamplesViewThreads, FramesAreDrawnWhileAListingIsUnderWayAndChangesArrive) {
    Watchdog watchdog(60);
    TempDir root;
    make_kit(root);
    log_init();
    ViewUi ui;
    ui.root = root.path();
    // The lister is held before it lists: frames go on meanwhile, saying so.
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false, held = false;
    ui.view.before_listing = [&] {
        std::unique_lock<std::mutex> hold(gate_lock);
        held = true;
        gate.notify_all();
        gate.wait(hold, [&] { return open; });
    };
    ui.frames_until([&] {
        std::lock_guard<std::mutex> hold(gate_lock);
        return held;
    });
    for (int i = 0; i < 20; i++) ui.frame();
    EXPECT_NE(ui.text.find("listing the samples root"), std::string::npos) << ui.text;
    EXPECT_EQ(ui.view.row_count(), 0);
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        open = true;
    }
    gate.notify_all();
    ui.settle();
    EXPECT_EQ(ui.view.row_count(), 4);
    ui.view.before_listing = nullptr;

    // A watcher's changes reach the view: a new folder, a folder gone.
    ASSERT_EQ(sample_bank_watch_start(root.str().c_str(), 0, 0), 1);
    ui.frames_until([] { return sample_bank_watch_mode() == SAMPLE_WATCH_INOTIFY; });
    root.mkdir("hh");
    ASSERT_TRUE(write_wav(root / "hh/o.wav", 100, 1, 44100));
    fs::remove_all(root / "my-kit");
    ui.frames_until([&] { return ui.has("samples folder: hh") && !ui.has("samples folder: my-kit"); });
    EXPECT_EQ(ui.view.row_count(), 4);
    // Rescan lists everything again.
    root.mkdir("zz");
    ui.click("Rescan");
    ui.frames_until([&] { return ui.has("samples folder: zz"); });
    sample_bank_watch_stop();
}
