// The performer's view: the status at the top of the panel.
#include "app/status.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>

#include "app/figures.h"
#include "app/widgets.h"
#include "output/output.h"

namespace {

const ImVec4 GREEN(0.20f, 0.78f, 0.25f, 1.0f);
const ImVec4 YELLOW(0.92f, 0.80f, 0.15f, 1.0f);
const ImVec4 RED(0.92f, 0.16f, 0.16f, 1.0f);
const ImVec4 AMBER(1.0f, 0.66f, 0.0f, 1.0f);
const ImVec4 DIM(0.55f, 0.55f, 0.55f, 1.0f);
const ImVec4 TROUGH(0.12f, 0.12f, 0.12f, 1.0f);

// Where a meter turns from green to yellow and from yellow to red.
constexpr float YELLOW_DB = -12.0f;
constexpr float RED_DB = -3.0f;

// Up to this many channels each meter has a row of its own; more share the
// same area as columns.
constexpr int32_t METER_ROWS = 4;

// The scale's marks, the most wanted first: a mark that would touch one
// already drawn is left out, so a narrow window shows fewer.
const float SCALE_MARKS[] = {0.0f, -60.0f, -20.0f, -40.0f, -12.0f, -6.0f, -30.0f, -50.0f, -3.0f};
// Beside columns, where the height is short, only these.
const float COLUMN_MARKS[] = {0.0f, -20.0f, -40.0f, -60.0f};

const char *const DROP_LABELS[DROP_CAUSES] = {"undecodable", "speed 0", "no free voice (all 512 in use)",
                                              "sample missing or failed to load",
                                              "due more than a minute ahead",
                                              "by the kernel (receive buffer full)",
                                              "too many waiting for their sample to load"};
// The same, short enough to share one line.
const char *const DROP_SHORT[DROP_CAUSES] = {"undecodable", "speed 0", "no free voice", "sample missing",
                                             "too far ahead", "by the kernel", "too many loading"};
static_assert(DROP_CAUSES == 7, "a label for every cause");

// Share of a meter's length that a level in dBFS fills.
float meter_fill(float db) {
    const float f = (db - METER_FLOOR_DB) / -METER_FLOOR_DB;
    return f < 0 ? 0 : f > 1 ? 1 : f;
}

float meter_gap() { return std::floor(ImGui::GetStyle().ItemSpacing.y * 0.5f); }

// The meters' area, without the scale or numbers row under it.
float meter_area_height() { return METER_ROWS * ImGui::GetTextLineHeight() + (METER_ROWS - 1) * meter_gap(); }

ImU32 colour(const ImVec4 &c) { return ImGui::GetColorU32(c); }

// A level's bar from x0 to x1 (left to right) or, upright, from y1 up to y0.
void draw_level(ImDrawList *draw, ImVec2 min, ImVec2 max, float db, float held_db, bool upright) {
    draw->AddRectFilled(min, max, colour(TROUGH));
    const float zones[3][2] = {{0, meter_fill(YELLOW_DB)}, {meter_fill(YELLOW_DB), meter_fill(RED_DB)},
                               {meter_fill(RED_DB), 1}};
    const ImVec4 colours[3] = {GREEN, YELLOW, RED};
    const float fill = meter_fill(db);
    const float length = upright ? max.y - min.y : max.x - min.x;
    for (int z = 0; z < 3; z++) {
        const float from = zones[z][0] * length, to = std::fmin(zones[z][1], fill) * length;
        if (to <= from) continue;
        if (upright)
            draw->AddRectFilled(ImVec2(min.x, max.y - to), ImVec2(max.x, max.y - from), colour(colours[z]));
        else
            draw->AddRectFilled(ImVec2(min.x + from, min.y), ImVec2(min.x + to, max.y), colour(colours[z]));
    }
    if (held_db > METER_FLOOR_DB) {
        const float at = meter_fill(held_db) * length;
        const ImU32 white = colour(ImVec4(1, 1, 1, 0.9f));
        if (upright)
            draw->AddRectFilled(ImVec2(min.x, max.y - at - 1), ImVec2(max.x, max.y - at + 1), white);
        else
            draw->AddRectFilled(ImVec2(min.x + at - 1, min.y), ImVec2(min.x + at + 1, max.y), white);
    }
}

// The clip marker: blank until the channel clips, then red with "CLIP".
void draw_clip(ImDrawList *draw, ImVec2 min, ImVec2 max, bool clipped, bool with_text) {
    if (!clipped) {
        draw->AddRect(min, max, colour(ImVec4(0.35f, 0.35f, 0.35f, 1.0f)));
        return;
    }
    draw->AddRectFilled(min, max, colour(RED));
    if (!with_text) return;
    const ImVec2 size = ImGui::CalcTextSize("CLIP");
    draw->AddText(ImVec2(min.x + (max.x - min.x - size.x) * 0.5f, min.y + (max.y - min.y - size.y) * 0.5f),
                  colour(ImVec4(1, 1, 1, 1)), "CLIP");
}

}  // namespace

