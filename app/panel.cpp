// The control panel and its Start action.
#include "app/panel.h"

#include <SDL.h>
#include <imgui.h>
#include <lo/lo.h>
#include <portaudio.h>
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "log/log.h"
#include "record/record.h"

namespace fs = std::filesystem;

static const char *const SAMPLE_RATE_TEXTS[SAMPLE_RATE_COUNT] = {"16000", "22050", "32000", "44100",
                                                                 "48000", "88200", "96000"};
static const char *const BACKEND_TEXTS[] = {"SDL2", "PortAudio"};
static const char *const LOCKED_START_LABEL = "Restarting with new settings not yet supported";

ControlPanel control_panel;

bool draw_control_panel(bool osc_running, bool engine_running, FolderChooser &samples_chooser) {
    return control_panel.draw(osc_running, engine_running, samples_chooser);
}

void run_start_action(bool &engine_running, bool &osc_running) {
    control_panel.run_start_action(engine_running, osc_running);
}

static std::string utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

float output_gain_for(int32_t gain_db) { return audio_gain_factor((float)gain_db); }

bool proximate_folder(const fs::path &chosen, const fs::path &cwd, fs::path &out) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(chosen, ec);
    if (ec) return false;
    const fs::path base = fs::weakly_canonical(cwd, ec);
    if (ec) return false;
    const fs::path relative = target.lexically_relative(base);
    out = relative.empty() ? target : relative;
    return true;
}

