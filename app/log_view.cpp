// The message log's view: measuring lines only when they change, drawing
// only those in view (details dim, or not at all), and keeping the view on
// its lines while new ones arrive and old ones leave.
#include "app/log_view.h"

#include <imgui_internal.h>

#include <cmath>
#include <vector>

// Brings heights and tops up to date with the log: only lines that changed
// are measured, unless the width or the font changed. Returns the height of
// the lines that left the front since the last frame.
double LogView::update(const LogLines *lines, const LogState &state, float width, float line_height,
                       float spacing) {
    const ImFont *font = ImGui::GetFont();
    const int remeasure = width != width_ || line_height != line_height_ || spacing != spacing_ || font != font_ ||
                          state.clears != clears_ || details_ != measured_details_;
    if (!remeasure && state.changes == changes_) return 0.0;
    if (font != font_) {
        font_ = font;
        plain_cut_ = font->FindGlyphNoFallback((ImWchar)0x2026) == nullptr;
    }
    double shift = 0.0;
    if (state.clears == clears_ && state.dropped != dropped_) {
        const uint64_t gone = state.dropped - dropped_;
        shift = gone >= (uint64_t)count_ ? tops_[count_] : tops_[gone];
    }
    tops_[0] = 0.0;
    for (int32_t p = 0; p < state.count; p++) {
        const int32_t slot = log_line_slot(lines, p);
        const uint64_t version = log_line_version(lines, p);
        if (remeasure || versions_[slot] != version) {
            // A hidden detail takes no room at all.
            if (!details_ && log_line_level(lines, p) == LOG_DETAIL) {
                heights_[slot] = -spacing;
            } else {
                const int32_t n = log_line_shown(lines, p, shown_, flags());
                heights_[slot] = ImGui::CalcTextSize(shown_, shown_ + n, false, width).y;
            }
            versions_[slot] = version;
        }
        tops_[p + 1] = tops_[p] + heights_[slot] + spacing;
    }
    count_ = state.count;
    changes_ = state.changes;
    dropped_ = state.dropped;
    clears_ = state.clears;
    width_ = width;
    line_height_ = line_height;
    spacing_ = spacing;
    measured_details_ = details_;
    return shift;
}

// Inside the visit: the view's place and the lines in it.
void LogView::lay_out(const LogLines *lines, const LogState &state, Frame &frame) {
    const ImGuiStyle &style = ImGui::GetStyle();
    const double shift = update(lines, state, frame.width, ImGui::GetTextLineHeight(), style.ItemSpacing.y);
    frame.content = count_ ? tops_[count_] - style.ItemSpacing.y : 0.0;
    // Where the view should start this frame: at the bottom when following;
    // else on the same lines as before, moved up by the lines that left.
    double view_top = frame.scroll;
    if (frame.following) {
        // The limit Dear ImGui will compute from this frame's content.
        view_top = floor(frame.content) + 2.0 * style.WindowPadding.y - ImGui::GetWindowHeight();
        if (fabs(view_top - frame.scroll) < 1.0) view_top = frame.scroll;
    } else {
        view_top = frame.scroll - shift;
    }
    if (view_top < 0.0) view_top = 0.0;
    // The window scrolls there from the next frame on; this frame draws as
    // if it were there already, so nothing jumps for a frame.
    const float offset = (float)(frame.scroll - view_top);
    if (offset != 0.0f) ImGui::SetScrollY((float)view_top);

    const double top = view_top - frame.start_y;
    const double bottom = top + ImGui::GetWindowHeight();
    // The first line whose bottom lies below the top of the view.
    int32_t lo = 0, hi = count_;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (tops_[mid + 1] <= top)
            lo = mid + 1;
        else
            hi = mid;
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + frame.width);
    const ImVec4 dim = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
    for (int32_t p = lo; p < count_ && tops_[p] < bottom; p++) {
        const bool detail = log_line_level(lines, p) == LOG_DETAIL;
        if (detail && !details_) continue;
        const int32_t n = log_line_shown(lines, p, shown_, flags());
        ImGui::SetCursorPosY(frame.start_y + (float)tops_[p] + offset);
        if (detail) ImGui::PushStyleColor(ImGuiCol_Text, dim);
        ImGui::TextUnformatted(shown_, shown_ + n);
        if (detail) ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
}

// The lines in view, inside the log's child window.
void LogView::draw_lines() {
    Frame frame = {};
    frame.width = ImGui::GetContentRegionAvail().x;
    frame.start_y = ImGui::GetCursorPosY();
    frame.scroll = ImGui::GetScrollY();
    // Last frame's scroll limit: at it (or beyond, when the content shrank),
    // the view follows new lines.
    frame.following = frame.scroll >= ImGui::GetScrollMaxY();

    struct Visit {
        LogView *view;
        Frame *frame;
    } visit = {this, &frame};
    const int open = log_visit(
        [](const LogLines *lines, const LogState &state, void *context) {
            Visit *v = static_cast<Visit *>(context);
            v->view->lay_out(lines, state, *v->frame);
        },
        &visit);
    if (!open) return;

    // The scroll range comes from the content's height, which the lines
    // drawn with an offset would misstate: it is set to the lines' height.
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    window->DC.CursorMaxPos.y = window->DC.CursorStartPos.y + (float)frame.content;
}

// The whole log, details too, each line with its date and time as the
// program without a window writes it, so that it can be laid beside a
// recording.
void LogView::copy_to_clipboard() {
    const int32_t length = log_read(nullptr, 0, LOG_SHOW_DATE);
    std::vector<char> text((size_t)length + 1);
    log_read(text.data(), length + 1, LOG_SHOW_DATE);
    ImGui::SetClipboardText(text.data());
}

void LogView::draw() {
    log_tick();
    if (ImGui::Button("Copy")) copy_to_clipboard();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Puts the whole log on the clipboard, each line with its date and time.");
    ImGui::SameLine();
    ImGui::Checkbox("details", &details_);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Shows (dim) or hides how start-up went: the audio library's devices, the granted "
                          "rate and block, preloading.");
    // The rest of the window, but never less than a few lines.
    const float least = 3.0f * ImGui::GetTextLineHeightWithSpacing();
    const float height = ImGui::GetContentRegionAvail().y >= least ? 0.0f : least;
    // A scroll bar always, so that the width lines wrap at stays the same.
    ImGui::BeginChild("##log lines", ImVec2(0.0f, height), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
    draw_lines();
    ImGui::EndChild();
}
