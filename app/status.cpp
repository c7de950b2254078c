// The performer's view: the status at the top of the panel.
#include "app/status.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>

namespace {

const ImVec4 GREEN(0.20f, 0.78f, 0.25f, 1.0f);
const ImVec4 YELLOW(0.92f, 0.80f, 0.15f, 1.0f);
const ImVec4 RED(0.92f, 0.16f, 0.16f, 1.0f);
const ImVec4 AMBER(1.0f, 0.66f, 0.0f, 1.0f);
const ImVec4 DIM(0.55f, 0.55f, 0.55f, 1.0f);

// Where a meter turns from green to yellow and from yellow to red.
constexpr float YELLOW_DB = -12.0f;
constexpr float RED_DB = -3.0f;

const char *const DROP_LABELS[DROP_CAUSES] = {"undecodable", "speed 0", "no free voice (all 512 in use)",
                                              "sample missing or failed to load",
                                              "due more than a minute ahead",
                                              "by the kernel (receive buffer full)",
                                              "too many waiting for their sample to load"};
static_assert(DROP_CAUSES == 7, "a label for every cause");

// Share of a meter's length that a level in dBFS fills.
float meter_fill(float db) {
    const float f = (db - METER_FLOOR_DB) / -METER_FLOOR_DB;
    return f < 0 ? 0 : f > 1 ? 1 : f;
}

// "0.2 s", "12 s", "3 min", "2 h" ago.
void format_ago(char *text, size_t size, double seconds) {
    if (seconds < 10) snprintf(text, size, "%.1f s", seconds);
    else if (seconds < 120) snprintf(text, size, "%.0f s", seconds);
    else if (seconds < 7200) snprintf(text, size, "%.0f min", seconds / 60);
    else snprintf(text, size, "%.0f h", seconds / 3600);
}

}  // namespace

float peak_db(float peak) {
    if (!(peak > 0)) return METER_FLOOR_DB;
    const float db = 20.0f * std::log10(peak);
    return db < METER_FLOOR_DB ? METER_FLOOR_DB : db;
}

// Everything derived from the counters moves here, once per frame, whether
// or not the engine runs yet.
void StatusView::follow_counters(double now) {
    EngineCounters &c = engine_counters;
    const uint32_t received = relaxed_load(c.received);
    const uint32_t late = relaxed_load(c.late_starts);
    const uint32_t restarts = relaxed_load(c.clock_restarts);
    if (!started_) {
        started_ = true;
        received_ = received;
        rate_count_ = received;
        rate_time_ = now;
        late_ = late;
        restarts_ = restarts;
    }
    if (received != received_) last_play_ = now;
    received_ = received;
    // A rate over about a second, renewed once a second: steady enough to read.
    if (now - rate_time_ >= 1.0) {
        rate_ = (double)(uint32_t)(received - rate_count_) / (now - rate_time_);
        rate_count_ = received;
        rate_time_ = now;
    }
    if (late != late_) late_amber_until_ = now + RISE_SECONDS;
    late_ = late;
    if (restarts != restarts_) restarts_amber_until_ = now + RISE_SECONDS;
    restarts_ = restarts;

    for (int32_t ch = 0; ch < MAX_CHANNELS; ch++) {
        const float db = peak_db(relaxed_load(c.peak[ch]));
        if (db >= hold_db_[ch] || now >= hold_until_[ch]) {
            hold_db_[ch] = db;
            hold_until_[ch] = now + PEAK_HOLD_SECONDS;
        }
    }
}

