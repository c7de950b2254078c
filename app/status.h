// The performer's view at the top of the panel: where Vorn listens and
// whether "/play" messages arrive, what the audio runs on, a level meter per
// output channel, the voices, the DSP load, late starts and clock restarts,
// and what was dropped and why. It reads the engine's counters, which the
// engine's threads write, and derives the rest (rates, peak hold, how long
// ago) from what it reads frame after frame. Main thread only.
//
// The strip has one height whatever it shows, so that the controls under it
// never move: each line has its row, texts too long for it end in "…" with
// the whole text in a tooltip, and the meters share one area whatever the
// channel count (a row each up to 4 channels, columns beyond).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/audio.h"

// What the status shows besides the engine's counters; the panel fills it.
struct StatusInfo {
    bool osc_running = false;
    int32_t port = 0;                  // the UDP port the server listens on
    std::string addresses;             // where it is reached: "127.0.0.1, 192.168.1.20"
    std::string osc_error;             // why the server does not run, when it was tried
    int32_t receive_asked = 0;         // bytes of receive buffer asked for its socket
    int32_t receive_granted = 0;       // and granted; 0 when it does not run
    bool engine_running = false;
    std::string engine_error;          // why the engine does not run, when it was tried
    std::string backend;               // "SDL2" or "PortAudio"
    std::string device;                // as the backend names it
    int32_t rate = 0;                  // the rate granted
    int32_t channels = 0;              // granted; the chosen count before Start
    std::string output_lost;           // why the output is lost; "" while it plays
};

// Seconds a meter holds its highest peak.
constexpr double PEAK_HOLD_SECONDS = 1.5;
// The meters' range in dBFS: from METER_FLOOR_DB (empty) to 0 (full).
constexpr float METER_FLOOR_DB = -60.0f;
// Seconds a count that rose stays amber.
constexpr double RISE_SECONDS = 5.0;

// dBFS of a peak magnitude; METER_FLOOR_DB for silence and anything below.
float peak_db(float peak);

class StatusView {
public:
    StatusView() {
        for (float &db : hold_db_) db = METER_FLOOR_DB;
    }
    // Draws the status into the current window, in a region of height()
    // pixels. now is the time in seconds on a clock that only moves forward
    // (the frame loop's); tests pass their own. item_hook, when set, is called
    // after each clip marker with its label ("##clip0" ...), after the late
    // starts ("##late") and after the drops ("##dropped"), as the panel does
    // for its widgets.
    void draw(const StatusInfo &info, double now, const std::function<void(const char *)> &item_hook = nullptr);
    // The strip's height in the current font and style, the same for any
    // state and channel count.
    static float height();

    // What the view derives, for tests.
    float held_db(int32_t channel) const { return hold_db_[channel]; }
    double events_per_second() const { return rate_; }
    // Seconds since the last "/play" arrived, or -1 when none has.
    double since_last_play(double now) const { return last_play_ < 0 ? -1 : now - last_play_; }
    bool late_rising(double now) const { return now < late_amber_until_; }
    bool restarts_rising(double now) const { return now < restarts_amber_until_; }

private:
    void follow_counters(double now);
    void draw_meter_row(int32_t channel, float row_height, const std::function<void(const char *)> &item_hook);
    void draw_meter_columns(int32_t channels, const std::function<void(const char *)> &item_hook);
    void draw_meters(int32_t channels, const std::function<void(const char *)> &item_hook);
    void draw_counts(double now, const std::function<void(const char *)> &item_hook);

    bool started_ = false;             // counters seen at least once
    uint32_t received_ = 0;            // "/play" messages at the last look
    double last_play_ = -1;            // when the last one was seen arriving
    double rate_ = 0;                  // messages per second over the last second or so
    uint32_t rate_count_ = 0;          // received at rate_time_
    double rate_time_ = 0;
    uint32_t late_ = 0, restarts_ = 0;
    double late_amber_until_ = -1, restarts_amber_until_ = -1;
    float hold_db_[MAX_CHANNELS];
    double hold_until_[MAX_CHANNELS] = {};
};