float peak_db(float peak) {
    if (!(peak > 0)) return METER_FLOOR_DB;
    const float db = 20.0f * std::log10(peak);
    return db < METER_FLOOR_DB ? METER_FLOOR_DB : db;
}

float StatusView::height() {
    const float line = ImGui::GetTextLineHeight();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // Server, messages, engine; the meters and their scale; voices, DSP
    // load, lateness, what came in and what was dropped.
    return 3 * (line + spacing) + meter_area_height() + spacing + line + spacing + 3 * (line + spacing) + line;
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

// One meter in a row of its own: the channel's number, the level of the last
// block filled green, yellow and red by zone, a tick at the held peak, the
// held peak in dB, and the clip marker, which a click clears.
void StatusView::draw_meter_row(int32_t channel, float row_height,
                                const std::function<void(const char *)> &item_hook) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const float gap = ImGui::GetStyle().ItemInnerSpacing.x;
    const float width = ImGui::GetContentRegionAvail().x;
    const float number_width = ImGui::CalcTextSize("16").x;
    const float db_width = ImGui::CalcTextSize("-60.0").x;
    const float clip_width = ImGui::CalcTextSize("CLIP").x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float bar_width = std::fmax(width - number_width - db_width - clip_width - 3.0f * gap, 4.0f);
    const float row_x = ImGui::GetCursorPosX(), row_y = ImGui::GetCursorPosY();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Texts in the middle of the row's height.
    const float text_y = row_y + std::floor((row_height - ImGui::GetTextLineHeight()) * 0.5f);

    char number[16];
    snprintf(number, sizeof number, "%d", (int)channel + 1);
    ImGui::SetCursorPos(ImVec2(row_x + number_width - ImGui::CalcTextSize(number).x, text_y));
    ImGui::TextColored(DIM, "%s", number);

    const float bar_x = at.x + number_width + gap;
    const float bar_height = std::floor(row_height * 0.7f);
    const float bar_y = at.y + std::floor((row_height - bar_height) * 0.5f);
    const float db = peak_db(relaxed_load(engine_counters.peak[channel]));
    draw_level(draw, ImVec2(bar_x, bar_y), ImVec2(bar_x + bar_width, bar_y + bar_height), db, hold_db_[channel],
               false);

    // The held peak, right-aligned in its column.
    char held[16];
    format_db(held, sizeof held, hold_db_[channel], METER_FLOOR_DB);
    ImGui::SetCursorPos(
        ImVec2(row_x + number_width + gap + bar_width + gap + db_width - ImGui::CalcTextSize(held).x, text_y));
    if (hold_db_[channel] > METER_FLOOR_DB) ImGui::TextUnformatted(held);
    else ImGui::TextColored(DIM, "%s", held);

    ImGui::SetCursorPos(ImVec2(row_x + width - clip_width, row_y));
    const bool clipped = relaxed_load(engine_counters.clip[channel]) != 0;
    const ImVec2 box = ImGui::GetCursorScreenPos();
    char id[24];
    snprintf(id, sizeof id, "##clip%d", (int)channel);
    // Only ever set by the audio thread; the user clears it here.
    if (ImGui::InvisibleButton(id, ImVec2(clip_width, row_height))) relaxed_store(engine_counters.clip[channel], 0);
    if (item_hook) item_hook(id);
    draw_clip(draw, box, ImVec2(box.x + clip_width, box.y + row_height), clipped, true);
    char tip[128];
    snprintf(tip, sizeof tip,
             clipped ? "Channel %d reached full scale: lower Gain dB. Click to clear."
                     : "Channel %d has not reached full scale since it was last cleared.",
             (int)channel + 1);
    item_tooltip(tip);
}

