// Cost of one frame of log drawing with 10 lines and with 2,000 (the most the
// log keeps), in a headless Dear ImGui context. The panel is sized so that
// 10 lines already fill the view: both draw a full view, and their ratio is
// what the log's length adds to a frame, which should be nothing.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>

#include "app/log_view.h"
#include "log/log.h"

namespace {

// A frame as the panel draws one: a window of fixed size holding the log.
void frame(LogView &view) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
    view.draw();
    ImGui::End();
    ImGui::Render();
}

void BM_LogDraw(benchmark::State &state) {
    const int lines = (int)state.range(0);
    log_init();
    log_clear();
    // Every line is of one format: the flood limit would sum them up.
    log_set_flood_limit(0, LOG_FLOOD_SECONDS);
    // What a set with a typo logs: mostly one-line messages, every tenth a
    // long one that wraps over several rows. Numbers of one width, so the
    // lines in view hold as many characters with 10 lines as with 2,000.
    const std::string long_value(400, 'v');
    for (int i = 0; i < lines; i++) {
        if (i % 10 == 9)
            log_message(0, "arg 0 's' \"%s\"\n", long_value.c_str());
        else
            log_message(0, "could not open sound file samples/bd/%04d.wav for sample bd:%04d\n", i, i);
    }
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 30.0f;
    unsigned char *pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // The first frames measure every line once; later ones only what changed.
    LogView view;
    for (int i = 0; i < 3; i++) frame(view);
    for (auto _ : state) frame(view);
    ImGui::DestroyContext();
    log_clear();
    state.counters["lines"] = lines;
}

} // namespace

BENCHMARK(BM_LogDraw)->Arg(10)->Arg(2000)->Unit(benchmark::kMicrosecond);
