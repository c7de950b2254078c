// The settings file, written: known lines rewritten in place, the rest kept,
// the whole replaced at once.
#include "app/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Turns settings into "name = value" text and merges it into the user's file. The values are first
// checked for line breaks, then the old file is read line by line, with matching lines replaced in
// memory and missing names appended. The result goes to a temporary file in the same folder, which
// takes the target's place only after its data, mode and close have succeeded. Each failure before
// that returns false with a message and leaves the target untouched.
std::string trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

const char *on_off(bool on) { return on ? "on" : "off"; }

// The value as a line holds it: the reader trims a value and takes one pair
// of quotes around it off, so a value with spaces at either end, an empty one
// and one already in quotes get a pair of their own.
std::string written(const std::string &value) {
    const bool needs_quotes = value.empty() || value.front() == ' ' || value.front() == '\t' ||
                              value.back() == ' ' || value.back() == '\t' ||
                              (value.size() >= 2 && value.front() == '"' && value.back() == '"');
    // A value that is itself "a" with its quotes becomes ""a"", so that the reader, taking one
    // pair off, gets the quotes back.
    return needs_quotes ? "\"" + value + "\"" : value;
}

// The setting a line sets, or "" for a comment, a blank line or a line
// that is no "name = value".
std::string line_name(const std::string &line) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') return "";
    // Splits at the first equals sign, so a value may hold others.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return "";
    return trim(text.substr(0, equals));
}

std::string system_error(int why) { return why ? strerror(why) : "unknown error"; }

}  // namespace

std::string font_scale_text(float scale) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", scale);
    // "1.50" reads better as "1.5", "2.00" as "2".
    std::string t = text;
    while (!t.empty() && t.back() == '0') t.pop_back();
    // The loop above stops at the point, so "10.00" ends as "10" and not "1".
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

std::vector<SettingsValue> settings_file_values(const AppSettings &s) {
    const std::u8string root = s.samples_root.u8string();
    // An index outside the table is written as 44100, the default rate, rather than read past its
    // end.
    const int rate = s.sample_rate_index >= 0 && s.sample_rate_index < SAMPLE_RATE_COUNT
                         ? SAMPLE_RATES[s.sample_rate_index]
                         : SAMPLE_RATES[3];
    std::vector<SettingsValue> values = {
        {"port", s.osc_port_text},
        {"backend", backend_name(s)},
        {"device", s.output_device.empty() ? "default" : s.output_device},
        {"channels", std::to_string(s.channels)},
        {"rate", std::to_string(rate)},
        {"compressor", on_off(s.compressor_on)},
        {"shape-compensation", on_off(s.shape_gain_compensation)},
        {"gain-db", std::to_string(s.gain_db)},
        {"late-trigger", on_off(s.late_trigger)},
        {"workers", std::to_string(s.workers)},
        {"receive-buffer", std::to_string(s.receive_buffer_kb)},
        {"polyphony", std::to_string(s.polyphony)},
        {"block", std::to_string(s.block_frames)},
        {"limiter", on_off(s.limiter_on)},
        {"samples", std::string(root.begin(), root.end())},
        {"preload", on_off(s.preload)},
        {"font-scale", font_scale_text(s.font_scale)},
    };
    // A pool only when one was given: otherwise it follows the polyphony.
    if (s.pool > 0) values.push_back({"pool", std::to_string(s.pool)});
    // Zero on either side stands for the default size, which is left out of the file.
    if (s.window_width > 0 && s.window_height > 0)
        values.push_back({"window-size", std::to_string(s.window_width) + "x" + std::to_string(s.window_height)});
    return values;
}

bool write_settings_file(const std::string &path, const std::vector<SettingsValue> &values, std::string &error) {
    // Checked before the disk is touched: the text after a line break would be read back as a line
    // of its own, perhaps as another setting.
    for (const SettingsValue &v : values)
        if (v.second.find_first_of("\r\n") != std::string::npos) {
            error = "cannot save " + v.first + " in " + path + ": its value holds a line break";
            return false;
        }
    std::error_code ec;
    // Through a link to the file it names, so the link stays.
    fs::path target = path;
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }

    // The lines as they are, each known setting's with its new value.
    std::vector<std::string> lines;
    // Marks the values that found a line in the old file; the others are appended after it.
    std::vector<bool> done(values.size(), false);
    mode_t mode = 0644;
    struct stat info;
    if (stat(target.c_str(), &info) == 0) {
        // Keeps the permission bits and drops the file type, so the replacement gets the old
        // file's mode; 0644 stands for a new file.
        mode = info.st_mode & 07777;
        // Cleared so that a failed open that sets no errno reports "unknown error" and not a stale
        // cause.
        errno = 0;
        std::ifstream in(target);
        if (!in) {
            error = "cannot read " + target.string() + ": " + system_error(errno);
            return false;
        }
        for (std::string line; std::getline(in, line);) {
            const std::string name = line_name(line);
            // Runs through all values without stopping, and for every line, so a setting that
            // stands twice in the file gets the new value in both places. With gain_db -18, "
            // gain-db=-6" becomes "gain-db = -18"; anything else on that line is lost.
            for (size_t i = 0; i < values.size(); i++)
                if (!name.empty() && name == values[i].first) {
                    line = values[i].first + " = " + written(values[i].second);
                    done[i] = true;
                }
            lines.push_back(line);
        }
        if (in.bad()) {
            error = "cannot read " + target.string() + ": " + system_error(errno);
            return false;
        }
    } else if (errno != ENOENT) {
        // Only a file that does not exist may be treated as empty. Going on after another error
        // would replace contents that were never read.
        error = "cannot read " + target.string() + ": " + system_error(errno);
        return false;
    }
    for (size_t i = 0; i < values.size(); i++)
        if (!done[i]) lines.push_back(values[i].first + " = " + written(values[i].second));
    std::string text;
    for (const std::string &line : lines) text += line + "\n";

    // A bare file name has no parent path, and create_directories needs a folder to name.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot make the folder " + folder.string() + ": " + ec.message();
        return false;
    }
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string temp = (folder / name).string();
    // mkstemp fills in the X's inside temp itself, so temp then holds the real name for the rename
    // and unlink below. Being in the target's folder keeps the rename within one file system.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot write " + target.string() + ": " + system_error(errno);
        return false;
    }
    int why = 0;
    // write may take only part of the text, so at moves on by what was taken. An interrupted call
    // is repeated, and a return of 0 counts as an I/O error, which keeps the loop from spinning.
    for (size_t at = 0; at < text.size() && why == 0;) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) why = n < 0 ? errno : EIO;
        else at += (size_t)n;
    }
    // mkstemp creates the file for its owner alone, so the mode has to be set.
    if (why == 0 && fchmod(fd, mode) != 0) why = errno;
    // Flushed before the rename, so that a crash cannot leave the target's name on data that never
    // reached the disk.
    if (why == 0 && fsync(fd) != 0) why = errno;
    // Closes whatever happened before, but keeps the first error as the one reported.
    if (close(fd) != 0 && why == 0) why = errno;
    if (why == 0 && rename(temp.c_str(), target.c_str()) != 0) why = errno;
    if (why != 0) {
        unlink(temp.c_str());
        error = "cannot write " + target.string() + ": " + system_error(why);
        return false;
    }
    return true;
}

bool save_settings_file(const std::string &path, const AppSettings &settings, std::string &error) {
    return write_settings_file(path, settings_file_values(settings), error);
}
