// Control panel and folder chooser, driven in a headless Dear ImGui context:
// no window and no renderer, only the display size, a built font atlas and
// mouse and keyboard input fed frame by frame.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/chooser.h"
#include "app/figures.h"
#include "app/fonts.h"
#include "app/options.h"
#include "app/panel.h"
#include "app/status.h"
#include "engine/audio.h"
#include "log/log.h"
#include "output/output.h"
#include "record/record.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// A plain, case-sensitive search. An empty part is found in whatever text is given, so a check
// with an empty string proves nothing.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What the Start action handed over; the fakes below fill it.
struct StartRecord {
    int engine_calls = 0;
    int server_calls = 0;
    // A shallow copy of what the start action passed. The texts behind its pointers are kept as
    // strings of their own below, because the fake engine frees samples_root before the test gets
    // to look.
    EngineSettings engine = {};
    std::string output;
    std::string samples_root;
    std::string port;
    std::string device;        // "<none>" for the default
    // What the fakes answer: 1 for a start that worked, 0 for one that failed. A test sets them
    // after building its Ui, whose constructor puts a fresh StartRecord here.
    int engine_result = 1;
    int server_result = 1;
    // Read inside the fake server start, so it tells the order of events and not just the end
    // state: a recording begun after the server opened would leave it false.
    bool recording_at_server_start = false;
};
// The fakes are free functions, so what they see and what they answer goes through this one
// global. Each Ui constructor resets it; a second Ui in the same test wipes what the first one
// recorded.
StartRecord record;

int fake_engine_start(EngineSettings *settings) {
    record.engine_calls++;
    record.engine = *settings;
    record.output = settings->output ? settings->output : "";
    record.samples_root = settings->samples_root ? settings->samples_root : "";
    record.device = settings->device ? settings->device : "<none>";
    // The name is already kept as a string above, so the copied pointer is dropped rather than
    // left pointing into the caller's settings.
    record.engine.device = nullptr;
    // Stands in for the engine, which takes the copy over.
    free(settings->samples_root);
    // The text was freed just above, so the copy must not go on pointing at it.
    record.engine.samples_root = nullptr;
    // A line for the tests to look for: ConfirmedStartHandsTheDefaultsOver expects the log to hold
    // exactly this afterwards, which shows that the log was cleared before the engine was started
    // and not after.
    log_message(0, "engine started\n");
    return record.engine_result;
}

int fake_server_start(const char *port) {
    record.server_calls++;
    // Taken at the moment of the call. Asked after the start action has returned, it could no
    // longer tell whether the recording or the server came first.
    record.recording_at_server_start = record_running() != 0;
    record.port = port;
    return record.server_result;
}

// Each backend's devices as the "Output Device" box lists them; counts the
// listings.
int listings = 0;
// Two devices for each backend, the first one the default. Any name but "sdl2" gets the PortAudio
// list, so both entries of the backend box have different devices to show.
int fake_devices(const char *backend, OutputDeviceList *list) {
    listings++;
    // This also sets count to 0, which the loop below uses as the next free slot.
    memset(list, 0, sizeof *list);
    const bool sdl2 = strcmp(backend, "sdl2") == 0;
    const char *names[] = {sdl2 ? "Built-in Audio" : "default", sdl2 ? "Scarlett 4i4 USB" : "USB Audio CODEC"};
    for (int i = 0; i < 2; i++) {
        OutputDevice &d = list->devices[list->count++];
        // The two numberings differ so that a test can tell a device's index from its place in the
        // list: "USB Audio CODEC" is the second PortAudio entry, i = 1, but has index 4.
        d.index = sdl2 ? i : i + 3;
        snprintf(d.name, sizeof d.name, "%s", names[i]);
        d.max_channels = 4;
        d.is_default = i == 0;
    }
    return 1;
}

// What the controls of a set were asked to do while the engine runs.
std::vector<float> gains_set;
int silenced = 0;
// Keeps each value in order, so a test can check how often the engine was asked as well as what
// for.
void fake_gain_setter(float gain) { gains_set.push_back(gain); }
void fake_silencer(void) { silenced++; }
// The same port as the text the Ui constructor puts into the settings, so the status can say where
// it listens with no server open.
int fake_port(void) { return 7771; }

struct Widget {
    ImVec2 min, max;
    bool disabled;
};

// Slots of io.KeysDown picked by this test. The Ui constructor ties Dear ImGui's own Enter and A
// to them through io.KeyMap; without that a pressed slot would mean nothing to the widgets.
constexpr int KEY_ENTER = 1;
constexpr int KEY_A = 2;

// One headless Dear ImGui context with the panel and chooser as main sets
// them up. Each frame records every widget's rectangle and disabled state
// through the item hooks, and all text drawn, through Dear ImGui's own text
// capture.
class Ui {
public:
    ControlPanel panel;
    // The title is also the name of the pop-up's window, by which
    // PopUpShowsTheFoldersAndClosesOnCancel finds it, and the size is what that test compares the
    // window with.
    FolderChooser chooser{"Samples Root Path", ImVec2(350.0f, 450.0f)};
    // Both flags are handed to the panel on each frame and set by run_start_action(). A test may
    // also set them by hand to see the locked panel without a start.
    bool osc_running = false;
    bool engine_running = false;
    std::map<std::string, Widget> widgets;   // of the last frame
    std::string text;                        // of the last frame

    // Besides building the context it resets the globals the panel reads or the fakes write:
    // record, listings, gains_set, silenced, engine_counters and active_sounds. It leaves
    // channel_count, audio_error and server_error alone, so a test that changes one of those has
    // to put it back itself.
    Ui() {
        record = StartRecord();
        context_ = ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        // No ini file is read or written, so window places and sizes from one run cannot leak into
        // the next.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400.0f, 600.0f);
        // Time here is counted in frames, not by the clock: Dear ImGui adds this much per frame,
        // so 60 frames are one second however fast they run. Tests raise it to let seconds pass in
        // a few frames.
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
        io.KeyMap[ImGuiKey_A] = KEY_A;
        unsigned char *pixels = nullptr;
        int w = 0, h = 0;
        // Asking for the pixels is what builds the font atlas, and NewFrame() needs a built one.
        // The pixels themselves are not used, as nothing is put on a screen.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // The port starts as text; osc_port stays 0 until the first frame reads it from here.
        snprintf(panel.settings.osc_port_text, sizeof panel.settings.osc_port_text, "%s", "7771");
        panel.starter.engine_start = fake_engine_start;
        panel.starter.server_start = fake_server_start;
        panel.device_lister = fake_devices;
        listings = 0;
        panel.gain_setter = fake_gain_setter;
        panel.silencer = fake_silencer;
        panel.port_reader = fake_port;
        gains_set.clear();
        silenced = 0;
        engine_counters = {};
        active_sounds = 0;
        io.ClipboardUserData = this;
        // Dear ImGui hands a finished capture to the clipboard function. It is appended, not
        // assigned, because one frame can finish two captures, the panel's and the pop-up's, and
        // the second would otherwise wipe the first.
        io.SetClipboardTextFn = [](void *ui, const char *captured) {
            static_cast<Ui *>(ui)->text += std::string(captured) + "\n";
        };
        // The item functions speak of the widget submitted last, so the panel and the chooser have
        // to call their hook right after drawing the widget it names. A label reported twice in
        // one frame keeps the later rectangle.
        auto hook = [this](const char *label) {
            // The chooser reports this label for its pop-up. The capture begun in frame() covers
            // the panel's window alone, so a second one is started here, or the folder names would
            // be missing from text.
            if (strcmp(label, "##chooser") == 0) ImGui::LogToClipboard();
            widgets[label] = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                              (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0};
        };
        panel.item_hook = hook;
        chooser.item_hook = hook;
        std::error_code ec;
        // The working directory of this moment, which is why tests that use InDirectory create it
        // before their Ui.
        chooser.set_directory(fs::current_path(ec));
    }
    // The destructor's body runs before the members are destroyed, so the context goes while
    // panel, chooser and the maps its callbacks write to still exist.
    ~Ui() { ImGui::DestroyContext(context_); }

    // One frame; returns the panel's start_requested.
    bool frame() {
        // Emptied before drawing, so has() speaks of this frame alone: a widget that is no longer
        // drawn is no longer found, which the tests use to see that a box or pop-up has closed.
        widgets.clear();
        text.clear();
        ImGui::NewFrame();
        // Capture lasts until the end of the window it is running in: this
        // one takes the panel, the hook below takes the chooser's pop-up.
        ImGui::LogToClipboard();
        const bool start = panel.draw(osc_running, engine_running, chooser);
        // Ends a capture that is still running. One that already ended with its window is left as
        // it is.
        ImGui::LogFinish();
        // Completes the draw data, which stays readable until the next NewFrame(); drew_in() and
        // the checks on vertex buffers look at it in between.
        ImGui::Render();
        return start;
    }

    bool has(const std::string &label) const { return widgets.count(label) == 1; }

    // Moves to the widget's centre (or a point left within it), presses and
    // releases clicks times; true when Start was requested on any of the frames.
    bool click(const std::string &label, bool near_left = false, int clicks = 1) {
        // Reported without ending the test, and with a plain return, so that at() below does not
        // throw for a label the last frame did not draw.
        if (!has(label)) {
            ADD_FAILURE() << "no widget " << label;
            return false;
        }
        const Widget w = widgets.at(label);
        // An integer input's rectangle covers its field, the - and + buttons and the label, so the
        // centre may lie on a button. Eight pixels in from the left is inside the field.
        return click_at(ImVec2(near_left ? w.min.x + 8.0f : (w.min.x + w.max.x) * 0.5f, (w.min.y + w.max.y) * 0.5f),
                        clicks);
    }

    // The same at a point of the window.
    bool click_at(ImVec2 at, int clicks = 1) {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = at;
        // One frame with the pointer in place and the button up, so that the widget is hovered
        // before the press comes.
        bool start = frame();
        // Press and release get a frame each, since a button acts on the release over it. Further
        // clicks follow two frames apart, 1/30 s, well within Dear ImGui's default double-click
        // time of 0.3 s, so clicks = 2 makes a double click.
        for (int i = 0; i < clicks; i++) {
            io.MouseDown[0] = true;
            // The |= draws the frame even when start is already true; with || the frame would be
            // skipped and the button would stay as it was.
            start |= frame();
            io.MouseDown[0] = false;
            start |= frame();
        }
        // One more frame, so that widgets shows what the click led to.
        start |= frame();
        return start;
    }

    // Rests the pointer on the widget until a tooltip holding says shows (up
    // to a second of frames); returns the text of the last frame.
    std::string hover(const std::string &label, const std::string &says) {
        if (!has(label)) {
            ADD_FAILURE() << "no widget " << label;
            return "";
        }
        const Widget w = widgets.at(label);
        ImGui::GetIO().MousePos = ImVec2((w.min.x + w.max.x) * 0.5f, (w.min.y + w.max.y) * 0.5f);
        // Stops at the first frame that holds the text. If it does not show within the 60 frames,
        // the last frame's text is returned without it and the caller's own check fails with that
        // text.
        for (int i = 0; i < 60 && !contains(text, says); i++) frame();
        return text;
    }

    // Opens a combo box and clicks its item-th entry (from 0): the pop-up
    // lists its entries below the box, a frame's height apart.
    void pick(const std::string &combo, int item) {
        click(combo);
        // The click has already reported a missing box; returning here keeps at() from throwing on
        // top of that.
        if (!has(combo)) return;
        const Widget box = widgets.at(combo);
        // Entry 0 is aimed at one frame height below the box and entry 1 two heights below; the
        // extra height takes in the pop-up's padding above its first entry.
        click_at(ImVec2(box.min.x + 20.0f, box.max.y + (float)(item + 1) * ImGui::GetFrameHeight()));
    }

    // Enters text into an integer input with the keyboard: click into its
    // field, select all, type one character a frame, press Return.
    void type_into(const std::string &label, const std::string &typed) {
        // Aims near the left edge, since the middle of an integer input could be one of its step
        // buttons.
        click(label, true);
        ImGuiIO &io = ImGui::GetIO();
        // Ctrl+A selects the old value, so the first character typed replaces it. Without it "80"
        // would be inserted into the "7771" already there. Key and modifier are let go on a frame
        // of their own, before any character arrives.
        io.KeyCtrl = true;
        io.KeysDown[KEY_A] = true;
        frame();
        io.KeysDown[KEY_A] = false;
        io.KeyCtrl = false;
        frame();
        for (char c : typed) {
            io.AddInputCharacter((unsigned)c);
            frame();
        }
        // Return ends the edit, and that is when the panel checks the value. The key is released
        // with one more frame, so that text holds the value after the correction and the next call
        // sees a fresh press.
        io.KeysDown[KEY_ENTER] = true;
        frame();
        io.KeysDown[KEY_ENTER] = false;
        frame();
    }

private:
    ImGuiContext *context_;
};

// A newline at the end gives no extra empty line: "a\nb\n" yields two lines, not three. An empty
// line in the middle is kept.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}