// Names the library versions really in use. The folder chooser is Vorn's
// own, and folders are listed with POSIX dirent (the sample bank) and
// std::filesystem (the chooser), so lines 5 and 10 say that.
void ControlPanel::build_about_text() {
    SDL_version built;
    SDL_VERSION(&built);
    SDL_version running;
    SDL_GetVersion(&running);
    const PaVersionInfo *pa = Pa_GetVersionInfo();
    char lo_text[64] = {};
    lo_version(lo_text, sizeof lo_text, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    const char *src = src_get_version();
    const int src_length = (int)strcspn(src, " ");
    snprintf(about_text_, sizeof about_text_,
             "Vorn-%s\n"
             "using:\n"
             "- SDL %d.%d.%d (using %d.%d.%d)\n"
             "- Dear ImGui %s\n"
             "- folder chooser: Vorn's own (Dear ImGui)\n"
             "- PortAudio %d.%d.%d\n"
             "- liblo-%s\n"
             "- %s\n"
             "- %.*s\n"
             "- POSIX dirent, std::filesystem (folder listing)\n",
             VORN_VERSION, built.major, built.minor, built.patch, running.major, running.minor, running.patch,
             IMGUI_VERSION, pa->versionMajor, pa->versionMinor, pa->versionSubMinor, lo_text,
             sf_version_string(), src_length, src);
}

// What the longer setting names do, shown when the pointer rests on them.
static void tooltip(const char *text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

// Seconds between two readings of the machine's addresses: an interface
// that comes up during a set shows up this much later.
constexpr double ADDRESSES_SECONDS = 5.0;

void ControlPanel::draw_status(bool osc_running, bool engine_running) {
    const double now = ImGui::GetTime();
    StatusInfo info;
    info.osc_running = osc_running;
    info.port = port_reader();
    if (osc_running && (addresses_read_ < 0 || now - addresses_read_ >= ADDRESSES_SECONDS)) {
        char addresses[16][SERVER_ADDRESS_SIZE];
        const int32_t count = server_ipv4_addresses(addresses, 16);
        addresses_.clear();
        for (int32_t i = 0; i < count; i++) addresses_ += (i ? ", " : "") + std::string(addresses[i]);
        addresses_read_ = now;
    }
    info.addresses = addresses_;
    info.osc_error = server_error;
    if (osc_running) server_poll_drops();
    info.receive_asked = server_receive_buffer;
    info.receive_granted = server_receive_granted();
    info.engine_running = engine_running;
    info.engine_error = audio_error;
    info.backend = BACKEND_TEXTS[settings.backend_index == 1 ? 1 : 0];
    info.device = audio_device[0] ? audio_device : "default";
    info.rate = relaxed_load(engine_sample_rate);
    info.channels = relaxed_load(channel_count);
    status_.draw(info, now, item_hook);
}

// "Gain dB" stays editable while the engine plays. A typed value reaches the
// engine once the edit ends (Return, or a click elsewhere), not digit by
// digit: on the way to -30 the field reads -3 for a moment.
void ControlPanel::draw_gain(bool engine_running) {
    AppSettings &s = settings;
    // Narrow, so that "Silence all" fits beside it.
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 9.0f);
    if (ImGui::InputInt("Gain dB", &s.gain_db, 1, 100, 0) && (s.gain_db < -40 || s.gain_db > 40)) s.gain_db = -18;
    const bool editing = ImGui::IsItemActive();
    mark("Gain dB");
    tooltip("Output level, -40 to 40 dB. While playing, a new value is reached over 20 ms, without a click.");
    // An engine that runs without this panel's Start has its gain already.
    if (engine_running && engine_gain_db_ == NO_GAIN) engine_gain_db_ = s.gain_db;
    if (engine_running && !editing && s.gain_db != engine_gain_db_) {
        gain_setter(output_gain_for(s.gain_db));
        log_message(0, "output gain %d dB\n", s.gain_db);
        engine_gain_db_ = s.gain_db;
    }
}

// The settings the engine and the server take at Start, disabled while
// locked.
void ControlPanel::draw_settings(bool locked, FolderChooser &samples_chooser) {
    AppSettings &s = settings;
    ImGui::BeginDisabled(locked);
    if (s.osc_port == 0) s.osc_port = atoi(s.osc_port_text);
    if (ImGui::InputInt("OSC Port", &s.osc_port, 1, 100, 0)) {
        if (s.osc_port < 1024 || s.osc_port > 65535) s.osc_port = 7771;
        snprintf(s.osc_port_text, sizeof s.osc_port_text, "%d", s.osc_port);
    }
    mark("OSC Port");
    const int32_t backend_before = s.backend_index;
    ImGui::Combo("Audio Backend", &s.backend_index, BACKEND_TEXTS, BACKEND_COUNT);
    mark("Audio Backend");
    // Devices belong to their backend: another one starts from its default.
    if (s.backend_index != backend_before) {
        s.output_device.clear();
        s.output_device_index = -1;
    }
    draw_device_combo();
    mark("Output Device");
    if (ImGui::InputInt("Channels", &s.channels, 1, 100, 0) && (s.channels < 1 || s.channels > 16))
        s.channels = 2;
    mark("Channels");
    ImGui::Combo("Sample Rate", &s.sample_rate_index, SAMPLE_RATE_TEXTS, SAMPLE_RATE_COUNT);
    mark("Sample Rate");
    ImGui::Checkbox("Zazer Compressor", &s.compressor_on);
    mark("Zazer Compressor");
    tooltip("A compressor on the whole mix: it holds the loudest channel at a fifth of the output gain, raising "
            "quiet passages and pulling loud ones down at once.");
    ImGui::Checkbox("Shape Gain Compensation", &s.shape_gain_compensation);
    mark("Shape Gain Compensation");
    tooltip("Turns a sound down as its shape (wave shaping) goes up, so heavy shaping does not get louder.");
    ImGui::Checkbox("Late Trigger", &s.late_trigger);
    mark("Late Trigger");
    tooltip("Kept with the engine's settings; nothing depends on it yet. A message that arrives after its time "
            "starts at once either way, and counts as a late start.");
    if (ImGui::InputInt("Workers", &s.workers, 1, 100, 0) && (s.workers < 1 || s.workers > 8)) s.workers = 2;
    mark("Workers");
    tooltip("Threads that load and resample samples in the background, 1 to 8. More of them load a new kit "
            "sooner.");
    if (ImGui::Button("Samples Root Path")) samples_chooser.open();
    mark("Samples Root Path");
    ImGui::SameLine();
    ImGui::Text("%s", utf8(s.samples_root).c_str());
    ImGui::EndDisabled();
}

bool ControlPanel::draw(bool osc_running, bool engine_running, FolderChooser &samples_chooser) {
    const bool locked = osc_running || engine_running;
    bool start_requested = false;

    // The panel is the program's window: it fills it and follows its size.
    const ImGuiIO &io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::Begin("Vorn", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);

    draw_status(osc_running, engine_running);
    ImGui::Separator();

    // The two controls of a set, side by side: the level and the panic button.
    draw_gain(engine_running);
    ImGui::SameLine(0.0f, ImGui::GetFontSize() * 1.5f);
    ImGui::BeginDisabled(!engine_running);
    ImGui::Checkbox("##ReallySilence", &confirm_silence);
    mark("##ReallySilence");
    ImGui::SameLine();
    if (ImGui::Button("Silence all") && confirm_silence) {
        confirm_silence = false;
        silencer();
        log_message(0, "Silence all: every playing and waiting sound stopped\n");
    }
    mark("Silence all");
    tooltip("Fades out every playing sound at once and drops those waiting to start; new messages play as usual. "
            "Tick the box first.");
    ImGui::EndDisabled();
    ImGui::Separator();

    // Nothing below may change once a service runs: the engine took its
    // settings at Start and restarting is not supported.
    ImGui::BeginDisabled(locked);
    ImGui::Checkbox("##ReallyRestart", &confirm_start);
    mark("##ReallyRestart");
    ImGui::SameLine();
    const char *start_label = locked ? LOCKED_START_LABEL : "Start";
    if (ImGui::Button(start_label) && confirm_start) {
        start_requested = true;
        confirm_start = false;
    }
    mark(start_label);

    ImGui::EndDisabled();

    // Open at first. Locked once a service runs, they may be folded away to
    // give the log the room.
    const bool settings_shown = ImGui::CollapsingHeader("Settings", ImGuiTreeNodeFlags_DefaultOpen);
    mark("Settings");
    if (settings_shown) draw_settings(locked, samples_chooser);

    if (about_text_[0] == '\0') build_about_text();
    if (ImGui::CollapsingHeader("About")) ImGui::TextUnformatted(about_text_);
    mark("About");

    draw_record_box(engine_running);

    // The samples root at a glance in about half of what the log leaves
    // (it keeps four lines); in a crowded panel, all of it, or one line.
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float room = ImGui::GetContentRegionAvail().y - 4.0f * line;
    samples_view_.draw(settings.samples_root, room >= 8.5f * line ? std::max(8.5f * line, room * 0.55f)
                                                                  : std::max(room, 1.0f),
                       engine_running);

    // Clearing the log stays possible while the services run.
    ImGui::Checkbox("##ReallyClear", &confirm_clear);
    mark("##ReallyClear");
    ImGui::SameLine();
    if (ImGui::Button("Clear Log") && confirm_clear) {
        confirm_clear = false;
        log_clear();
    }
    mark("Clear Log");

    // "Copy" beside "Clear Log", the lines below them in the rest of the panel.
    ImGui::SameLine();
    log_view_.draw();
    ImGui::End();

    samples_chooser.display();
    take_selection(samples_chooser);
    return start_requested;
}

// "Record set" works before and after Start: before, it only says whether
// the recording starts with the engine; after, it starts and stops one, and
// shows whether one runs (a recording that failed unticks it).
void ControlPanel::draw_record_box(bool engine_running) {
    AppSettings &s = settings;
    if (engine_running) s.record_set = record_running() != 0;
    const bool was = s.record_set;
    ImGui::Checkbox("Record set", &s.record_set);
    mark("Record set");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Writes every /play message to a score file; vorn-render bounces it\n"
                          "to a WAV file with the settings it was played with.");
    if (engine_running && s.record_set != was) {
        if (s.record_set)
            start_recording(s);
        else
            record_stop();
        s.record_set = record_running() != 0;
    }
    if (record_running()) {
        ImGui::Text("recording to %s: %llu /play messages", record_path(),
                    (unsigned long long)record_written());
        const uint64_t lost = record_lost();
        if (lost > 0) {
            ImGui::SameLine();
            ImGui::TextColored(ImVec4(1.0f, 0.6f, 0.1f, 1.0f), "%llu lost", (unsigned long long)lost);
        }
    }
}

