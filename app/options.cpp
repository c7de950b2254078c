// The command line and the settings file, parsed into the program's settings.
#include "app/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

enum class Kind {
    number,   // a whole number within [min, max]
    backend,  // sdl2 or portaudio
    rate,     // one of the panel's rates
    toggle,   // on or off
    text,     // any text but an empty one
    flag,     // no value on the command line (on); on or off after "=" and in the file
    scale,    // a decimal number within [FONT_SCALE_MIN, FONT_SCALE_MAX]
    size,     // WIDTHxHEIGHT in pixels
    action,   // command line only, no value
};

struct OptionSpec {
    const char *name;  // without the dashes
    Kind kind;
    int32_t min, max;  // Kind::number
    bool in_file;      // may be set in the settings file
};

const OptionSpec OPTIONS[] = {
    {"port", Kind::number, 1024, 65535, true},
    {"backend", Kind::backend, 0, 0, true},
    {"device", Kind::text, 0, 0, true},
    {"channels", Kind::number, 1, 16, true},
    {"rate", Kind::rate, 0, 0, true},
    {"compressor", Kind::toggle, 0, 0, true},
    {"shape-compensation", Kind::toggle, 0, 0, true},
    {"gain-db", Kind::number, -40, 40, true},
    {"late-trigger", Kind::toggle, 0, 0, true},
    {"workers", Kind::number, 1, 8, true},
    {"samples", Kind::text, 0, 0, true},
    {"preload", Kind::flag, 0, 0, true},
    {"record", Kind::text, 0, 0, true},
    {"start", Kind::flag, 0, 0, true},
    {"headless", Kind::flag, 0, 0, true},
    {"font-scale", Kind::scale, 0, 0, true},
    {"window-size", Kind::size, 0, 0, true},
    {"config", Kind::text, 0, 0, false},
    {"list-devices", Kind::action, 0, 0, false},
    {"help", Kind::action, 0, 0, false},
    {"version", Kind::action, 0, 0, false},
};

const OptionSpec *find_option(const std::string &name) {
    for (const OptionSpec &o : OPTIONS)
        if (name == o.name) return &o;
    return nullptr;
}

std::string lower(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

std::string trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string rates_text() {
    std::string text;
    for (int i = 0; i < SAMPLE_RATE_COUNT; i++) {
        if (i) text += i == SAMPLE_RATE_COUNT - 1 ? " or " : ", ";
        text += std::to_string(SAMPLE_RATES[i]);
    }
    return text;
}

// What an option accepts, for the messages.
std::string accepted(const OptionSpec &o) {
    switch (o.kind) {
    case Kind::number: return std::to_string(o.min) + " to " + std::to_string(o.max);
    case Kind::backend: return "sdl2 or portaudio";
    case Kind::rate: return rates_text();
    case Kind::toggle:
    case Kind::flag: return "on or off";
    case Kind::text:
        return strcmp(o.name, "device") == 0 ? "a device name or index"
               : strcmp(o.name, "record") == 0 ? "a file name"
                                               : "a path";
    case Kind::scale: return "a number from 0.75 to 4";
    case Kind::size:
        return "WIDTHxHEIGHT, " + std::to_string(WINDOW_MIN_WIDTH) + "x" + std::to_string(WINDOW_MIN_HEIGHT) +
               " to " + std::to_string(WINDOW_MAX_SIDE) + "x" + std::to_string(WINDOW_MAX_SIDE);
    case Kind::action: return "no value";
    }
    return "";
}

// A whole decimal number, nothing before or after it.
bool whole_number(const std::string &text, long long &out) {
    if (text.empty() || text.size() > 12) return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t j = i; j < text.size(); j++)
        if (!isdigit((unsigned char)text[j])) return false;
    out = strtoll(text.c_str(), nullptr, 10);
    return true;
}

bool toggle_value(const std::string &text, bool &out) {
    const std::string t = lower(text);
    if (t == "on" || t == "yes" || t == "true" || t == "1") {
        out = true;
        return true;
    }
    if (t == "off" || t == "no" || t == "false" || t == "0") {
        out = false;
        return true;
    }
    return false;
}

// "~" and "~/..." name the home folder, as the shell would have it.
std::string expand_home(const std::string &path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char *home = getenv("HOME");
    if (!home || !*home) return path;
    return std::string(home) + path.substr(1);
}

// Where the device to look up came from, for its message.
struct DeviceRequest {
    std::string wanted;
    std::string origin;  // "vorn: --device" or "FILE:LINE: device"
};