// Runs the rest of a test from dir, going back when it ends.
class InDirectory {
public:
    // The folder left behind is remembered before the change. A failure is reported with EXPECT,
    // as GoogleTest's fatal checks return from the function and so cannot be used in a
    // constructor.
    explicit InDirectory(const fs::path &dir) {
        std::error_code ec;
        old_ = fs::current_path(ec);
        fs::current_path(dir, ec);
        EXPECT_FALSE(ec) << "cannot enter " << dir;
    }
    // Tests declare this object after their TempDir, so it is destroyed first and the program is
    // out of the folder before the TempDir goes. It goes back by the remembered path, which also
    // works when the folder it was in has been removed.
    ~InDirectory() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// The suites below are aliases of this fixture, which gives each group a name of its own in the
// test list. Several tests compare the whole of log_text(), so the log is opened before each test
// and shut down after it.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override { log_init(); }
    void TearDown() override { log_shutdown(); }
};

}  // namespace

// ---------------------------------------------------------------------------

using AppSettingsInput = AppTest;

// The port exists twice in the settings, as text and as number. The text is the source: the first
// draw turns it into the number and leaves it unchanged.
TEST_F(AppSettingsInput, FirstFrameShowsThePortTextAsNumber) {
    Ui ui;
    EXPECT_EQ(ui.panel.settings.osc_port, 0);
    ui.frame();
    EXPECT_EQ(ui.panel.settings.osc_port, 7771);
    // The text capture writes an integer input as its value in braces, then its two buttons, then
    // the label. Other tests compare with the same pattern.
    EXPECT_TRUE(contains(ui.text, "\n{ 7771 } [ - ] [ + ] OSC Port\n")) << ui.text;
    EXPECT_STREQ(ui.panel.settings.osc_port_text, "7771");
}

// Each limit is tried from both sides: 1024 and 65535 are kept, 1023 and 65536 are not. A value
// outside goes back to the default and not to the nearest limit: 17 channels become 2, not 16.
TEST_F(AppSettingsInput, OutOfRangeValuesFallBackToTheirDefaults) {
    struct Case {
        const char *label;
        const char *typed;
        // A pointer to a member, so that one loop can read whichever setting the case is about.
        int32_t AppSettings::*field;
        int32_t expected;
    };
    const Case cases[] = {
        {"OSC Port", "80", &AppSettings::osc_port, 7771},
        {"OSC Port", "9000", &AppSettings::osc_port, 9000},
        {"OSC Port", "1023", &AppSettings::osc_port, 7771},
        {"OSC Port", "1024", &AppSettings::osc_port, 1024},
        {"OSC Port", "65535", &AppSettings::osc_port, 65535},
        {"OSC Port", "65536", &AppSettings::osc_port, 7771},
        {"Channels", "0", &AppSettings::channels, 2},
        {"Channels", "17", &AppSettings::channels, 2},
        {"Channels", "1", &AppSettings::channels, 1},
        {"Channels", "16", &AppSettings::channels, 16},
        {"Workers", "0", &AppSettings::workers, 2},
        {"Workers", "9", &AppSettings::workers, 2},
        {"Workers", "8", &AppSettings::workers, 8},
        {"Gain dB", "41", &AppSettings::gain_db, -18},
        {"Gain dB", "-41", &AppSettings::gain_db, -18},
        {"Gain dB", "-40", &AppSettings::gain_db, -40},
        {"Gain dB", "40", &AppSettings::gain_db, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label) + " <- " + c.typed);
        // A new panel for each case, so that a default found after a bad value is not just what
        // the case before left there.
        Ui ui;
        ui.frame();
        ui.type_into(c.label, c.typed);
        EXPECT_EQ(ui.panel.settings.*c.field, c.expected);
        // The field shows the corrected value once the edit has ended.
        const std::string shown = "\n{ " + std::to_string(c.expected) + " } [ - ] [ + ] " + c.label + "\n";
        EXPECT_TRUE(contains(ui.text, shown)) << ui.text;
        // An edit of the port has to be written back to the text as well, since the text is what
        // Start hands to the server. Edits of the other fields must leave it at "7771".
        if (c.field == &AppSettings::osc_port)
            EXPECT_EQ(std::string(ui.panel.settings.osc_port_text), std::to_string(c.expected));
        else
            EXPECT_STREQ(ui.panel.settings.osc_port_text, "7771");
    }
}

// The compressor and the late trigger are on to begin with and the gain compensation is off, so
// one click on each has to flip it the other way.
TEST_F(AppSettingsInput, ChecksAndCombosChangeTheirSettings) {
    Ui ui;
    ui.frame();
    ui.click("Zazer Compressor");
    ui.click("Shape Gain Compensation");
    ui.click("Late Trigger");
    EXPECT_FALSE(ui.panel.settings.compressor_on);
    EXPECT_TRUE(ui.panel.settings.shape_gain_compensation);
    EXPECT_FALSE(ui.panel.settings.late_trigger);

    ui.pick("Audio Backend", 1);
    EXPECT_EQ(ui.panel.settings.backend_index, 1);
    EXPECT_TRUE(contains(ui.text, "PortAudio")) << ui.text;
}

TEST_F(AppSettingsInput, PanelFillsTheWindowAndFollowsItsSize) {
    Ui ui;
    ui.frame();
    // Looked up once: Dear ImGui keeps a window's record as long as its context, so the pointer
    // stays good over the frames below and shows the new place and size after each.
    ImGuiWindow *window = ImGui::FindWindowByName("Vorn");
    ASSERT_NE(window, nullptr);
    const ImVec2 sizes[] = {{400, 600}, {800, 900}, {320, 240}};
    for (const ImVec2 &size : sizes) {
        SCOPED_TRACE(testing::Message() << size.x << " x " << size.y);
        ImGui::GetIO().DisplaySize = size;
        // Moved away, it comes back: the panel is docked to the window.
        ImGui::SetWindowPos("Vorn", ImVec2(40.0f, 60.0f));
        ui.frame();
        EXPECT_FLOAT_EQ(window->Pos.x, 0.0f);
        EXPECT_FLOAT_EQ(window->Pos.y, 0.0f);
        EXPECT_FLOAT_EQ(window->Size.x, size.x);
        EXPECT_FLOAT_EQ(window->Size.y, size.y);
    }
}

// ---------------------------------------------------------------------------

using PanelAbout = AppTest;

// The expected lines are put together from what each library says of itself, so the test holds
// whichever versions are installed; the program's own version is the one fixed number.
TEST_F(PanelAbout, NamesTheLibrariesInUseOnce) {
    Ui ui;
    // The text is made on the first frame; until then it is empty, not null.
    EXPECT_STREQ(ui.panel.about_text(), "");
    ui.frame();
    const std::string about = ui.panel.about_text();
    const std::vector<std::string> lines = lines_of(about);
    ASSERT_EQ(lines.size(), 10u) << about;
    EXPECT_EQ(about.back(), '\n');

    // The version compiled against and the one running can differ when the library is loaded at
    // run time, so the line names both and the test has to ask for both.
    SDL_version built, running;
    SDL_VERSION(&built);
    SDL_GetVersion(&running);
    char sdl_line[128];
    snprintf(sdl_line, sizeof sdl_line, "- SDL %d.%d.%d (using %d.%d.%d)", built.major, built.minor, built.patch,
             running.major, running.minor, running.patch);
    const std::string src = src_get_version();

    EXPECT_EQ(lines[0], "Vorn-" VORN_VERSION);
    EXPECT_STREQ(VORN_VERSION, "1.1.0");
    EXPECT_EQ(lines[1], "using:");
    EXPECT_EQ(lines[2], sdl_line);
    EXPECT_EQ(lines[3], std::string("- Dear ImGui ") + ImGui::GetVersion());
    EXPECT_TRUE(contains(lines[4], "chooser")) << lines[4];
    // rfind() with position 0 can match at the very start and nowhere else, so this asks whether
    // the line begins with the text. The same form is used for other "starts with" checks below.
    EXPECT_TRUE(lines[5].rfind("- PortAudio 19.", 0) == 0) << lines[5];
    EXPECT_TRUE(lines[6].rfind("- liblo-0.", 0) == 0) << lines[6];
    // The search begins behind the "- ". No further space means that the name and version stand
    // alone, with nothing after them.
    EXPECT_EQ(lines[6].find(' ', 2), std::string::npos) << lines[6];
    EXPECT_EQ(lines[7], std::string("- ") + sf_version_string());
    // The library's version text goes on after a space; the panel keeps the part before it. If
    // there were no space, find() would give npos and the whole text would be expected.
    EXPECT_EQ(lines[8], "- " + src.substr(0, src.find(' ')));
    EXPECT_TRUE(contains(lines[9], "dirent") && contains(lines[9], "std::filesystem")) << lines[9];
    // Under the "About" header, closed at first; drawn as it is once opened.
    EXPECT_FALSE(contains(ui.text, lines[2])) << ui.text;
    ui.click("About");
    EXPECT_TRUE(contains(ui.text, lines[2])) << ui.text;

    // The same address after another frame shows that the text is made once and kept rather than
    // put together again on each draw. The contents are compared too, as the same buffer could
    // have been rewritten.
    const char *built_text = ui.panel.about_text();
    ui.frame();
    EXPECT_EQ(ui.panel.about_text(), built_text);
    EXPECT_EQ(std::string(ui.panel.about_text()), about);
}

// ---------------------------------------------------------------------------

using PanelStart = AppTest;

// The click reports what the panel asked for; running the start is a separate call that this test
// does not make. The zero counts therefore show that drawing the panel starts nothing by itself
// either.
TEST_F(PanelStart, UntickedBoxStartsNothing) {
    Ui ui;
    ui.frame();
    EXPECT_FALSE(ui.click("Start"));
    EXPECT_FALSE(ui.panel.confirm_start);
    EXPECT_EQ(record.engine_calls, 0);
    EXPECT_EQ(record.server_calls, 0);
}

TEST_F(PanelStart, UntickedPressSaysWhatIsMissingForTwoSeconds) {
    Ui ui;
    ui.frame();
    EXPECT_FALSE(contains(ui.text, "tick the box to arm Start")) << ui.text;
    // A time already past means that the panel asks for no further frames.
    EXPECT_LT(ui.panel.redraw_until(), ImGui::GetTime());
    EXPECT_FALSE(ui.click("Start"));
    EXPECT_TRUE(contains(ui.text, "tick the box to arm Start")) << ui.text;
    // The frame loop is told to keep drawing until the hint is gone.
    EXPECT_NEAR(ui.panel.redraw_until(), ImGui::GetTime() + 2.0, 0.1);
    ImGuiIO &io = ImGui::GetIO();
    // Half-second frames bring the 2 s within a few steps: three make 1.5 s, before the end, and
    // two more make 2.5 s, after it.
    io.DeltaTime = 0.5f;
    for (int i = 0; i < 3; i++) ui.frame();   // 1.5 s
    EXPECT_TRUE(contains(ui.text, "tick the box to arm Start")) << ui.text;
    ui.frame();
    ui.frame();                               // 2.5 s
    EXPECT_FALSE(contains(ui.text, "tick the box to arm Start")) << ui.text;
    io.DeltaTime = 1.0f / 60.0f;
    // Armed, Start needs no hint.
    ui.click("##ReallyRestart");
    EXPECT_TRUE(ui.click("Start"));
    EXPECT_FALSE(contains(ui.text, "tick the box to arm Start")) << ui.text;
}

TEST_F(PanelStart, TickedBoxRequestsStartOnceAndUnticks) {
    Ui ui;
    ui.frame();
    EXPECT_FALSE(ui.click("##ReallyRestart"));
    EXPECT_TRUE(ui.panel.confirm_start);
    EXPECT_TRUE(ui.click("Start"));
    EXPECT_FALSE(ui.panel.confirm_start);
    // The request belongs to that one frame only.
    EXPECT_FALSE(ui.frame());
    // The first Start used up the tick, so a second press without ticking again must ask for
    // nothing.
    EXPECT_FALSE(ui.click("Start"));
}

TEST_F(PanelStart, ConfirmedStartHandsTheDefaultsOver) {
    Ui ui;
    ui.frame();
    // A line that Start has to clear away; the comparison with the whole log at the end would show
    // it if it stayed.
    log_message(0, "before start\n");
    ui.click("##ReallyRestart");
    ASSERT_TRUE(ui.click("Start"));
    ui.panel.run_start_action(ui.engine_running, ui.osc_running);

    EXPECT_TRUE(ui.engine_running);
    EXPECT_TRUE(ui.osc_running);
    ASSERT_EQ(record.engine_calls, 1);
    ASSERT_EQ(record.server_calls, 1);
    EXPECT_EQ(record.output, "sdl2");
    EXPECT_EQ(record.engine.channel_count, 2);
    EXPECT_EQ(record.engine.engine_sample_rate, 44100);
    // The default of -18 dB as a factor: 16 * 10^(-18 / 20) = 16 * 0.1258925 = 2.0142806.
    EXPECT_NEAR(record.engine.output_gain, 2.0142806f, 1e-6f);
    EXPECT_TRUE(record.engine.compressor_on);
    EXPECT_TRUE(record.engine.late_trigger);
    EXPECT_FALSE(record.engine.shape_gain_compensation);
    EXPECT_EQ(record.engine.worker_count, 2);
    EXPECT_EQ(record.samples_root, "./samples/");
    EXPECT_FALSE(record.engine.preload);
    EXPECT_EQ(record.device, "<none>");
    EXPECT_EQ(record.port, "7771");
    // The log starts afresh at Start: only what the engine said since stays.
    EXPECT_EQ(log_text(), "engine started\n");
}

