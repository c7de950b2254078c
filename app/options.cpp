// The command line and the settings file, parsed into the program's settings.
#include "app/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "manual/manual.h"
#include "record/record.h"

namespace fs = std::filesystem;

namespace {

// A settings file holds a few short lines: anything larger is not one (a log
// named by mistake, a device), and is refused before it can fill memory.
constexpr size_t MAX_LINE_BYTES = 4096;
// 1 << 20 is 1,048,576 bytes, which the message in read_file() shows as 1024 KiB. read_whole()
// stores at most one byte more than this, and that extra byte is what tells a file over the limit
// from one that just fits.
constexpr size_t MAX_FILE_BYTES = 1 << 20;
// Texts a message repeats are cut to this many bytes.
constexpr size_t SHOWN_BYTES = 200;

// The kind decides how a value is checked and stored in apply() and how it is described in
// accepted(). Both switch over the kinds, so a new kind needs a case in each; without one, apply()
// would return "" and the value would be taken as good but stored nowhere.
enum class Kind {
    number,   // a whole number within [min, max]
    backend,  // sdl2 or portaudio
    rate,     // one of the panel's rates
    block,    // one of the block sizes
    toggle,   // on or off
    text,     // any text but an empty one
    flag,     // no value on the command line (on); on or off after "=" and in the file
    scale,    // a decimal number within [FONT_SCALE_MIN, FONT_SCALE_MAX]
    size,     // WIDTHxHEIGHT in pixels
    action,   // command line only, no value
};

// A row of the options table: the parser, --help and the manual page all
// read it, so an option added here is listed by both without more ado.
struct OptionSpec {
    const char *name;  // without the dashes
    Kind kind;
    // For the other kinds both are 0 and are not read: their limits come from the arrays and
    // constants that accepted() and apply() use.
    int32_t min, max;  // Kind::number
    // Also chooses the group in --help and the manual page: true puts the row under the settings,
    // false under the other options.
    bool in_file;      // may be set in the settings file
    const char *value; // the name of its value in --help ("N"); a toggle and the backend name theirs
    const char *help;  // --help's line, "{}" standing for what it accepts; nullptr leaves it out
};

// The order of the rows is the order of --help and the manual page. The defaults in parentheses
// are only text and set nothing, so they must be changed by hand together with the real ones. A
// new row also needs its own branch in apply(), which picks the field to fill by the option's
// name.
const OptionSpec OPTIONS[] = {
    {"port", Kind::number, 1024, 65535, true, "N", "OSC port, {} (7771)"},
    {"backend", Kind::backend, 0, 0, true, nullptr, "audio backend (sdl2)"},
    {"device", Kind::text, 0, 0, true, "NAME",
     "output device: part of its name, any case, or its index in --list-devices (the backend's default)"},
    {"channels", Kind::number, 1, 16, true, "N", "output channels, {} (2; SDL2 plays at most 8)"},
    {"rate", Kind::rate, 0, 0, true, "HZ", "sample rate: {} (44100)"},
    {"compressor", Kind::toggle, 0, 0, true, nullptr, "the output compressor (on)"},
    {"shape-compensation", Kind::toggle, 0, 0, true, nullptr, "gain compensation of wave shaping (off)"},
    {"gain-db", Kind::number, -40, 40, true, "DB", "output gain, {} (-18)"},
    {"late-trigger", Kind::toggle, 0, 0, true, nullptr, "late trigger (on)"},
    {"workers", Kind::number, 1, 8, true, "N", "sample-loading threads, {} (2)"},
    {"polyphony", Kind::number, 1, 16384, true, "N",
     "Sounds that may play before a new one shortens the oldest, {} and at most the pool (8)"},
    {"pool", Kind::number, 512, 16384, true, "N",
     "records for playing, waiting and loading Sounds, {} (twice the polyphony, at least 512)"},
    {"block", Kind::block, 0, 0, true, "FRAMES", "frames per block asked of the driver: {} (1024)"},
    {"limiter", Kind::toggle, 0, 0, true, nullptr,
     "a peak limiter after the output gain that keeps every value within full scale (off)"},
    // KiB: from a few messages (for tests of a full buffer) to a quarter
    // of a gigabyte.
    {"receive-buffer", Kind::number, 16, 262144, true, "KB",
     "the OSC socket's receive buffer in KiB, {} (4096): what a stalled Vorn can catch up on"},
    {"samples", Kind::text, 0, 0, true, "DIR",
     "the samples folder (./samples/ when it holds sample folders, else the demo kit)"},
    {"preload", Kind::flag, 0, 0, true, nullptr, "load every sample before starting"},
    {"record", Kind::text, 0, 0, true, "FILE",
     "record every /play into FILE (never over an existing file; a regular file outside the samples folder), a score vorn-render bounces"},
    {"start", Kind::flag, 0, 0, true, nullptr, "press Start on launch; the window stays open"},
    {"headless", Kind::flag, 0, 0, true, nullptr,
     "no window: start at once, log to standard error, end with Ctrl-C (SIGINT) or SIGTERM"},
    {"font-scale", Kind::scale, 0, 0, true, "F",
     "text and widgets scaled by F, {} (1), on top of what the display's DPI asks; Ctrl + and Ctrl - change it "
     "in the window, Ctrl 0 resets it"},
    {"window-size", Kind::size, 0, 0, true, "WxH", "the window's size at launch, {} (400x600, more on a high-DPI display)"},
    {"config", Kind::text, 0, 0, false, "FILE",
     "read the settings from FILE instead of $XDG_CONFIG_HOME/vorn/vorn.conf (~/.config/vorn/vorn.conf)"},
    {"list-devices", Kind::action, 0, 0, false, nullptr, "list each backend's output devices, then exit"},
    {"list-samples", Kind::action, 0, 0, false, nullptr,
     "list the samples folder's folders and how many WAV files each holds, then exit"},
    {"verbose", Kind::action, 0, 0, false, nullptr, "(or -v) with --list-samples: every file with its index too"},
    {"help", Kind::action, 0, 0, false, nullptr, "show this text, then exit"},
    {"version", Kind::action, 0, 0, false, nullptr, "show the version, then exit"},
    // The manual page, written from this table at build time.
    {"man", Kind::action, 0, 0, false, nullptr, nullptr},
};

// The match is exact, case included. The pointer goes into the static table, so it stays valid for
// the whole run and Given can hold it; nullptr means there is no such option.
const OptionSpec *find_option(const std::string &name) {
    for (const OptionSpec &o : OPTIONS)
        if (name == o.name) return &o;
    return nullptr;
}

// A text as a message shows it: a control character (a line break, an
// escape sequence) written as an escape, and a long text cut with "…".
std::string shown(const std::string &text) {
    std::string out;
    // The length is tested before a character is added, so a text that ends just at the limit gets
    // no "…". An escape goes in whole: with 199 bytes in out, "\x1b" takes four more and out ends
    // at 203 before the cut.
    for (size_t i = 0; i < text.size(); i++) {
        if (out.size() >= SHOWN_BYTES) {
            // Never in the middle of a character: a last one not whole goes.
            size_t lead = out.size();
            while (lead > 0 && ((unsigned char)out[lead - 1] & 0xC0) == 0x80) lead--;
            // Here lead - 1 is the index of the last byte that is not a UTF-8 continuation byte.
            // Say 199 plain letters are followed by the two bytes of "é": at the cut out holds 200
            // bytes and ends in 0xC3, which announces 2 bytes while only 1 is there, so out goes
            // back to 199 bytes before the "…" is added.
            if (lead > 0 && ((unsigned char)out[lead - 1] & 0x80)) {
                const unsigned char c = (unsigned char)out[lead - 1];
                const size_t whole = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (out.size() - (lead - 1) < whole) out.resize(lead - 1);
            }
            return out + "\xe2\x80\xa6";
        }
        // The unsigned type matters for the comparison below: where char is signed, the bytes of a
        // UTF-8 character would be negative, count as less than 0x20 and be escaped instead of
        // copied.
        const unsigned char c = (unsigned char)text[i];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Works byte by byte, so the result is as long as the text, and a position found in it holds for
// the original too; the size case of apply() depends on that. The cast is needed because tolower()
// is undefined for negative values other than EOF.
std::string lower(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

// The carriage return is in the set, so a settings file with CRLF line ends reads like one with
// plain line feeds. A text of nothing but blanks gives "", which read_file() skips as an empty
// line.
std::string trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Joins the rates as a sentence would: a comma between them and " or " before the last, so three
// entries read "a, b or c". It is built from the array apply() searches, so the message cannot
// name a rate that is refused.
std::string rates_text() {
    std::string text;
    for (int i = 0; i < SAMPLE_RATE_COUNT; i++) {
        if (i) text += i == SAMPLE_RATE_COUNT - 1 ? " or " : ", ";
        text += std::to_string(SAMPLE_RATES[i]);
    }
    return text;
}

std::string blocks_text() {
    std::string text;
    for (int i = 0; i < BLOCK_SIZE_COUNT; i++) {
        if (i) text += i == BLOCK_SIZE_COUNT - 1 ? " or " : ", ";
        text += std::to_string(BLOCK_SIZES[i]);
    }
    return text;
}

// What an option accepts, for the messages.
std::string accepted(const OptionSpec &o) {
    switch (o.kind) {
    case Kind::number: return std::to_string(o.min) + " to " + std::to_string(o.max);
    case Kind::backend: return "sdl2 or portaudio";
    case Kind::rate: return rates_text();
    case Kind::block: return blocks_text();
    case Kind::toggle:
    case Kind::flag: return "on or off";
    // Told apart by name because the kind says only that the value is text. An option that is
    // neither the device nor the recording is described as a path, so a new text option of another
    // sort needs its own words here.
    case Kind::text:
        return strcmp(o.name, "device") == 0 ? "a device name or index"
               : strcmp(o.name, "record") == 0 ? "a file name"
                                               : "a path";
    // Written out by hand, while apply() tests against FONT_SCALE_MIN and FONT_SCALE_MAX: if those
    // change, this text has to change with them.
    case Kind::scale: return "a number from 0.75 to 4";
    case Kind::size:
        return "WIDTHxHEIGHT, " + std::to_string(WINDOW_MIN_WIDTH) + "x" + std::to_string(WINDOW_MIN_HEIGHT) +
               " to " + std::to_string(WINDOW_MAX_SIDE) + "x" + std::to_string(WINDOW_MAX_SIDE);
    case Kind::action: return "no value";
    }
    return "";
}

// A whole decimal number, nothing before or after it. One too large for a
// long long is held at its largest (or smallest) value, which every range
// check then reports as out of range.
bool whole_number(const std::string &text, long long &out) {
    // On false, out is left as it was. Empty text and a lone sign are refused here, and the loop
    // refuses blanks, points and letters, all of which strtoll() would skip or stop at without
    // complaint: "12ab" would otherwise count as 12.
    if (text.empty()) return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t j = i; j < text.size(); j++)
        if (!isdigit((unsigned char)text[j])) return false;
    out = strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Case does not matter, so "On" and "TRUE" are taken. The result says whether the text was
// understood, and out says which way it was meant; out is untouched when the result is false.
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
    // A settings file passes through no shell, so the tilde has to be resolved here. With
    // HOME=/home/me, "~/kit" becomes "/home/me/kit", while "~other/kit" names another user's
    // folder and stays as written. With HOME unset or empty the path is returned unchanged.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char *home = getenv("HOME");
    if (!home || !*home) return path;
    return std::string(home) + path.substr(1);
}

// Where the device to look up came from, for its message.
struct DeviceRequest {
    // Empty when no device was asked for, which resolve_device() treats like "default".
    std::string wanted;
    std::string origin;  // "vorn: --device" or "FILE:LINE: device"
};

// Applies one value. Returns "" or what is wrong with it, the accepted
// values included.
std::string apply(const OptionSpec &o, const std::string &value, LaunchOptions &options, DeviceRequest &device,
                  const std::string &origin) {
    // Values go straight into the options as they are read, so a later call for the same option
    // overrides an earlier one. After an error the options keep what earlier calls stored, and the
    // callers give up instead of using them.
    AppSettings &s = options.settings;
    const std::string name = o.name;
    switch (o.kind) {
    case Kind::number: {
        long long n = 0;
        if (!whole_number(value, n)) return "not a whole number (" + accepted(o) + ")";
        // Tested as a long long, before the casts to int32_t below, so a huge number cannot wrap
        // round into the range. The port is then written from the number and not copied from the
        // text: "+08000" is stored as "8000".
        if (n < o.min || n > o.max) return "out of range (" + accepted(o) + ")";
        if (name == "port")
            snprintf(s.osc_port_text, sizeof s.osc_port_text, "%lld", n);
        else if (name == "channels")
            s.channels = (int32_t)n;
        else if (name == "gain-db")
            s.gain_db = (int32_t)n;
        else if (name == "receive-buffer")
            s.receive_buffer_kb = (int32_t)n;
        else if (name == "polyphony")
            s.polyphony = (int32_t)n;
        else if (name == "pool")
            s.pool = (int32_t)n;
        else
            s.workers = (int32_t)n;
        return "";
    }
    case Kind::backend: {
        // Only the value is lowered, so the names in BACKEND_NAMES must be lower case to be found.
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
                    // The rate is kept as its index in SAMPLE_RATES, while the block size below is
                    // kept as the number of frames itself.
                    s.sample_rate_index = i;
                    return "";
                }
        return "not one of " + accepted(o);
    }
    case Kind::block: {
        long long n = 0;
        if (whole_number(value, n))
            for (int i = 0; i < BLOCK_SIZE_COUNT; i++)
                if (n == BLOCK_SIZES[i]) {
                    s.block_frames = BLOCK_SIZES[i];
                    return "";
                }
        return "not one of " + accepted(o);
    }
    case Kind::toggle:
    case Kind::flag: {
        bool on = false;
        // A flag named alone on the command line arrives here as "on", put in by parse_options(),
        // so it takes the same path as --start=on or start = on in the file.
        if (!toggle_value(value, on)) return "not " + accepted(o);
        if (name == "compressor")
            s.compressor_on = on;
        else if (name == "shape-compensation")
            s.shape_gain_compensation = on;
        else if (name == "late-trigger")
            s.late_trigger = on;
        else if (name == "limiter")
            s.limiter_on = on;
        else if (name == "preload")
            s.preload = on;
        else if (name == "start")
            options.start = on;
        else
            options.headless = on;
        return "";
    }
    case Kind::text:
        // "config" is of this kind too but does not come here: parse_options() takes it out of the
        // command line, and read_file() refuses it because its row is not in_file.
        if (value.empty()) return "empty (" + accepted(o) + ")";
        if (name == "device") {
            device.wanted = value;
            device.origin = origin;
        } else if (name == "samples") {
            s.samples_root = expand_home(value);
            // Keeps parse_options() from putting the default folder in its place at the end.
            options.samples_given = true;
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
        // The check comes before strtod() because that also takes exponents, hexadecimal, "inf"
        // and "nan", and a NaN would pass both comparisons of the range test below. "1.5.2" fails
        // because its first and last points differ.
        if (!decimal) return "not a number (" + accepted(o) + ")";
        const double f = strtod(value.c_str(), nullptr);
        if (f < FONT_SCALE_MIN || f > FONT_SCALE_MAX) return "out of range (" + accepted(o) + ")";
        s.font_scale = (float)f;
        return "";
    }
    case Kind::size: {
        // A capital X works as well: in "1280X720" it is found at 4, giving 1280 and 720. Only the
        // first x divides, so "800x600x2" leaves "600x2" for the height, which is no whole number.
        // The signs are tested apart because whole_number() allows them; by then both halves are
        // known not to be empty, so the characters looked at exist.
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
    // Not reached from the callers here: parse_options() carries out actions itself, and the
    // settings file may not name them.
    case Kind::action: return "";
    }
    return "";
}

// One option of the command line with its value.
struct Given {
    const OptionSpec *option;
    std::string value;
};

// What a file that is not a regular file is, for its message.
const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (a named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Reads the settings file whole, at most MAX_FILE_BYTES and one byte more,
// into text. Opened without waiting (a FIFO would wait for a writer) and
// known by what fstat says of the open file, so a FIFO or a device is
// refused before anything is read. Returns false with error.
bool read_whole(const std::string &path, const std::string &who, std::string &text, std::string &error) {
    // O_CLOEXEC keeps the descriptor from passing to a program this process might execute.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = who + shown(path) + ": cannot be read: " + strerror(errno) + "\n";
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        // The message is built before close(), which may itself set errno and hide the reason.
        error = who + shown(path) + ": cannot be read: " + strerror(errno) + "\n";
        close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = who + shown(path) + ": is " + file_kind(status.st_mode) + ", not a settings file\n";
        close(fd);
        return false;
    }
    text.clear();
    char buffer[65536];
    while (text.size() <= MAX_FILE_BYTES) {
        // With reads of full size, 16 of them bring 1,048,576 bytes; the loop then runs once more
        // with room at 1, and a byte that comes shows that the file goes on. Nothing beyond it is
        // stored.
        const size_t room = MAX_FILE_BYTES + 1 - text.size();
        const ssize_t n = read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        // A signal that interrupts the read before any data came is no failure, so the read is
        // simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = who + shown(path) + ": cannot be read: " + strerror(errno) + "\n";
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, (size_t)n);
    }
    close(fd);
    return true;
}

bool read_file(const std::string &path, bool must_exist, LaunchOptions &options, DeviceRequest &device,
               std::string &error) {
    std::error_code ec;
    // The default file is optional: when it is absent, or cannot be looked up at all, the defaults
    // stand and config_file stays empty. A file named with --config skips this test, so its
    // absence is reported by read_whole().
    if (!must_exist && !fs::exists(path, ec)) return true;
    const std::string who = must_exist ? "vorn: --config " : "vorn: ";
    std::string text;
    if (!read_whole(path, who, text, error)) return false;
    // Set only once a file was really read. The program then saves to this file, and when it is
    // empty falls back to the default place.
    options.config_file = path;
    size_t at = 0;
    // The counter is in the loop header so that blank lines and comments, which leave by continue,
    // are counted too and the number in a message matches what an editor shows.
    for (int number = 1; at < text.size(); number++) {
        const std::string where = shown(path) + ":" + std::to_string(number) + ": ";
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // The limits are told where they are passed.
        if (end > MAX_FILE_BYTES) {
            error = where + "the file goes on past " + std::to_string(MAX_FILE_BYTES / 1024) +
                    " KiB; a settings file holds a few short lines\n";
            return false;
        }
        if (end - at > MAX_LINE_BYTES) {
            error = where + "a line of more than " + std::to_string(MAX_LINE_BYTES) +
                    " bytes; a settings line holds a name and a value\n";
            return false;
        }
        std::string line = text.substr(at, end - at);
        // Moved on before the line is examined, because the continue below would otherwise read
        // the same line for ever. A last line without a line feed puts this one past the end,
        // which ends the loop.
        at = end + 1;
        // The byte-order mark some editors write first is no part of a name.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        const std::string text_line = trim(line);
        // A # counts as a comment only at the start of a line, blanks aside. Later in a line it
        // belongs to the value: "device = Desk #2" asks for "Desk #2".
        if (text_line.empty() || text_line[0] == '#') continue;
        // The first "=" divides, so a value may hold further ones, as a path can.
        const size_t equals = text_line.find('=');
        if (equals == std::string::npos) {
            error = where + "expected name = value, found \"" + shown(text_line) + "\"\n";
            return false;
        }
        const std::string name = trim(text_line.substr(0, equals));
        std::string value = trim(text_line.substr(equals + 1));
        // Quotes keep a value's own spaces at either end.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // An option that exists but belongs only to the command line, such as "config" or "help",
        // gets the same message as an unknown name.
        const OptionSpec *o = find_option(name);
        if (!o || !o->in_file) {
            error = where + "unknown setting \"" + shown(name) + "\"\n";
            return false;
        }
        // When a setting stands twice in the file, the later line wins. The place is handed on
        // because an unknown device is found out only later, when the line number is gone.
        const std::string wrong = apply(*o, value, options, device, where + name);
        if (!wrong.empty()) {
            error = where + name + " " + shown(value) + ": " + wrong + "\n";
            return false;
        }
    }
    return true;
}

bool resolve_device(const DeviceRequest &device, LaunchOptions &options, DeviceLister lister, std::string &error) {
    AppSettings &s = options.settings;
    // An empty name with index -1 stands for the backend's default device, the same pair
    // pick_device() gives for "default". It is set first, so a failed lookup leaves the default
    // and not a half-filled choice.
    s.output_device.clear();
    s.output_device_index = -1;
    // Returns before the lister is called, so a start on the default device neither waits for a
    // list of devices nor fails for want of one.
    if (device.wanted.empty() || lower(device.wanted) == "default") return true;
    const char *backend = BACKEND_NAMES[s.backend_index];
    auto list = std::make_unique<OutputDeviceList>();
    std::string why;
    if (!lister(backend, list.get())) {
        why = std::string("cannot list the ") + backend + " output devices: " + list->error + "\n";
    } else if (pick_device(*list, backend, device.wanted, s.output_device, s.output_device_index, why)) {
        return true;
    }
    error = device.origin + " \"" + shown(device.wanted) + "\": " + why;
    return false;
}

// Shared by --list-devices and the errors of pick_device(), so the index and name a user reads in
// either are the ones the "device" option takes.
std::string device_line(const OutputDevice &d) { return "  " + std::to_string(d.index) + "  \"" + d.name + "\""; }

}  // namespace

std::string default_config_file() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset, here and for HOME. With neither there is
    // no default place: "" makes parse_options() read no file, and the window then does not save a
    // changed font scale.
    if (xdg && *xdg) return (fs::path(xdg) / "vorn" / "vorn.conf").string();
    const char *home = getenv("HOME");
    if (home && *home) return (fs::path(home) / ".config" / "vorn" / "vorn.conf").string();
    return "";
}