// Many channels: a column each, side by side, with the clip marker on top,
// the scale at the left and the channel numbers under the columns.
void StatusView::draw_meter_columns(int32_t channels, const std::function<void(const char *)> &item_hook) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const float line = ImGui::GetTextLineHeight();
    const float gap = ImGui::GetStyle().ItemInnerSpacing.x;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float start_x = ImGui::GetCursorPosX(), start_y = ImGui::GetCursorPosY();
    const float scale_width = ImGui::CalcTextSize("-60").x + gap;
    const float column = (width - scale_width) / (float)channels;
    const float bar_width = std::fmax(column - std::fmax(2.0f, std::floor(column * 0.2f)), 1.0f);
    const float area = meter_area_height();
    const float clip_height = std::floor(line * 0.5f);
    const float bar_top = at.y + clip_height + meter_gap();
    const float bar_bottom = at.y + area;

    for (const float mark : COLUMN_MARKS) {
        char label[16];
        snprintf(label, sizeof label, "%.0f", mark);
        const ImVec2 size = ImGui::CalcTextSize(label);
        float y = bar_bottom - meter_fill(mark) * (bar_bottom - bar_top) - size.y * 0.5f;
        y = std::fmax(at.y, std::fmin(y, bar_bottom - size.y));
        draw->AddText(ImVec2(at.x + scale_width - gap - size.x, y), colour(DIM), label);
    }
    // Every number when they fit beside each other, else every other one.
    const bool every = ImGui::CalcTextSize("16").x + 2.0f <= column;
    for (int32_t ch = 0; ch < channels; ch++) {
        const float x = at.x + scale_width + ch * column;
        const bool clipped = relaxed_load(engine_counters.clip[ch]) != 0;
        const float db = peak_db(relaxed_load(engine_counters.peak[ch]));
        draw_clip(draw, ImVec2(x, at.y), ImVec2(x + bar_width, at.y + clip_height), clipped, false);
        draw_level(draw, ImVec2(x, bar_top), ImVec2(x + bar_width, bar_bottom), db, hold_db_[ch], true);
        if (every || ch % 2 == 0) {
            char number[16];
            snprintf(number, sizeof number, "%d", (int)ch + 1);
            const float w = ImGui::CalcTextSize(number).x;
            draw->AddText(ImVec2(x + (bar_width - w) * 0.5f, bar_bottom + ImGui::GetStyle().ItemSpacing.y),
                          colour(DIM), number);
        }
        // The whole column is the clip marker's button.
        ImGui::SetCursorPos(ImVec2(start_x + scale_width + ch * column, start_y));
        char id[24];
        snprintf(id, sizeof id, "##clip%d", (int)ch);
        if (ImGui::InvisibleButton(id, ImVec2(column, area))) relaxed_store(engine_counters.clip[ch], 0);
        if (item_hook) item_hook(id);
        char held[16], tip[160];
        format_db(held, sizeof held, hold_db_[ch], METER_FLOOR_DB);
        snprintf(tip, sizeof tip,
                 clipped ? "Channel %d: peak %s dB. It reached full scale: lower Gain dB. Click to clear."
                         : "Channel %d: peak %s dB. It has not reached full scale since it was last cleared.",
                 (int)ch + 1, held);
        item_tooltip(tip);
    }
}