// Applies one value. Returns "" or what is wrong with it, the accepted
// values included.
std::string apply(const OptionSpec &o, const std::string &value, LaunchOptions &options, DeviceRequest &device,
                  const std::string &origin) {
    AppSettings &s = options.settings;
    const std::string name = o.name;
    switch (o.kind) {
    case Kind::number: {
        long long n = 0;
        if (!whole_number(value, n)) return "not a whole number (" + accepted(o) + ")";
        if (n < o.min || n > o.max) return "out of range (" + accepted(o) + ")";
        if (name == "port")
            snprintf(s.osc_port_text, sizeof s.osc_port_text, "%lld", n);
        else if (name == "channels")
            s.channels = (int32_t)n;
        else if (name == "gain-db")
            s.gain_db = (int32_t)n;
        else
            s.workers = (int32_t)n;
        return "";
    }
    case Kind::backend: {
        const std::string v = lower(value);
        for (int i = 0; i < BACKEND_COUNT; i++)
            if (v == BACKEND_NAMES[i]) {
                s.backend_index = i;
                return "";
            }
        return "not " + accepted(o);
    }
    case Kind::rate: {
        long long n = 0;
        if (whole_number(value, n))
            for (int i = 0; i < SAMPLE_RATE_COUNT; i++)
                if (n == SAMPLE_RATES[i]) {
                    s.sample_rate_index = i;
                    return "";
                }
        return "not one of " + accepted(o);
    }
    case Kind::toggle:
    case Kind::flag: {
        bool on = false;
        if (!toggle_value(value, on)) return "not " + accepted(o);
        if (name == "compressor")
            s.compressor_on = on;
        else if (name == "shape-compensation")
            s.shape_gain_compensation = on;
        else if (name == "late-trigger")
            s.late_trigger = on;
        else if (name == "preload")
            s.preload = on;
        else if (name == "start")
            options.start = on;
        else
            options.headless = on;
        return "";
    }
    case Kind::text:
        if (value.empty()) return "empty (" + accepted(o) + ")";
        if (name == "device") {
            device.wanted = value;
            device.origin = origin;
        } else if (name == "samples") {
            s.samples_root = expand_home(value);
        } else if (name == "record") {
            s.record_set = true;
            s.record_file = expand_home(value);
        }
        return "";
    case Kind::scale: {
        // Digits with at most one point: "1.5", "2", "0.75".
        const bool decimal = !value.empty() && value.size() <= 12 &&
                             value.find_first_not_of("0123456789.") == std::string::npos &&
                             value.find('.') == value.rfind('.') && value != ".";
        if (!decimal) return "not a number (" + accepted(o) + ")";
        const double f = strtod(value.c_str(), nullptr);
        if (f < FONT_SCALE_MIN || f > FONT_SCALE_MAX) return "out of range (" + accepted(o) + ")";
        s.font_scale = (float)f;
        return "";
    }
    case Kind::size: {
        const size_t x = lower(value).find('x');
        long long w = 0, h = 0;
        if (x == std::string::npos || !whole_number(value.substr(0, x), w) || !whole_number(value.substr(x + 1), h) ||
            value[0] == '-' || value[0] == '+' || value[x + 1] == '-' || value[x + 1] == '+')
            return "not a size (" + accepted(o) + ")";
        if (w < WINDOW_MIN_WIDTH || h < WINDOW_MIN_HEIGHT || w > WINDOW_MAX_SIDE || h > WINDOW_MAX_SIDE)
            return "out of range (" + accepted(o) + ")";
        s.window_width = (int32_t)w;
        s.window_height = (int32_t)h;
        return "";
    }
    case Kind::action: return "";
    }
    return "";
}

// One option of the command line with its value.
struct Given {
    const OptionSpec *option;
    std::string value;
};

bool read_file(const std::string &path, bool must_exist, LaunchOptions &options, DeviceRequest &device,
               std::string &error) {
    std::error_code ec;
    if (!must_exist && !fs::exists(path, ec)) return true;
    const std::string who = must_exist ? "vorn: --config " : "vorn: ";
    if (fs::is_directory(path, ec)) {
        error = who + path + ": is a folder, not a settings file\n";
        return false;
    }
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        const int why = errno;
        error = who + path + ": cannot be read: " + (why ? strerror(why) : "unknown error") + "\n";
        return false;
    }
    options.config_file = path;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            error = where + "expected name = value, found \"" + text + "\"\n";
            return false;
        }
        const std::string name = trim(text.substr(0, equals));
        std::string value = trim(text.substr(equals + 1));
        // Quotes keep a value's own spaces at either end.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        const OptionSpec *o = find_option(name);
        if (!o || !o->in_file) {
            error = where + "unknown setting \"" + name + "\"\n";
            return false;
        }
        const std::string wrong = apply(*o, value, options, device, where + name);
        if (!wrong.empty()) {
            error = where + name + " " + value + ": " + wrong + "\n";
            return false;
        }
    }
    return true;
}

