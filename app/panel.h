// The control panel: Vorn's one Dear ImGui window, filling the program's
// window: the performer's status, the gain and the guarded "Silence all"
// that stay usable while playing, the guarded Start and "Record set"; under
// them the settings with "Save settings", the samples folder and the about
// text under a collapsed header; then the Samples view, the guarded Clear Log
// and the message log; and the Start action, which goes through the start path
// (app/start.h) with the panel's settings. Main thread only: no other thread
// touches the settings, the about text or the chooser.
//
// The layout keeps the controls of a set in place: the status has a fixed
// height, and everything that may change height (the settings, the samples
// view, the log) lies below them. Those share what the window leaves: the
// settings as much as they need, the log the rest but never less than its
// least; when even that does not fit, the panel scrolls as a whole.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/chooser.h"
#include "app/log_view.h"
#include "app/samples_view.h"
#include "app/settings.h"
#include "app/start.h"
#include "app/status.h"
#include "engine/audio.h"
#include "osc/server.h"
#include "output/output.h"
#include "record/record.h"

// The engine's output factor for a "Gain dB" value: 16 * 10^(dB / 20), the
// quotient in float, the power in double, the factor in float.
float output_gain_for(int32_t gain_db);

// One entry of the "Output Device" box: what it shows, and the device it
// picks ("" and -1 for the backend's default).
struct DeviceChoice {
    std::string label;
    std::string name;
    int32_t index = -1;
};

// The box's entries for a backend's list: "default" first, then each device
// once. The device the backend calls its default is that first entry (its
// channels shown there), so a device named "default" is not listed twice;
// devices of the same name are told apart by their host API or index. Each
// label ends with the device's channel count where the backend tells it.
std::vector<DeviceChoice> device_choices(const OutputDeviceList &list);

// Seconds the hint beside Start stays after a press with its box unticked.
constexpr double START_HINT_SECONDS = 2.0;
// The least height of the samples view, in lines: its one-line summary of
// the bank; given more, it lists the folders.
constexpr int SAMPLES_MIN_LINES = 1;
// The log's least height, in lines: as the log view keeps it.
constexpr int LOG_MIN_LINES = 3;

class ControlPanel {
public:
    ControlPanel() { samples_view_.item_hook = [this](const char *label) { mark(label); }; }
    AppSettings settings;
    // The boxes that guard Start ("##ReallyRestart"), Clear Log
    // ("##ReallyClear") and Silence all ("##ReallySilence").
    bool confirm_start = false;
    bool confirm_clear = false;
    bool confirm_silence = false;
    // The Start action's path; tests put recorders in its calls.
    Starter starter;
    // Lists a backend's output devices for the "Output Device" box, each time
    // the box is opened; tests put fakes here.
    int (*device_lister)(const char *backend, OutputDeviceList *list) = output_devices;
    // What "Gain dB" and "Silence all" call while the engine runs (the
    // engine's calls, which a recorded set also records), and where the
    // status reads the port the server listens on.
    void (*gain_setter)(float gain) = record_set_output_gain;
    void (*silencer)(void) = record_silence_all;
    int (*port_reader)(void) = server_port;
    // Called after each interactive widget with its label, so that tests can
    // find widgets with ImGui::GetItemRectMin/Max. Empty in the program.
    std::function<void(const char *label)> item_hook;
    // The settings file "Save settings" writes: the one read at launch, or
    // the default one. Empty, the button says there is none.
    std::string settings_file;

    // Draws the panel and then the chooser; takes a confirmed chooser
    // selection into samples_root. Call between ImGui::NewFrame and
    // ImGui::Render. True only on the frame on which Start was pressed with
    // its box ticked.
    bool draw(bool osc_running, bool engine_running, FolderChooser &samples_chooser);
    // Runs the start path with the settings (see Starter::run); sets each
    // flag that comes true.
    void run_start_action(bool &engine_running, bool &osc_running);

    // The about text, built on the first draw and never changed after.
    const char *about_text() const { return about_text_; }
    const StatusView &status() const { return status_; }
    // The Samples view, for the program's wiring and for tests.
    SamplesView &samples_view() { return samples_view_; }
    // Until when, in ImGui::GetTime() seconds, a hint the panel shows is
    // timed: the frame loop keeps drawing till then, so that it goes away
    // on time.
    double redraw_until() const { return redraw_until_; }

private:
    void build_about_text();
    void draw_device_combo();
    void draw_record_row(bool engine_running);
    bool draw_start_row(bool locked, double now);
    void draw_settings_header(double now, bool locked, FolderChooser &samples_chooser);
    void save_settings(double now);
    void draw_status(bool osc_running, bool engine_running);
    void draw_gain(bool engine_running);
    void draw_settings_rows(bool locked, FolderChooser &samples_chooser);
    void take_selection(FolderChooser &samples_chooser);
    void mark(const char *label) const {
        if (item_hook) item_hook(label);
    }

    char about_text_[1024] = {};
    std::unique_ptr<OutputDeviceList> devices_;  // as listed when the box was opened
    bool devices_listed_ = false;                // the box is open and devices_ holds its list
    StatusView status_;
    LogView log_view_;
    SamplesView samples_view_;
    std::string addresses_;            // the machine's IPv4 addresses, as last read
    std::string device_text_;          // audio_device and audio_error, as last read
    std::string error_text_;
    double addresses_read_ = -1;       // when, in ImGui::GetTime() seconds
    // The "Gain dB" the running engine was last given; NO_GAIN until Start gives one.
    static constexpr int32_t NO_GAIN = INT32_MIN;
    int32_t engine_gain_db_ = NO_GAIN;
    std::vector<DeviceChoice> choices_;       // devices_ as the box lists them
    double start_hint_until_ = -1;            // the hint beside Start shows until then
    double saved_until_ = -1;                 // "Save settings" reads "Saved" until then
    double redraw_until_ = -1;
    // The settings' own height as last drawn: the region they get next.
    float settings_height_ = 1e9f;
};

// The program's one panel.
extern ControlPanel control_panel;

bool draw_control_panel(bool osc_running, bool engine_running, FolderChooser &samples_chooser);
void run_start_action(bool &engine_running, bool &osc_running);

// chosen expressed from cwd: both made weakly canonical, then chosen relative
// to cwd ("." for cwd itself), or chosen's canonical absolute form when no
// relative one exists. False, with out unchanged, when either cannot be made
// canonical.
bool proximate_folder(const std::filesystem::path &chosen, const std::filesystem::path &cwd,
                      std::filesystem::path &out);
