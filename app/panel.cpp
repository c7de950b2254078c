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

#include "app/figures.h"
#include "app/settings_file.h"
#include "app/widgets.h"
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
static void tooltip(const char *text) { item_tooltip(text); }

static std::string lower(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

// " (2 channels)", or nothing when the backend does not say.
static std::string channels_text(const OutputDevice &d) {
    if (d.max_channels <= 0) return "";
    return " (" + std::to_string(d.max_channels) + " " + noun(d.max_channels, "channel", "channels") + ")";
}

std::vector<DeviceChoice> device_choices(const OutputDeviceList &list) {
    std::vector<DeviceChoice> choices;
    DeviceChoice first;
    first.label = "default";
    for (int32_t i = 0; i < list.count; i++)
        if (list.devices[i].is_default) {
            first.label += channels_text(list.devices[i]);
            break;
        }
    choices.push_back(first);
    for (int32_t i = 0; i < list.count; i++) {
        const OutputDevice &d = list.devices[i];
        // The backend's default under the name "default" is the first entry.
        if (d.is_default && lower(d.name) == "default") continue;
        int same = 0;
        for (int32_t j = 0; j < list.count; j++) same += strcmp(list.devices[j].name, d.name) == 0;
        DeviceChoice c;
        c.name = d.name;
        c.index = d.index;
        c.label = d.name;
        if (lower(d.name) == "default" || same > 1) {
            bool api_tells = d.host_api[0] != '\0';
            for (int32_t j = 0; j < list.count && api_tells; j++)
                if (j != i && strcmp(list.devices[j].name, d.name) == 0 && strcmp(list.devices[j].host_api, d.host_api) == 0)
                    api_tells = false;
            c.label += api_tells ? std::string(", ") + d.host_api : ", device " + std::to_string(d.index);
        }
        c.label += channels_text(d);
        choices.push_back(c);
    }
    return choices;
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
    // The watchdog rewrites both when it reopens a lost device; while it
    // does, the texts read last stand.
    char device[sizeof audio_device], error[sizeof audio_error];
    if (output_texts(device, sizeof device, error, sizeof error)) {
        device_text_ = device;
        error_text_ = error;
    }
    info.engine_error = error_text_;
    info.backend = BACKEND_TEXTS[settings.backend_index == 1 ? 1 : 0];
    info.device = !device_text_.empty() ? device_text_ : "default";
    info.rate = relaxed_load(engine_sample_rate);
    // Before Start the meters show the channels chosen.
    info.channels = engine_running ? relaxed_load(channel_count) : settings.channels;
    char lost[160];
    if (engine_running && output_is_lost(lost, sizeof lost)) info.output_lost = lost;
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
void ControlPanel::draw_settings_rows(bool locked, FolderChooser &samples_chooser) {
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
    // Two short settings share a row, each in half of it, so that the
    // settings fit the default window.
    const ImGuiStyle &style = ImGui::GetStyle();
    const float half = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) * 0.5f;
    const float column = half + style.ItemSpacing.x;
    const float row_x = ImGui::GetCursorPosX();
    ImGui::SetNextItemWidth(half - ImGui::CalcTextSize("Channels").x - style.ItemInnerSpacing.x);
    if (ImGui::InputInt("Channels", &s.channels, 1, 100, 0) && (s.channels < 1 || s.channels > 16))
        s.channels = 2;
    mark("Channels");
    ImGui::SameLine(row_x + column);
    ImGui::SetNextItemWidth(half - ImGui::CalcTextSize("Sample Rate").x - style.ItemInnerSpacing.x);
    ImGui::Combo("Sample Rate", &s.sample_rate_index, SAMPLE_RATE_TEXTS, SAMPLE_RATE_COUNT);
    mark("Sample Rate");
    ImGui::Checkbox("Zazer Compressor", &s.compressor_on);
    mark("Zazer Compressor");
    tooltip("A compressor on the whole mix: it holds the loudest channel at a fifth of the output gain, raising "
            "quiet passages and pulling loud ones down at once.");
    ImGui::SameLine(row_x + column);
    ImGui::Checkbox("Late Trigger", &s.late_trigger);
    mark("Late Trigger");
    tooltip("Kept with the engine's settings; nothing depends on it yet. A message that arrives after its time "
            "starts at once either way, and counts as a late start.");
    ImGui::Checkbox("Shape Gain Compensation", &s.shape_gain_compensation);
    mark("Shape Gain Compensation");
    tooltip("Turns a sound down as its shape (wave shaping) goes up, so heavy shaping does not get louder.");
    // Beside it, so that the rows below stay where they are.
    ImGui::SameLine();
    ImGui::Checkbox("Limiter", &s.limiter_on);
    mark("Limiter");
    tooltip("A peak limiter after the output gain: nothing the sound card gets goes past full scale. "
            "It delays the output by 1 ms.");
    ImGui::SetNextItemWidth(half - ImGui::CalcTextSize("Workers").x - style.ItemInnerSpacing.x);
    if (ImGui::InputInt("Workers", &s.workers, 1, 100, 0) && (s.workers < 1 || s.workers > 8)) s.workers = 2;
    mark("Workers");
    tooltip("Threads that load and resample samples in the background, 1 to 8. More of them load a new kit "
            "sooner.");
    ImGui::SameLine(row_x + column);
    ImGui::SetNextItemWidth(half - ImGui::CalcTextSize("Polyphony").x - style.ItemInnerSpacing.x);
    // A pool given as such holds the polyphony; without one it grows with it.
    const int32_t most = s.pool > 0 ? s.pool : 16384;
    if (ImGui::InputInt("Polyphony", &s.polyphony, 1, 100, 0) && (s.polyphony < 1 || s.polyphony > most))
        s.polyphony = s.polyphony < 1 ? 1 : most;
    mark("Polyphony");
    tooltip("How many sounds may play before a new one shortens the oldest. 8 keeps dense patterns tidy; "
            "raise it to layer long sounds.");
    if (ImGui::Button("Samples Root Path")) samples_chooser.open();
    mark("Samples Root Path");
    ImGui::SameLine();
    ImGui::Text("%s", utf8(s.samples_root).c_str());
    ImGui::EndDisabled();
}

// The box beside Start, Start, and for a moment after a press with the box
// unticked, what is missing.
bool ControlPanel::draw_start_row(bool locked, double now) {
    bool start_requested = false;
    // Nothing below may change once a service runs: the engine took its
    // settings at Start and restarting is not supported.
    ImGui::BeginDisabled(locked);
    ImGui::Checkbox("##ReallyRestart", &confirm_start);
    mark("##ReallyRestart");
    ImGui::SameLine();
    const char *start_label = locked ? LOCKED_START_LABEL : "Start";
    if (ImGui::Button(start_label)) {
        if (confirm_start) {
            start_requested = true;
            confirm_start = false;
            start_hint_until_ = -1;
        } else {
            start_hint_until_ = now + START_HINT_SECONDS;
            if (start_hint_until_ > redraw_until_) redraw_until_ = start_hint_until_;
        }
    }
    mark(start_label);
    ImGui::EndDisabled();
    if (!locked && now < start_hint_until_) {
        ImGui::SameLine();
        const ImVec4 amber(1.0f, 0.66f, 0.0f, 1.0f);
        fitted_text("tick the box to arm Start", 0.0f, &amber);
    }
    return start_requested;
}

// "Settings", with "Save settings" at the right end of its header.
void ControlPanel::draw_settings_header(double now, bool locked, FolderChooser &samples_chooser) {
    const bool shown =
        ImGui::CollapsingHeader("Settings", ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_AllowItemOverlap);
    mark("Settings");
    const char *label = now < saved_until_ ? "Saved###save" : "Save settings###save";
    const float width = ImGui::CalcTextSize("Save settings").x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - width - ImGui::GetStyle().FramePadding.x);
    if (ImGui::SmallButton(label)) save_settings(now);
    mark("Save settings");
    tooltip(settings_file.empty()
                ? "No settings file can be named here: set XDG_CONFIG_HOME or HOME, or start with --config FILE."
                : ("Writes these settings, the window's size and the font scale to " + settings_file +
                   ", which Vorn reads at launch. Its comments and other lines are kept.")
                      .c_str());
    if (shown) draw_settings_rows(locked, samples_chooser);
}