bool resolve_device(const DeviceRequest &device, LaunchOptions &options, DeviceLister lister, std::string &error) {
    AppSettings &s = options.settings;
    s.output_device.clear();
    s.output_device_index = -1;
    if (device.wanted.empty() || lower(device.wanted) == "default") return true;
    const char *backend = BACKEND_NAMES[s.backend_index];
    auto list = std::make_unique<OutputDeviceList>();
    std::string why;
    if (!lister(backend, list.get())) {
        why = std::string("cannot list the ") + backend + " output devices: " + list->error + "\n";
    } else if (pick_device(*list, backend, device.wanted, s.output_device, s.output_device_index, why)) {
        return true;
    }
    error = device.origin + " \"" + device.wanted + "\": " + why;
    return false;
}

std::string device_line(const OutputDevice &d) { return "  " + std::to_string(d.index) + "  \"" + d.name + "\""; }

}  // namespace

std::string default_config_file() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return (fs::path(xdg) / "vorn" / "vorn.conf").string();
    const char *home = getenv("HOME");
    if (home && *home) return (fs::path(home) / ".config" / "vorn" / "vorn.conf").string();
    return "";
}

bool pick_device(const OutputDeviceList &list, const char *backend, const std::string &wanted, std::string &name,
                 int32_t &index, std::string &error) {
    const std::string want = lower(wanted);
    if (want == "default") {
        name.clear();
        index = -1;
        return true;
    }
    std::vector<const OutputDevice *> matches;
    for (int32_t i = 0; i < list.count; i++)
        if (lower(list.devices[i].name) == want) matches.push_back(&list.devices[i]);
    // A number is an index, never a part of a name: "1" must not pick
    // "hw:1,0" when there is no device 1.
    long long n = 0;
    const bool is_index = whole_number(wanted, n);
    if (matches.empty() && is_index)
        for (int32_t i = 0; i < list.count; i++)
            if (list.devices[i].index == n) matches.push_back(&list.devices[i]);
    if (matches.empty() && !is_index)
        for (int32_t i = 0; i < list.count; i++)
            if (lower(list.devices[i].name).find(want) != std::string::npos) matches.push_back(&list.devices[i]);
    if (matches.size() == 1) {
        name = matches[0]->name;
        index = matches[0]->index;
        return true;
    }
    if (matches.empty()) {
        error = std::string("no ") + backend + " output device matches; ";
        if (list.count == 0) {
            error += "it lists none\n";
            return false;
        }
        error += "the devices are:\n";
        for (int32_t i = 0; i < list.count; i++) error += device_line(list.devices[i]) + "\n";
        return false;
    }
    error = std::to_string(matches.size()) + " " + backend + " output devices match; name one of them:\n";
    for (const OutputDevice *d : matches) error += device_line(*d) + "\n";
    return false;
}

bool parse_options(int argc, const char *const *argv, LaunchOptions &options, std::string &error,
                   DeviceLister lister) {
    options = LaunchOptions();
    snprintf(options.settings.osc_port_text, sizeof options.settings.osc_port_text, "%s", "7771");
    error.clear();

    // The command line first, checked as a whole, so that --help and a bad
    // option are found before any file is read.
    std::vector<Given> given;
    std::string config;
    bool config_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            error = "vorn: " + arg + ": unexpected argument (vorn --help lists the options)\n";
            return false;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionSpec *o = find_option(name);
        if (!o) {
            error = "vorn: --" + name + ": unknown option (vorn --help lists the options)\n";
            return false;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            if (o->kind == Kind::action) {
                error = "vorn: --" + name + " " + value + ": takes no value\n";
                return false;
            }
        } else if (o->kind == Kind::flag) {
            value = "on";
        } else if (o->kind != Kind::action) {
            // An option's value never starts with "--": that is the next
            // option, and this one's value was forgotten.
            if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0) {
                error = "vorn: --" + name + ": needs a value (" + accepted(*o) + ")\n";
                return false;
            }
            value = argv[++i];
        }
        if (o->kind == Kind::action) {
            if (name == "help") options.help = true;
            if (name == "version") options.version = true;
            if (name == "list-devices") options.list_devices = true;
            continue;
        }
        if (name == "config") {
            if (value.empty()) {
                error = "vorn: --config: needs a value (" + accepted(*o) + ")\n";
                return false;
            }
            config = expand_home(value);
            config_given = true;
            continue;
        }
        given.push_back({o, value});
    }
    if (options.help || options.version || options.list_devices) return true;

    DeviceRequest device;
    if (!config_given) config = default_config_file();
    if (!config.empty() && !read_file(config, config_given, options, device, error)) return false;
    for (const Given &g : given) {
        const std::string origin = std::string("vorn: --") + g.option->name;
        const std::string wrong = apply(*g.option, g.value, options, device, origin);
        if (!wrong.empty()) {
            error = origin + " " + g.value + ": " + wrong + "\n";
            return false;
        }
    }
    return resolve_device(device, options, lister, error);
}

