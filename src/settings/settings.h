// settings: the window mode's settings file, "settings.json" in the folder
// "velloquin" of the user's configuration folder. Reading never fails: a
// missing file gives the defaults, and so does a file that exists but cannot
// be used, which is first moved aside (never overwritten, never lost) so that
// the next save cannot destroy what the user wrote. A failed write is
// reported to the caller, who says so in the engine log.
#pragma once

#include <string>

#include "engine/config.h"
#include "util/result.h"

namespace vq::settings {

// The file's full path, or empty when the configuration folder is unknown.
std::string settingsPath();

// Reads the file. When it exists but cannot be used (unreadable, not JSON,
// a known member of the wrong type), it is moved to keptPath and *problem
// (if given) is set to a German sentence for the engine log that says so.
engine::Config loadSettings(std::string* problem = nullptr);
// Writes c as the whole file; the engine keeps running with c either way.
Status saveSettings(const engine::Config& c);

// The same with an explicit path (empty: defaults / nothing written).
engine::Config loadSettingsFrom(const std::string& path, std::string* problem = nullptr);

// Where an unusable file at path is kept: path + ".unusable", or with ".2",
// ".3", ... added when that is taken; an error when all are taken.
Result<std::string> keptPath(const std::string& path);
Status saveSettingsTo(const std::string& path, const engine::Config& c);

// The file's text for c: two-space indent, no line feed at the end.
std::string encodeSettings(const engine::Config& c);

}  // namespace vq::settings
