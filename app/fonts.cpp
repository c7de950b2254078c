// The window's font, built at the size its scale asks for.
#include "app/fonts.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/settings.h"
#include "log/log.h"

const char *const UI_FONT_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace {

// The scales Ctrl + and Ctrl - step through.
const float SCALE_STEPS[] = {0.75f, 0.9f, 1.0f, 1.1f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f};

// Latin-1 and the few signs the window's texts use beyond it: dashes,
// quotes, "…", arrows and the minus sign.
const ImWchar GLYPHS[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201F, 0x2022, 0x2022,
                          0x2026, 0x2026, 0x2190, 0x2193, 0x2212, 0x2212, 0};

// A TrueType or OpenType font starts with one of these; anything else would
// stop the atlas's builder.
bool looks_like_font(const std::vector<char> &bytes) {
    if (bytes.size() < 12) return false;
    const unsigned char *b = (const unsigned char *)bytes.data();
    return (b[0] == 0 && b[1] == 1 && b[2] == 0 && b[3] == 0) || memcmp(b, "true", 4) == 0 ||
           memcmp(b, "OTTO", 4) == 0;
}

// The file's bytes, or why they cannot be had.
bool read_font(const std::string &file, std::vector<char> &bytes, std::string &why) {
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        why = errno ? strerror(errno) : "cannot be opened";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!looks_like_font(bytes)) {
        why = "not a TrueType font";
        return false;
    }
    return true;
}

}  // namespace

float dpi_factor(float dpi) {
    if (!(dpi > ORDINARY_DPI)) return 1.0f;
    const float f = std::round(dpi / ORDINARY_DPI * 4.0f) / 4.0f;
    return f < 1.0f ? 1.0f : f > 4.0f ? 4.0f : f;
}

float next_font_scale(float scale, int direction) {
    if (direction == 0) return 1.0f;
    const int count = (int)(sizeof SCALE_STEPS / sizeof *SCALE_STEPS);
    if (direction > 0) {
        for (int i = 0; i < count; i++)
            if (SCALE_STEPS[i] > scale + 1e-3f) return SCALE_STEPS[i];
        return FONT_SCALE_MAX;
    }
    for (int i = count - 1; i >= 0; i--)
        if (SCALE_STEPS[i] < scale - 1e-3f) return SCALE_STEPS[i];
    return FONT_SCALE_MIN;
}

bool UiFont::build(float scale, float dpi) {
    if (!base_taken_) {
        base_style_ = ImGui::GetStyle();
        base_taken_ = true;
    }
    float factor = scale * dpi;
    if (!(factor > 0)) factor = 1.0f;
    if (factor > MOST_FONT_FACTOR) factor = MOST_FONT_FACTOR;
    const float pixels = std::round(BASE_FONT_PIXELS * factor);

    ImGuiIO &io = ImGui::GetIO();
    io.Fonts->Clear();
    std::vector<char> bytes;
    std::string why;
    bool loaded = false;
    if (read_font(file, bytes, why)) {
        // The atlas keeps the bytes and frees them with Dear ImGui's allocator.
        void *data = IM_ALLOC(bytes.size());
        memcpy(data, bytes.data(), bytes.size());
        ImFontConfig config;
        config.OversampleH = 2;
        config.OversampleV = 1;
        loaded = io.Fonts->AddFontFromMemoryTTF(data, (int)bytes.size(), pixels, &config, GLYPHS) != nullptr;
        if (!loaded) why = "not usable";
    }
    if (!loaded) {
        io.Fonts->Clear();
        ImFontConfig config;
        config.SizePixels = pixels;
        io.Fonts->AddFontDefault(&config);
        if (!fallback_logged_) {
            log_message(0, "font: cannot use %s (%s): the built-in font is used, blurred when scaled\n",
                        file.c_str(), why.c_str());
            fallback_logged_ = true;
        }
    }
    io.Fonts->Build();
    io.FontGlobalScale = 1.0f;

    ImGuiStyle &style = ImGui::GetStyle();
    style = base_style_;
    style.ScaleAllSizes(pixels / BASE_FONT_PIXELS);
    pixels_ = pixels;
    return loaded;
}
