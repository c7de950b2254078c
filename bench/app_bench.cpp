// Cost of one frame of the whole control panel while a set runs, in a
// headless Dear ImGui context (the CPU side of a frame: layout and draw
// lists, no renderer): with the built-in font, and with the TrueType font
// the window uses at scale 1 and 2, for 2 and for 16 channels.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdio>

#include "app/chooser.h"
#include "app/fonts.h"
#include "app/panel.h"
#include "engine/audio.h"
#include "log/log.h"

namespace {

int fixed_port(void) { return 7771; }

// Arguments: the font (0 the built-in one, 1 the TrueType one), the scale
// in tenths, the channels.
void BM_PanelDraw(benchmark::State &state) {
    const bool truetype = state.range(0) == 1;
    const float scale = (float)state.range(1) / 10.0f;
    const int32_t channels = (int32_t)state.range(2);
    log_init();
    log_clear();
    for (int i = 0; i < 200; i++) log_message(0, "loaded bd:%d (44100 Hz, 2 channels, 0.3 s)\n", i);
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400.0f * scale, 600.0f * scale);
    io.DeltaTime = 1.0f / 30.0f;
    UiFont font;
    if (truetype) {
        if (!font.build(scale, 1.0f)) state.SkipWithError("no TrueType font");
    } else {
        ImFontConfig config;
        config.SizePixels = 13.0f * scale;
        io.Fonts->AddFontDefault(&config);
    }
    unsigned char *pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    ControlPanel panel;
    snprintf(panel.settings.osc_port_text, sizeof panel.settings.osc_port_text, "%s", "7771");
    panel.port_reader = fixed_port;
    FolderChooser chooser("Samples Root Path", ImVec2(350.0f, 450.0f));
    engine_counters = {};
    relaxed_store(channel_count, channels);
    for (int32_t ch = 0; ch < channels; ch++) relaxed_store(engine_counters.peak[ch], 0.25f);
    auto frame = [&]() {
        ImGui::NewFrame();
        panel.draw(true, true, chooser);
        ImGui::Render();
    };
    for (int i = 0; i < 3; i++) frame();
    for (auto _ : state) frame();
    ImGui::DestroyContext();
    relaxed_store(channel_count, 2);
    engine_counters = {};
    log_clear();
}

}  // namespace

BENCHMARK(BM_PanelDraw)
    ->ArgNames({"truetype", "scale10", "channels"})
    ->Args({0, 10, 2})
    ->Args({1, 10, 2})
    ->Args({1, 20, 2})
    ->Args({1, 10, 16})
    ->Unit(benchmark::kMicrosecond);
