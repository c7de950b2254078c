// The command line and the settings file: every option with its range edges,
// bad values and names, the file's lines, precedence, where the default file
// is, the limits of what is read (line and file length, files that are not
// regular files) and how a message shows what it quotes, the choice of an
// output device among a backend's devices, and the file "Save settings"
// writes, read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/settings_file.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Two backends as a machine with a USB interface might list them.
void add(OutputDeviceList *list, int32_t index, const char *name, int32_t channels, bool is_default = false) {
    // Takes the next free slot and moves the count on, so the list must have been zeroed before
    // the first call: the slot's number comes from count itself, and any field not set below keeps
    // its zero.
    OutputDevice &d = list->devices[list->count++];
    d.index = index;
    snprintf(d.name, sizeof d.name, "%s", name);
    d.max_channels = channels;
    d.is_default = is_default;
    // The channel count doubles as a switch for the kind of entry. Above two channels the device
    // also gets a host API and a default rate, which device_listing prints as "ALSA  48000 Hz"; at
    // two or fewer both stay zero and the listing leaves those columns out.
    if (channels > 2) {
        snprintf(d.host_api, sizeof d.host_api, "%s", "ALSA");
        d.default_rate = 48000.0;
    }
}

// Counted by fake_lister but not by failing_lister, and set back to 0 before each test of the
// fixture, so a test can tell whether parsing asked for the devices.
int lister_calls = 0;

// Answers as a working backend. The PortAudio indices 0, 3, 4, 5 and 7 have gaps, so code that
// confuses a device's index with its place in the list fails. Two names share "HDA", which makes
// that text ambiguous. A backend other than "portaudio" gets the SDL2 list.
int fake_lister(const char *backend, OutputDeviceList *list) {
    lister_calls++;
    // Must come before the first add, which appends at count; callers such as the pick_device
    // tests hand in a list they have not initialised.
    memset(list, 0, sizeof *list);
    if (strcmp(backend, "portaudio") == 0) {
        add(list, 0, "default", 32, true);
        add(list, 3, "USB Audio CODEC: - (hw:1,0)", 4);
        add(list, 4, "HDA Intel PCH: ALC892 Analog (hw:0,0)", 8);
        add(list, 5, "HDA Intel PCH: HDMI 0 (hw:0,3)", 8);
        add(list, 7, "pulse", 32);
        // A return of 1 means the list is filled. A failed listing returns 0 and leaves its reason
        // in error, as failing_lister does.
        return 1;
    }
    // Only this list names a driver, and device_listing shows it in the heading, as "(audio driver
    // pulseaudio)".
    snprintf(list->driver, sizeof list->driver, "%s", "pulseaudio");
    add(list, 0, "Built-in Audio Analog Stereo", 2, true);
    add(list, 1, "Scarlett 4i4 USB", 2);
    return 1;
}

// Stands for a backend that cannot be asked. It puts the backend's name into the error, so a test
// can see which one the parser asked. It is also used where parsing must succeed without a
// listing: a parse that called it would fail.
int failing_lister(const char *backend, OutputDeviceList *list) {
    memset(list, 0, sizeof *list);
    snprintf(list->error, sizeof list->error, "%s: no server", backend);
    return 0;
}

// Parses "vorn" followed by args.
bool parse(const std::vector<std::string> &args, LaunchOptions &options, std::string &error,
           DeviceLister lister = fake_lister) {
    // The pointers borrow the strings in args, which outlive the call. No null pointer is put at
    // the end, so the count passed along is the one bound of the array. The first entry takes the
    // program name's place and is not an option.
    std::vector<const char *> argv = {"vorn"};
    for (const std::string &a : args) argv.push_back(a.c_str());
    return parse_options((int)argv.size(), argv.data(), options, error, lister);
}

// Every case runs with its own empty configuration folder, so no file of the
// machine's user is read.
class Options : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so each gets a folder of its own and
    // no settings file carries over from one test to the next.
    TempDir config_home;
    void SetUp() override {
        // The environment belongs to the whole process, so this runs before every test body and
        // overwrites whatever an earlier test left, including an empty or unset variable.
        setenv("XDG_CONFIG_HOME", config_home.str().c_str(), 1);
        lister_calls = 0;
    }
    // Writes the default settings file.
    std::string write_default_file(const std::string &text) {
        // The folder has to exist before the file can be created in it. The place must match what
        // default_config_file gives for this XDG_CONFIG_HOME. The returned path is what error
        // messages are compared with.
        config_home.mkdir("vorn");
        return config_home.touch("vorn/vorn.conf", text).string();
    }
};

}  // namespace

TEST_F(Options, NoneGivenKeepsThePanelsDefaults) {
    LaunchOptions o;
    std::string error;
    ASSERT_TRUE(parse({}, o, error)) << error;
    // A default-constructed AppSettings is the yardstick for most fields, so a changed default
    // needs no edit here. The port text and the receive buffer are compared with literals and do
    // need one.
    const AppSettings defaults;
    EXPECT_STREQ(o.settings.osc_port_text, "7771");
    EXPECT_EQ(o.settings.osc_port, 0);  // the first frame reads the text, as before
    EXPECT_EQ(o.settings.backend_index, defaults.backend_index);
    EXPECT_EQ(o.settings.channels, defaults.channels);
    EXPECT_EQ(o.settings.sample_rate_index, defaults.sample_rate_index);
    EXPECT_EQ(o.settings.compressor_on, defaults.compressor_on);
    EXPECT_EQ(o.settings.shape_gain_compensation, defaults.shape_gain_compensation);
    EXPECT_EQ(o.settings.gain_db, defaults.gain_db);
    EXPECT_EQ(o.settings.late_trigger, defaults.late_trigger);
    EXPECT_EQ(o.settings.workers, defaults.workers);
    EXPECT_EQ(o.settings.receive_buffer_kb, 4096);
    // Not given, the samples root is ./samples/ or the demo kit, as the
    // working folder has it.
    std::string why;
    // The test asks the same function the parser is expected to follow, because the answer depends
    // on the folder the tests run in. Comparing with a fixed path would pass in one working folder
    // and fail in another.
    EXPECT_EQ(o.settings.samples_root, default_samples_root(&why));
    EXPECT_FALSE(o.samples_given);
    EXPECT_EQ(o.samples_origin, why);
    EXPECT_FALSE(o.settings.preload);
    EXPECT_EQ(o.settings.output_device, "");
    // An empty name together with index -1 means the backend's own default device. Picking
    // "default" by name gives the same pair.
    EXPECT_EQ(o.settings.output_device_index, -1);
    EXPECT_FALSE(o.start || o.headless || o.list_devices || o.help || o.version);
    EXPECT_EQ(o.config_file, "");
    EXPECT_EQ(lister_calls, 0);  // no device named, none listed
}