// The settings are written straight into the panel and no frame is drawn, so this checks the
// handover alone, without the corrections that editing a field brings.
TEST_F(PanelStart, SettingsReachTheEngineAsShown) {
    struct Case {
        int32_t backend_index, rate_index, gain_db;
        const char *output;
        int32_t rate;
        float gain;
    };
    const Case cases[] = {
        {1, 0, 0, "portaudio", 16000, 16.0f},
        {0, 1, 40, "sdl2", 22050, 1600.0f},
        {1, 2, -40, "portaudio", 32000, 0.16f},
        {0, 4, -6, "sdl2", 48000, 8.0189f},
        {0, 5, 6, "sdl2", 88200, 31.924f},
        {0, 6, -18, "sdl2", 96000, 2.0142806f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        Ui ui;
        AppSettings &s = ui.panel.settings;
        s.backend_index = c.backend_index;
        s.sample_rate_index = c.rate_index;
        s.gain_db = c.gain_db;
        s.channels = 16;
        s.workers = 8;
        s.compressor_on = false;
        s.late_trigger = false;
        s.shape_gain_compensation = true;
        s.samples_root = "kits/live";
        // The server is given this text, not osc_port. Without a frame osc_port is still 0, so a
        // start that used the number would not show up as "9000".
        snprintf(s.osc_port_text, sizeof s.osc_port_text, "%s", "9000");
        ui.panel.run_start_action(ui.engine_running, ui.osc_running);
        EXPECT_EQ(record.output, c.output);
        EXPECT_EQ(record.engine.engine_sample_rate, c.rate);
        // The tolerance grows with the value, as the factors run from 0.16 at -40 dB to 1600 at
        // +40 dB; one fixed margin would be too wide for the first or too narrow for the last.
        EXPECT_NEAR(record.engine.output_gain, c.gain, c.gain * 1e-4f);
        EXPECT_EQ(record.engine.channel_count, 16);
        EXPECT_EQ(record.engine.worker_count, 8);
        EXPECT_FALSE(record.engine.compressor_on);
        EXPECT_FALSE(record.engine.late_trigger);
        EXPECT_TRUE(record.engine.shape_gain_compensation);
        EXPECT_EQ(record.samples_root, "kits/live");
        EXPECT_EQ(record.port, "9000");
    }
}

TEST_F(PanelStart, OutputGainIsTheEnginesFactorOfTheDecibels) {
    // Bits the factor had once: -18 dB is one float step above the rounded
    // all-double value, as the engine's formula keeps it.
    struct Case { int32_t gain_db; uint32_t factor_bits; };
    // Read as floats, 0x41800000 is 16, the factor at 0 dB, and 0x44c80000 is 1600, which is 16 *
    // 10^(40 / 20).
    const Case cases[] = {{-40, 0x3e23d70au}, {-30, 0x3f0186e2u}, {-18, 0x4000e9fau},
                          {-6, 0x41004dceu},  {0, 0x41800000u},   {40, 0x44c80000u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain_db);
        Ui ui;
        ui.panel.settings.gain_db = c.gain_db;
        ui.panel.run_start_action(ui.engine_running, ui.osc_running);
        uint32_t bits;
        // The bit pattern is copied out and compared whole, since a check with a tolerance would
        // not see a difference of one float step.
        memcpy(&bits, &record.engine.output_gain, sizeof bits);
        EXPECT_EQ(bits, c.factor_bits);
    }
}

// The two starts do not depend on each other: in the third case the engine fails and the server is
// still called and ends up running. What runs already is not called a second time and stays
// running.
TEST_F(PanelStart, StartsOnlyWhatDoesNotRunAndReportsEachResult) {
    struct Case {
        bool engine_before, osc_before;
        int engine_result, server_result;
        int engine_calls, server_calls;
        bool engine_after, osc_after;
    };
    const Case cases[] = {
        {false, false, 1, 1, 1, 1, true, true},
        {false, false, 1, 0, 1, 1, true, false},
        {false, false, 0, 1, 1, 1, false, true},
        {false, false, 0, 0, 1, 1, false, false},
        {true, false, 1, 1, 0, 1, true, true},
        {false, true, 1, 1, 1, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.engine_before << c.osc_before << c.engine_result << c.server_result);
        Ui ui;
        // Set after the Ui is built, because its constructor would put both answers back to 1.
        record.engine_result = c.engine_result;
        record.server_result = c.server_result;
        ui.engine_running = c.engine_before;
        ui.osc_running = c.osc_before;
        ui.panel.run_start_action(ui.engine_running, ui.osc_running);
        EXPECT_EQ(record.engine_calls, c.engine_calls);
        EXPECT_EQ(record.server_calls, c.server_calls);
        EXPECT_EQ(ui.engine_running, c.engine_after);
        EXPECT_EQ(ui.osc_running, c.osc_after);
    }
}

// ---------------------------------------------------------------------------

using PanelLocked = AppTest;

// Either one running is enough to lock the panel; the two status lines are still told apart, so a
// server that runs without an engine is shown as just that.
TEST_F(PanelLocked, StatusLinesAndLockedLabel) {
    struct Case {
        bool osc_running, engine_running;
        const char *osc_line, *engine_line;
        bool locked;
    };
    const char *playing = "SDL2, default, 44100 Hz, 2 channels";
    const Case cases[] = {
        {false, false, "OSC server is not running", "Audio engine is not running", false},
        {false, true, "OSC server is not running", playing, true},
        {true, false, "listening on UDP 7771", "Audio engine is not running", true},
        {true, true, "listening on UDP 7771", playing, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.osc_running << c.engine_running);
        Ui ui;
        ui.osc_running = c.osc_running;
        ui.engine_running = c.engine_running;
        ui.frame();
        const std::vector<std::string> lines = lines_of(ui.text);
        // The status comes first, above the settings.
        ASSERT_GE(lines.size(), 2u) << ui.text;
        EXPECT_EQ(lines[0].rfind(c.osc_line, 0), 0u) << ui.text;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.engine_line), lines.end()) << ui.text;
        // The button has another label while the panel is locked, so exactly one of the two names
        // is found on a frame.
        EXPECT_EQ(ui.has("Start"), !c.locked);
        EXPECT_EQ(ui.has("Restarting with new settings not yet supported"), c.locked);
    }
}

TEST_F(PanelLocked, SettingsAreDisabledButClearLogIsNot) {
    const char *settings[] = {"##ReallyRestart", "Restarting with new settings not yet supported",
                              "OSC Port", "Audio Backend", "Channels", "Sample Rate", "Zazer Compressor",
                              "Shape Gain Compensation", "Late Trigger", "Workers",
                              "Output Device", "Samples Root Path"};
    Ui ui;
    // The engine alone is set running: that must already disable the OSC port and the other
    // settings, though no server runs.
    ui.engine_running = true;
    ui.frame();
    for (const char *label : settings) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(ui.has(label));
        EXPECT_TRUE(ui.widgets.at(label).disabled);
    }
    // The controls of a set, and clearing the log, stay in reach.
    for (const char *label :
         {"Record set", "##ReallyClear", "Clear Log", "Gain dB", "##ReallySilence", "Silence all"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(ui.has(label));
        EXPECT_FALSE(ui.widgets.at(label).disabled);
    }

    // Clicks on disabled widgets change nothing.
    ui.click("##ReallyRestart");
    EXPECT_FALSE(ui.panel.confirm_start);
    // Ticked by hand, as the disabled box could not be. The press that follows would be a valid
    // start on an unlocked panel, so it is the lock that stops it and not a missing tick.
    ui.panel.confirm_start = true;
    EXPECT_FALSE(ui.click("Restarting with new settings not yet supported"));
    ui.click("Zazer Compressor");
    EXPECT_TRUE(ui.panel.settings.compressor_on);
    // The click gives a disabled field no focus, so the characters typed after it go nowhere and
    // the default of 2 stays.
    ui.type_into("Channels", "4");
    EXPECT_EQ(ui.panel.settings.channels, 2);
    ui.click("Samples Root Path");
    EXPECT_FALSE(ui.chooser.is_open());
    // A disabled box must not open, and as devices are listed on opening, the count of listings
    // stays 0.
    ui.click("Output Device");
    EXPECT_FALSE(ui.has("Output Device: default"));
    EXPECT_EQ(listings, 0);
}

// Three steps in both states: without the tick the press leaves the log as it is, with it the log
// is emptied, and the tick is used up by the press.
TEST_F(PanelLocked, ClearLogNeedsItsBoxAlsoWhileRunning) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running);
        Ui ui;
        ui.engine_running = running;
        ui.osc_running = running;
        log_message(0, "loaded bd:0\n");
        ui.frame();
        EXPECT_TRUE(contains(ui.text, "loaded bd:0")) << ui.text;

        ui.click("Clear Log");
        EXPECT_EQ(log_text(), "loaded bd:0\n");
        ui.click("##ReallyClear");
        EXPECT_TRUE(ui.panel.confirm_clear);
        ui.click("Clear Log");
        EXPECT_EQ(log_text(), "");
        EXPECT_FALSE(ui.panel.confirm_clear);
        EXPECT_FALSE(contains(ui.text, "loaded bd:0")) << ui.text;
    }
}


// ---------------------------------------------------------------------------

using PanelDevices = AppTest;

// "Save settings" writes what the panel shows into the settings file, which
// then starts the next launch the same; without a file to name it says so.
TEST_F(PanelDevices, SaveSettingsWritesThePanelsSettings) {
    TempDir dir;
    // Points the option parser at the temporary folder, so that it looks for the settings file
    // there and not in the user's own configuration.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    Ui ui;
    // Neither config nor config/vorn exists yet, so saving has to make the folders as well. The
    // path must be the one parse_options() works out from XDG_CONFIG_HOME, which the check on
    // config_file confirms.
    ui.panel.settings_file = (dir / "config/vorn/vorn.conf").string();
    ui.panel.settings.window_width = 500;
    ui.panel.settings.window_height = 700;
    ui.frame();
    ui.type_into("Channels", "6");
    ui.pick("Audio Backend", 1);
    ui.type_into("Gain dB", "-9");
    // The typing and picking above may have logged something; emptied here, the log can be
    // compared as a whole with the one line that saving adds.
    log_clear();
    ui.click("Save settings");
    EXPECT_EQ(log_text(), "settings saved to " + ui.panel.settings_file + "\n");
    EXPECT_TRUE(contains(ui.text, "Saved")) << ui.text;
    LaunchOptions options;
    std::string error;
    // Just the program's name and no options, so the values found afterwards can have come from
    // nowhere but the file or the defaults, and those tested differ from the defaults.
    const char *argv[] = {"vorn"};
    ASSERT_TRUE(parse_options(1, argv, options, error, fake_devices)) << error;
    EXPECT_EQ(options.config_file, ui.panel.settings_file);
    EXPECT_EQ(options.settings.channels, 6);
    EXPECT_EQ(options.settings.backend_index, 1);
    EXPECT_EQ(options.settings.gain_db, -9);
    EXPECT_EQ(options.settings.window_width, 500);
    EXPECT_EQ(options.settings.window_height, 700);
    // The environment belongs to the whole process, so later tests in the same program would
    // otherwise still look in this folder.
    unsetenv("XDG_CONFIG_HOME");

    // settings_file is not set for this panel, so a press has nothing to write to and must say so
    // in the log.
    Ui nowhere;
    nowhere.frame();
    log_clear();
    nowhere.click("Save settings");
    EXPECT_EQ(log_text().rfind("Save settings: no settings file", 0), 0u) << log_text();
}