// "default" first, then the chosen backend's devices as listed when the box
// opens, so a device plugged in meanwhile shows up on the next opening.
void ControlPanel::draw_device_combo() {
    AppSettings &s = settings;
    const char *preview = s.output_device.empty() ? "default" : s.output_device.c_str();
    if (!ImGui::BeginCombo("Output Device", preview)) {
        devices_listed_ = false;
        return;
    }
    const char *backend = backend_name(s);
    if (!devices_listed_) {
        if (!devices_) devices_ = std::make_unique<OutputDeviceList>();
        if (!device_lister(backend, devices_.get()))
            log_message(0, "Output Device: cannot list the %s output devices: %s\n", backend, devices_->error);
        devices_listed_ = true;
    }
    if (ImGui::Selectable("default", s.output_device.empty())) {
        s.output_device.clear();
        s.output_device_index = -1;
    }
    mark("Output Device: default");
    for (int32_t i = 0; i < devices_->count; i++) {
        const OutputDevice &d = devices_->devices[i];
        ImGui::PushID(i);
        if (ImGui::Selectable(d.name, s.output_device == d.name && s.output_device_index == d.index)) {
            s.output_device = d.name;
            s.output_device_index = d.index;
        }
        ImGui::PopID();
        if (item_hook) mark((std::string("Output Device: ") + d.name).c_str());
    }
    ImGui::EndCombo();
}

// One confirmation is taken once: the selection is cleared whatever becomes
// of it. A folder that cannot be resolved leaves samples_root as it was.
void ControlPanel::take_selection(FolderChooser &samples_chooser) {
    if (!samples_chooser.has_selected()) return;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    fs::path chosen = samples_chooser.current_directory();
    if (!samples_chooser.selected().empty()) chosen /= samples_chooser.selected();
    fs::path root;
    if (ec)
        log_message(0, "Samples Root Path: cannot read the working directory: %s\n", ec.message().c_str());
    else if (!proximate_folder(chosen, cwd, root))
        log_message(0, "Samples Root Path: cannot resolve %s\n", chosen.c_str());
    else
        settings.samples_root = root;
    samples_chooser.clear_selected();
}

void ControlPanel::run_start_action(bool &engine_running, bool &osc_running) {
    // The gain a start gives the engine, whether or not it starts.
    if (!engine_running) engine_gain_db_ = settings.gain_db;
    starter.run(settings, engine_running, osc_running);
}
