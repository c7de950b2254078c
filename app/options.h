// The command line and the settings file. Both fill the program's settings
// record, which the panel shows, so the window shows what will start, and
// the headless start hands over exactly what a confirmed Start in the window
// would.
#pragma once

#include <string>
#include <vector>

#include "app/settings.h"
#include "output/output.h"

// Everything a launch was told: the settings and what to do with them.
struct LaunchOptions {
    AppSettings settings;         // the defaults, then the file, then the command line
    bool start = false;           // --start: press the guarded Start on launch
    bool headless = false;        // --headless: no window; start at once
    bool list_devices = false;    // --list-devices
    bool list_samples = false;    // --list-samples
    bool verbose = false;         // -v, --verbose: --list-samples names every file
    // Whether the samples root was given (--samples, or samples = in the
    // file); if not, default_samples_root chose it, and samples_origin says
    // why ("" for ./samples/ holding folders).
    bool samples_given = false;
    std::string samples_origin;
    bool help = false;            // --help
    bool version = false;         // --version
    bool man = false;             // --man: the manual page, for the build
    std::string config_file;      // the settings file that was read; "" when none
};

// Lists a backend's output devices; output_devices in the program, a fake in
// tests.
using DeviceLister = int (*)(const char *backend, OutputDeviceList *list);

// Reads the settings file (--config FILE, else the default file when it
// exists), then the command line over it, into options, and resolves
// --device against the chosen backend's devices. Returns true, or false with
// error holding the message for standard error (one line naming the option,
// the value and what is accepted; "FILE:LINE: message" for the file; the
// candidates after the line for a device), which means exit status 2 and
// nothing started. --help, --version, --list-devices and --man skip the
// file and the device; --list-samples skips the device.
bool parse_options(int argc, const char *const *argv, LaunchOptions &options, std::string &error,
                   DeviceLister lister = output_devices);

// $XDG_CONFIG_HOME/vorn/vorn.conf, or ~/.config/vorn/vorn.conf when the
// variable is unset or empty; "" when neither can be formed.
std::string default_config_file();

// Picks the one device of list that wanted names: "default" (any case) for
// the backend's default, a name equal to it (any case), an index the backend
// lists when it is a number, or else the one name that contains it (any
// case). Fills name
// and index ("" and -1 for the default) and returns true; false with error
// (the message and the candidates, one a line) when none or several match.
bool pick_device(const OutputDeviceList &list, const char *backend, const std::string &wanted, std::string &name,
                 int32_t &index, std::string &error);

// What --help prints, and the manual page (--man) in man(7) source: both
// from the options table.
std::string usage_text();
std::string man_page();
// Every option the command line takes, with its dashes, in the table's
// order: those --help lists, and --man.
std::vector<std::string> option_names();
// What --list-devices prints: each backend's output devices, one a line.
std::string device_listing(DeviceLister lister = output_devices);
