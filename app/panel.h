// The control panel: Vorn's one Dear ImGui window, filling the program's
// window: the performer's status, the gain and the guarded "Silence all"
// that stay usable while playing, the guarded Start, the settings, the
// samples folder, the guarded Clear Log, the about text under a collapsed
// header and the message log; and the Start action that hands the settings
// to the engine and starts the OSC server. Main thread only: no other thread
// touches the settings, the about text or the chooser.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/chooser.h"
#include "app/log_view.h"
#include "app/status.h"
#include "engine/audio.h"
#include "osc/server.h"
#include "output/output.h"
#include "record/record.h"

// The settings the panel edits. They live only in memory and reach the
// engine once, at Start.
struct PanelSettings {
    char osc_port_text[64] = {};       // main writes "7771"; handed to server_init
    int32_t osc_port = 0;              // 0 until the first frame reads osc_port_text
    int32_t backend_index = 0;         // 0 "SDL2", 1 "PortAudio"
    std::string output_device;         // as the backend lists it; "" for its default
    int32_t output_device_index = -1;  // the backend's index of output_device
    int32_t channels = 2;
    int32_t sample_rate_index = 3;     // into SAMPLE_RATES: 44100
    bool compressor_on = true;
    bool shape_gain_compensation = false;
    int32_t gain_db = -18;
    bool late_trigger = true;
    int32_t workers = 2;
    std::filesystem::path samples_root = "./samples/";
    bool preload = false;              // no widget: only the command line and the file set it
    // "Record set": ticked before Start, the recording starts with the
    // engine; ticked after, at once. record_file is --record's FILE; empty,
    // the recorder names the file by the date and time.
    bool record_set = false;
    std::string record_file;
    bool confirm_start = false;        // the "##ReallyRestart" box guarding Start
    bool confirm_clear = false;        // the "##ReallyClear" box guarding Clear Log
    bool confirm_silence = false;      // the "##ReallySilence" box guarding Silence all
};

constexpr int SAMPLE_RATE_COUNT = 7;
extern const int32_t SAMPLE_RATES[SAMPLE_RATE_COUNT];
// The drivers' names by backend_index.
constexpr int BACKEND_COUNT = 2;
extern const char *const BACKEND_NAMES[BACKEND_COUNT];

// The engine's output factor for a "Gain dB" value: 16 * 10^(dB / 20), the
// quotient in float, the power in double, the factor in float.
float output_gain_for(int32_t gain_db);

class ControlPanel {
public:
    PanelSettings settings;
    // What the Start action calls; tests put recorders here.
    int (*engine_start)(EngineSettings *settings) = audio_init;
    int (*server_start)(const char *port) = server_init;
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
    // Clears the log, fills an EngineSettings and starts whichever of the
    // engine and the OSC server does not run yet; sets each flag that comes
    // true. With "Record set" ticked, the recording starts between the two,
    // so its header names the engine's settings and it has the first
    // message.
    void run_start_action(bool &engine_running, bool &osc_running);

    // The about text, built on the first draw and never changed after.
    const char *about_text() const { return about_text_; }
    const StatusView &status() const { return status_; }

private:
    void build_about_text();
    void draw_device_combo();
    void draw_record_box(bool engine_running);
    void start_recording();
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