TEST_F(Options, EveryOptionSetsItsFieldUpToItsRangeEdges) {
    // Each row is a command line and a check on the result. The check is a function because the
    // rows look at fields of different types, and some at several fields together.
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const LaunchOptions &)> holds;
    };
    // Values are given both as a separate argument and after "=", and the words for backends and
    // switches in any case. Numbers are normalised: "+09000" is stored as the text "9000". The
    // rate is kept as an index into 16000, 22050, 32000, 44100, 48000, 88200 and 96000, so 48000
    // becomes 4 and 96000 becomes 6. The font scales can be compared exactly, as 0.75, 1.5 and 4
    // have exact float values.
    const Case cases[] = {
        {{"--port", "1024"}, [](const LaunchOptions &o) { return std::string(o.settings.osc_port_text) == "1024"; }},
        {{"--port=65535"}, [](const LaunchOptions &o) { return std::string(o.settings.osc_port_text) == "65535"; }},
        {{"--port", "+09000"}, [](const LaunchOptions &o) { return std::string(o.settings.osc_port_text) == "9000"; }},
        {{"--backend", "portaudio"}, [](const LaunchOptions &o) { return o.settings.backend_index == 1; }},
        {{"--backend=PortAudio"}, [](const LaunchOptions &o) { return o.settings.backend_index == 1; }},
        {{"--backend", "sdl2"}, [](const LaunchOptions &o) { return o.settings.backend_index == 0; }},
        {{"--channels", "1"}, [](const LaunchOptions &o) { return o.settings.channels == 1; }},
        {{"--channels", "16"}, [](const LaunchOptions &o) { return o.settings.channels == 16; }},
        {{"--rate", "16000"}, [](const LaunchOptions &o) { return o.settings.sample_rate_index == 0; }},
        {{"--rate", "48000"}, [](const LaunchOptions &o) { return o.settings.sample_rate_index == 4; }},
        {{"--rate", "96000"}, [](const LaunchOptions &o) { return o.settings.sample_rate_index == 6; }},
        {{"--compressor", "off"}, [](const LaunchOptions &o) { return !o.settings.compressor_on; }},
        {{"--compressor=ON"}, [](const LaunchOptions &o) { return o.settings.compressor_on; }},
        {{"--shape-compensation", "on"}, [](const LaunchOptions &o) { return o.settings.shape_gain_compensation; }},
        {{"--gain-db", "-40"}, [](const LaunchOptions &o) { return o.settings.gain_db == -40; }},
        {{"--gain-db=40"}, [](const LaunchOptions &o) { return o.settings.gain_db == 40; }},
        {{"--late-trigger", "off"}, [](const LaunchOptions &o) { return !o.settings.late_trigger; }},
        {{"--workers", "1"}, [](const LaunchOptions &o) { return o.settings.workers == 1; }},
        {{"--workers", "8"}, [](const LaunchOptions &o) { return o.settings.workers == 8; }},
        {{"--receive-buffer", "16"}, [](const LaunchOptions &o) { return o.settings.receive_buffer_kb == 16; }},
        {{"--receive-buffer=262144"},
         [](const LaunchOptions &o) { return o.settings.receive_buffer_kb == 262144; }},
        {{"--samples", "kits/live"}, [](const LaunchOptions &o) { return o.settings.samples_root == "kits/live"; }},
        {{"--preload"}, [](const LaunchOptions &o) { return o.settings.preload; }},
        {{"--record", "sets/friday.txt"},
         [](const LaunchOptions &o) { return o.settings.record_set && o.settings.record_file == "sets/friday.txt"; }},
        {{}, [](const LaunchOptions &o) { return !o.settings.record_set && o.settings.record_file.empty(); }},
        {{"--start"}, [](const LaunchOptions &o) { return o.start && !o.headless; }},
        {{"--headless"}, [](const LaunchOptions &o) { return o.headless && !o.start; }},
        {{"--headless=off"}, [](const LaunchOptions &o) { return !o.headless; }},
        {{"--list-devices"}, [](const LaunchOptions &o) { return o.list_devices; }},
        {{"--help"}, [](const LaunchOptions &o) { return o.help; }},
        {{"-h"}, [](const LaunchOptions &o) { return o.help; }},
        {{"--version"}, [](const LaunchOptions &o) { return o.version; }},
        {{"--font-scale", "0.75"}, [](const LaunchOptions &o) { return o.settings.font_scale == 0.75f; }},
        {{"--font-scale=4"}, [](const LaunchOptions &o) { return o.settings.font_scale == 4.0f; }},
        {{"--font-scale", "1.5"}, [](const LaunchOptions &o) { return o.settings.font_scale == 1.5f; }},
        {{}, [](const LaunchOptions &o) {
             // A width and height of 0 stand for no size given. They lie below the smallest size
             // the option takes, 320x400, so they cannot be confused with a size somebody chose.
             return o.settings.font_scale == 1.0f && o.settings.window_width == 0 && o.settings.window_height == 0;
         }},
        {{"--window-size", "320x400"},
         [](const LaunchOptions &o) { return o.settings.window_width == 320 && o.settings.window_height == 400; }},
        {{"--window-size=3840X2160"},
         [](const LaunchOptions &o) { return o.settings.window_width == 3840 && o.settings.window_height == 2160; }},
        // The last of one option wins.
        {{"--channels", "4", "--channels", "6"}, [](const LaunchOptions &o) { return o.settings.channels == 6; }},
        {{}, [](const LaunchOptions &o) {
             // A pool of 0 means none was given, and pool_records then works it out as twice the
             // polyphony, held between 512 and 16384. Here twice 8 is 16, which is raised to 512.
             // A polyphony of 2048 gives 4096, and one of 16384 would give 32768 and is held at
             // 16384.
             return o.settings.polyphony == 8 && o.settings.pool == 0 && pool_records(o.settings) == 512 &&
                    o.settings.block_frames == 1024 && !o.settings.limiter_on;
         }},
        {{"--polyphony", "1"}, [](const LaunchOptions &o) { return o.settings.polyphony == 1; }},
        // Without a pool given, the pool holds twice the polyphony.
        {{"--polyphony", "2048"},
         [](const LaunchOptions &o) { return o.settings.polyphony == 2048 && pool_records(o.settings) == 4096; }},
        {{"--polyphony", "16384"},
         [](const LaunchOptions &o) { return pool_records(o.settings) == 16384; }},
        {{"--pool", "512", "--polyphony", "512"},
         [](const LaunchOptions &o) { return o.settings.polyphony == 512 && pool_records(o.settings) == 512; }},
        {{"--pool=16384"}, [](const LaunchOptions &o) { return pool_records(o.settings) == 16384; }},
        {{"--block", "64"}, [](const LaunchOptions &o) { return o.settings.block_frames == 64; }},
        {{"--block=2048"}, [](const LaunchOptions &o) { return o.settings.block_frames == 2048; }},
        {{"--limiter", "on"}, [](const LaunchOptions &o) { return o.settings.limiter_on; }},
    };
    // Each row starts from a new LaunchOptions, so nothing set by one row can satisfy the next.
    // The joined arguments are put in the trace because the rows share the same assertions and a
    // failure would not otherwise say which row it came from.
    for (const Case &c : cases) {
        std::string text;
        for (const std::string &a : c.args) text += a + " ";
        SCOPED_TRACE(text);
        LaunchOptions o;
        std::string error;
        // A row that is refused ends the whole test here, because its check would then look at
        // options that were not fully read.
        ASSERT_TRUE(parse(c.args, o, error)) << error;
        EXPECT_TRUE(c.holds(o));
        EXPECT_EQ(error, "");
    }
}

