// Cost of one frame of the Samples view, in a headless Dear ImGui context:
// - BM_SamplesViewDraw/10 and /2000: a root of 10 and of 2,000 folders of
//   three files each, three folders open; the view is sized so that 10
//   folders already fill it, so both draw a full view, and their ratio is
//   what the root's size adds to a frame, which should be nothing.
// - BM_SamplesViewDrawWhileListing: a root of 100,000 folders being listed
//   again and again by the view's own thread while the frames are drawn:
//   the frame loop must not wait for the listing (counter listing_frames,
//   the share of the frames drawn while a listing was under way).
// The roots are made once, in memory where the machine has it.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/samples_view.h"
#include "fixtures.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

int no_audition(const char *, int32_t, SoundRef *) { return 0; }
int32_t nothing_plays(const Sample **, int32_t) { return 0; }

// A root of folders k000000 ... of three files each, links to one WAV file.
const TempDir &root_of(int folders) {
    static std::map<int, std::unique_ptr<TempDir>> made;
    auto &dir = made[folders];
    if (dir) return *dir;
    dir = std::make_unique<TempDir>(memory_temp_folder());
    write_wav(*dir / "one.wav.src", 4410, 1, 44100);
    char name[32];
    for (int i = 0; i < folders; i++) {
        snprintf(name, sizeof name, "k%06d", i);
        mkdir((*dir / name).c_str(), 0755);
        for (const char *file : {"a.wav", "b.wav", "c.wav"})
            // 100,000 folders hold one file each, which makes them fast to make.
            if (folders <= 10000 || file[0] == 'a') link((*dir / "one.wav.src").c_str(), (*dir / name / file).c_str());
    }
    return *dir;
}

// A frame as the panel draws one: a window of fixed size holding the view.
void frame(SamplesView &view, const fs::path &root) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
    view.draw(root, 280.0f, true);
    ImGui::End();
    ImGui::Render();
}

struct Context {
    Context() {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 30.0f;
        unsigned char *pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~Context() { ImGui::DestroyContext(); }
};

void wire(SamplesView &view) {
    view.auditioner = no_audition;
    view.playing = nothing_plays;
}

void BM_SamplesViewDraw(benchmark::State &state) {
    const int folders = (int)state.range(0);
    log_init();
    const TempDir &root = root_of(folders);
    Context context;
    SamplesView view;
    wire(view);
    // Until the listing and the bank's state are shown.
    for (;;) {
        frame(view, root.path());
        const SamplesView::Snapshot s = view.snapshot();
        if (s.listing && s.states && (int)s.listing->folders.size() == folders) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const char *open : {"k000000", "k000002", "k000004"}) view.open_folder(open, true);
    view.select("k000000", 1);
    for (int i = 0; i < 3; i++) frame(view, root.path());
    for (auto _ : state) frame(view, root.path());
    view.stop();
    state.counters["folders"] = folders;
    state.counters["rows"] = (double)view.row_count();
}

void BM_SamplesViewDrawWhileListing(benchmark::State &state) {
    constexpr int FOLDERS = 100000;
    log_init();
    const TempDir &root = root_of(FOLDERS);
    Context context;
    SamplesView view;
    wire(view);
    // The first listing shown, the view is full while the next ones run.
    for (;;) {
        frame(view, root.path());
        const SamplesView::Snapshot s = view.snapshot();
        if (s.listing && s.states && (int)s.listing->folders.size() == FOLDERS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const char *open : {"k000000", "k000002", "k000004"}) view.open_folder(open, true);
    view.select("k000000", 1);
    int64_t frames = 0, listing = 0;
    for (auto _ : state) {
        frame(view, root.path());
        frames++;
        // Listed: at once again, so that every frame meets a listing.
        const SamplesView::Snapshot s = view.snapshot();
        if (s.busy)
            listing++;
        else
            view.rescan();
    }
    view.stop();
    state.counters["folders"] = FOLDERS;
    state.counters["listing_frames"] = frames ? (double)listing / (double)frames : 0.0;
}

}  // namespace

BENCHMARK(BM_SamplesViewDraw)->Arg(10)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplesViewDrawWhileListing)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
