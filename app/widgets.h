// Small pieces of Dear ImGui that the panel and the status share: a line of
// text that never runs past its width (it ends in "…" and shows the whole
// text in a tooltip), and tooltips that wrap inside the display. Main
// thread only.
#pragma once

#include <imgui.h>

// Draws text on one line within width pixels (the rest of the row when width
// is 0 or less), in colour when one is given. A text that does not fit is cut
// where it still fits with "…" ("..." when the font has no such glyph), and
// the whole text shows in a tooltip while the pointer rests on it, followed
// by tip when one is given; a text that fits shows only tip there. Returns
// true when the text was cut.
bool fitted_text(const char *text, float width = 0.0f, const ImVec4 *colour = nullptr, const char *tip = nullptr);

// A tooltip holding text, wrapped to a width that keeps it inside the
// display. Call while the item it belongs to is hovered.
void wrapped_tooltip(const char *text);

// wrapped_tooltip for the last item, when it is hovered (also while it is
// disabled).
void item_tooltip(const char *text);

// The widest a tooltip may be: about 32 characters of the font, never wider
// than the display less a margin.
float tooltip_width();