bool pick_device(const OutputDeviceList &list, const char *backend, const std::string &wanted, std::string &name,
                 int32_t &index, std::string &error) {
    // Tries three readings in turn, each only when the one before found nothing: the whole name,
    // the index, then a part of the name. With devices "USB" and "USB 2", "usb" picks the first by
    // its whole name, while "us" is part of both and is refused as ambiguous.
    const std::string want = lower(wanted);
    if (want == "default") {
        name.clear();
        index = -1;
        return true;
    }
    // Points into the list, which must stay unchanged until the function returns.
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
    // Exactly one match is needed. Two devices with the same name both match in the first search,
    // and the message then shows their indexes, by which either can be asked for.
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
    // Starts from fresh defaults, so nothing of an earlier call remains in the options.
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
            // Reading goes on after -h, so a bad option later on the line is still reported as an
            // error.
            continue;
        }
        if (arg == "-v") {
            options.verbose = true;
            continue;
        }
        // Under three characters there is no name after the dashes, so a bare "--" is refused
        // here. The program takes no arguments other than options.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            error = "vorn: " + shown(arg) + ": unexpected argument (vorn --help lists the options)\n";
            return false;
        }
        // In "--port=9000" the "=" is at 6, so the name is the 4 characters from 2 on, "port".
        // Only the first "=" counts, and the value may hold more.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionSpec *o = find_option(name);
        if (!o) {
            error = "vorn: --" + shown(name) + ": unknown option (vorn --help lists the options)\n";
            return false;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            if (o->kind == Kind::action) {
                error = "vorn: --" + name + " " + shown(value) + ": takes no value\n";
                return false;
            }
        } else if (o->kind == Kind::flag) {
            // A flag does not take the next argument: in "--start off" the "off" is read as an
            // argument of its own and refused. Turning a flag off needs "--start=off".
            value = "on";
        } else if (o->kind != Kind::action) {
            // An option's value never starts with "--": that is the next
            // option, and this one's value was forgotten.
            if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0) {
                error = "vorn: --" + name + ": needs a value (" + accepted(*o) + ")\n";
                return false;
            }
            // Steps past the value so that the loop does not read it as an option. A single dash
            // is allowed in front, which lets "--gain-db -18" through.
            value = argv[++i];
        }
        if (o->kind == Kind::action) {
            if (name == "help") options.help = true;
            if (name == "version") options.version = true;
            if (name == "list-devices") options.list_devices = true;
            if (name == "list-samples") options.list_samples = true;
            if (name == "verbose") options.verbose = true;
            if (name == "man") options.man = true;
            continue;
        }
        // Kept apart from the other values because it decides which file is read, and that file
        // has to be read before they are applied. Given twice, the last one counts.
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
    // These need nothing from the settings file, so they work even when it is broken.
    // --list-samples is left out, because the folder it lists may be set in the file or by
    // --samples.
    if (options.help || options.version || options.list_devices || options.man) return true;

    DeviceRequest device;
    if (!config_given) config = default_config_file();
    // The file goes first and the command line after it, through the same apply() into the same
    // fields: with "port = 8000" in the file and --port 9000, the second call leaves "9000". The
    // shared device request follows the same order.
    if (!config.empty() && !read_file(config, config_given, options, device, error)) return false;
    for (const Given &g : given) {
        const std::string origin = std::string("vorn: --") + g.option->name;
        const std::string wrong = apply(*g.option, g.value, options, device, origin);
        if (!wrong.empty()) {
            error = origin + " " + shown(g.value) + ": " + wrong + "\n";
            return false;
        }
    }
    // Only a pool given as such can be too small: the one it defaults to
    // holds twice the polyphony.
    const AppSettings &s = options.settings;
    // Compared only here, when both sources are in, since one number may come from the file and
    // the other from the command line. A pool that was given is at least 512, so a value not above
    // 0 means none was; --pool 512 with --polyphony 600 is refused.
    if (s.pool > 0 && s.polyphony > s.pool) {
        error = "vorn: --polyphony " + std::to_string(s.polyphony) + ": above the pool of " +
                std::to_string(s.pool) + " records (--pool " + std::to_string(s.pool) + "); raise --pool or lower --polyphony\n";
        return false;
    }
    // Before the check of the recording, which compares its file with this folder.
    if (!options.samples_given) options.settings.samples_root = default_samples_root(&options.samples_origin);
    // A list of the samples needs no output device, present or not.
    if (options.list_samples) return true;
    // A recording that could only fail or harm the samples folder is refused
    // before anything starts.
    const AppSettings &chosen = options.settings;
    if (chosen.record_set && !chosen.record_file.empty()) {
        // u8string() gives char8_t in C++20, which does not convert to the char text that
        // record_path_allowed() takes, so the UTF-8 bytes are copied over one by one.
        const std::u8string root = chosen.samples_root.u8string();
        char why[8192];
        if (!record_path_allowed(chosen.record_file.c_str(), std::string(root.begin(), root.end()).c_str(),
                                 why, sizeof why)) {
            error = std::string("vorn: --record: ") + why + "\n";
            return false;
        }
    }
    // Last because it is the one step that may have to ask the audio backend for its devices; a
    // mistake in any other option is reported without that.
    return resolve_device(device, options, lister, error);
}

