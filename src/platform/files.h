// files: whole-file reads and writes with file modes, folders, and the
// per-user directories.
#pragma once

#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace vq::platform {

Result<Bytes> readFile(const std::string& path);

// Creates or truncates the file; a new file gets the mode (less the umask).
Status writeFile(const std::string& path, const Bytes& data, int mode);

// Writes a temporary file in the same folder with exactly the mode, then
// renames it over path: readers see the old or the new contents, never a
// half-written file.
Status writeFileAtomic(const std::string& path, const Bytes& data, int mode);

// Creates the folder and any missing parents with the mode.
Status mkdirAll(const std::string& path, int mode);

// The per-user configuration folder ($XDG_CONFIG_HOME or ~/.config; on
// Windows the roaming application-data folder).
Result<std::string> userConfigDir();
Result<std::string> userHomeDir();

// Raises the soft limit of open descriptors to the hard limit. Returns the
// limit now in force.
Result<long> raiseOpenFileLimit();

}  // namespace vq::platform