// The first entry stands for the backend's default, with an empty name and index -1, even when no
// device is listed. The other entries carry the device's own name and index, and their labels get
// as much added as is needed to tell them apart.
TEST(PanelDeviceChoices, EachDeviceOnceWithItsChannels) {
    auto add = [](OutputDeviceList &list, int32_t index, const char *name, int32_t channels, const char *api,
                  bool is_default) {
        // count is both the number of devices so far and the next free slot; the list has to be
        // zeroed before the first call.
        OutputDevice &d = list.devices[list.count++];
        d.index = index;
        snprintf(d.name, sizeof d.name, "%s", name);
        d.max_channels = channels;
        snprintf(d.host_api, sizeof d.host_api, "%s", api);
        d.is_default = is_default;
    };
    struct Case {
        const char *what;
        std::function<void(OutputDeviceList &)> fill;
        std::vector<std::string> labels;
        std::vector<std::pair<std::string, int32_t>> picks;  // name and index each entry picks
    };
    const Case cases[] = {
        {"PortAudio's default is named default",
         [&](OutputDeviceList &l) {
             // The default device is itself named "default", so it merges with the first entry,
             // which takes over its 32 channels, and is not listed again under index 0.
             add(l, 0, "default", 32, "ALSA", true);
             add(l, 3, "USB Audio CODEC: - (hw:1,0)", 4, "ALSA", false);
             add(l, 7, "pulse", 32, "ALSA", false);
         },
         {"default (32 channels)", "USB Audio CODEC: - (hw:1,0) (4 channels)", "pulse (32 channels)"},
         {{"", -1}, {"USB Audio CODEC: - (hw:1,0)", 3}, {"pulse", 7}}},
        {"a device named default that is not the default",
         [&](OutputDeviceList &l) {
             // This device has the name but not the role, so it is an entry of its own with the
             // host API added to tell it from the first. The first entry shows 1 channel, taken
             // from "Built-in", the actual default.
             add(l, 0, "default", 2, "JACK", false);
             add(l, 1, "Built-in", 1, "ALSA", true);
         },
         {"default (1 channel)", "default, JACK (2 channels)", "Built-in (1 channel)"},
         {{"", -1}, {"default", 0}, {"Built-in", 1}}},
        {"one name under two host APIs, and twice under one",
         [&](OutputDeviceList &l) {
             // One name under two host APIs: the API's name is enough to tell these two apart. No
             // device in this case is marked as the default, so the first label carries no channel
             // count.
             add(l, 2, "system", 2, "ALSA", false);
             add(l, 5, "system", 8, "JACK", false);
             // Name and host API are both the same here, so the device index goes into the label
             // instead. With 0 channels known, the count in brackets is left out.
             add(l, 6, "hdmi", 0, "ALSA", false);
             add(l, 8, "hdmi", 0, "ALSA", false);
         },
         {"default", "system, ALSA (2 channels)", "system, JACK (8 channels)", "hdmi, device 6", "hdmi, device 8"},
         {{"", -1}, {"system", 2}, {"system", 5}, {"hdmi", 6}, {"hdmi", 8}}},
        {"no devices", [&](OutputDeviceList &) {}, {"default"}, {{"", -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto list = std::make_unique<OutputDeviceList>();
        memset(list.get(), 0, sizeof *list);
        c.fill(*list);
        const std::vector<DeviceChoice> choices = device_choices(*list);
        // Labels and picks are gathered in two lists and compared whole, so a missing entry, an
        // extra one or a changed order fails as well as a wrong text.
        std::vector<std::string> labels;
        std::vector<std::pair<std::string, int32_t>> picks;
        for (const DeviceChoice &d : choices) {
            labels.push_back(d.label);
            picks.push_back({d.name, d.index});
        }
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(picks, c.picks);
    }
}

TEST_F(PanelDevices, BoxListsDefaultFirstThenTheBackendsDevices) {
    Ui ui;
    ui.frame();
    EXPECT_TRUE(contains(ui.text, "\n{ default } Output Device\n")) << ui.text;
    EXPECT_EQ(listings, 0);  // nothing is listed before the box opens
    ui.click("Output Device");
    ASSERT_TRUE(ui.has("Output Device: default"));
    ASSERT_TRUE(ui.has("Output Device: Scarlett 4i4 USB"));
    // The default's lower edge lies no more than a pixel below the next entry's upper edge. The
    // pixel allows for neighbouring entries whose rectangles touch.
    EXPECT_LT(ui.widgets.at("Output Device: default").max.y, ui.widgets.at("Output Device: Built-in Audio").min.y + 1);
    EXPECT_EQ(listings, 1);  // once per opening, not once per frame
    ui.click("Output Device: Scarlett 4i4 USB");
    // Name and index are both kept: the name is what the panel shows, while the index tells
    // devices of the same name apart.
    EXPECT_EQ(ui.panel.settings.output_device, "Scarlett 4i4 USB");
    EXPECT_EQ(ui.panel.settings.output_device_index, 1);
    EXPECT_FALSE(ui.has("Output Device: default"));  // closed on the pick
    EXPECT_TRUE(contains(ui.text, "Scarlett 4i4 USB")) << ui.text;
    // Reopened, it lists afresh, and "default" goes back to the default.
    ui.click("Output Device");
    EXPECT_EQ(listings, 2);
    ui.click("Output Device: default");
    EXPECT_EQ(ui.panel.settings.output_device, "");
    EXPECT_EQ(ui.panel.settings.output_device_index, -1);
}

TEST_F(PanelDevices, AnotherBackendStartsFromItsDefaultAndListsItsOwn) {
    Ui ui;
    // A device of the sdl2 list, set by hand. Its name and index 1 mean nothing to another
    // backend, so a change of backend has to drop both.
    ui.panel.settings.output_device = "Scarlett 4i4 USB";
    ui.panel.settings.output_device_index = 1;
    ui.frame();
    // Pick "PortAudio" in the backend box, as a user would.
    ui.pick("Audio Backend", 1);
    ASSERT_EQ(ui.panel.settings.backend_index, 1);
    EXPECT_EQ(ui.panel.settings.output_device, "");
    EXPECT_EQ(ui.panel.settings.output_device_index, -1);
    ui.click("Output Device");
    EXPECT_TRUE(ui.has("Output Device: USB Audio CODEC"));
    EXPECT_FALSE(ui.has("Output Device: Scarlett 4i4 USB"));
}

TEST_F(PanelDevices, FailedListingIsLoggedAndLeavesDefault) {
    Ui ui;
    // Fails the way a backend does in this program's terms: returns 0 with the reason in
    // list->error and no devices in the list.
    ui.panel.device_lister = [](const char *backend, OutputDeviceList *list) {
        memset(list, 0, sizeof *list);
        snprintf(list->error, sizeof list->error, "%s is not there", backend);
        return 0;
    };
    ui.frame();
    ui.click("Output Device");
    EXPECT_TRUE(ui.has("Output Device: default"));
    // The whole log is compared, so it also shows that the failure is logged once for the opening
    // and not again on each frame the box stays open.
    EXPECT_EQ(log_text(), "Output Device: cannot list the sdl2 output devices: sdl2 is not there\n");
}

// What the command line and the settings file give is what the panel shows
// and what Start hands over.
TEST_F(PanelDevices, OptionsFillThePanelAndReachTheEngine) {
    // An empty folder as the configuration home, so no settings file can add to what the command
    // line gives.
    TempDir config_home;
    setenv("XDG_CONFIG_HOME", config_home.str().c_str(), 1);
    // Each option differs from its default, so a value lost on the way would show. "usb" is just
    // part of a name and in another case; the parser has to find "USB Audio CODEC" with it in the
    // fake PortAudio list.
    const char *argv[] = {"vorn", "--port", "9000", "--backend", "portaudio", "--device", "usb", "--channels", "4",
                          "--rate", "48000", "--compressor", "off", "--gain-db", "-6", "--workers", "3",
                          "--samples", "kits/live", "--preload", "--shape-compensation", "on",
                          "--late-trigger", "off"};
    LaunchOptions options;
    std::string error;
    ASSERT_TRUE(parse_options((int)(sizeof argv / sizeof *argv), argv, options, error, fake_devices)) << error;
    Ui ui;
    ui.panel.settings = options.settings;
    ui.frame();
    for (const char *shown : {"\n{ 9000 } [ - ] [ + ] OSC Port\n", "PortAudio", "USB Audio CODEC",
                              "\n{ 4 } [ - ] [ + ] Channels\n", "48000", "\n{ -6 } [ - ] [ + ] Gain dB\n",
                              "\n{ 3 } [ - ] [ + ] Workers\n", "kits/live"}) {
        SCOPED_TRACE(shown);
        EXPECT_TRUE(contains(ui.text, shown)) << ui.text;
    }
    ui.panel.run_start_action(ui.engine_running, ui.osc_running);
    EXPECT_EQ(record.port, "9000");
    EXPECT_EQ(record.output, "portaudio");
    EXPECT_EQ(record.device, "USB Audio CODEC");
    // The second device of the fake PortAudio list: place 1 plus 3.
    EXPECT_EQ(record.engine.device_index, 4);
    EXPECT_EQ(record.engine.channel_count, 4);
    EXPECT_EQ(record.engine.engine_sample_rate, 48000);
    EXPECT_FALSE(record.engine.compressor_on);
    EXPECT_TRUE(record.engine.shape_gain_compensation);
    EXPECT_FALSE(record.engine.late_trigger);
    EXPECT_EQ(record.engine.worker_count, 3);
    EXPECT_TRUE(record.engine.preload);
    EXPECT_EQ(record.samples_root, "kits/live");
    EXPECT_EQ(record.engine.output_gain, 8.01899529f);  // -6 dB
    // Once started, the panel shows the same, locked.
    ui.frame();
    EXPECT_TRUE(ui.widgets.at("Output Device").disabled);
    EXPECT_TRUE(contains(ui.text, "USB Audio CODEC")) << ui.text;
    EXPECT_TRUE(ui.has("Restarting with new settings not yet supported"));
}

// ---------------------------------------------------------------------------

using PanelDuringASet = AppTest;

// Before Start a change of gain stays in the settings and Start hands it over with the rest. While
// the engine runs, the setter is called instead, once for each finished change.
TEST_F(PanelDuringASet, GainReachesTheEngineWhenItsEditEnds) {
    Ui ui;
    ui.frame();
    // Before Start the value is only a setting.
    ui.type_into("Gain dB", "-6");
    EXPECT_TRUE(gains_set.empty());
    ui.click("##ReallyRestart");
    ASSERT_TRUE(ui.click("Start"));
    ui.panel.run_start_action(ui.engine_running, ui.osc_running);
    EXPECT_EQ(record.engine.output_gain, output_gain_for(-6));
    ui.frame();
    // The engine got -6 dB with its settings, so the first frame after the start must not send the
    // same value again.
    EXPECT_TRUE(gains_set.empty());

    // Typed: one change, once Return ends the edit, not one per digit.
    log_clear();
    // Three characters are typed over several frames; "-3" on the way would be a valid gain of its
    // own and must not reach the engine.
    ui.type_into("Gain dB", "-30");
    ASSERT_EQ(gains_set.size(), 1u);
    EXPECT_EQ(gains_set[0], output_gain_for(-30));
    // Worked out by hand: 16 * 10^(-30 / 20) = 16 * 0.0316228 = 0.505964.
    EXPECT_EQ(output_gain_for(-30), 0.505964398f);
    EXPECT_EQ(log_text(), "output gain -30 dB\n");
    // The + button steps it at once; a value out of range falls back to -18.
    const Widget gain = ui.widgets.at("Gain dB");
    // The + button sits left of the label.
    const float label = ImGui::CalcTextSize("Gain dB").x + ImGui::GetStyle().ItemInnerSpacing.x;
    // Counted from the right edge: past the label and the gap before it, then half a frame height
    // more, to the middle of the square + button.
    ui.click_at(ImVec2(gain.max.x - label - ImGui::GetFrameHeight() * 0.5f, (gain.min.y + gain.max.y) * 0.5f));
    ASSERT_EQ(gains_set.size(), 2u);
    EXPECT_EQ(ui.panel.settings.gain_db, -29);
    EXPECT_EQ(gains_set[1], output_gain_for(-29));
    // 45 is above the limit of 40. The engine is sent the corrected -18 and is not sent the value
    // that was typed.
    ui.type_into("Gain dB", "45");
    ASSERT_EQ(gains_set.size(), 3u);
    EXPECT_EQ(gains_set[2], output_gain_for(-18));
    // Frames with nothing changed ask for nothing.
    for (int i = 0; i < 5; i++) ui.frame();
    EXPECT_EQ(gains_set.size(), 3u);
}

TEST_F(PanelDuringASet, SilenceAllNeedsItsBoxAndARunningEngine) {
    Ui ui;
    ui.frame();
    EXPECT_TRUE(ui.widgets.at("Silence all").disabled);
    ui.click("##ReallySilence");
    ui.click("Silence all");
    EXPECT_EQ(silenced, 0);

    ui.engine_running = true;
    ui.frame();
    EXPECT_FALSE(ui.widgets.at("Silence all").disabled);
    // Whatever the clicks before the start left in the box, it is unticked here, so that the next
    // press fails for want of the tick and for no other reason.
    ui.panel.confirm_silence = false;
    ui.click("Silence all");
    EXPECT_EQ(silenced, 0);
    log_clear();
    ui.click("##ReallySilence");
    EXPECT_TRUE(ui.panel.confirm_silence);
    ui.click("Silence all");
    EXPECT_EQ(silenced, 1);
    EXPECT_FALSE(ui.panel.confirm_silence);
    EXPECT_EQ(log_text(), "Silence all: every playing and waiting sound stopped\n");
    // The box is needed again for the next press.
    ui.click("Silence all");
    EXPECT_EQ(silenced, 1);
}

TEST_F(PanelDuringASet, LongSettingsSayWhatTheyDo) {
    struct Case { const char *label, *says; };
    const Case cases[] = {
        {"Zazer Compressor", "compressor on the whole mix"},
        {"Shape Gain Compensation", "wave shaping"},
        {"Late Trigger", "nothing depends on it yet"},
        {"Workers", "load and resample samples"},
        {"Gain dB", "over 20 ms"},
    };
    // The tooltips have to show on the locked panel too, where most of these settings are
    // disabled.
    for (bool locked : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.label << (locked ? ", locked" : ""));
            Ui ui;
            ui.engine_running = locked;
            ui.frame();
            const Widget w = ui.widgets.at(c.label);
            // Two pixels in from the right edge is on the label, away from the field and its
            // buttons.
            ImGui::GetIO().MousePos = ImVec2(w.max.x - 2.0f, (w.min.y + w.max.y) * 0.5f);
            // A tooltip shows once the pointer has rested a moment.
            for (int i = 0; i < 60 && !contains(ui.text, c.says); i++) ui.frame();
            EXPECT_TRUE(contains(ui.text, c.says)) << ui.text;
        }
    }
}

// ---------------------------------------------------------------------------

using PanelStatus = AppTest;

// The test plays the engine: it writes the shared counters itself and checks what the next frame
// makes of them. The drops add up to 2 + 1 + 1 + 3 = 7.
TEST_F(PanelStatus, ShowsCountsDropsAndWhatIsPlaying) {
    Ui ui;
    ui.engine_running = true;
    ui.osc_running = true;
    ui.frame();
    EXPECT_TRUE(contains(ui.text, "no /play yet")) << ui.text;
    EXPECT_TRUE(contains(ui.text, "nothing dropped")) << ui.text;

    relaxed_store(engine_counters.received, 7u);
    relaxed_store(engine_counters.played, 4u);
    relaxed_store(active_sounds, 12);
    relaxed_store(engine_counters.waiting, 3);
    relaxed_store(engine_counters.loading, 1);
    relaxed_store(engine_counters.stolen, 5u);
    // Two drops of one cause: the count becomes 2 and the later name, "nope:2", replaces the first
    // in the tooltip.
    counters_drop(DROP_SAMPLE, "nope:1");
    counters_drop(DROP_SAMPLE, "nope:2");
    counters_drop(DROP_UNDECODABLE, "it has 3 arguments, at least 15 are needed");
    counters_drop(DROP_TOO_EARLY, "bd, 3600.0 s ahead");
    // No reason is given with these, and their line in the tooltip has to end without a "(last:
    // ...)".
    for (int i = 0; i < 3; i++) counters_drop(DROP_KERNEL, nullptr);
    ui.frame();
    // The view notices a /play by the received count having risen since the frame before, so the
    // age is 0 on the frame that first sees the 7.
    EXPECT_TRUE(contains(ui.text, "last /play 0.0 s ago")) << ui.text;
    // Of the polyphony, not of the pool.
    EXPECT_TRUE(contains(ui.text, "voices 12 / 8   stolen 5   waiting 3   loading 1")) << ui.text;
    EXPECT_TRUE(contains(ui.text, "/play received 7, played 4")) << ui.text;
    // The causes share one line, cut to the panel's width; the pointer on it
    // shows each with its last sample name or reason.
    EXPECT_TRUE(contains(ui.text, "dropped 7: 1 undecod")) << ui.text;
    EXPECT_FALSE(contains(ui.text, "nothing dropped")) << ui.text;
    // The line itself is cut, so the pointer rests on it until the tooltip shows. Waiting for
    // "dropped 2:" tells the tooltip apart, as the line in the panel has no such text.
    const std::string tip = ui.hover("##dropped", "dropped 2:");
    EXPECT_TRUE(contains(tip, "dropped 7: 1 undecodable, 2 sample missing, 1 too far ahead, 3 by the kernel"))
        << tip;
    EXPECT_TRUE(contains(tip, "dropped 2: sample missing or failed to load (last: nope:2)")) << tip;
    EXPECT_TRUE(contains(tip, "dropped 1: undecodable (last: it has 3 arguments, at least 15 are needed)")) << tip;
    EXPECT_TRUE(contains(tip, "dropped 1: due more than a minute ahead (last: bd, 3600.0 s ahead)")) << tip;
    EXPECT_TRUE(contains(tip, "dropped 3: by the kernel (receive buffer full)\n")) << tip;
}

// Whether the frame just rendered drew anything in colour.
bool drew_in(const ImVec4 &colour) {
    // Colours are compared as packed values, so the match is exact. The faded outer vertices of
    // anti-aliased shapes do not match, but the inner ones carry the full colour.
    const ImU32 packed = ImGui::ColorConvertFloat4ToU32(colour);
    // Null before the first Render(), which the loop's condition allows for. It shows the frame
    // just rendered, so call this before the next one begins.
    const ImDrawData *data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; l++)
        for (const ImDrawVert &v : data->CmdLists[l]->VtxBuffer)
            if (v.col == packed) return true;
    return false;
}