void ControlPanel::save_settings(double now) {
    if (settings_file.empty()) {
        log_message(0, "Save settings: no settings file: set XDG_CONFIG_HOME or HOME, or start with --config FILE\n");
        return;
    }
    std::string error;
    if (!save_settings_file(settings_file, settings, error)) {
        log_message(0, "Save settings: %s\n", error.c_str());
        return;
    }
    log_message(0, "settings saved to %s\n", settings_file.c_str());
    saved_until_ = now + START_HINT_SECONDS;
    if (saved_until_ > redraw_until_) redraw_until_ = saved_until_;
}

bool ControlPanel::draw(bool osc_running, bool engine_running, FolderChooser &samples_chooser) {
    const bool locked = osc_running || engine_running;
    const double now = ImGui::GetTime();

    // The panel is the program's window: it fills it and follows its size,
    // and scrolls when the window is too small for it.
    const ImGuiIO &io = ImGui::GetIO();
    const ImGuiStyle &style = ImGui::GetStyle();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::Begin("Vorn", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);

    // The controls of a set: in place whatever the status says.
    draw_status(osc_running, engine_running);
    ImGui::Separator();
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
    const bool start_requested = draw_start_row(locked, now);
    draw_record_row(engine_running);

    // What is left: the settings as much as they need, then the samples
    // view, then Clear Log and the log with the rest.
    const float spacing = style.ItemSpacing.y;
    const float row = ImGui::GetFrameHeightWithSpacing();
    const float log_least = LOG_MIN_LINES * ImGui::GetTextLineHeightWithSpacing();
        const float avail = ImGui::GetContentRegionAvail().y;
    const float below = row + log_least;
    float settings_region = std::fmin(settings_height_, avail - below - spacing);
    if (settings_region < ImGui::GetFrameHeight()) settings_region = ImGui::GetFrameHeight();
    ImGui::BeginChild("##settings", ImVec2(0.0f, settings_region), false, 0);
    draw_settings_header(now, locked, samples_chooser);
    if (about_text_[0] == '\0') build_about_text();
    if (ImGui::CollapsingHeader("About")) ImGui::TextUnformatted(about_text_);
    mark("About");
    settings_height_ = ImGui::GetCursorPosY() - spacing;
    ImGui::EndChild();

    // The samples view in a region of its own, from what the settings leave
    // beyond the log's least: a little more than half of it, or its summary
    // line when that is all there is room for.
    {
        const float line = ImGui::GetTextLineHeightWithSpacing();
        const float spare = avail - settings_region - spacing - row - log_least - spacing;
        const float samples = spare >= 2.0f * SAMPLES_MIN_LINES * line ? std::floor(spare * 0.55f)
                                                                       : SAMPLES_MIN_LINES * line;
        if (spare >= SAMPLES_MIN_LINES * line) samples_view_.draw(settings.samples_root, samples, engine_running);
    }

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
// shows beside it whether one runs (a recording that failed unticks it).
void ControlPanel::draw_record_row(bool engine_running) {
    AppSettings &s = settings;
    if (engine_running) s.record_set = record_running() != 0;
    const bool was = s.record_set;
    ImGui::Checkbox("Record set", &s.record_set);
    mark("Record set");
    tooltip("Writes every /play message to a score file; vorn-render bounces it to a WAV file with the settings it "
            "was played with.");
    if (engine_running && s.record_set != was) {
        if (s.record_set)
            start_recording(s);
        else
            record_stop();
        s.record_set = record_running() != 0;
    }
    const ImVec4 dim(0.55f, 0.55f, 0.55f, 1.0f);
    if (record_running()) {
        char count[16], text[1200];
        const uint64_t written = record_written();
        format_count(count, sizeof count, written);
        int n = snprintf(text, sizeof text, "%s /play %s to %s", count, noun((long long)written, "message", "messages"),
                         record_path());
        const uint64_t lost = record_lost();
        if (lost > 0 && n > 0 && n < (int)sizeof text) {
            format_count(count, sizeof count, lost);
            snprintf(text + n, sizeof text - (size_t)n, ", %s lost", count);
        }
        ImGui::SameLine();
        const ImVec4 amber(1.0f, 0.6f, 0.1f, 1.0f);
        fitted_text(text, 0.0f, lost > 0 ? &amber : nullptr);
        mark("##recording");
    } else if (!engine_running && s.record_set) {
        ImGui::SameLine();
        fitted_text(s.record_file.empty() ? "from Start on" : ("from Start on, to " + s.record_file).c_str(), 0.0f,
                    &dim);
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
        choices_ = device_choices(*devices_);
        devices_listed_ = true;
    }
    for (size_t i = 0; i < choices_.size(); i++) {
        const DeviceChoice &c = choices_[i];
        ImGui::PushID((int)i);
        const bool chosen = c.name.empty() ? s.output_device.empty()
                                           : s.output_device == c.name && s.output_device_index == c.index;
        if (ImGui::Selectable(c.label.c_str(), chosen)) {
            s.output_device = c.name;
            s.output_device_index = c.index;
        }
        ImGui::PopID();
        if (item_hook) mark((std::string("Output Device: ") + (c.name.empty() ? "default" : c.name)).c_str());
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