namespace {

// What the options table says of each option, for --help and the manual.
std::vector<ManualOption> manual_options(bool in_file) {
    std::vector<ManualOption> out;
    for (const OptionSpec &o : OPTIONS) {
        // A row without help text, such as "man", is listed in neither group, though the parser
        // still takes it.
        if (!o.help || o.in_file != in_file) continue;
        std::string value = o.value ? o.value : "";
        if (o.kind == Kind::toggle) value = "on|off";
        if (o.kind == Kind::backend)
            for (int i = 0; i < BACKEND_COUNT; i++) value += std::string(i ? "|" : "") + BACKEND_NAMES[i];
        std::string help = o.help;
        // Replaces the first "{}" only. For the port, "OSC port, {} (7771)" becomes "OSC port,
        // 1024 to 65535 (7771)", with the limits taken from the same row the parser checks.
        const size_t slot = help.find("{}");
        if (slot != std::string::npos) help.replace(slot, 2, accepted(o));
        out.push_back({std::string("--") + o.name, value, help});
    }
    return out;
}

const char SUMMARY[] = "live-coding sampler: plays the samples that OSC /play messages name";

const char INTRO[] =
    "Vorn plays the samples that OSC \"/play\" messages name. Without options it opens its window with the "
    "defaults; nothing starts before Start is pressed.";

const char SETTINGS_TITLE[] = "Settings (also in the settings file, as name = value without the dashes):";

// How values are given, naming the options that also stand alone.
std::string values_text() {
    std::string flags;
    std::vector<std::string> names;
    for (const OptionSpec &o : OPTIONS)
        if (o.kind == Kind::flag) names.push_back(std::string("--") + o.name);
    for (size_t i = 0; i < names.size(); i++)
        flags += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return "A value follows its option or an \"=\" (--port 9000, --port=9000); " + flags +
           " also take =on or =off. The command line overrides the settings file; the window's \"Save settings\" "
           "writes the panel's settings, the window size and the font scale into it.";
}

// For --help only; the manual page has its own longer list in man_page(). Both describe what
// main() returns and have to be changed together with it.
const char EXIT_TEXT[] =
    "Exit status: 0 after a normal end; 1 when the window, the audio output or the OSC port cannot be opened; "
    "2 for a bad option or settings file.";

const char DESCRIPTION[] =
    "Vorn is a live-coding sampler. A pattern sequencer, on the same machine or on the network, sends it one "
    "OSC \"/play\" message per sound event over UDP (port 7771 by default). Vorn finds the named WAV sample in "
    "its samples folder, loads it in the background, starts it at the requested time and runs it through a "
    "per-sound effect chain and an output bus, out to the sound card through SDL2 or PortAudio.\n"
    "\n"
    "Without --headless Vorn opens a small window with the settings, a guarded Start button, the running "
    "state and the message log; the options fill the window's fields. With --headless it opens no window "
    "and needs no display: it starts at once, prints what it listens on and every log line on standard "
    "error, and stops cleanly on SIGINT or SIGTERM.";

const char FILES_TEXT[] =
    "- $XDG_CONFIG_HOME/vorn/vorn.conf (~/.config/vorn/vorn.conf when the variable is unset): the settings "
    "file, read when it exists. One name = value a line, the options' names without the dashes; a line "
    "starting with # is a comment; double quotes keep spaces at either end of a value; ~/ is the home "
    "folder. A bad line is reported as FILE:LINE: message.\n"
    "- ./samples/: the default samples folder when it holds sample folders, one folder per sample family "
    "holding WAV files; bd:1 is the second file of bd/ in byte order of the names. Otherwise the demo kit, "
    "a few sounds the build synthesises, installed in share/vorn/demo-kit.\n"
    "- vorn-set-YYYYMMDD-HHMMSS.txt: a recording of the set (--record), which vorn-render renders.";

const char ENVIRONMENT_TEXT[] =
    "- XDG_CONFIG_HOME, HOME: where the settings file is.\n"
    "- SDL_AUDIODRIVER: the audio driver SDL2 uses (pulseaudio, alsa, pipewire, ...).\n"
    "- DISPLAY, WAYLAND_DISPLAY: where the window goes; without a display use --headless.";

const char EXAMPLES_TEXT[] =
    "    vorn --samples ~/samples --backend portaudio --device USB --start\n"
    "    vorn --headless --samples ~/samples --port 7771\n"
    "    systemctl --user enable --now vorn";

}  // namespace