// A lost output is said in red under the device line while it lasts, and
// the log says when it went and came back.
TEST_F(PanelStatus, LostOutputIsShownInRedUntilItIsBack) {
    const ImVec4 red(0.92f, 0.16f, 0.16f, 1.0f);
    const std::string shown = "audio output lost: the device was disconnected; retrying";
    Ui ui;
    ui.engine_running = true;
    ui.frame();
    EXPECT_FALSE(contains(ui.text, "audio output lost")) << ui.text;
    EXPECT_FALSE(drew_in(red));

    log_clear();
    // Called directly, in place of an output backend that finds its device gone. The state is
    // global, so it has to be declared back before the test ends.
    output_declare_lost("the device was disconnected");
    ui.frame();
    // In the output's place: the strip keeps its height.
    // (cut to the strip's width; its tooltip holds the whole line)
    const std::string strip = ui.text.substr(0, ui.text.find("-----"));
    // strip is the text above the first separator, which the capture writes as a row of dashes.
    // The whole text would not do, since the log further down repeats the same message.
    EXPECT_TRUE(contains(strip, "\naudio output lost: the device")) << ui.text;
    EXPECT_FALSE(contains(strip, "SDL2, default, 44100 Hz, 2 channels")) << ui.text;
    EXPECT_TRUE(drew_in(red));
    char reason[160];
    EXPECT_EQ(output_is_lost(reason, sizeof reason), 1);
    EXPECT_STREQ(reason, "the device was disconnected");

    output_declare_back();
    ui.frame();
    // The log below still holds the line; the status no longer does.
    EXPECT_FALSE(contains(ui.text.substr(0, ui.text.find("-----")), "audio output lost")) << ui.text;
    EXPECT_TRUE(contains(ui.text, "SDL2, default, 44100 Hz, 2 channels\n")) << ui.text;
    EXPECT_FALSE(drew_in(red));
    // Asked when nothing is lost, the function also empties the buffer, so the earlier reason does
    // not linger there.
    EXPECT_EQ(output_is_lost(reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, shown + "\n")) << log;
    EXPECT_TRUE(contains(log, "audio output back: ")) << log;
}

TEST_F(PanelStatus, MetersHoldTheirPeakAndAClickClearsTheClip) {
    Ui ui;
    ui.engine_running = true;
    ui.frame();
    // A marker for each open channel, counted from 0; with the usual two channels there is no
    // third.
    ASSERT_TRUE(ui.has("##clip0"));
    ASSERT_TRUE(ui.has("##clip1"));
    EXPECT_FALSE(ui.has("##clip2"));
    EXPECT_TRUE(contains(ui.text, "-inf")) << ui.text;

    // A loud block, then quiet ones: the meter holds -6 dB for 1.5 s.
    relaxed_store(engine_counters.peak[0], 0.5f);
    ui.frame();
    // A peak of 0.5 of full scale is 20 * log10(0.5) = -6.02 dB.
    EXPECT_NEAR(ui.panel.status().held_db(0), -6.02f, 0.01f);
    EXPECT_TRUE(contains(ui.text, "-6.0")) << ui.text;
    // A much quieter peak, 20 * log10(0.01) = -40 dB. For the 1.5 s of the hold it must not show;
    // after seven frames of 0.25 s, 1.75 s in all, the held value is at -40.
    relaxed_store(engine_counters.peak[0], 0.01f);
    ImGui::GetIO().DeltaTime = 0.25f;
    for (int i = 0; i < 5; i++) ui.frame();   // 1.25 s
    EXPECT_NEAR(ui.panel.status().held_db(0), -6.02f, 0.01f);
    ui.frame();
    ui.frame();                               // 1.75 s
    EXPECT_NEAR(ui.panel.status().held_db(0), -40.0f, 0.01f);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;

    // The marker shows a clip until it is clicked.
    relaxed_store(engine_counters.clip[1], 1);
    ui.frame();
    // The neighbour's marker is clicked first: it may clear its own channel only, so channel 1 is
    // still marked.
    ui.click("##clip0");
    EXPECT_EQ(relaxed_load(engine_counters.clip[1]), 1);
    ui.click("##clip1");
    EXPECT_EQ(relaxed_load(engine_counters.clip[1]), 0);
}

// ---------------------------------------------------------------------------

using PanelLayout = AppTest;