// One meter: the level of the last block, filled green, yellow and red by
// zone, a tick at the held peak, the held peak in dB, and the clip marker,
// which a click clears.
void StatusView::draw_meter(int32_t channel, float width, bool compact,
                            const std::function<void(const char *)> &item_hook) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const float line = ImGui::GetTextLineHeight();
    const float height = compact ? line * 0.45f : line;
    const float clip_width = line * 2.2f;
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float number_width = compact ? 0 : ImGui::CalcTextSize("-60.0").x + gap;
    // Laid out from the row's start, so that the clip marker ends where
    // the panel's content does, whatever the number's text.
    const float row_x = ImGui::GetCursorPosX();
    const float bar_width = width - clip_width - number_width - gap;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float db = peak_db(relaxed_load(engine_counters.peak[channel]));

    draw->AddRectFilled(at, ImVec2(at.x + bar_width, at.y + height), ImGui::GetColorU32(ImVec4(0.12f, 0.12f, 0.12f, 1)));
    const float fill = meter_fill(db) * bar_width;
    const float zones[3][2] = {{0, meter_fill(YELLOW_DB)}, {meter_fill(YELLOW_DB), meter_fill(RED_DB)}, {meter_fill(RED_DB), 1}};
    const ImVec4 colours[3] = {GREEN, YELLOW, RED};
    for (int z = 0; z < 3; z++) {
        const float from = zones[z][0] * bar_width, to = std::fmin(zones[z][1] * bar_width, fill);
        if (to > from)
            draw->AddRectFilled(ImVec2(at.x + from, at.y), ImVec2(at.x + to, at.y + height),
                                ImGui::GetColorU32(colours[z]));
    }
    if (hold_db_[channel] > METER_FLOOR_DB) {
        const float x = at.x + meter_fill(hold_db_[channel]) * bar_width;
        draw->AddRectFilled(ImVec2(x - 1, at.y), ImVec2(x + 1, at.y + height), ImGui::GetColorU32(ImVec4(1, 1, 1, 0.9f)));
    }
    ImGui::Dummy(ImVec2(bar_width, height));
    if (!compact) {
        // Right-aligned in its column.
        char number[16];
        if (hold_db_[channel] > METER_FLOOR_DB) snprintf(number, sizeof number, "%.1f", hold_db_[channel]);
        else snprintf(number, sizeof number, "-inf");
        ImGui::SameLine(row_x + bar_width + number_width - ImGui::CalcTextSize(number).x);
        if (hold_db_[channel] > METER_FLOOR_DB) ImGui::TextUnformatted(number);
        else ImGui::TextColored(DIM, "%s", number);
    }

    ImGui::SameLine(row_x + width - clip_width);
    const bool clipped = relaxed_load(engine_counters.clip[channel]) != 0;
    const ImVec2 box = ImGui::GetCursorScreenPos();
    char id[16];
    snprintf(id, sizeof id, "##clip%d", channel);
    // Only ever set by the audio thread; the user clears it here.
    if (ImGui::InvisibleButton(id, ImVec2(clip_width, height))) relaxed_store(engine_counters.clip[channel], 0);
    if (item_hook) item_hook(id);
    draw->AddRectFilled(box, ImVec2(box.x + clip_width, box.y + height),
                        ImGui::GetColorU32(clipped ? RED : ImVec4(0.22f, 0.08f, 0.08f, 1)));
    if (!compact) {
        const ImVec2 size = ImGui::CalcTextSize("CLIP");
        draw->AddText(ImVec2(box.x + (clip_width - size.x) * 0.5f, box.y),
                      ImGui::GetColorU32(clipped ? ImVec4(1, 1, 1, 1) : DIM), "CLIP");
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(clipped ? "Channel %d reached full scale: lower Gain dB. Click to clear."
                                  : "Channel %d has not reached full scale since it was last cleared.",
                          channel + 1);
}

