// Lines that fit and tooltips that stay on screen.
#include "app/widgets.h"

#include <cstdio>
#include <cstring>

// Cut texts are put together here; longer texts are cut at its size anyway.
constexpr size_t FITTED_BYTES = 1024;

// The wrap position is 32 font sizes, or the display's width less its padding when that is
// smaller, but at least 4 font sizes: at font size 10 it is 320, or 278 when only 278 pixels are
// left.
float tooltip_width() {
    const ImGuiIO &io = ImGui::GetIO();
    const ImGuiStyle &style = ImGui::GetStyle();
    const float wanted = ImGui::GetFontSize() * 32.0f;
    const float room = io.DisplaySize.x - 2.0f * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
    // On a tiny display the room can be negative, and ImGui takes a negative wrap position as no
    // wrapping.
    if (room < ImGui::GetFontSize() * 4.0f) return ImGui::GetFontSize() * 4.0f;
    return wanted < room ? wanted : room;
}

void wrapped_tooltip(const char *text) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(tooltip_width());
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void item_tooltip(const char *text) {
    // Without the flag a disabled widget would not count as hovered and its tooltip would not
    // show.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(text);
}

// Draws the text as one item, cut with a mark if it is wider than width, and returns whether it
// was cut. A width of 0 or less means the rest of the line; colour and tip may be null.
bool fitted_text(const char *text, float width, const ImVec4 *colour, const char *tip) {
    if (width <= 0.0f) width = ImGui::GetContentRegionAvail().x;
    const char *end = text + strlen(text);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    const bool fits = ImGui::CalcTextSize(text, end).x <= width;
    if (fits) {
        ImGui::TextUnformatted(text, end);
    } else {
        ImFont *font = ImGui::GetFont();
        const bool has_ellipsis = font->FindGlyphNoFallback((ImWchar)0x2026) != nullptr;
        const char *mark = has_ellipsis ? "\xE2\x80\xA6" : "...";
        const float mark_width = ImGui::CalcTextSize(mark).x;
        // Where the text stops fitting in what the mark leaves; never inside
        // a UTF-8 sequence, since the font measures whole characters.
        const char *cut = text;
        // Where even the mark does not fit, the limit is 0: no text is kept and the mark stands
        // alone.
        font->CalcTextSizeA(ImGui::GetFontSize(), width - mark_width > 0 ? width - mark_width : 0.0f, 0.0f, text,
                            end, &cut);
        while (cut > text && cut[-1] == ' ') cut--;
        char shown[FITTED_BYTES];
        size_t n = (size_t)(cut - text);
        // Four bytes stay free for the mark's three and the terminator. This byte limit can split
        // a character, so n then steps back while the first byte left out is a UTF-8 continuation
        // byte.
        if (n > sizeof shown - 4) n = sizeof shown - 4;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
        memcpy(shown, text, n);
        snprintf(shown + n, sizeof shown - n, "%s", mark);
        ImGui::TextUnformatted(shown);
    }
    // Popped before the tooltip, which keeps the normal text colour. The hover test below refers
    // to the last item, so no other item may come between.
    if (colour) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && (!fits || tip)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(tooltip_width());
        if (!fits) ImGui::TextUnformatted(text, end);
        if (!fits && tip) ImGui::Spacing();
        if (tip) ImGui::TextUnformatted(tip);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    return !fits;
}