// The controls of a set keep their place whatever the status shows: the
// state before Start is the reference.
TEST_F(PanelLayout, ControlsOfASetStayPutWhateverTheStatusSays) {
    const char *controls[] = {"Gain dB", "##ReallySilence", "Silence all", "##ReallyRestart", "Record set"};
    std::map<std::string, Widget> reference;
    {
        Ui ui;
        // Two frames, because Dear ImGui learns the size of a window's contents while drawing it
        // and can use it for the layout no sooner than on the next frame.
        ui.frame();
        ui.frame();
        for (const char *c : controls) reference[c] = ui.widgets.at(c);
    }
    struct Case {
        const char *what;
        // Brings the panel and the globals into the state to be tried. It runs after the Ui is
        // built, whose constructor would clear the counters again.
        std::function<void(Ui &)> set_up;
    };
    const std::string long_error(300, 'x');
    const Case cases[] = {
        {"right after Start", [](Ui &ui) { ui.engine_running = ui.osc_running = true; }},
        {"30 drops of every cause",
         [](Ui &ui) {
             // Thirty drops for each cause there is, with a long reason, so the status has the
             // most to say on its drop line.
             ui.engine_running = ui.osc_running = true;
             for (int i = 0; i < 30; i++)
                 for (int cause = 0; cause < DROP_CAUSES; cause++)
                     counters_drop((DropCause)cause, "a reason long enough to have wrapped over two lines before");
         }},
        {"long errors",
         [&](Ui &) {
             // Both error texts are globals with a fixed size; snprintf cuts what does not fit.
             // The Ui constructor does not reset them, so the loop below empties them after each
             // case.
             snprintf(server_error, sizeof server_error, "cannot find free port %s", long_error.c_str());
             snprintf(audio_error, sizeof audio_error, "Couldn't open %s", long_error.c_str());
         }},
        {"4 channels", [](Ui &ui) { ui.engine_running = ui.osc_running = true; relaxed_store(channel_count, 4); }},
        {"16 channels", [](Ui &ui) { ui.engine_running = ui.osc_running = true; relaxed_store(channel_count, 16); }},
        {"1 channel, 4 chosen", [](Ui &ui) { ui.panel.settings.channels = 4; relaxed_store(channel_count, 1); }},
        {"a message stamped 0",
         [](Ui &ui) {
             // A start that is late by years, as happens when a message carries the time stamp 0:
             // the lateness is far too wide a number to be shown as it is.
             ui.engine_running = ui.osc_running = true;
             relaxed_store(engine_counters.late_starts, 3u);
             relaxed_store(engine_counters.late_max[0], 1.8e9f);
             relaxed_store(engine_counters.late_stamp, 0.0);
         }},
        {"recording", [](Ui &ui) { ui.engine_running = true; ui.panel.settings.record_set = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ui ui;
        c.set_up(ui);
        ui.frame();
        ui.frame();
        for (const char *control : controls) {
            SCOPED_TRACE(control);
            ASSERT_TRUE(ui.has(control));
            // Compared exactly, not within a margin: a shift by one pixel would already put a
            // button somewhere else than where the hand expects it.
            EXPECT_EQ(ui.widgets.at(control).min.x, reference.at(control).min.x);
            EXPECT_EQ(ui.widgets.at(control).min.y, reference.at(control).min.y);
        }
        // These three outlive the Ui, so they go back to their usual state here; otherwise the
        // next case would start from this one's errors and channels.
        server_error[0] = '\0';
        audio_error[0] = '\0';
        relaxed_store(channel_count, 2);
    }
}

// Texts too long for their line end in "..." (the built-in font has no
// "…"), each within the panel, and tell the whole in a tooltip.
TEST_F(PanelLayout, LongStatusTextsAreCutAndToldInATooltip) {
    Ui ui;
    const std::string reason = "Couldn't open /media/stage/usb-interface/a folder with a very long name/capture.raw";
    snprintf(audio_error, sizeof audio_error, "%s", reason.c_str());
    ui.frame();
    const std::string line = "Audio engine is not running: " + reason;
    // The whole sentence must be missing from the panel while its beginning is there: together
    // with the "..." at a line's end this shows a cut and not a wrap.
    EXPECT_FALSE(contains(ui.text, line)) << ui.text;
    EXPECT_TRUE(contains(ui.text, "Audio engine is not running: Couldn't open")) << ui.text;
    EXPECT_TRUE(contains(ui.text, "...\n")) << ui.text;
    // Every line of the panel fits its width.
    ImGuiWindow *panel = ImGui::FindWindowByName("Vorn");
    ASSERT_NE(panel, nullptr);
    // A line wider than the panel would widen the measured content, so this one comparison covers
    // every line in the window.
    EXPECT_LE(panel->ContentSize.x, panel->Size.x);
    audio_error[0] = '\0';
}

TEST_F(PanelLayout, TooltipsStayInsideTheDisplay) {
    for (const float width : {400.0f, 320.0f, 1200.0f}) {
        SCOPED_TRACE(width);
        Ui ui;
        ImGui::GetIO().DisplaySize = ImVec2(width, 600.0f);
        ui.frame();
        // The widest tooltips: Silence all's and Record set's, near the right edge.
        for (const char *label : {"Silence all", "Record set", "Gain dB"}) {
            SCOPED_TRACE(label);
            const Widget w = ui.widgets.at(label);
            ImGui::GetIO().MousePos = ImVec2(w.max.x - 2.0f, (w.min.y + w.max.y) * 0.5f);
            ImGuiWindow *tip = nullptr;
            // A tooltip comes after the pointer has rested, so frames are drawn until one appears,
            // at most a second's worth.
            for (int i = 0; i < 60 && !tip; i++) {
                ui.frame();
                // Dear ImGui keeps the windows of earlier tooltips in its list, so the flag alone
                // could find the one of the label before; Active picks the one drawn on this
                // frame.
                for (ImGuiWindow *window : ImGui::GetCurrentContext()->Windows)
                    if ((window->Flags & ImGuiWindowFlags_Tooltip) && window->Active) tip = window;
            }
            ASSERT_NE(tip, nullptr);
            EXPECT_GE(tip->Pos.x, 0.0f);
            EXPECT_LE(tip->Pos.x + tip->Size.x, width);
            // The text wraps at 32 font sizes, 416 pixels with a 13 pixel font, plus the padding
            // on both sides and a pixel for rounding. In the two narrow displays the edge is the
            // tighter limit, in the wide one this is.
            EXPECT_LE(tip->Size.x, ImGui::GetFontSize() * 32.0f + 2.0f * ImGui::GetStyle().WindowPadding.x + 1.0f);
        }
    }
}

// The settings take what they need, the log keeps its least height: opened
// after Start the log still shows its lines; in a small window the panel
// scrolls as a whole.
TEST_F(PanelLayout, LogKeepsItsLeastHeightAndThePanelScrolls) {
    struct Case {
        ImVec2 size;
        bool scrolls;
    };
    // The settings give up their room first (they scroll in their own
    // region): down to 320 x 400 the panel itself does not scroll.
    const Case cases[] = {{{400, 600}, false}, {{400, 500}, false}, {{320, 400}, false},
                          {{320, 300}, true},  {{1200, 1000}, false}, {{3840, 2160}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.x << " x " << c.size.y);
        Ui ui;
        ImGui::GetIO().DisplaySize = c.size;
        // More lines than the least height can show, logged before the first frame, so the log has
        // to be scrolled to its end for the last one to be drawn.
        for (int i = 0; i < 20; i++) log_message(0, "line %d\n", i);
        ui.engine_running = ui.osc_running = true;
        ui.frame();
        ui.frame();
        ImGuiWindow *panel = ImGui::FindWindowByName("Vorn");
        ASSERT_NE(panel, nullptr);
        ImGuiWindow *log = nullptr;
        // The log is a child window, and its full name is made of the parent's name, its own and
        // an id. It is therefore found by a part of the name, with the parent checked too.
        for (ImGuiWindow *window : ImGui::GetCurrentContext()->Windows)
            if (window->ParentWindow == panel && strstr(window->Name, "##log lines")) log = window;
        ASSERT_NE(log, nullptr);
        const float least = LOG_MIN_LINES * ImGui::GetTextLineHeightWithSpacing();
        EXPECT_GE(log->Size.y, least - 0.5f);
        // Nothing below the log: it ends where the panel's content does.
        EXPECT_NEAR(log->Pos.y + log->Size.y - panel->Pos.y + panel->Scroll.y,
                    panel->ContentSize.y + panel->WindowPadding.y, 1.0f);
        // ScrollMax is above 0 when the content is taller than the window. At 320 x 300 the
        // settings have no more room to give up, so the panel itself has to scroll.
        EXPECT_EQ(panel->ScrollMax.y > 0.0f, c.scrolls) << panel->ScrollMax.y;
        // Where there is room, the log has all of it.
        if (!c.scrolls) {
            // Without scrolling, the log must reach down to the window's padding: room left over
            // goes to the log and not to an empty strip below it.
            EXPECT_NEAR(log->Pos.y + log->Size.y, c.size.y - panel->WindowPadding.y, 1.0f);
        }
        // The newest line is drawn.
        EXPECT_TRUE(contains(ui.text, "line 19")) << ui.text;
    }
}

TEST_F(PanelLayout, SamplesViewGetsARegionBetweenTheSettingsAndTheLog) {
    // In a tall window the view lists the folders between the settings and
    // Clear Log; in the smallest one it still has its summary line.
    for (const ImVec2 size : {ImVec2(400, 1200), ImVec2(1200, 1000)}) {
        SCOPED_TRACE(testing::Message() << size.x << " x " << size.y);
        Ui ui;
        ImGui::GetIO().DisplaySize = size;
        ui.frame();
        ui.frame();
        ImGuiWindow *settings = nullptr, *samples = nullptr;
        // Children of the samples view carry its name followed by a slash in their own, so those
        // are passed over; otherwise the list inside could be taken for the view.
        for (ImGuiWindow *window : ImGui::GetCurrentContext()->Windows) {
            if (strstr(window->Name, "##settings")) settings = window;
            if (window->Active && strstr(window->Name, "##samples view") && !strstr(window->Name, "##samples view/"))
                samples = window;
        }
        ASSERT_NE(settings, nullptr);
        ASSERT_NE(samples, nullptr);
        EXPECT_GE(samples->Size.y, 5 * ImGui::GetTextLineHeightWithSpacing());
        EXPECT_GE(samples->Pos.y, settings->Pos.y + settings->Size.y);
        // The view must end above the Clear Log button, with a pixel allowed for rounding.
        EXPECT_LT(samples->Pos.y + samples->Size.y, ui.widgets.at("Clear Log").min.y + 1.0f);
    }
}

TEST_F(PanelStatus, MetersForAnyChannelCount) {
    for (const int32_t channels : {1, 2, 4, 5, 8, 16}) {
        SCOPED_TRACE(channels);
        Ui ui;
        ui.engine_running = true;
        // The panel reads the channel count from this global and not from its settings. It is put
        // back to 2 at the end of each round for the tests that follow.
        relaxed_store(channel_count, channels);
        ui.frame();
        // A clip marker each, blank until the channel clips.
        for (int32_t ch = 0; ch < MAX_CHANNELS; ch++) {
            SCOPED_TRACE(ch);
            char id[16];
            snprintf(id, sizeof id, "##clip%d", (int)ch);
            EXPECT_EQ(ui.has(id), ch < channels);
        }
        // Each meter in the strip, side by side beyond 4 channels.
        const Widget first = ui.widgets.at("##clip0");
        const Widget last = ui.widgets.at("##clip" + std::to_string(channels - 1));
        // Up to 4 channels the meters stand one below the other and share their left edge. From 5
        // on they stand side by side and share their upper edge, and the last must not overlap the
        // first.
        if (channels > 4) {
            EXPECT_EQ(first.min.y, last.min.y);
            EXPECT_GE(last.min.x - first.max.x, -0.5f);
            // Wide enough to read and to click, even 16 of them.
            EXPECT_GE(first.max.x - first.min.x, ImGui::CalcTextSize("16").x);
        } else {
            EXPECT_EQ(first.min.x, last.min.x);
        }
        // With rows, each meter's number and held peak are text beside it.
        if (channels <= 4) {
            // The last meter's row, such as "4 -inf": the channel's number, counted from 1, then
            // the held peak, which is silence here.
            EXPECT_TRUE(contains(ui.text, std::to_string(channels) + " -inf")) << ui.text;
        }
        relaxed_store(channel_count, 2);
    }
}

TEST_F(PanelStatus, ClipMarkerIsBlankUntilItFires) {
    // The marker's word is drawn straight into the status's draw list: its
    // glyphs show as vertices there that sample the font (not its white
    // pixel), four a glyph. Lines drawn without the font's baked lines
    // sample only the white pixel.
    auto status_vertices = []() {
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        for (ImGuiWindow *window : ImGui::GetCurrentContext()->Windows) {
            if (!strstr(window->Name, "##status")) continue;
            int glyphs = 0;
            // Each comparison adds 1 for a vertex that samples anything but the white pixel; plain
            // shapes sample just that pixel and add nothing.
            for (const ImDrawVert &v : window->DrawList->VtxBuffer) glyphs += v.uv.x != white.x || v.uv.y != white.y;
            return glyphs;
        }
        ADD_FAILURE() << "no status window";
        return 0;
    };
    Ui ui;
    // With this on, lines would take their texture from the font atlas too and be counted as
    // glyphs.
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    ui.engine_running = true;
    ui.frame();
    const int blank = status_vertices();
    relaxed_store(engine_counters.clip[0], 1);
    ui.frame();
    const int lit = status_vertices();
    // The marker's word has four glyphs of four vertices each, so lighting it must add exactly 16.
    // Anything more would mean that another part of the status changed as well.
    EXPECT_EQ(lit - blank, 4 * 4) << blank << " -> " << lit;
    // Cleared, it is blank again, to the vertex.
    ui.click("##clip0");
    EXPECT_EQ(relaxed_load(engine_counters.clip[0]), 0);
    ui.frame();
    EXPECT_EQ(status_vertices(), blank);
}

TEST_F(PanelStatus, LatenessHasSenseAndAWidth) {
    Ui ui;
    ui.engine_running = ui.osc_running = true;
    relaxed_store(engine_counters.late_starts, 1u);
    // The full lateness, in seconds, of a message stamped 0. As a number it would say little and
    // run out of its line, so the panel says "more than a minute" and leaves the stamp to the
    // tooltip.
    relaxed_store(engine_counters.late_max[0], 1797877006.0f);
    relaxed_store(engine_counters.late_stamp, 0.0);
    ui.frame();
    EXPECT_FALSE(contains(ui.text, "1797877006")) << ui.text;
    EXPECT_TRUE(contains(ui.text, "late starts 1, up to more than a...")) << ui.text;
    // The restarts keep their place at the right end.
    EXPECT_TRUE(contains(ui.text, "clock restarts 0")) << ui.text;
    const std::string tip = ui.hover("##late", "sender's clock set?)");
    EXPECT_TRUE(contains(tip, "late starts 1, up to more than a minute (time stamp 0 s: is the sender's clock set?)"))
        << tip;
    // Even this longest lateness must not widen the content beyond the panel.
    ImGuiWindow *panel = ImGui::FindWindowByName("Vorn");
    EXPECT_LE(panel->ContentSize.x, panel->Size.x);
}

TEST(AppFigures, EachHasAWidthItCannotExceed) {
    // Each case binds its value into a function that takes just a buffer and its size, so one loop
    // can try all the formats with a large buffer and a small one.
    struct Case {
        std::function<void(char *, size_t)> format;
        const char *expected;
    };
    // From 100000 on, counts are given in larger units and cut, not rounded: 9999999 is "9999k"
    // and 10000000 is "10M". The largest 64-bit number stops at "99999G".
    auto count = [](uint64_t n) { return [n](char *t, size_t z) { format_count(t, z, n); }; };
    // One decimal below 100. 99.96 would round to "100.0", one character wider, so it becomes
    // "100". Negative rates show as 0.0, and beyond the widest figure there is "> 99M".
    auto rate = [](double r) { return [r](char *t, size_t z) { format_rate(t, z, r); }; };
    // The unit grows with the age: 9.9 s has a decimal, 12.4 s has none, 180 s are "3 min", 7200 s
    // "2 h", and after 999 days it just says so.
    auto ago = [](double s) { return [s](char *t, size_t z) { format_ago(t, z, s); }; };
    // Up to 60 s the lateness itself is shown. Beyond that the stamp is more telling and is shown
    // instead, held to a range that can be printed: 1e300 becomes 1000000000000000 and a stamp
    // that is not a number becomes 0.
    auto late = [](double s, double stamp) { return [s, stamp](char *t, size_t z) { format_lateness(t, z, s, stamp); }; };
    // The last argument is the floor. A level at the floor reads "-inf", and one just above it,
    // -59.96, reads "-60.0"; levels too large for the field read "+99".
    auto db = [](float d) { return [d](char *t, size_t z) { format_db(t, z, d, -60.0f); }; };
    const Case cases[] = {
        {count(0), "0"},
        {count(99999), "99999"},
        {count(100000), "100k"},
        {count(9999999), "9999k"},
        {count(10000000), "10M"},
        {count(4294967295u), "4294M"},
        {count(18446744073709551615ull), "99999G"},
        {rate(0), "0.0"},
        {rate(-3), "0.0"},
        {rate(12.04), "12.0"},
        {rate(99.96), "100"},
        {rate(54321.4), "54321"},
        {rate(123456.0), "123k"},
        {rate(1e12), "> 99M"},
        {ago(0.04), "0.0 s"},
        {ago(9.9), "9.9 s"},
        {ago(12.4), "12 s"},
        {ago(119.4), "119 s"},
        {ago(180), "3 min"},
        {ago(7200), "2 h"},
        {ago(3 * 86400.0), "3 d"},
        {ago(1e12), "> 999 d"},
        {late(0.0123, 5), "12 ms"},
        {late(0.9994, 5), "999 ms"},
        {late(2.54, 5), "2.5 s"},
        {late(60.0, 5), "60.0 s"},
        {late(1797877006.0, 0.0), "more than a minute (time stamp 0 s: is the sender's clock set?)"},
        {late(61.0, 1797877000.25), "more than a minute (time stamp 1797877000 s: is the sender's clock set?)"},
        {late(1e300, 1e300), "more than a minute (time stamp 1000000000000000 s: is the sender's clock set?)"},
        {late(1e9, NAN), "more than a minute (time stamp 0 s: is the sender's clock set?)"},
        {db(-60.0f), "-inf"},
        {db(-59.96f), "-60.0"},
        {db(-6.02f), "-6.0"},
        {db(24.0f), "24.0"},
        {db(1000.0f), "+99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        char text[128];
        // Filled with a letter beforehand, so a formatter that forgot the terminating zero would
        // show trailing z's.
        memset(text, 'z', sizeof text);
        c.format(text, sizeof text);
        EXPECT_STREQ(text, c.expected);
        // A small buffer gets a cut, terminated text.
        char small[4];
        c.format(small, sizeof small);
        // Four bytes hold three characters and the zero: "99999" becomes "999". A shorter text
        // such as "0" is expected whole.
        EXPECT_EQ(std::string(small), std::string(c.expected).substr(0, 3));
    }
}

// The sign does not count: -1 takes the singular like 1. Nor does the last digit: 21 is plural.
TEST(AppFigures, NounsAreSingularForOneOnly) {
    struct Case { long long n; const char *expected; };
    const Case cases[] = {{0, "channels"}, {1, "channel"}, {-1, "channel"}, {2, "channels"}, {11, "channels"},
                          {21, "channels"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_STREQ(noun(c.n, "channel", "channels"), c.expected);
    }
}

// The texts of the panel that count things, for 1 and for more.
TEST_F(PanelStatus, CountsTakeTheirPlural) {
    struct Case {
        int32_t channels;
        uint64_t written;
        const char *status, *recording;
    };
    const Case cases[] = {{1, 1, "SDL2, default, 44100 Hz, 1 channel\n", "1 /play message to "},
                          {2, 2, "SDL2, default, 44100 Hz, 2 channels\n", "2 /play messages to "}};
    TempDir dir;
    // The record files are named without a folder, so they land in the temporary directory.
    InDirectory in(dir.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channels);
        Ui ui;
        ui.engine_running = true;
        relaxed_store(channel_count, c.channels);
        ui.panel.settings.record_file = "set-" + std::to_string(c.channels) + ".txt";
        ui.frame();
        // With the engine already running, ticking the box starts the recording at once instead of
        // just arming it.
        ui.click("Record set");
        ASSERT_EQ(record_running(), 1) << log_text();
        for (uint64_t i = 0; i < c.written; i++) {
            lo_message m = lo_message_new();
            lo_message_add_int32(m, (int32_t)i);
            // Hands the message over as the OSC server would, with its types, arguments and count.
            // The message is freed right afterwards, while the writing may still be under way.
            record_play(lo_message_get_types(m), lo_message_get_argv(m), lo_message_get_argc(m), m);
            lo_message_free(m);
        }
        // The writer counts what it wrote; 5 s at most.
        for (int i = 0; i < 5000 && record_written() < c.written; i++) usleep(1000);
        ASSERT_EQ(record_written(), c.written);
        // Off the box, whose tooltip would end the text's capture.
        ImGui::GetIO().MousePos = ImVec2(-100.0f, -100.0f);
        ui.frame();
        EXPECT_TRUE(contains(ui.text, c.status)) << ui.text;
        EXPECT_TRUE(contains(ui.text, c.recording)) << ui.text;
        // The recorder is global like the channel count, so it is stopped before the next case
        // starts a recording in its own file.
        record_stop();
        relaxed_store(channel_count, 2);
    }
}

// The steps are fixed, from 0.75 to 4. A scale between two of them goes to the next one in the
// direction asked: 2.2 becomes 2.5 or 2.0. Direction 0 goes back to 1, and at either end the scale
// stays.
TEST(AppFont, ScaleStepsStayInTheirRange) {
    struct Case { float from; int direction; float to; };
    const Case cases[] = {{1.0f, 1, 1.1f},   {1.0f, -1, 0.9f}, {0.9f, -1, 0.75f}, {0.75f, -1, 0.75f},
                          {4.0f, 1, 4.0f},   {3.5f, 1, 4.0f},  {2.2f, 1, 2.5f},   {2.2f, -1, 2.0f},
                          {3.0f, 0, 1.0f},   {1.3f, -1, 1.25f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " " << c.direction);
        EXPECT_FLOAT_EQ(next_font_scale(c.from, c.direction), c.to);
    }
    // The factor is the density divided by 96, from 1 to 4. 120 / 96 gives 1.25, while 100 / 96 =
    // 1.04 is brought to 1. An unknown density, 0 or below, counts as 1.
    struct Dpi { float dpi, factor; };
    const Dpi dpis[] = {{0, 1}, {-1, 1}, {72, 1}, {96, 1}, {100, 1}, {120, 1.25f}, {144, 1.5f}, {192, 2}, {288, 3},
                        {1000, 4}};
    for (const Dpi &d : dpis) {
        SCOPED_TRACE(d.dpi);
        EXPECT_FLOAT_EQ(dpi_factor(d.dpi), d.factor);
    }
}

// The TrueType font at the scale's size, the style with it; the built-in
// font, logged once, when the file is missing.
TEST_F(AppTest, FontIsBuiltAtItsScaleAndFallsBack) {
    ImGuiContext *context = ImGui::CreateContext();
    // Copied before the first build. The sizes must be scaled from these each time; scaling the
    // current style again would multiply the factors of all builds so far.
    const ImGuiStyle unscaled = ImGui::GetStyle();
    UiFont font;
    struct Case { float scale, dpi, pixels; };
    // 13 pixels times scale times density, rounded: 13 * 1.5 * 1.25 = 24.375 gives 24, and 13 *
    // 0.75 = 9.75 gives 10. The product stops at 8 times: 4 * 4 gives 104 pixels and not 208.
    const Case cases[] = {{1, 1, 13}, {2, 1, 26}, {1.5f, 1.25f, 24}, {0.75f, 1, 10}, {4, 4, 104}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " x " << c.dpi);
        EXPECT_TRUE(font.build(c.scale, c.dpi));
        EXPECT_FLOAT_EQ(font.pixels(), c.pixels);
        ImGuiIO &io = ImGui::GetIO();
        // A rebuild has to replace the font in the atlas; added to it, the old one would stay in
        // first place and remain in use.
        ASSERT_EQ(io.Fonts->Fonts.Size, 1);
        EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, c.pixels);
        EXPECT_TRUE(io.Fonts->IsBuilt());
        // Text and widgets together: the style from the unscaled one.
        EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, std::floor(unscaled.FramePadding.y * c.pixels / 13.0f));
        EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.x, std::floor(unscaled.ItemSpacing.x * c.pixels / 13.0f));
        // The window's own signs are there.
        EXPECT_NE(io.Fonts->Fonts[0]->FindGlyphNoFallback((ImWchar)0x2026), nullptr);
    }
    EXPECT_EQ(log_text(), "");

    font.file = "/nonexistent/DejaVuSans.ttf";
    // False means that the file was not used, not that there is no font: the built-in one is in
    // place at the size asked for, 13 * 2 = 26.
    EXPECT_FALSE(font.build(2, 1));
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 26.0f);
    EXPECT_EQ(log_text(), "font: cannot use /nonexistent/DejaVuSans.ttf (No such file or directory): the built-in "
                          "font is used, blurred when scaled\n");
    EXPECT_FALSE(font.build(1, 1));
    const std::string log = log_text();
    // The first and the last "font: " are at the same place, so the second failed build has added
    // no further line.
    EXPECT_EQ(log.find("font: "), log.rfind("font: ")) << log;
    ImGui::DestroyContext(context);
}

