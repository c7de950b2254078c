// The window's font and its scale: a TrueType font (Debian's
// fonts-dejavu-core) rasterised at the size the scale asks for, so that text
// stays sharp at any scale, and Dear ImGui's style scaled with it, so that
// widgets grow with their text. Without the font file the built-in font is
// used, scaled, and the log says so. Main thread only; the caller uploads
// the rebuilt font texture (the OpenGL backend's), which this knows nothing
// of.
#pragma once

#include <imgui.h>

#include <string>

// The font's file, from fonts-dejavu-core.
extern const char *const UI_FONT_FILE;
// The font's size in pixels at scale 1 on a display of ordinary DPI: that
// of Dear ImGui's built-in font, whose sizes the style's are made for.
constexpr float BASE_FONT_PIXELS = 13.0f;
// What a display of this many dots per inch counts as ordinary.
constexpr float ORDINARY_DPI = 96.0f;
// The largest factor of scale and DPI together: a font of about 100 pixels.
constexpr float MOST_FONT_FACTOR = 8.0f;

// The factor a display's reported horizontal DPI asks for: dpi / 96 to the
// nearest quarter, from 1 (no report, or a report at or below ordinary; low
// figures are mostly a screen's size misreported) to 4.
float dpi_factor(float dpi);

// The next font scale up (direction 1) or down (-1) among the steps between
// FONT_SCALE_MIN and FONT_SCALE_MAX, or 1 for direction 0. A scale between
// steps goes to the nearest step in that direction; at either end it stays.
float next_font_scale(float scale, int direction);

class UiFont {
public:
    // The font file; tests name one that is missing.
    std::string file = UI_FONT_FILE;

    // Rebuilds the current context's font atlas with one font at
    // BASE_FONT_PIXELS x scale x dpi (rounded to whole pixels, at most
    // MOST_FONT_FACTOR times the base), and sets the style to the one seen
    // at the first call, scaled by as much. Returns true when the TrueType
    // font was used; false when the built-in one stood in (logged the first
    // time). The caller then replaces the renderer's font texture.
    bool build(float scale, float dpi);

    // The font's size in pixels as last built; 0 before.
    float pixels() const { return pixels_; }

private:
    bool base_taken_ = false;
    bool fallback_logged_ = false;
    ImGuiStyle base_style_;
    float pixels_ = 0.0f;
};