// The meters' area and the row under it, which holds the dB scale (rows) or
// the channel numbers (columns).
void StatusView::draw_meters(int32_t channels, const std::function<void(const char *)> &item_hook) {
    if (channels < 1) return;
    if (channels > MAX_CHANNELS) channels = MAX_CHANNELS;
    if (channels > METER_ROWS) {
        draw_meter_columns(channels, item_hook);
        return;
    }
    // Fewer channels get thicker rows, up to half a line more, and the scale
    // follows the last of them.
    const float line = ImGui::GetTextLineHeight();
    const float top = ImGui::GetCursorPosY();
    const float x = ImGui::GetCursorPosX();
    const float row = std::floor(std::fmin((meter_area_height() - (channels - 1) * meter_gap()) / (float)channels,
                                           line * 1.5f));
    for (int32_t ch = 0; ch < channels; ch++) {
        ImGui::SetCursorPos(ImVec2(x, top + ch * (row + meter_gap())));
        draw_meter_row(ch, row, item_hook);
    }

    // The scale under the bars, where a row's bar lies.
    ImDrawList *draw = ImGui::GetWindowDrawList();
    const float gap = ImGui::GetStyle().ItemInnerSpacing.x;
    ImGui::SetCursorPos(ImVec2(x, top));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float number_width = ImGui::CalcTextSize("16").x;
    const float db_width = ImGui::CalcTextSize("-60.0").x;
    const float clip_width = ImGui::CalcTextSize("CLIP").x + 2.0f * ImGui::GetStyle().FramePadding.x;
    const float bar_x = at.x + number_width + gap;
    const float bar_width = std::fmax(width - number_width - db_width - clip_width - 3.0f * gap, 4.0f);
    const float y = at.y + channels * row + (channels - 1) * meter_gap() + ImGui::GetStyle().ItemSpacing.y;
    float taken[sizeof SCALE_MARKS / sizeof *SCALE_MARKS][2];
    int taken_count = 0;
    for (const float mark : SCALE_MARKS) {
        char label[16];
        snprintf(label, sizeof label, mark == 0.0f ? "0 dB" : "%.0f", mark);
        const float w = ImGui::CalcTextSize(label).x;
        const float tick = bar_x + meter_fill(mark) * bar_width;
        const float left = std::fmax(bar_x - number_width, std::fmin(tick - w * 0.5f, bar_x + bar_width + db_width - w));
        const float right = left + w;
        bool free = true;
        for (int i = 0; i < taken_count; i++)
            if (left < taken[i][1] + gap && right + gap > taken[i][0]) free = false;
        if (!free) continue;
        taken[taken_count][0] = left;
        taken[taken_count][1] = right;
        taken_count++;
        draw->AddLine(ImVec2(tick, y - 2.0f), ImVec2(tick, y + 1.0f), colour(DIM));
        draw->AddText(ImVec2(left, y + 1.0f), colour(DIM), label);
    }
}

