// Writing the settings file that vorn reads at launch (app/options.h reads
// it): "Save settings" in the window, and the font scale the window keeps.
// The file stays the user's: its comments, blank lines, unknown lines and
// the settings not written are kept as they are; a setting's lines get the
// new value where they stand, and settings the file lacked are added at its
// end. The new file replaces the old one whole (a temporary file beside it,
// then a rename), so a failure halfway leaves the old one. Main thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"

// One "name = value" line's parts.
using SettingsValue = std::pair<std::string, std::string>;

// What "Save settings" writes for settings: the panel's settings, the
// window size and the font scale, as the settings file names them, in the
// order --help lists them. "Record set" is not among them: a recording is
// started for a set, and a file named in the settings file would be taken at
// the second launch.
std::vector<SettingsValue> settings_file_values(const AppSettings &settings);

// Writes values into the settings file at path, creating it and its folder
// when needed. Returns true, or false with error holding the message (the
// file named, and why), leaving the file as it was. A value that cannot be
// written on one line (it holds a line break) fails the whole write.
bool write_settings_file(const std::string &path, const std::vector<SettingsValue> &values, std::string &error);

// write_settings_file with settings_file_values(settings).
bool save_settings_file(const std::string &path, const AppSettings &settings, std::string &error);

// The font scale as the settings file writes it: "1", "1.25", "0.75".
std::string font_scale_text(float scale);