// Only the running text goes through manual_wrap(); the two option lists are laid out by
// manual_usage_options(). The whole text is returned and not printed, so the caller chooses the
// stream.
std::string usage_text() {
    return "Usage: vorn [options]\n\n" + manual_wrap(INTRO) + "\n" + SETTINGS_TITLE + "\n" +
           manual_usage_options(manual_options(true)) + "\nOther options:\n" +
           manual_usage_options(manual_options(false)) + "\n" + manual_wrap(values_text() + " " + EXIT_TEXT);
}

std::string man_page() {
    ManualPage page;
    page.name = "vorn";
    page.version = VORN_VERSION;
    page.summary = SUMMARY;
    page.synopsis = "[options]";
    // The sections appear in this order. The option lists come from the same calls as in
    // usage_text(), so the page and --help cannot differ in what an option accepts.
    page.sections = {
        {"Description", false, DESCRIPTION, {}},
        {"Options", false, values_text(), {}},
        {"Settings", true, "Also in the settings file, as name = value without the dashes.", manual_options(true)},
        {"Other options", true, "", manual_options(false)},
        {"Files", false, FILES_TEXT, {}},
        {"Environment", false, ENVIRONMENT_TEXT, {}},
        {"Exit status", false,
         "- 0: a normal end (the window closed, or SIGINT or SIGTERM without a window).\n"
         "- 1: the window, the audio output or the OSC port cannot be opened.\n"
         "- 2: a bad option or settings file; nothing started.\n"
         "- 255: PortAudio failed while the window was open.",
         {}},
        {"Examples", false, EXAMPLES_TEXT, {}},
        {"See also", false, "vorn-render(1), oscsend(1), oscdump(1), systemctl(1)", {}},
    };
    return manual_page(page);
}