// Voices and load, lateness and restarts, what came in and what was dropped.
void StatusView::draw_counts(double now, const std::function<void(const char *)> &item_hook) {
    const float line = ImGui::GetTextLineHeight();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float width = ImGui::GetContentRegionAvail().x;
    float y = ImGui::GetCursorPosY();
    const float x = ImGui::GetCursorPosX();
    auto row = [&]() {
        ImGui::SetCursorPos(ImVec2(x, y));
        y += line + spacing;
    };
    char text[512], a[16], b[16], c[16];

    row();
    format_count(a, sizeof a, (uint32_t)relaxed_load(engine_counters.waiting));
    format_count(b, sizeof b, (uint32_t)relaxed_load(engine_counters.loading));
    format_count(c, sizeof c, relaxed_load(engine_counters.stolen));
    // Of the polyphony; the block the driver granted, and what the limiter
    // took off in the last block when it is on.
    int voices_n = snprintf(text, sizeof text, "voices %d / %d   stolen %s   waiting %s   loading %s   block %d",
                     (int)relaxed_load(active_sounds), (int)relaxed_load(polyphony), c, a, b, (int)block_granted);
    if (relaxed_load(limiter_on) && voices_n > 0 && voices_n < (int)sizeof text) {
        const float g = relaxed_load(engine_counters.limiter_gain);
        const double cut = g > 0 ? -20.0 * std::log10((double)g) : 0.0;
        snprintf(text + voices_n, sizeof text - (size_t)voices_n, "   limiter -%.1f dB", cut);
    }
    fitted_text(text);
    item_tooltip(block_granted != block_asked
                     ? "Sounds playing of the polyphony; stolen: playing sounds shortened to make room. The driver "
                       "granted another block size than the one asked."
                     : "Sounds playing of the polyphony; stolen: playing sounds shortened to make room; the frames "
                       "of each audio block; the limiter's gain reduction.");

    // In whole percent, as the text shows it: a bar that moved by a pixel's
    // fraction every frame would make every frame a new one to draw.
    row();
    const float load = std::round(relaxed_load(engine_counters.dsp_load) * 100) / 100;
    const float load_max = std::round(counters_window_max(engine_counters.dsp_load_max) * 100) / 100;
    char overlay[48];
    snprintf(overlay, sizeof overlay, "DSP %.0f%%  (max %.0f%% in 10 s)", load * 100, load_max * 100);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, load_max > 0.8f ? RED : load_max > 0.5f ? YELLOW : GREEN);
    ImGui::ProgressBar(load, ImVec2(-1, line), overlay);
    ImGui::PopStyleColor();
    item_tooltip("Share of each audio block's time spent rendering it. Near 100%, sound drops out.");

    // Whether the audio keeps up: the restarts keep their place at the right
    // end, and the lateness takes what is left.
    row();
    const ImVec4 normal = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    format_count(a, sizeof a, restarts_);
    char restarts[48];
    snprintf(restarts, sizeof restarts, "clock restarts %s", a);
    const float restarts_width = ImGui::CalcTextSize(restarts).x;
    const float late_max = counters_window_max(engine_counters.late_max);
    format_count(a, sizeof a, late_);
    if (late_max > 0) {
        char lateness[160];
        format_lateness(lateness, sizeof lateness, late_max, relaxed_load(engine_counters.late_stamp));
        snprintf(text, sizeof text, "late starts %s, up to %s", a, lateness);
    } else {
        snprintf(text, sizeof text, "late starts %s", a);
    }
    const ImVec4 late_colour = late_rising(now) ? AMBER : normal;
    fitted_text(text, width - restarts_width - 2.0f * ImGui::GetStyle().ItemSpacing.x, &late_colour,
                "Sounds started more than one audio block after their time: their messages came late. After "
                "\"up to\", the latest of the last 10 s.");
    if (item_hook) item_hook("##late");
    ImGui::SameLine(x + width - restarts_width, 0.0f);
    ImGui::TextColored(restarts_rising(now) ? AMBER : normal, "%s", restarts);
    item_tooltip("Times the audio output fell behind and its clock restarted (xrun).");

    // What came in and what played; the drop causes after it, on one line.
    row();
    format_count(a, sizeof a, received_);
    format_count(b, sizeof b, relaxed_load(engine_counters.played));
    snprintf(text, sizeof text, "/play received %s, played %s", a, b);
    ImGui::TextUnformatted(text);
    item_tooltip("Messages to /play since Start, and the sounds that started from them.");
    ImGui::SameLine(0.0f, ImGui::CalcTextSize("  ").x);
    uint32_t total = 0;
    for (int cause = 0; cause < DROP_CAUSES; cause++) total += relaxed_load(engine_counters.dropped[cause]);
    if (total == 0) {
        ImGui::TextColored(DIM, "nothing dropped");
        return;
    }
    format_count(a, sizeof a, total);
    int n = snprintf(text, sizeof text, "dropped %s:", a);
    char tip[DROP_CAUSES * (COUNTER_TEXT + 96)];
    int t = 0;
    tip[0] = '\0';
    bool first = true;
    for (int cause = 0; cause < DROP_CAUSES; cause++) {
        const uint32_t count = relaxed_load(engine_counters.dropped[cause]);
        if (count == 0) continue;
        format_count(c, sizeof c, count);
        if (n >= 0 && n < (int)sizeof text)
            n += snprintf(text + n, sizeof text - (size_t)n, "%s %s %s", first ? "" : ",", c, DROP_SHORT[cause]);
        first = false;
        char last[COUNTER_TEXT];
        counter_text_get(&engine_counters.drop_text[cause], last, sizeof last);
        if (t >= 0 && t < (int)sizeof tip) {
            if (last[0])
                t += snprintf(tip + t, sizeof tip - (size_t)t, "%sdropped %u: %s (last: %s)", t ? "\n" : "", count,
                              DROP_LABELS[cause], last);
            else
                t += snprintf(tip + t, sizeof tip - (size_t)t, "%sdropped %u: %s", t ? "\n" : "", count,
                              DROP_LABELS[cause]);
        }
    }
    fitted_text(text, 0.0f, &AMBER, tip);
    if (item_hook) item_hook("##dropped");
}

