// The control panel: Vorn's one Dear ImGui window, filling the program's
// window: the performer's status, the gain and the guarded "Silence all"
// that stay usable while playing, the guarded Start, the settings, the
// samples folder, the about text under a collapsed header, the Samples
// view, the guarded Clear Log and the message log; and the Start action, which goes through the
// start path (app/start.h) with the panel's settings. Main thread only: no
// other thread touches the settings, the about text or the chooser.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

private:
    void build_about_text();
    void draw_device_combo();
    void draw_record_box(bool engine_running);
    void draw_status(bool osc_running, bool engine_running);
    void draw_gain(bool engine_running);
    void draw_settings(bool locked, FolderChooser &samples_chooser);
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
    double addresses_read_ = -1;       // when, in ImGui::GetTime() seconds
    // The "Gain dB" the running engine was last given; NO_GAIN until Start gives one.
    static constexpr int32_t NO_GAIN = INT32_MIN;
    int32_t engine_gain_db_ = NO_GAIN;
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