TEST_F(Options, BadOptionsAndValuesNameTheOptionTheValueAndTheRange) {
    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    // The whole message is compared, line end included. A value that is no number and a number
    // outside the range are told apart, and long digit strings still count as numbers: thirty
    // nines are "out of range", but "0000000000000009000x" is "not a whole number". An argument
    // that begins with two dashes is not taken as a value, so "--port --start" lacks one, whereas
    // "-41" reaches the range check. A polyphony of 600 is within its own range and fails only
    // against the pool of 512.
    const Case cases[] = {
        {{"--port", "1023"}, "vorn: --port 1023: out of range (1024 to 65535)\n"},
        {{"--port", "65536"}, "vorn: --port 65536: out of range (1024 to 65535)\n"},
        {{"--port", "80x"}, "vorn: --port 80x: not a whole number (1024 to 65535)\n"},
        {{"--port", ""}, "vorn: --port : not a whole number (1024 to 65535)\n"},
        {{"--port"}, "vorn: --port: needs a value (1024 to 65535)\n"},
        {{"--port", "--start"}, "vorn: --port: needs a value (1024 to 65535)\n"},
        {{"--backend", "jack"}, "vorn: --backend jack: not sdl2 or portaudio\n"},
        {{"--channels", "0"}, "vorn: --channels 0: out of range (1 to 16)\n"},
        {{"--channels", "17"}, "vorn: --channels 17: out of range (1 to 16)\n"},
        // Past any number a long long holds is still a number, out of range.
        {{"--channels", "99999999999999"}, "vorn: --channels 99999999999999: out of range (1 to 16)\n"},
        {{"--port", "99999999999999"}, "vorn: --port 99999999999999: out of range (1024 to 65535)\n"},
        {{"--port", "999999999999999999999999999999"},
         "vorn: --port 999999999999999999999999999999: out of range (1024 to 65535)\n"},
        {{"--gain-db", "-999999999999999999999999"}, "vorn: --gain-db -999999999999999999999999: out of range (-40 to 40)\n"},
        {{"--port", "0000000000000009000x"}, "vorn: --port 0000000000000009000x: not a whole number (1024 to 65535)\n"},
        {{"--rate", "44000"},
         "vorn: --rate 44000: not one of 16000, 22050, 32000, 44100, 48000, 88200 or 96000\n"},
        {{"--rate", "44.1k"},
         "vorn: --rate 44.1k: not one of 16000, 22050, 32000, 44100, 48000, 88200 or 96000\n"},
        {{"--compressor", "maybe"}, "vorn: --compressor maybe: not on or off\n"},
        {{"--shape-compensation"}, "vorn: --shape-compensation: needs a value (on or off)\n"},
        {{"--gain-db", "-41"}, "vorn: --gain-db -41: out of range (-40 to 40)\n"},
        {{"--gain-db", "41"}, "vorn: --gain-db 41: out of range (-40 to 40)\n"},
        {{"--gain-db", "-6.5"}, "vorn: --gain-db -6.5: not a whole number (-40 to 40)\n"},
        {{"--late-trigger", "2"}, "vorn: --late-trigger 2: not on or off\n"},
        {{"--workers", "0"}, "vorn: --workers 0: out of range (1 to 8)\n"},
        {{"--workers", "9"}, "vorn: --workers 9: out of range (1 to 8)\n"},
        {{"--receive-buffer", "15"}, "vorn: --receive-buffer 15: out of range (16 to 262144)\n"},
        {{"--receive-buffer", "262145"}, "vorn: --receive-buffer 262145: out of range (16 to 262144)\n"},
        {{"--receive-buffer", "4M"}, "vorn: --receive-buffer 4M: not a whole number (16 to 262144)\n"},
        {{"--samples", ""}, "vorn: --samples : empty (a path)\n"},
        {{"--samples"}, "vorn: --samples: needs a value (a path)\n"},
        {{"--device"}, "vorn: --device: needs a value (a device name or index)\n"},
        {{"--preload=sometimes"}, "vorn: --preload sometimes: not on or off\n"},
        {{"--record"}, "vorn: --record: needs a value (a file name)\n"},
        {{"--record="}, "vorn: --record : empty (a file name)\n"},
        {{"--help=me"}, "vorn: --help me: takes no value\n"},
        {{"--man=page"}, "vorn: --man page: takes no value\n"},
        {{"--config"}, "vorn: --config: needs a value (a path)\n"},
        {{"--frobnicate"}, "vorn: --frobnicate: unknown option (vorn --help lists the options)\n"},
        {{"--Port", "9000"}, "vorn: --Port: unknown option (vorn --help lists the options)\n"},
        {{"-p", "9000"}, "vorn: -p: unexpected argument (vorn --help lists the options)\n"},
        {{"extra"}, "vorn: extra: unexpected argument (vorn --help lists the options)\n"},
        {{"--"}, "vorn: --: unexpected argument (vorn --help lists the options)\n"},
        {{"--polyphony", "0"}, "vorn: --polyphony 0: out of range (1 to 16384)\n"},
        {{"--pool", "511"}, "vorn: --pool 511: out of range (512 to 16384)\n"},
        {{"--pool", "16385"}, "vorn: --pool 16385: out of range (512 to 16384)\n"},
        {{"--polyphony", "600", "--pool", "512"},
         "vorn: --polyphony 600: above the pool of 512 records (--pool 512); raise --pool or lower --polyphony\n"},
        {{"--block", "100"}, "vorn: --block 100: not one of 64, 128, 256, 512, 1024 or 2048\n"},
        {{"--block"}, "vorn: --block: needs a value (64, 128, 256, 512, 1024 or 2048)\n"},
        {{"--limiter", "loud"}, "vorn: --limiter loud: not on or off\n"},
        {{"--font-scale", "0.7"}, "vorn: --font-scale 0.7: out of range (a number from 0.75 to 4)\n"},
        {{"--font-scale", "4.01"}, "vorn: --font-scale 4.01: out of range (a number from 0.75 to 4)\n"},
        {{"--font-scale", "1,5"}, "vorn: --font-scale 1,5: not a number (a number from 0.75 to 4)\n"},
        {{"--font-scale", "2x"}, "vorn: --font-scale 2x: not a number (a number from 0.75 to 4)\n"},
        {{"--font-scale", "1e0"}, "vorn: --font-scale 1e0: not a number (a number from 0.75 to 4)\n"},
        {{"--font-scale", "1.2.3"}, "vorn: --font-scale 1.2.3: not a number (a number from 0.75 to 4)\n"},
        {{"--window-size", "400"}, "vorn: --window-size 400: not a size (WIDTHxHEIGHT, 320x400 to 16384x16384)\n"},
        {{"--window-size", "400x-600"},
         "vorn: --window-size 400x-600: not a size (WIDTHxHEIGHT, 320x400 to 16384x16384)\n"},
        {{"--window-size", "319x600"},
         "vorn: --window-size 319x600: out of range (WIDTHxHEIGHT, 320x400 to 16384x16384)\n"},
        {{"--window-size", "400x16385"},
         "vorn: --window-size 400x16385: out of range (WIDTHxHEIGHT, 320x400 to 16384x16384)\n"},
        // A bad option is found even beside --help.
        {{"--help", "--frobnicate"}, "vorn: --frobnicate: unknown option (vorn --help lists the options)\n"},
    };
    for (const Case &c : cases) {
        std::string text;
        for (const std::string &a : c.args) text += a + " ";
        SCOPED_TRACE(text);
        LaunchOptions o;
        std::string error;
        // Expected to fail without ending the test, so one run shows every row whose message
        // differs. What the options hold after a failure is not checked, and callers should not
        // count on it.
        EXPECT_FALSE(parse(c.args, o, error));
        EXPECT_EQ(error, c.error);
    }
}