TEST(StatusViewDerived, RatesHowLongAgoAndRisingCounts) {
    // The view's arithmetic on its own, on a clock of the test's making.
    ImGuiContext *context = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400.0f, 600.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    engine_counters = {};
    StatusView view;
    StatusInfo info;
    info.osc_running = info.engine_running = true;
    info.channels = 2;
    // The time is an argument, so the test can jump ahead by seconds without drawing the frames
    // between. Dear ImGui's own clock goes on in steps of 1/60 s and plays no part in these
    // results.
    auto frame_at = [&](double now) {
        ImGui::NewFrame();
        ImGui::Begin("status");
        view.draw(info, now);
        ImGui::End();
        ImGui::Render();
    };
    // The first frame sets the counts that later ones are compared with; -1 below stands for no
    // /play seen yet.
    frame_at(100.0);
    EXPECT_EQ(view.since_last_play(100.0), -1);
    EXPECT_FALSE(view.late_rising(100.0));
    // 20 messages a second for two seconds, seen at 30 frames a second.
    uint32_t received = 0;
    for (int f = 1; f <= 60; f++) {
        // Two more on every third frame at 30 frames a second makes 10 * 2 = 20 a second. The last
        // rise falls on frame 60, at 102.0, which is why a second has passed at 103.0.
        if (f % 3 == 0) received += 2;
        relaxed_store(engine_counters.received, received);
        frame_at(100.0 + f / 30.0);
    }
    EXPECT_NEAR(view.events_per_second(), 20.0, 1.5);
    EXPECT_NEAR(view.since_last_play(103.0), 1.0, 1e-9);
    // Counts that rise stay amber for five seconds.
    relaxed_store(engine_counters.late_starts, 1u);
    relaxed_store(engine_counters.clock_restarts, 2u);
    // The rise is seen on this frame, so the five seconds run from 103.0 to 108.0: the checks lie
    // just before and just after the end.
    frame_at(103.0);
    EXPECT_TRUE(view.late_rising(107.9));
    EXPECT_TRUE(view.restarts_rising(107.9));
    frame_at(108.1);
    EXPECT_FALSE(view.late_rising(108.1));
    EXPECT_FALSE(view.restarts_rising(108.1));
    // Silence: the rate falls back to 0.
    frame_at(110.0);
    EXPECT_EQ(view.events_per_second(), 0.0);
    ImGui::DestroyContext(context);
}

// ---------------------------------------------------------------------------

using FolderChooserListing = AppTest;

// A link to a folder is listed like a folder. Files, a link to nothing and a link to itself are
// left out, and the broken ones must not end the listing or leave an error. The odd name would be
// misread if it were used as a format or as a widget label.
TEST_F(FolderChooserListing, ListsOnlyFoldersSortedAndSkipsBrokenEntries) {
    TempDir dir;
    for (const char *name : {"sn", "bd", "Hats", "a b", "%s##x"}) dir.mkdir(name);
    dir.touch("kick.wav");
    dir.touch("notes.txt");
    std::error_code ec;
    fs::create_directory_symlink(dir / "bd", dir / "bd-link", ec);
    ASSERT_FALSE(ec);
    fs::create_symlink(dir / "gone", dir / "dangling", ec);
    ASSERT_FALSE(ec);
    fs::create_symlink(dir / "loop", dir / "loop", ec);   // resolving it fails
    ASSERT_FALSE(ec);

    FolderChooser chooser("Samples Root Path", ImVec2(350.0f, 450.0f));
    chooser.set_directory(dir.path());
    // Sorted by character code, so "%" comes before capitals and capitals before small letters:
    // "Hats" stands ahead of "a b".
    const std::vector<std::string> expected = {"%s##x", "Hats", "a b", "bd", "bd-link", "sn"};
    EXPECT_EQ(chooser.entries(), expected);
    EXPECT_EQ(chooser.status(), "");
    EXPECT_EQ(chooser.current_directory(), dir.path());

    // open() reads the folder again.
    dir.mkdir("cp");
    fs::remove(dir / "sn", ec);
    chooser.open();
    const std::vector<std::string> again = {"%s##x", "Hats", "a b", "bd", "bd-link", "cp"};
    EXPECT_EQ(chooser.entries(), again);
}

TEST_F(FolderChooserListing, UnreadableFolderListsNothingAndSaysWhy) {
    TempDir dir;
    FolderChooser chooser("Samples Root Path", ImVec2(350.0f, 450.0f));
    // One path that does not exist and one that is a file. Each must give an empty list and a
    // status that names the path; a good folder afterwards clears the status again.
    for (const fs::path &bad : {dir / "missing", dir.touch("file.wav")}) {
        SCOPED_TRACE(bad.string());
        chooser.set_directory(bad);
        EXPECT_TRUE(chooser.entries().empty());
        EXPECT_TRUE(contains(chooser.status(), bad.string())) << chooser.status();
    }
    chooser.set_directory(dir.path());
    EXPECT_EQ(chooser.status(), "");
}

TEST_F(FolderChooserListing, PopUpShowsTheFoldersAndClosesOnCancel) {
    TempDir dir;
    dir.mkdir("bd");
    dir.mkdir("sn");
    dir.touch("pad.wav");
    InDirectory here(dir.path());
    Ui ui;
    ui.frame();
    EXPECT_FALSE(ui.has("bd"));
    ui.click("Samples Root Path");
    ui.frame();
    EXPECT_TRUE(ui.chooser.is_open());
    EXPECT_TRUE(contains(ui.text, "Samples Root Path")) << ui.text;
    // Folders are shown with a slash behind the name, while the label given to the hook, and used
    // by click(), is the bare name.
    EXPECT_TRUE(contains(ui.text, "bd/")) << ui.text;
    EXPECT_TRUE(contains(ui.text, "sn/")) << ui.text;
    EXPECT_FALSE(contains(ui.text, "pad.wav")) << ui.text;
    ImGuiWindow *popup = ImGui::FindWindowByName("Samples Root Path");
    ASSERT_NE(popup, nullptr);
    EXPECT_FLOAT_EQ(popup->Size.x, 350.0f);
    EXPECT_FLOAT_EQ(popup->Size.y, 450.0f);
    // Opaque: its background, the first thing it draws, hides the panel.
    ASSERT_GT(popup->DrawList->VtxBuffer.Size, 0);
    // The first vertex belongs to the window's background, and its top byte is the opacity: 0xFF
    // lets nothing of the panel show through.
    EXPECT_EQ(popup->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT, 0xFFu);

    // A folder is picked before Cancel, so the test shows that Cancel also drops a pick and leaves
    // the samples root as it was.
    ui.click("bd");
    ui.click("Cancel");
    ui.frame();
    EXPECT_FALSE(ui.chooser.is_open());
    EXPECT_FALSE(ui.has("bd"));
    EXPECT_FALSE(ui.chooser.has_selected());
    EXPECT_EQ(ui.panel.settings.samples_root, fs::path("./samples/"));
}