void StatusView::draw(const StatusInfo &info, double now, const std::function<void(const char *)> &item_hook) {
    follow_counters(now);
    const float line = ImGui::GetTextLineHeight();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    ImGui::BeginChild("##status", ImVec2(0.0f, height()), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Each line at its row, whatever the lines above it held.
    float y = ImGui::GetCursorPosY();
    const float x = ImGui::GetCursorPosX();
    auto row = [&](float height) {
        ImGui::SetCursorPos(ImVec2(x, y));
        y += height + spacing;
    };
    char text[768], a[16];

    // Where messages come in, and whether they do.
    row(line);
    if (info.osc_running) {
        if (info.addresses.empty()) snprintf(text, sizeof text, "listening on UDP %d", (int)info.port);
        else snprintf(text, sizeof text, "listening on UDP %d at %s", (int)info.port, info.addresses.c_str());
        fitted_text(text);
    } else if (info.osc_error.empty()) {
        fitted_text("OSC server is not running");
    } else {
        snprintf(text, sizeof text, "OSC server is not running: %s", info.osc_error.c_str());
        fitted_text(text, 0.0f, &AMBER);
    }
    row(line);
    if (info.osc_running) {
        if (last_play_ < 0) {
            ImGui::TextColored(DIM, "no /play yet");
        } else {
            format_ago(a, sizeof a, now - last_play_);
            ImGui::Text("last /play %s ago", a);
        }
        ImGui::SameLine();
        format_rate(a, sizeof a, rate_);
        ImGui::Text("  %s events/s", a);
        // What the kernel holds for a stalled server; less than asked is
        // the system's limit.
        if (info.receive_granted > 0) {
            ImGui::SameLine();
            snprintf(text, sizeof text, "  buffer %d KiB", (int)(info.receive_granted / 1024));
            char tip[192];
            snprintf(tip, sizeof tip,
                     "The OSC socket's receive buffer: %d KiB granted, %d KiB asked. It holds the messages that "
                     "arrive while Vorn is busy; a full one drops them.",
                     (int)(info.receive_granted / 1024), (int)(info.receive_asked / 1024));
            fitted_text(text, 0.0f, info.receive_granted < info.receive_asked ? &AMBER : &DIM, tip);
        }
    }

    // What the audio runs on.
    row(line);
    if (info.engine_running) {
        snprintf(text, sizeof text, "%s, %s, %d Hz, %d %s", info.backend.c_str(), info.device.c_str(),
                 (int)info.rate, (int)info.channels, noun(info.channels, "channel", "channels"));
        if (info.output_lost.empty()) {
            fitted_text(text);
        } else {
            // In the output's place, in red, while the device is gone: the
            // strip keeps its height.
            char tip[1024];
            snprintf(tip, sizeof tip,
                     "%s stopped playing. Vorn opens it again every second; meanwhile Sounds go on as if played, "
                     "unheard.", text);
            snprintf(text, sizeof text, "audio output lost: %s; retrying", info.output_lost.c_str());
            fitted_text(text, 0.0f, &RED, tip);
        }
    } else if (info.engine_error.empty()) {
        fitted_text("Audio engine is not running");
    } else {
        snprintf(text, sizeof text, "Audio engine is not running: %s", info.engine_error.c_str());
        fitted_text(text, 0.0f, &AMBER);
    }

    // The meters, for the chosen channels before Start.
    row(meter_area_height() + spacing + line);
    draw_meters(info.channels, item_hook);

    if (info.engine_running) {
        ImGui::SetCursorPos(ImVec2(x, y));
        draw_counts(now, item_hook);
    }
    ImGui::EndChild();
}