void StatusView::draw(const StatusInfo &info, double now, const std::function<void(const char *)> &item_hook) {
    follow_counters(now);
    char ago[32];

    // Where messages come in, and whether they do.
    if (info.osc_running) {
        if (info.addresses.empty()) ImGui::TextWrapped("listening on UDP %d", info.port);
        else ImGui::TextWrapped("listening on UDP %d at %s", info.port, info.addresses.c_str());
        if (last_play_ < 0) {
            ImGui::TextColored(DIM, "no /play yet");
        } else {
            format_ago(ago, sizeof ago, now - last_play_);
            ImGui::Text("last /play %s ago", ago);
        }
        ImGui::SameLine();
        ImGui::Text("  %.1f events/s", rate_);
        // What the kernel holds for a stalled server; less than asked is
        // the system's limit.
        if (info.receive_granted > 0) {
            ImGui::SameLine();
            ImGui::TextColored(info.receive_granted < info.receive_asked ? AMBER : DIM, "  buffer %d KiB",
                               (int)(info.receive_granted / 1024));
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("The OSC socket's receive buffer: %d KiB granted, %d KiB asked. It holds the "
                                  "messages that arrive while Vorn is busy; a full one drops them.",
                                  (int)(info.receive_granted / 1024), (int)(info.receive_asked / 1024));
        }
    } else if (info.osc_error.empty()) {
        ImGui::Text("OSC server is not running");
    } else {
        ImGui::PushStyleColor(ImGuiCol_Text, AMBER);
        ImGui::TextWrapped("OSC server is not running: %s", info.osc_error.c_str());
        ImGui::PopStyleColor();
    }

    if (!info.engine_running) {
        if (info.engine_error.empty()) {
            ImGui::Text("Audio engine is not running");
        } else {
            ImGui::PushStyleColor(ImGuiCol_Text, AMBER);
            ImGui::TextWrapped("Audio engine is not running: %s", info.engine_error.c_str());
            ImGui::PopStyleColor();
        }
        return;
    }
    ImGui::Text("%s, %s, %d Hz, %d channel%s", info.backend.c_str(), info.device.c_str(), info.rate, info.channels,
                info.channels == 1 ? "" : "s");
    if (!info.output_lost.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, RED);
        ImGui::TextWrapped("audio output lost: %s; retrying", info.output_lost.c_str());
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("The device stopped playing. Vorn opens it again every second; meanwhile Sounds "
                              "go on as if played, unheard.");
    }

    // The meters: a row each, thinner when there are many.
    const float width = ImGui::GetContentRegionAvail().x;
    const bool compact = info.channels > 4;
    const int32_t channels = info.channels < MAX_CHANNELS ? info.channels : MAX_CHANNELS;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, compact ? 2.0f : 3.0f));
    for (int32_t ch = 0; ch < channels; ch++) draw_meter(ch, width, compact, item_hook);
    ImGui::PopStyleVar();

    // Voices and load.
    ImGui::Text("voices %d / %d   waiting %d   loading %d", relaxed_load(active_sounds), MAX_SOUNDS,
                relaxed_load(engine_counters.waiting), relaxed_load(engine_counters.loading));
    // In whole percent, as the text shows it: a bar that moved by a pixel's
    // fraction every frame would make every frame a new one to draw.
    const float load = std::round(relaxed_load(engine_counters.dsp_load) * 100) / 100;
    const float load_max = std::round(counters_window_max(engine_counters.dsp_load_max) * 100) / 100;
    char overlay[48];
    snprintf(overlay, sizeof overlay, "DSP %.0f%%  (max %.0f%% in 10 s)", load * 100, load_max * 100);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, load_max > 0.8f ? RED : load_max > 0.5f ? YELLOW : GREEN);
    ImGui::ProgressBar(load, ImVec2(-1, 0), overlay);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Share of each audio block's time spent rendering it. Near 100%%, sound drops out.");

    // Whether the audio keeps up.
    const float late_max = counters_window_max(engine_counters.late_max);
    ImGui::TextColored(late_rising(now) ? AMBER : ImGui::GetStyleColorVec4(ImGuiCol_Text),
                       "late starts %u (up to %.0f ms)", late_, late_max * 1000);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Sounds started more than one audio block after their time: their messages came late. "
                          "In brackets, the latest of the last 10 s.");
    ImGui::SameLine();
    ImGui::TextColored(restarts_rising(now) ? AMBER : ImGui::GetStyleColorVec4(ImGuiCol_Text), "  clock restarts %u",
                       restarts_);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Times the audio output fell behind and its clock restarted (xrun).");

    // What came in, what played, what was dropped and why.
    bool any = false;
    for (int cause = 0; cause < DROP_CAUSES; cause++) any |= relaxed_load(engine_counters.dropped[cause]) != 0;
    ImGui::Text("/play received %u, played %u", received_, relaxed_load(engine_counters.played));
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Messages to /play since Start, and the sounds that started from them.");
    if (!any) {
        ImGui::SameLine();
        ImGui::TextColored(DIM, "  nothing dropped");
    }
    for (int cause = 0; cause < DROP_CAUSES; cause++) {
        const uint32_t n = relaxed_load(engine_counters.dropped[cause]);
        if (n == 0) continue;
        char last[COUNTER_TEXT];
        counter_text_get(&engine_counters.drop_text[cause], last, sizeof last);
        ImGui::PushStyleColor(ImGuiCol_Text, AMBER);
        if (last[0]) ImGui::TextWrapped("dropped %u: %s (last: %s)", n, DROP_LABELS[cause], last);
        else ImGui::TextWrapped("dropped %u: %s", n, DROP_LABELS[cause]);
        ImGui::PopStyleColor();
    }
}
