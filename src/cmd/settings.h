// settings: the window mode's settings file, "settings.json" in the folder
// "velloquin" of the user's configuration folder. Reading never fails (a
// missing or malformed file gives the defaults); writing is silent.
#pragma once

#include <string>

#include "engine/config.h"

namespace vq::cmd {

// The file's full path, or empty when the configuration folder is unknown.
std::string settingsPath();

engine::Config loadSettings();
void saveSettings(const engine::Config& c);

// The same with an explicit path (empty: defaults / nothing written).
engine::Config loadSettingsFrom(const std::string& path);
// Returns whether the file was written.
bool saveSettingsTo(const std::string& path, const engine::Config& c);

// The file's text for c: two-space indent, no line feed at the end.
std::string encodeSettings(const engine::Config& c);

}  // namespace vq::cmd