std::string usage_text() {
    return "Usage: vorn [options]\n"
           "\n"
           "Vorn plays the samples that OSC \"/play\" messages name. Without options it\n"
           "opens its window with the defaults; nothing starts before Start is pressed.\n"
           "\n"
           "Settings (also in the settings file, as name = value without the dashes):\n"
           "  --port N                   OSC port, 1024 to 65535 (7771)\n"
           "  --backend sdl2|portaudio   audio backend (sdl2)\n"
           "  --device NAME              output device: part of its name, any case, or its\n"
           "                             index in --list-devices (the backend's default)\n"
           "  --channels N               output channels, 1 to 16 (2)\n"
           "  --rate HZ                  sample rate: " +
           rates_text() +
           " (44100)\n"
           "  --compressor on|off        the output compressor (on)\n"
           "  --shape-compensation on|off  gain compensation of wave shaping (off)\n"
           "  --gain-db DB               output gain, -40 to 40 (-18)\n"
           "  --late-trigger on|off      late trigger (on)\n"
           "  --workers N                sample-loading threads, 1 to 8 (2)\n"
           "  --samples DIR              the samples folder (./samples/)\n"
           "  --preload                  load every sample before starting\n"
           "  --record FILE              record every /play into FILE (never over an\n"
           "                             existing file), a score vorn-render bounces\n"
           "  --start                    press Start on launch; the window stays open\n"
           "  --headless                 no window: start at once, log to standard error,\n"
           "                             end with Ctrl-C (SIGINT) or SIGTERM\n"
           "  --font-scale F             text and widgets scaled by F, 0.75 to 4 (1), on top\n"
           "                             of what the display's DPI asks; Ctrl + and Ctrl -\n"
           "                             change it in the window, Ctrl 0 resets it\n"
           "  --window-size WxH          the window's size at launch (400x600, more on a\n"
           "                             high-DPI display)\n"
           "\n"
           "Other options:\n"
           "  --config FILE              read the settings from FILE instead of\n"
           "                             $XDG_CONFIG_HOME/vorn/vorn.conf (~/.config/vorn/vorn.conf)\n"
           "  --list-devices             list each backend's output devices, then exit\n"
           "  --help                     show this text, then exit\n"
           "  --version                  show the version, then exit\n"
           "\n"
           "A value follows its option or an \"=\" (--port 9000, --port=9000); --preload,\n"
           "--start and --headless also take =on or =off. The command line overrides the\n"
           "settings file; the window's \"Save settings\" writes the panel's settings, the\n"
           "window size and the font scale into it. Exit status: 0 after a normal end; 1\n"
           "when the window, the audio output or the OSC port cannot be opened; 2 for a\n"
           "bad option or settings file.\n";
}

std::string device_listing(DeviceLister lister) {
    std::ostringstream out;
    auto list = std::make_unique<OutputDeviceList>();
    for (int b = 0; b < BACKEND_COUNT; b++) {
        const bool sdl2 = strcmp(BACKEND_NAMES[b], "sdl2") == 0;
        const int ok = lister(BACKEND_NAMES[b], list.get());
        out << (sdl2 ? "SDL2" : "PortAudio") << " output devices";
        if (sdl2 && list->driver[0]) out << " (audio driver " << list->driver << ")";
        out << ":\n";
        if (!ok) {
            out << "  cannot list them: " << list->error << "\n";
            continue;
        }
        if (list->count == 0) out << "  none\n";
        for (int32_t i = 0; i < list->count; i++) {
            const OutputDevice &d = list->devices[i];
            out << device_line(d) << "  max ";
            if (d.max_channels > 0)
                out << d.max_channels;
            else
                out << "?";
            out << " channels";
            if (!sdl2) {
                char rate[32];
                snprintf(rate, sizeof rate, "%.0f Hz", d.default_rate);
                out << "  " << d.host_api << "  " << rate;
            }
            if (d.is_default) out << "  (default)";
            out << "\n";
        }
    }
    return out.str();
}