// A recording that could only fail, or would write into the samples folder,
// is refused with one line before anything starts; one beside it is taken.
TEST_F(Options, RecordingsIntoTheSamplesFolderOrNotIntoAFileAreRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "kit/bd");
    // The message names the samples folder by its resolved path but the recording as it was typed.
    // The expected text therefore needs the canonical form, which differs from dir.str() wherever
    // the temporary folder is reached through a link.
    const std::string root = std::filesystem::canonical(dir / "kit").string();
    struct Case { std::vector<std::string> args; std::string error; };
    // The first two rows swap the order of the options, and the second ends the folder with a
    // slash: the check must wait until both options are known and must not depend on how the
    // folder is spelled. The two after them name something that exists but is not a regular file.
    // The last records next to the samples folder and is accepted.
    const Case cases[] = {
        {{"--samples", dir.str() + "/kit", "--record", dir.str() + "/kit/bd/a.wav"},
         "vorn: --record: cannot record to " + dir.str() + "/kit/bd/a.wav: it is inside the samples folder " +
             root + ", where it would be taken for a sample\n"},
        {{"--record", dir.str() + "/kit/set.txt", "--samples", dir.str() + "/kit/"},
         "vorn: --record: cannot record to " + dir.str() + "/kit/set.txt: it is inside the samples folder " +
             root + ", where it would be taken for a sample\n"},
        {{"--record", "/dev/null"}, "vorn: --record: cannot record to /dev/null: it is a device, not a regular file\n"},
        {{"--record", dir.str()}, "vorn: --record: cannot record to " + dir.str() + ": it is a folder, not a regular file\n"},
        {{"--samples", dir.str() + "/kit", "--record", dir.str() + "/set.txt"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        LaunchOptions o;
        std::string error;
        // An empty expected message means that the row must be accepted, so the table needs no
        // separate flag for it.
        EXPECT_EQ(parse(c.args, o, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(Options, SettingsFileSetsEveryNameAndTheCommandLineOverridesIt) {
    TempDir dir;
    // The lines differ on purpose: spaces or none around "=", blanks at either end of a line, and
    // a carriage return before the last line end. Blanks around an unquoted value are dropped,
    // while the quoted folder keeps the space before its closing quote.
    const std::string file = dir.touch("stage.conf",
                                       "# the rack's settings\n"
                                       "\n"
                                       "port = 9000\n"
                                       "  backend=portaudio  \n"
                                       "device = usb\n"
                                       "channels = 4\n"
                                       "rate = 48000\n"
                                       "compressor = off\n"
                                       "shape-compensation = on\n"
                                       "gain-db = -6\n"
                                       "late-trigger = off\n"
                                       "workers = 4\n"
                                       "receive-buffer = 8192\n"
                                       "samples = \"/srv/samples with spaces \"\n"
                                       "preload = on\n"
                                       "record = ~/sets/night.txt\n"
                                       "start = on\n"
                                       "headless = on\r\n")
                                 .string();
    LaunchOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--config", file}, o, error)) << error;
    EXPECT_EQ(o.config_file, file);
    EXPECT_STREQ(o.settings.osc_port_text, "9000");
    EXPECT_EQ(o.settings.backend_index, 1);
    // The file says just "usb". The parser looks that up in the list of the chosen backend and
    // stores the full name and index of the device found, so later code need not search again.
    EXPECT_EQ(o.settings.output_device, "USB Audio CODEC: - (hw:1,0)");
    EXPECT_EQ(o.settings.output_device_index, 3);
    EXPECT_EQ(o.settings.channels, 4);
    EXPECT_EQ(o.settings.sample_rate_index, 4);
    EXPECT_FALSE(o.settings.compressor_on);
    EXPECT_TRUE(o.settings.shape_gain_compensation);
    EXPECT_EQ(o.settings.gain_db, -6);
    EXPECT_FALSE(o.settings.late_trigger);
    EXPECT_EQ(o.settings.workers, 4);
    EXPECT_EQ(o.settings.receive_buffer_kb, 8192);
    EXPECT_EQ(o.settings.samples_root, "/srv/samples with spaces ");
    EXPECT_TRUE(o.settings.preload);
    EXPECT_TRUE(o.settings.record_set);
    const char *home = getenv("HOME");
    // A leading "~" is replaced by the home folder where HOME is set and not empty; without it the
    // path stays as written. The test follows the environment it runs in, so both cases pass.
    EXPECT_EQ(o.settings.record_file, home && *home ? std::string(home) + "/sets/night.txt" : "~/sets/night.txt");
    EXPECT_TRUE(o.start);
    EXPECT_TRUE(o.headless);

    // The command line wins, wherever --config stands; the device is looked
    // up among the backend the command line chose.
    ASSERT_TRUE(parse({"--channels", "2", "--headless=off", "--config=" + file, "--backend", "sdl2", "--device",
                       "scarlett", "--port", "7000"},
                      o, error))
        << error;
    // The same options object is parsed into again, with the file as the lower layer. The file
    // says 4 channels, headless on, portaudio and port 9000, and the command line replaces each of
    // them. Start and workers are not named there, so they still come from the file.
    EXPECT_EQ(o.settings.channels, 2);
    EXPECT_FALSE(o.headless);
    EXPECT_TRUE(o.start);
    EXPECT_EQ(o.settings.backend_index, 0);
    EXPECT_EQ(o.settings.output_device, "Scarlett 4i4 USB");
    EXPECT_EQ(o.settings.output_device_index, 1);
    EXPECT_STREQ(o.settings.osc_port_text, "7000");
    EXPECT_EQ(o.settings.workers, 4);  // from the file still
}

// A byte-order mark, which some editors write at the start of a file, is
// skipped: the first line's name is read as written.
TEST_F(Options, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
    TempDir dir;
    // The mark stands in turn before a setting, a comment and an empty line with a carriage
    // return. Were it left in place, the first text would fail on an unknown name, and the second
    // would no longer begin with "#".
    for (const char *text : {"\xEF\xBB\xBFport = 9000\nchannels = 4\n", "\xEF\xBB\xBF# the rack\nport = 9000\nchannels = 4\n",
                             "\xEF\xBB\xBF\nport = 9000\r\nchannels = 4\r\n"}) {
        SCOPED_TRACE(text);
        const std::string file = dir.touch("bom.conf", text).string();
        LaunchOptions o;
        std::string error;
        ASSERT_TRUE(parse({"--config", file}, o, error)) << error;
        EXPECT_STREQ(o.settings.osc_port_text, "9000");
        EXPECT_EQ(o.settings.channels, 4);
    }
    // Only the file's first bytes can be one.
    const std::string later = dir.touch("later.conf", "port = 9000\n\xEF\xBB\xBF" "channels = 2\n").string();
    LaunchOptions o;
    std::string error;
    EXPECT_FALSE(parse({"--config", later}, o, error));
    EXPECT_EQ(error.rfind(later + ":2: unknown setting", 0), 0u) << error;
}

TEST_F(Options, BadFileLinesAreReportedWithTheFileAndLine) {
    TempDir dir;
    struct Case {
        const char *text;
        const char *message;  // after "FILE:"
    };
    // A "#" starts a comment only where it begins the line; after a value it belongs to the value,
    // so "4 # four speakers" is no whole number. The names config, help and man are options of the
    // command line but not settings, and a file that uses them is refused. Names are written
    // without the dashes. The device row shows that a message may go on over several lines.
    const Case cases[] = {
        {"channels = 17\n", "1: channels 17: out of range (1 to 16)\n"},
        {"# fine\n\nport = 80\n", "3: port 80: out of range (1024 to 65535)\n"},
        {"rate = 44000\n", "1: rate 44000: not one of 16000, 22050, 32000, 44100, 48000, 88200 or 96000\n"},
        {"compressor = maybe\n", "1: compressor maybe: not on or off\n"},
        {"channels = 4 # four speakers\n", "1: channels 4 # four speakers: not a whole number (1 to 16)\n"},
        {"samples =\n", "1: samples : empty (a path)\n"},
        {"volume = 3\n", "1: unknown setting \"volume\"\n"},
        {"--port = 9000\n", "1: unknown setting \"--port\"\n"},
        {"config = other.conf\n", "1: unknown setting \"config\"\n"},
        {"help = on\n", "1: unknown setting \"help\"\n"},
        {"man = on\n", "1: unknown setting \"man\"\n"},
        {"workers = 123456789012345678901234567890\n", "1: workers 123456789012345678901234567890: out of range (1 to 8)\n"},
        {"port 9000\n", "1: expected name = value, found \"port 9000\"\n"},
        {"device = nosuch\n", "1: device \"nosuch\": no sdl2 output device matches; the devices are:\n"
                              "  0  \"Built-in Audio Analog Stereo\"\n"
                              "  1  \"Scarlett 4i4 USB\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir.touch("bad.conf", c.text).string();
        // Each text is tried through --config and as the default file, and the message must differ
        // in the path alone. From the second row on, a bad default file of the row before is still
        // in place during the --config run, so that run passes only if --config replaces the
        // default file and does not add to it.
        for (bool given : {true, false}) {
            SCOPED_TRACE(given ? "--config" : "default file");
            const std::string path = given ? file : write_default_file(c.text);
            LaunchOptions o;
            std::string error;
            EXPECT_FALSE(parse(given ? std::vector<std::string>{"--config", file} : std::vector<std::string>{}, o,
                               error));
            // A fault in a line is reported as FILE:LINE: with no program name in front, unlike a
            // fault on the command line.
            EXPECT_EQ(error, path + ":" + c.message);
        }
    }
}

TEST_F(Options, MissingOrUnreadableFiles) {
    TempDir dir;
    LaunchOptions o;
    std::string error;
    // A --config file must be there.
    const std::string missing = (dir / "missing.conf").string();
    EXPECT_FALSE(parse({"--config", missing}, o, error));
    // The end of the message is the system's own text for a file that does not exist, so the
    // expectation depends on the C library and its locale.
    EXPECT_EQ(error, "vorn: --config " + missing + ": cannot be read: No such file or directory\n");
    EXPECT_FALSE(parse({"--config", dir.str()}, o, error));
    EXPECT_EQ(error, "vorn: --config " + dir.str() + ": is a folder, not a settings file\n");
    // The default one is read only when it is there.
    ASSERT_TRUE(parse({}, o, error)) << error;
    EXPECT_EQ(o.config_file, "");
    // --help, --version, --list-devices and --man read no file, so a broken one
    // cannot keep them from working.
    write_default_file("channels = 99\n");
    // The same options object serves for all four, which is enough because only success is
    // checked. The file written above holds a value out of range, so reading it in any of these
    // runs would make the parse fail.
    for (const char *action : {"--help", "--version", "--list-devices", "--man"}) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(parse({action}, o, error)) << error;
    }
    // The counterpart of the loop: with no such action the same file stops the parse, which shows
    // that it was really broken and in the right place.
    EXPECT_FALSE(parse({}, o, error));
}

// What is read has limits, and a file that is not a regular file is refused
// before anything is read from it (a FIFO would wait for ever, /dev/zero
// never end), whether --config names it or it is the default file.
TEST_F(Options, SettingsFileInputIsBounded) {
    Watchdog watchdog;
    TempDir dir;
    // The text "samples = " takes 10 bytes, so the value fills the line up to exactly 4096 bytes
    // without its line end. One more "s" makes the shortest line that must be refused.
    const std::string line_4096 = "samples = " + std::string(4096 - 10, 's');
    std::string comments;  // 1 MiB of comment lines of 4,000 bytes and their line ends
    while (comments.size() + 4001 <= (1u << 20)) comments += "#" + std::string(3999, 'c') + "\n";
    // The loop stops at 262 lines of 4,001 bytes, 1,048,262 in all, because another would pass
    // 1,048,576. The remaining 314 bytes become one more comment: "#", 312 letters and the line
    // end. Each line stays under the 4096-byte limit, so the file tests the size limit alone.
    const std::string exactly_1mib = comments + "#" + std::string((1u << 20) - comments.size() - 2, 'c') + "\n";
    ASSERT_EQ(exactly_1mib.size(), 1u << 20);
    const std::string fifo = (dir / "settings.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;     // a file of this text is written there unless it is there already
        std::string text;
        std::string message;  // after the path; "" when the file is taken
    };
    const std::string long_file = (dir / "long.conf").string();
    const Case cases[] = {
        {"a line of 4,096 bytes", (dir / "edge.conf").string(), "port = 9000\n" + line_4096 + "\n", ""},
        {"a line of 4,097 bytes", long_file, "port = 9000\n" + line_4096 + "s\nport = 9001\n",
         ":2: a line of more than 4096 bytes; a settings line holds a name and a value\n"},
        {"a last line of 4,097 bytes and no line end", long_file, "port = 9000\n" + line_4096 + "s",
         ":2: a line of more than 4096 bytes; a settings line holds a name and a value\n"},
        {"1 MiB", (dir / "full.conf").string(), exactly_1mib, ""},
        {"1 MiB and a byte", (dir / "over.conf").string(), exactly_1mib + "port = 9000\n",
         ":" + std::to_string(std::count(exactly_1mib.begin(), exactly_1mib.end(), '\n') + 1) +
             ": the file goes on past 1024 KiB; a settings file holds a few short lines\n"},
        {"a FIFO", fifo, "", ": is a FIFO (a named pipe), not a settings file\n"},
        {"a character device", "/dev/zero", "", ": is a character device, not a settings file\n"},
        {"a folder", dir.str(), "", ": is a folder, not a settings file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Writes the text only to a new or a regular file. Opening the FIFO for writing would
        // block, as nobody reads from it, and the device and the folder must be left as they are.
        // The two rows that share long.conf each replace its content, since opening the stream
        // truncates the file.
        if (!std::filesystem::exists(c.path, ec) || std::filesystem::is_regular_file(c.path, ec))
            std::ofstream(c.path, std::ios::binary) << c.text;
        LaunchOptions o;
        std::string error;
        const bool taken = parse({"--config", c.path}, o, error);
        EXPECT_EQ(taken, c.message.empty());
        if (c.message.empty()) {
            EXPECT_EQ(error, "");
            continue;
        }
        // Lines are told as FILE:LINE:, the file itself as the option
        // that named it.
        const bool of_a_line = c.message[0] == ':' && isdigit((unsigned char)c.message[1]);
        EXPECT_EQ(error, (of_a_line ? c.path : "vorn: --config " + c.path) + c.message);
    }
    // The default file is held to the same.
    config_home.mkdir("vorn");
    const std::string default_fifo = (config_home / "vorn/vorn.conf").string();
    ASSERT_EQ(mkfifo(default_fifo.c_str(), 0600), 0);
    LaunchOptions o;
    std::string error;
    EXPECT_FALSE(parse({}, o, error));
    // Nobody typed this path, so the message gives it without the "--config" that the rows above
    // have.
    EXPECT_EQ(error, "vorn: " + default_fifo + ": is a FIFO (a named pipe), not a settings file\n");
}

// A message repeats what it was given with every control character shown
// as an escape, so it cannot move the terminal or split the line, and a
// long text cut.
TEST_F(Options, MessagesShowControlCharactersEscaped) {
    TempDir dir;
    // One character but three bytes in UTF-8. It is added after the cut, so it does not count
    // towards the 200 bytes that are kept.
    const std::string ellipsis = "\u2026";
    struct Case {
        const char *what;
        std::vector<std::string> args;  // with "FILE" for the settings file
        std::string text;               // of that file
        std::string message;            // "FILE" stands for its path
    };
    // Line break and tab are shown as \n and \t, other control characters as \x and two hex
    // digits. The limit is 200 bytes: 150 letters and three two-byte characters make 156 and stay
    // whole, while 199 letters and one such character make 201. The cut at 200 would fall inside
    // that character, so it is dropped entirely and 199 letters remain. The text with a NUL is
    // built with its length, 11, because otherwise it would end at the NUL.
    const Case cases[] = {
        {"a value with a line break", {"--port", "80\n81"}, "",
         "vorn: --port 80\\n81: not a whole number (1024 to 65535)\n"},
        {"an escape sequence in an option's name", {"--po\x1b[2Jrt"}, "",
         "vorn: --po\\x1b[2Jrt: unknown option (vorn --help lists the options)\n"},
        {"a tab and a bell in an argument", {"a\tb\a"}, "",
         "vorn: a\\tb\\x07: unexpected argument (vorn --help lists the options)\n"},
        {"a long value", {"--backend", std::string(300, 'j')}, "",
         "vorn: --backend " + std::string(200, 'j') + ellipsis + ": not sdl2 or portaudio\n"},
        {"a long value of two-byte characters", {"--backend", std::string(150, 'x') + "\u00e9\u00e9\u00e9"}, "",
         "vorn: --backend " + std::string(150, 'x') + "\u00e9\u00e9\u00e9: not sdl2 or portaudio\n"},
        {"a cut never splits a character", {"--backend", std::string(199, 'x') + "\u00e9"}, "",
         "vorn: --backend " + std::string(199, 'x') + ellipsis + ": not sdl2 or portaudio\n"},
        {"a file's value", {"--config", "FILE"}, "port = 9\x1b[2J\n",
         "FILE:1: port 9\\x1b[2J: not a whole number (1024 to 65535)\n"},
        {"a file's name", {"--config", "FILE"}, "po\x7frt = 9000\n", "FILE:1: unknown setting \"po\\x7frt\"\n"},
        {"a NUL in a file's line", {"--config", "FILE"}, std::string("port 9000\0\n", 11),
         "FILE:1: expected name = value, found \"port 9000\\x00\"\n"},
        {"a device", {"--device", "U\x1bSB"}, "",
         "vorn: --device \"U\\x1bSB\": no sdl2 output device matches; the devices are:\n"
         "  0  \"Built-in Audio Analog Stereo\"\n  1  \"Scarlett 4i4 USB\"\n"},
    };
    const std::string file = (dir / "odd.conf").string();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy, as the table is const and names the file by a placeholder; the real
        // path lies in this test's temporary folder.
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "FILE") a = file;
        std::ofstream(file, std::ios::binary) << c.text;
        std::string want = c.message;
        // Only a placeholder at the very start is replaced, which is where a message about a line
        // of the file has its path.
        if (want.rfind("FILE", 0) == 0) want = file + want.substr(4);
        LaunchOptions o;
        std::string error;
        EXPECT_FALSE(parse(args, o, error));
        EXPECT_EQ(error, want);
    }
}

TEST_F(Options, DefaultFileLivesUnderXdgConfigHomeOrTheHomeFolder) {
    TempDir home;
    // Points the home folder at a temporary one. Both "~" in a value and the fallback to .config
    // depend on it, and without this the test would read the settings of whoever runs it.
    setenv("HOME", home.str().c_str(), 1);
    EXPECT_EQ(default_config_file(), (config_home / "vorn/vorn.conf").string());
    const std::string file = write_default_file("port = 9100\nsamples = ~/samples\n");
    LaunchOptions o;
    std::string error;
    ASSERT_TRUE(parse({}, o, error)) << error;
    EXPECT_EQ(o.config_file, file);
    EXPECT_STREQ(o.settings.osc_port_text, "9100");
    EXPECT_EQ(o.settings.samples_root, home / "samples");  // ~ is the home folder

    // Unset or empty, the variable gives way to ~/.config.
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty" : "unset");
        if (empty)
            setenv("XDG_CONFIG_HOME", "", 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // Empty and unset must give the same path. Taking the empty value literally would lead to
        // a path that starts at "/vorn".
        EXPECT_EQ(default_config_file(), (home / ".config/vorn/vorn.conf").string());
        ASSERT_TRUE(parse({}, o, error)) << error;
        // The options object still held 9100 from the parse above, and there is no file in the
        // home folder yet. Getting 7771 shows that each parse starts again from the defaults and
        // not from what the object held.
        EXPECT_STREQ(o.settings.osc_port_text, "7771");
    }
    // Made only now, because the loop above relies on this file being absent. XDG_CONFIG_HOME is
    // still unset from the loop's last round, so the parse below finds the file through HOME.
    home.mkdir(".config/vorn");
    home.touch(".config/vorn/vorn.conf", "workers = 3\n");
    ASSERT_TRUE(parse({}, o, error)) << error;
    EXPECT_EQ(o.settings.workers, 3);
}

TEST_F(Options, DeviceIsPickedByPartOfItsNameOrItsIndex) {
    OutputDeviceList pa;
    // Fills the list directly, so pick_device can be tested without the parser around it.
    fake_lister("portaudio", &pa);
    struct Case {
        const char *wanted;
        bool found;
        const char *name;
        int32_t index;
    };
    // Matching ignores case. The word "default" means the backend's own choice and gives an empty
    // name and -1, even though this list has a device of that name at index 0. A number is taken
    // as an index alone: "1" finds nothing, although "(hw:1,0)" contains it. Text that fits two
    // devices is refused and neither is guessed.
    const Case cases[] = {
        {"usb", true, "USB Audio CODEC: - (hw:1,0)", 3},
        {"ALC892", true, "HDA Intel PCH: ALC892 Analog (hw:0,0)", 4},
        {"7", true, "pulse", 7},        // an index the backend lists
        {"PULSE", true, "pulse", 7},    // a whole name, any case
        {"default", true, "", -1},      // the backend's own default
        {"Default", true, "", -1},
        {"1", false, "", 0},            // no such index, no name holding it
        {"hda", false, "", 0},          // two of them
        {"firewire", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        // Starts from values that no row expects, so a row that finds its device passes only if
        // pick_device really writes both results. That matters most for "default", where the name
        // has to be emptied.
        std::string name = "unchanged";
        int32_t index = 99;
        std::string error;
        EXPECT_EQ(pick_device(pa, "portaudio", c.wanted, name, index, error), c.found);
        if (c.found) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(index, c.index);
            EXPECT_EQ(error, "");
        }
    }
    // A whole name is chosen even where it is part of another's.
    OutputDeviceList alsa = {};
    add(&alsa, 0, "front:CARD=USB", 2);
    add(&alsa, 1, "front", 2);
    std::string name;
    int32_t index = -1;
    std::string error;
    // By parts alone "FRONT" would fit both names and be refused as ambiguous. The whole name is
    // second in the list, so taking the first match would give index 0 and fail the check below.
    EXPECT_TRUE(pick_device(alsa, "portaudio", "FRONT", name, index, error)) << error;
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(pick_device(alsa, "portaudio", "card=usb", name, index, error)) << error;
    EXPECT_EQ(index, 0);
}

TEST_F(Options, DeviceMatchingNoneOrSeveralListsTheCandidates) {
    struct Case {
        std::vector<std::string> args;
        DeviceLister lister;
        const char *error;
    };
    // With no match the message lists every device of the backend; with several it lists just
    // those that fit, by index and name, so the user can choose one. When the listing fails, the
    // lister's own error is passed on after the name of the backend. In the last row --device
    // comes before --backend, yet the message names the backend given.
    const Case cases[] = {
        {{"--backend", "portaudio", "--device", "firewire"}, fake_lister,
         "vorn: --device \"firewire\": no portaudio output device matches; the devices are:\n"
         "  0  \"default\"\n"
         "  3  \"USB Audio CODEC: - (hw:1,0)\"\n"
         "  4  \"HDA Intel PCH: ALC892 Analog (hw:0,0)\"\n"
         "  5  \"HDA Intel PCH: HDMI 0 (hw:0,3)\"\n"
         "  7  \"pulse\"\n"},
        {{"--backend", "portaudio", "--device", "HDA"}, fake_lister,
         "vorn: --device \"HDA\": 2 portaudio output devices match; name one of them:\n"
         "  4  \"HDA Intel PCH: ALC892 Analog (hw:0,0)\"\n"
         "  5  \"HDA Intel PCH: HDMI 0 (hw:0,3)\"\n"},
        {{"--device", "usb", "--backend", "sdl2"}, failing_lister,
         "vorn: --device \"usb\": cannot list the sdl2 output devices: sdl2: no server\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        LaunchOptions o;
        std::string error;
        EXPECT_FALSE(parse(c.args, o, error, c.lister));
        EXPECT_EQ(error, c.error);
    }
    // An empty list says so.
    OutputDeviceList none = {};
    std::string name, error;
    int32_t index = 0;
    EXPECT_FALSE(pick_device(none, "sdl2", "usb", name, index, error));
    // Called directly, pick_device gives its message without a prefix. The parser puts the
    // program, the option and the quoted text in front of it, or the file and line when the device
    // came from a file.
    EXPECT_EQ(error, "no sdl2 output device matches; it lists none\n");
    // "default" needs no listing at all.
    LaunchOptions o;
    // The lister given here fails whenever it is called, so success proves that it was not asked.
    EXPECT_TRUE(parse({"--device", "default"}, o, error, failing_lister)) << error;
    EXPECT_EQ(o.settings.output_device, "");
}

TEST_F(Options, ListSamplesTakesTheSettingsButNoDevice) {
    // A device the machine does not have, named in the file, does not stop
    // a listing of the samples.
    write_default_file("device = USB\nsamples = kits/live\n");
    struct Case { std::vector<std::string> args; bool verbose; };
    // The switch for more detail is tried in its short and long form and on either side of
    // --list-samples, as the order must not matter.
    const Case cases[] = {{{"--list-samples"}, false}, {{"--list-samples", "-v"}, true},
                          {{"-v", "--list-samples"}, true}, {{"--list-samples", "--verbose"}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.size());
        LaunchOptions o;
        std::string error;
        // The file names a device and the lister fails, so this parse would be refused if the
        // device were looked up. The folder, which comes from the same file, must still arrive.
        ASSERT_TRUE(parse(c.args, o, error, failing_lister)) << error;
        EXPECT_TRUE(o.list_samples);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_TRUE(o.samples_given);
        EXPECT_EQ(o.settings.samples_root, "kits/live");
    }
    LaunchOptions o;
    std::string error;
    EXPECT_FALSE(parse({"--list-samples=on"}, o, error));
    EXPECT_EQ(error, "vorn: --list-samples on: takes no value\n");
    // Without it, the device is looked for as ever.
    EXPECT_FALSE(parse({}, o, error, failing_lister));
    // The same file and the same lister, but without --list-samples, now give an error. That shows
    // it was the option that kept the lookup from running in the loop.
    EXPECT_NE(error.find("cannot list the sdl2 output devices"), std::string::npos) << error;
}

TEST_F(Options, WithoutSamplesTheRootIsTheLocalFolderWhenItHoldsSamplesElseTheDemoKit) {
    TempDir work;
    std::error_code ec;
    // The working folder belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    const fs::path before = fs::current_path(ec);
    fs::current_path(work.path(), ec);
    ASSERT_FALSE(ec);
    // The function returns nothing because a fatal assertion such as ASSERT_TRUE contains a plain
    // return, which compiles only in a void function. A failure inside it leaves the function, not
    // the test.
    struct Case { const char *what; std::function<void()> make; bool local; };
    // The rows build on each other in one folder and must keep their order: the second makes
    // samples/sub, and the third puts a WAV file into it. A subfolder without audio does not
    // count, so the second row still falls back to the demo kit.
    const Case cases[] = {
        {"no ./samples/", [] {}, false},
        // The source tree's samples/ holds C++ files, not sample folders.
        {"source files", [&] { work.mkdir("samples/sub"); work.touch("samples/bank.cpp"); }, false},
        {"a sample folder", [&] { ASSERT_TRUE(write_wav(work / "samples/sub/a.wav", 10, 1, 44100)); }, true},
    };
    const fs::path kit = demo_kit_folder();
    // The kit is made by the build. Checking for it first gives a clear reason in place of a list
    // of wrong paths in the loop below.
    ASSERT_FALSE(kit.empty()) << "the demo kit is not built";
    EXPECT_TRUE(fs::exists(kit / "bd"));
    EXPECT_TRUE(holds_sample_folders(kit));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        LaunchOptions o;
        std::string error;
        ASSERT_TRUE(parse({}, o, error)) << error;
        EXPECT_FALSE(o.samples_given);
        if (c.local) {
            EXPECT_EQ(o.settings.samples_root, fs::path("./samples/"));
            EXPECT_EQ(o.samples_origin, "");
        } else {
            EXPECT_EQ(o.settings.samples_root, kit);
            // The origin text tells the user why a folder they did not name is in use. It is the
            // same whether ./samples/ is missing or just holds no sample folders, and it stays
            // empty when the local folder is taken.
            EXPECT_EQ(o.samples_origin, "the demo kit, as ./samples/ holds no sample folders");
        }
        // Given, it is taken as it is.
        ASSERT_TRUE(parse({"--samples", "./samples/"}, o, error)) << error;
        EXPECT_EQ(o.settings.samples_root, fs::path("./samples/"));
        EXPECT_TRUE(o.samples_given);
    }
    fs::current_path(before, ec);
}

// --help and the manual page are written from the options table: every
// option the parser takes is in both (but --man, which only the build
// uses), and the page the build wrote is the program's.
TEST_F(Options, HelpAndManualPageListEveryOptionOfTheTable) {
    const std::string usage = usage_text();
    const std::string page = man_page();
    const std::vector<std::string> names = option_names();
    // A lower bound, so that an empty or cut-off table cannot make the loop below pass without
    // checking anything. It need not change when options are added.
    ASSERT_GE(names.size(), 19u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        LaunchOptions o;
        std::string error;
        // The result is ignored on purpose. Many options given alone fail for want of a value,
        // which is fine here; what must not happen is that the parser does not know the name.
        parse({name}, o, error);
        EXPECT_EQ(error.find("unknown option"), std::string::npos) << error;
        std::string roff;
        // The manual page writes each hyphen as \-, so "--port" has to be searched for as
        // "\-\-port".
        for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        const bool listed = name != "--man";
        // The line start and indent before the name and the space after it make this match an
        // option's own entry, not a mention in a sentence or the beginning of a longer name.
        EXPECT_EQ(usage.find("\n  " + name + " ") != std::string::npos, listed);
        EXPECT_EQ(page.find(".TP\n\\fB" + roff + "\\fR") != std::string::npos, listed);
    }
    // Each line of --help fits a terminal; the page starts as a page does.
    std::istringstream lines(usage);
    // The length is counted in bytes, so a character outside ASCII would use up more than one of
    // the 79.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(page.rfind(".TH VORN 1 \"\" \"vorn " VORN_VERSION "\"", 0), 0u) << page.substr(0, 80);
    std::ifstream built(VORN_BINARY_DIR "/app/vorn.1");
    std::stringstream text;
    text << built.rdbuf();
    // Compares the page the build wrote with the one the program makes now. After a change to the
    // options table this fails until the page has been built again.
    EXPECT_EQ(text.str(), page);
    LaunchOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--man"}, o, error)) << error;
    EXPECT_TRUE(o.man);
}

TEST_F(Options, HelpNamesEveryOptionAndListingShowsEachBackend) {
    const std::string usage = usage_text();
    // Unlike the test above, this list is kept by hand. An option that vanishes from the table
    // would vanish from that test's loop as well, but here it is missed. The last entries are not
    // options but words the help must contain.
    for (const char *name : {"--port", "--backend", "--device", "--channels", "--rate", "--compressor",
                             "--shape-compensation", "--gain-db", "--late-trigger", "--workers", "--receive-buffer",
                             "--samples", "--preload", "--record", "--start", "--headless", "--font-scale",
                             "--window-size", "--config", "--list-devices", "--list-samples", "--verbose", "(or -v)",
                             "--help", "--version", "vorn.conf", "Save settings"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(usage.find(name), std::string::npos);
    }
    // Pins the text of the listing down to its spacing. The driver appears in the heading only
    // when the lister names one, and the host API and rate only for devices that have them. The
    // numbers shown are the backend's indices, which are what --device takes.
    EXPECT_EQ(device_listing(fake_lister),
              "SDL2 output devices (audio driver pulseaudio):\n"
              "  0  \"Built-in Audio Analog Stereo\"  max 2 channels  (default)\n"
              "  1  \"Scarlett 4i4 USB\"  max 2 channels\n"
              "PortAudio output devices:\n"
              "  0  \"default\"  max 32 channels  ALSA  48000 Hz  (default)\n"
              "  3  \"USB Audio CODEC: - (hw:1,0)\"  max 4 channels  ALSA  48000 Hz\n"
              "  4  \"HDA Intel PCH: ALC892 Analog (hw:0,0)\"  max 8 channels  ALSA  48000 Hz\n"
              "  5  \"HDA Intel PCH: HDMI 0 (hw:0,3)\"  max 8 channels  ALSA  48000 Hz\n"
              "  7  \"pulse\"  max 32 channels  ALSA  48000 Hz\n");
    // A backend that cannot be listed gets its reason under its own heading, and the next one is
    // still asked.
    EXPECT_EQ(device_listing(failing_lister),
              "SDL2 output devices:\n"
              "  cannot list them: sdl2: no server\n"
              "PortAudio output devices:\n"
              "  cannot list them: portaudio: no server\n");
}

// ---------------------------------------------------------------------------
// "Save settings": the file it writes is the file vorn reads.

namespace {

// Every field the settings file carries, compared.
void expect_same_settings(const AppSettings &a, const AppSettings &b) {
    // The port is compared by its text, which is what the file holds; osc_port is left out, and so
    // are the recording fields, which saving does not write. A new setting must be added here by
    // hand, or the round trip below will not notice that it is lost.
    EXPECT_STREQ(a.osc_port_text, b.osc_port_text);
    EXPECT_EQ(a.backend_index, b.backend_index);
    EXPECT_EQ(a.output_device, b.output_device);
    EXPECT_EQ(a.output_device_index, b.output_device_index);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.sample_rate_index, b.sample_rate_index);
    EXPECT_EQ(a.compressor_on, b.compressor_on);
    EXPECT_EQ(a.shape_gain_compensation, b.shape_gain_compensation);
    EXPECT_EQ(a.gain_db, b.gain_db);
    EXPECT_EQ(a.late_trigger, b.late_trigger);
    EXPECT_EQ(a.workers, b.workers);
    EXPECT_EQ(a.receive_buffer_kb, b.receive_buffer_kb);
    EXPECT_EQ(a.samples_root, b.samples_root);
    EXPECT_EQ(a.preload, b.preload);
    // An exact comparison of floats is right here: the text written must lead back to the very
    // same value, not to one nearby.
    EXPECT_EQ(a.font_scale, b.font_scale);
    EXPECT_EQ(a.window_width, b.window_width);
    EXPECT_EQ(a.window_height, b.window_height);
    EXPECT_EQ(a.polyphony, b.polyphony);
    EXPECT_EQ(a.pool, b.pool);
    EXPECT_EQ(a.block_frames, b.block_frames);
    EXPECT_EQ(a.limiter_on, b.limiter_on);
}

std::string read_text(const fs::path &path) {
    // A file that cannot be opened gives an empty string and no error, so a comparison with
    // expected text then fails with nothing on the actual side.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(Options, SavedSettingsReadBackTheSame) {
    struct Case {
        const char *what;
        std::function<void(AppSettings &)> change;
    };
    // Each row starts from the defaults and changes what it needs. Reading back looks the device
    // up again, so a saved name and index must be ones that fake_lister gives for that backend,
    // such as "pulse" with 7 for portaudio. The folders contain a "#", outer blanks or quotes,
    // each of which would come back altered if it were written without care for how the reader
    // treats it.
    const Case cases[] = {
        {"the defaults", [](AppSettings &) {}},
        {"every setting changed",
         [](AppSettings &s) {
             snprintf(s.osc_port_text, sizeof s.osc_port_text, "%s", "9000");
             s.osc_port = 9000;
             s.backend_index = 1;
             s.output_device = "USB Audio CODEC: - (hw:1,0)";
             s.output_device_index = 3;
             s.channels = 16;
             s.sample_rate_index = 6;
             s.compressor_on = false;
             s.shape_gain_compensation = true;
             s.gain_db = -40;
             s.late_trigger = false;
             s.workers = 8;
             s.receive_buffer_kb = 262144;
             s.samples_root = "/media/stage/kits # live";
             s.preload = true;
             s.font_scale = 1.25f;
             s.window_width = 640;
             s.window_height = 1000;
             s.polyphony = 2048;
             s.pool = 8192;
             s.block_frames = 64;
             s.limiter_on = true;
         }},
        {"texts that need quotes",
         [](AppSettings &s) {
             s.backend_index = 1;
             s.output_device = "pulse";
             s.output_device_index = 7;
             s.samples_root = " kits with spaces at both ends ";
             s.font_scale = 0.75f;
         }},
        {"a folder in quotes", [](AppSettings &s) { s.samples_root = "\"quoted\""; s.font_scale = 4.0f; }},
        {"the largest window", [](AppSettings &s) { s.window_width = s.window_height = WINDOW_MAX_SIDE; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The folder does not exist yet, so saving has to create it, and its name contains a
        // space.
        const std::string path = (dir / "new folder/vorn.conf").string();
        AppSettings saved;
        // Gives the port text that a run without --port has, so the file gets a valid port line
        // even in rows that do not change it.
        snprintf(saved.osc_port_text, sizeof saved.osc_port_text, "%s", "7771");
        c.change(saved);
        std::string error;
        ASSERT_TRUE(save_settings_file(path, saved, error)) << error;
        EXPECT_EQ(error, "");
        LaunchOptions o;
        // On failure the saved file is printed after the message, which shows at once whether the
        // writing or the reading went wrong.
        ASSERT_TRUE(parse({"--config", path}, o, error)) << error << read_text(path);
        expect_same_settings(o.settings, saved);
        EXPECT_EQ(o.config_file, path);
        // Nothing else is left in the folder: the new file replaced whole.
        int entries = 0;
        for (const fs::directory_entry &e : fs::directory_iterator(dir / "new folder")) entries += e.exists();
        EXPECT_EQ(entries, 1);
    }
}

TEST_F(Options, SavingKeepsCommentsAndOtherLinesAndRewritesInPlace) {
    TempDir dir;
    // A file as a person might leave it. It has uneven spacing, a setting given twice, lines that
    // saving does not own (start, record, headless) and a last line without a line end, to which
    // nothing may be joined when settings are appended.
    const std::string before =
        "# the rack's settings\n"
        "\n"
        "port=9000\n"
        "   # indented comment\n"
        "channels = 2\n"
        "start = on\n"
        "record = friday.txt\n"
        "channels   =   6\n"
        "headless = off\n"
        "samples = \"  spaced \"\n"
        "# a last comment";
    const fs::path path = dir.touch("vorn.conf", before);
    // Narrows the permissions to the owner. They are compared after saving, because a file put in
    // place of the old one would otherwise get the usual default permissions.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    AppSettings s;
    snprintf(s.osc_port_text, sizeof s.osc_port_text, "%s", "7772");
    s.channels = 4;
    s.samples_root = "kits";
    s.font_scale = 2.0f;
    s.window_width = 800;
    s.window_height = 900;
    std::string error;
    ASSERT_TRUE(save_settings_file(path.string(), s, error)) << error;
    // Lines that exist are rewritten where they stand and brought to the form "name = value";
    // settings the file lacked are appended after the last comment. Both channels lines become 4:
    // since the last one wins on reading, changing just the first would leave 6 in force. No pool
    // line appears because the pool is 0, which means none was chosen.
    EXPECT_EQ(read_text(path),
              "# the rack's settings\n"
              "\n"
              "port = 7772\n"
              "   # indented comment\n"
              "channels = 4\n"
              "start = on\n"
              "record = friday.txt\n"
              "channels = 4\n"
              "headless = off\n"
              "samples = kits\n"
              "# a last comment\n"
              "backend = sdl2\n"
              "device = default\n"
              "rate = 44100\n"
              "compressor = on\n"
              "shape-compensation = off\n"
              "gain-db = -18\n"
              "late-trigger = on\n"
              "workers = 2\n"
              "receive-buffer = 4096\n"
              "polyphony = 8\n"
              "block = 1024\n"
              "limiter = off\n"
              "preload = off\n"
              "font-scale = 2\n"
              "window-size = 800x900\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The lines it keeps still mean what they meant.
    LaunchOptions o;
    ASSERT_TRUE(parse({"--config", path.string()}, o, error)) << error;
    EXPECT_TRUE(o.start);
    EXPECT_TRUE(o.settings.record_set);
    EXPECT_EQ(o.settings.record_file, "friday.txt");
    EXPECT_EQ(o.settings.channels, 4);
    EXPECT_EQ(o.settings.font_scale, 2.0f);

    // One setting alone, as the font scale is kept: the rest stays as it is.
    const std::string saved = read_text(path);
    // Writes a single pair through the lower-level function. It must change that line alone and
    // must not append or reset the others, as saving the full settings would.
    ASSERT_TRUE(write_settings_file(path.string(), {{"font-scale", font_scale_text(1.5f)}}, error)) << error;
    std::string expected = saved;
    // The 15 characters replaced are "font-scale = 2" and its line end. Including the line end
    // keeps the search from matching a longer number that starts with 2.
    expected.replace(expected.find("font-scale = 2\n"), 15, "font-scale = 1.5\n");
    EXPECT_EQ(read_text(path), expected);
}

TEST_F(Options, SavingThroughALinkAndFailuresThatLeaveTheFile) {
    TempDir dir;
    const fs::path real = dir.touch("real.conf", "# mine\nchannels = 3\n");
    fs::create_symlink(real, dir / "link.conf");
    AppSettings s;
    snprintf(s.osc_port_text, sizeof s.osc_port_text, "%s", "7771");
    std::string error;
    ASSERT_TRUE(save_settings_file((dir / "link.conf").string(), s, error)) << error;
    // Replacing the file at the given path would turn the link into a plain file and leave the
    // real one as it was. The write must go to the target, which the next check reads: its 3
    // channels have become the default 2 and its comment is kept.
    EXPECT_TRUE(fs::is_symlink(dir / "link.conf"));
    EXPECT_EQ(read_text(real).rfind("# mine\nchannels = 2\n", 0), 0u) << read_text(real);

    struct Case {
        const char *what;
        fs::path path;
        std::vector<SettingsValue> values;
        const char *says;
    };
    // A regular file used as if it were a folder, so that the first row's path cannot exist or be
    // created.
    const fs::path file = dir.touch("plain", "x");
    // The value with a line break is refused because, once written, its second part would be read
    // as a setting of its own, "channels = 9". Only the start of each message is compared, as the
    // rest depends on the path and the system.
    const Case cases[] = {
        {"a folder under a file", file / "vorn.conf", {{"channels", "2"}}, "cannot read "},
        {"a line break", real, {{"samples", "kits\nchannels = 9"}}, "cannot save samples in "},
        {"a folder where the file goes", dir.path(), {{"channels", "2"}}, "cannot "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Remembers the content before the attempt. Only the row that names real.conf has a
        // regular file there; for the other two the text stays empty and is not compared.
        const std::string text = fs::is_regular_file(c.path) ? read_text(c.path) : "";
        error.clear();
        EXPECT_FALSE(write_settings_file(c.path.string(), c.values, error));
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        if (fs::is_regular_file(c.path)) {
            // A refused save must leave the file exactly as it was, so the values have to be
            // checked before anything is written over it.
            EXPECT_EQ(read_text(c.path), text);
        }
    }
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(OptionsFontScale, WrittenShortest) {
    struct Case { float scale; const char *text; };
    // The scale 1.1 has no exact float value and is really about 1.10000002, yet the text must be
    // "1.1": the fewest digits that still read back as the same float. Whole numbers are written
    // without a decimal point.
    const Case cases[] = {{1.0f, "1"}, {0.75f, "0.75"}, {1.5f, "1.5"}, {1.1f, "1.1"}, {4.0f, "4"}, {2.25f, "2.25"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(font_scale_text(c.scale), c.text);
    }
}
