// The message log in the window: a "Copy" button that puts the whole log on
// the clipboard and, below it, the lines, wrapped at the window's width, in a
// region that fills the rest. It reads the log in place (log_visit) and lays
// out only the lines in view, so a frame costs the same however many lines
// the log holds. Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "log/log.h"

class LogView {
public:
    // Draws the log into the space left in the current Dear ImGui window.
    // The region follows the newest line unless the user has scrolled up;
    // then it keeps the same lines in view until they scroll back to the
    // bottom. Asks for no memory once every line has been measured.
    void draw();

private:
    // What the frame knows before it reads the log.
    struct Frame {
        float width;
        float start_y;
        float scroll;
        bool following;
        double content;    // the lines' height, set while the log is read
    };
    void draw_lines();
    void lay_out(const LogLines *lines, const LogState &state, Frame &frame);
    double update(const LogLines *lines, const LogState &state, float width, float line_height, float spacing);
    void copy_to_clipboard();

    // What the last frame laid out, by the log's slots and by position from
    // the oldest line.
    float heights_[LOG_MAX_LINES] = {};      // by slot: the line's height, wrapped
    uint64_t versions_[LOG_MAX_LINES] = {};  // by slot: the version the height is of
    double tops_[LOG_MAX_LINES + 1] = {};    // by position: where each line starts
    int32_t count_ = 0;
    uint64_t changes_ = 0, dropped_ = 0, clears_ = 0;
    float width_ = 0, line_height_ = 0, spacing_ = 0;  // what the heights were measured for
    const ImFont *font_ = nullptr;
    int plain_cut_ = 0;                      // the font has no "…": cut lines end in "..."
    char shown_[LOG_SHOWN_BYTES] = {};
};
