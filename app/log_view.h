// The message log in the window: a "Copy" button that puts the whole log on
// the clipboard, each line with its date and time, a "details" box that
// shows or hides the details (dim when shown) and, below them, the lines,
// each after its time of day ("21:07:09.042"), wrapped at the window's
// width, in a region that fills the rest. It reads the log in place
// (log_visit) and lays out only the lines in view, so a frame costs the same
// however many lines the log holds. Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "log/log.h"

class LogView {
public:
    // Draws the log into the space left in the current Dear ImGui window.
    // The region follows the newest line unless the user has scrolled up;
    // then it keeps the same lines in view until they scroll back to the
    // bottom. Asks for no memory once every line has been measured. Also
    // gives the log its tick, so that a flood's summary comes when it stops.
    void draw();
    // Whether details are shown; the "details" box sets it.
    bool details() const { return details_; }
    void set_details(bool shown) { details_ = shown; }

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
    // How lines are shown: after their time of day, and cut with "..." when
    // the font has no "…".
    int32_t flags() const { return LOG_SHOW_TIME | (plain_cut_ ? LOG_SHOW_PLAIN_CUT : 0); }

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
    bool details_ = true;                    // details shown (dim), or hidden
    bool measured_details_ = true;           // what the heights were measured with
    char shown_[LOG_SHOWN_BYTES] = {};
};