// Takes each row of the table, the ones --help leaves out included, so "--man" is in it. The short
// forms -h and -v are not, because they are no rows of the table.
std::vector<std::string> option_names() {
    std::vector<std::string> names;
    for (const OptionSpec &o : OPTIONS) names.push_back(std::string("--") + o.name);
    return names;
}

std::string device_listing(DeviceLister lister) {
    std::ostringstream out;
    // One list serves for each backend in turn and is filled anew by the lister, so nothing may be
    // kept from it across rounds.
    auto list = std::make_unique<OutputDeviceList>();
    for (int b = 0; b < BACKEND_COUNT; b++) {
        const bool sdl2 = strcmp(BACKEND_NAMES[b], "sdl2") == 0;
        const int ok = lister(BACKEND_NAMES[b], list.get());
        out << (sdl2 ? "SDL2" : "PortAudio") << " output devices";
        if (sdl2 && list->driver[0]) out << " (audio driver " << list->driver << ")";
        out << ":\n";
        if (!ok) {
            out << "  cannot list them: " << list->error << "\n";
            // One backend that cannot be listed does not end the listing: its reason goes into the
            // text and the next one still gets its turn.
            continue;
        }
        if (list->count == 0) out << "  none\n";
        for (int32_t i = 0; i < list->count; i++) {
            const OutputDevice &d = list->devices[i];
            out << device_line(d) << "  max ";
            // A count that is not above 0 is shown as "?", so it is not mistaken for a device that
            // can play nothing.
            if (d.max_channels > 0)
                out << d.max_channels;
            else
                out << "?";
            out << " channels";
            // The host API and the default rate are printed for PortAudio's devices only; SDL2's
            // lines end after the channels, but for the default mark.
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