// ---------------------------------------------------------------------------

using FolderChooserSelection = AppTest;

TEST_F(FolderChooserSelection, ConfirmedFolderBecomesProximateSamplesRoot) {
    // The program runs in top/work; the chooser starts there.
    struct Step {
        const char *label;
        // One click picks a folder, two go into it. On ".." the first click already goes up, and
        // the second of a double click must not go up again.
        int clicks;
    };
    // OK takes the picked folder or, with nothing picked, the one being listed. Expected paths are
    // given from top/work, the working directory, so the folder itself is ".".
    struct Case {
        const char *what;
        std::vector<Step> steps;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"nothing picked", {{"OK", 1}}, "."},
        {"picked", {{"kits", 1}, {"OK", 1}}, "kits"},
        {"picked, then another", {{"kits", 1}, {"loops", 1}, {"OK", 1}}, "loops"},
        {"into a folder", {{"kits", 2}, {"OK", 1}}, "kits"},
        {"into, then picked", {{"kits", 2}, {"808", 1}, {"OK", 1}}, "kits/808"},
        {"up, nothing picked", {{"..", 1}, {"OK", 1}}, ".."},
        {"up, then picked", {{"..", 1}, {"shared", 1}, {"OK", 1}}, "../shared"},
        {"up and back into", {{"..", 1}, {"work", 2}, {"OK", 1}}, "."},
        // A double click on ".." goes up one level, not two.
        {"up by a double click", {{"..", 2}, {"OK", 1}}, ".."},
        {"up twice, a click each", {{"..", 1}, {"(pause)", 0}, {"..", 1}, {"OK", 1}}, "../.."},
        {"through a link", {{"..", 1}, {"link", 2}, {"kits", 1}, {"OK", 1}}, "kits"},
    };
    TempDir top;
    top.mkdir("work/kits/808");
    top.mkdir("work/loops");
    top.mkdir("shared");
    std::error_code ec;
    fs::create_directory_symlink(top / "work", top / "link", ec);
    ASSERT_FALSE(ec);
    InDirectory here(top / "work");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ui ui;
        ui.frame();
        ui.click("Samples Root Path");
        ui.frame();
        for (const Step &step : c.steps) {
            // Two click() calls on the same spot press only four frames apart, 1/15 s, and would
            // count as a double click. The pause between them makes the second press a single
            // click again.
            if (std::string(step.label) != "(pause)") {
                ui.click(step.label, false, step.clicks);
                continue;
            }
            // Longer than a double click takes: the next click is one of its own.
            ImGui::GetIO().DeltaTime = 0.5f;
            ui.frame();
            ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        }
        // The panel takes the chosen folder while drawing, so one more frame lets text show the
        // new root.
        ui.frame();
        EXPECT_EQ(ui.panel.settings.samples_root, fs::path(c.expected));
        EXPECT_TRUE(contains(ui.text, std::string(c.expected) + "\n")) << ui.text;
        // Taken once: the chooser holds no selection afterwards.
        EXPECT_FALSE(ui.chooser.has_selected());
        EXPECT_FALSE(ui.chooser.is_open());
    }
}

TEST_F(FolderChooserSelection, TypedPathGoesThereOnReturn) {
    TempDir top;
    top.mkdir("work/kits/808");
    top.mkdir("elsewhere/loops");
    top.touch("notes.txt");
    InDirectory here(top / "work");
    struct Case {
        // Relative paths, a trailing slash, an absolute path and two that cannot be entered. After
        // those two the chooser must still list the folder it was in.
        std::string typed;
        std::string shown;        // the folder listed afterwards, from top
        const char *status;       // what the chooser says, "" for nothing
    };
    const std::vector<Case> cases = {
        {"kits", "work/kits", ""},
        {"kits/808/", "work/kits/808", ""},
        {"../elsewhere", "elsewhere", ""},
        {(top / "elsewhere/loops").string(), "elsewhere/loops", ""},
        {"missing", "work", "No such folder: "},
        {"../notes.txt", "work", "Not a folder: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        Ui ui;
        ui.chooser.set_directory(top / "work");
        ui.frame();
        ui.click("Samples Root Path");
        ui.frame();
        ASSERT_TRUE(ui.has("##path"));
        ui.type_into("##path", c.typed);
        ui.frame();
        // Compared in normal form: "../elsewhere" typed in top/work has to come out as
        // top/elsewhere, with no ".." left in it.
        EXPECT_EQ(ui.chooser.current_directory(), (top / c.shown).lexically_normal());
        EXPECT_EQ(ui.chooser.status().rfind(c.status, 0), 0u) << ui.chooser.status();
        if (c.status[0]) {
            EXPECT_TRUE(contains(ui.text, c.status)) << ui.text;
        }
        // OK takes the folder reached.
        ui.click("OK");
        ui.frame();
        EXPECT_EQ(ui.panel.settings.samples_root, (top / c.shown).lexically_relative(top / "work").lexically_normal());
    }
}

TEST_F(FolderChooserSelection, ReopeningDropsTheEarlierPick) {
    TempDir top;
    top.mkdir("kits");
    InDirectory here(top.path());
    Ui ui;
    ui.frame();
    ui.click("Samples Root Path");
    ui.frame();
    ui.click("kits");
    // The pick of "kits" must not survive this: opened again and confirmed with nothing picked,
    // the chooser gives the folder it lists, ".".
    ui.click("Cancel");
    ui.click("Samples Root Path");
    ui.frame();
    ui.click("OK");
    ui.frame();
    EXPECT_EQ(ui.panel.settings.samples_root, fs::path("."));
}

TEST_F(FolderChooserSelection, UnresolvableChoiceKeepsTheRootAndSaysWhy) {
    struct Case {
        const char *what;
        bool cwd_gone;      // the working directory is removed before OK
        bool choice_loops;  // the picked folder becomes a link to itself
        const char *logged;
    };
    const Case cases[] = {
        {"working directory removed", true, false, "Samples Root Path: cannot read the working directory: "},
        {"picked folder turned into a loop", false, true, "Samples Root Path: cannot resolve "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        top.mkdir("work/kits");
        InDirectory here(top / "work");
        Ui ui;
        // The chooser starts one level above the working directory, and "work" is entered by a
        // double click, so the choice does not begin in the folder that is about to vanish.
        ui.chooser.set_directory(top.path());
        ui.frame();
        ui.click("Samples Root Path");
        ui.frame();
        ui.click("work", false, 2);
        ui.click("kits");
        std::error_code ec;
        // The folder has been listed and picked before it is replaced by a link to itself, so the
        // chooser still offers it and the trouble comes up when OK resolves the path.
        if (c.choice_loops) {
            fs::remove(top / "work/kits", ec);
            fs::create_directory_symlink(top / "work/kits", top / "work/kits", ec);
            ASSERT_FALSE(ec);
        }
        if (c.cwd_gone) {
            // A process may stay in a directory that has been removed, but asking for its path
            // then fails, and the root cannot be expressed from there.
            fs::remove_all(top / "work", ec);
            ASSERT_FALSE(ec);
        }
        log_clear();
        ui.click("OK");
        EXPECT_EQ(ui.panel.settings.samples_root, fs::path("./samples/"));
        EXPECT_EQ(log_text().rfind(c.logged, 0), 0u) << log_text();
        EXPECT_FALSE(ui.chooser.has_selected());
    }
}

TEST(PanelProximate, ExpressesTheFolderFromTheWorkingDirectory) {
    TempDir top;
    top.mkdir("work/kits");
    top.mkdir("other");
    std::error_code ec;
    fs::create_directory_symlink(top / "work", top / "link", ec);
    ASSERT_FALSE(ec);
    // The temporary folder's own path may lead through a link. Resolved once here, it cannot
    // differ from the resolved paths the function works with.
    const fs::path root = fs::canonical(top.path(), ec);
    ASSERT_FALSE(ec);
    struct Case {
        fs::path chosen, cwd;
        fs::path expected;
    };
    const Case cases[] = {
        {root / "work", root / "work", "."},
        {root / "work/kits", root / "work", "kits"},
        {root / "work/kits/", root / "work", "kits"},
        {root / "other", root / "work", "../other"},
        {root / "work/kits/../../other", root / "work", "../other"},
        {root / "link/kits", root / "work", "kits"},
        {root / "work/kits", root / "link", "kits"},
        {root / "work/not-yet/deeper", root / "work", "not-yet/deeper"},
        {root, root / "work/kits", "../.."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chosen.string() + " from " + c.cwd.string());
        fs::path out = "unchanged";
        // Both paths are resolved before they are compared, so root/link/kits seen from root/work
        // is just "kits". Parts that do not exist yet, as in not-yet/deeper, are kept as they
        // stand and are no error.
        ASSERT_TRUE(proximate_folder(c.chosen, c.cwd, out));
        EXPECT_EQ(out, c.expected);
    }

    // A path through a link to itself has no canonical form, on either side.
    fs::create_directory_symlink(root / "loop", root / "loop", ec);
    ASSERT_FALSE(ec);
    for (const auto &[chosen, cwd] : {std::pair{root / "loop/kits", root / "work"},
                                      std::pair{root / "work", root / "loop/work"}}) {
        SCOPED_TRACE(chosen.string() + " from " + cwd.string());
        // A value that could not come out of the cases, to show that a failed call leaves its
        // result untouched.
        fs::path out = "unchanged";
        EXPECT_FALSE(proximate_folder(chosen, cwd, out));
        EXPECT_EQ(out, fs::path("unchanged"));
    }
}

// ---------------------------------------------------------------------------

using PanelRecord = AppTest;

// "Record set" ticked before Start starts the recording with the engine,
// before the OSC server opens; after Start the box stops and starts
// recordings, each in a file of its own, and shows the one running.
TEST_F(PanelRecord, RecordSetBeforeAndAfterStart) {
    // Recordings without a name of their own are written to the working directory, so the test
    // moves into a temporary one.
    TempDir dir;
    InDirectory in(dir.path());
    Ui ui;
    ui.frame();
    ui.click("Record set");
    EXPECT_TRUE(ui.panel.settings.record_set);
    EXPECT_EQ(record_running(), 0);  // only armed
    ui.click("##ReallyRestart");
    ASSERT_TRUE(ui.click("Start"));
    ui.panel.run_start_action(ui.engine_running, ui.osc_running);
    ASSERT_TRUE(ui.engine_running);
    // The order matters: a server opened first could receive a /play that the recording would
    // miss.
    EXPECT_TRUE(record.recording_at_server_start);
    ASSERT_EQ(record_running(), 1) << log_text();
    // Copied as a string, because the name is still needed for the log line once the recording has
    // stopped.
    const std::string first = record_path();
    EXPECT_EQ(first.rfind("vorn-set-", 0), 0u) << first;
    EXPECT_TRUE(fs::exists(dir / first));
    ui.frame();
    // Beside the box, cut to the panel's width; the whole in its tooltip.
    EXPECT_TRUE(contains(ui.text, "0 /play messages to vorn-set-")) << ui.text;
    const std::string tip = ui.hover("##recording", "0 /play messages to " + first);
    EXPECT_TRUE(contains(tip, "0 /play messages to " + first)) << tip;

    ui.click("Record set");
    EXPECT_EQ(record_running(), 0);
    EXPECT_FALSE(ui.panel.settings.record_set);
    EXPECT_FALSE(contains(ui.text, "/play messages to")) << ui.text;
    EXPECT_TRUE(contains(log_text(), "recording " + first + " stopped: 0 /play messages written")) << log_text();

    // Set between two recordings: the next one takes this name in place of one made up from
    // "vorn-set-".
    ui.panel.settings.record_file = "friday.txt";
    ui.click("Record set");
    ASSERT_EQ(record_running(), 1) << log_text();
    EXPECT_STREQ(record_path(), "friday.txt");
    ui.click("Record set");
    EXPECT_EQ(record_running(), 0);
    EXPECT_TRUE(fs::exists(dir / "friday.txt"));
}

// A recording that cannot start leaves the box unticked and the reason in
// the log; one whose engine does not start never begins.
TEST_F(PanelRecord, RecordingsThatCannotStart) {
    TempDir dir;
    InDirectory in(dir.path());
    {
        // Each half has its own block, so the first context is gone before the second Ui is built.
        Ui ui;
        ui.panel.settings.record_set = true;
        ui.panel.settings.record_file = "no-such-folder/set.txt";
        ui.panel.run_start_action(ui.engine_running, ui.osc_running);
        // A recording that fails must not hold up the set: the engine starts all the same.
        EXPECT_TRUE(ui.engine_running);
        EXPECT_EQ(record_running(), 0);
        EXPECT_TRUE(contains(log_text(), "cannot record to no-such-folder/set.txt: No such file or directory\n"))
            << log_text();
        // The box follows what is really being recorded, and it does so when the panel is next
        // drawn.
        ui.frame();
        EXPECT_FALSE(ui.panel.settings.record_set);
    }
    {
        Ui ui;
        record.engine_result = 0;
        ui.panel.settings.record_set = true;
        ui.panel.run_start_action(ui.engine_running, ui.osc_running);
        EXPECT_FALSE(ui.engine_running);
        EXPECT_EQ(record_running(), 0);
        // The recording is begun after the engine has started, so a failed engine leaves not even
        // an empty file behind.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}
