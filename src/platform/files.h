// files: whole-file reads and writes with file modes, folders, and the
// per-user directories.
#pragma once

#include <filesystem>
#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace vq::platform {

// Paths are UTF-8 text inside the program. std::filesystem takes a narrow
// string in the system's code page (on Windows the ANSI code page, not
// UTF-8), so paths go through these two on their way to and from it.
inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string pathText(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// True when nothing at all is at path (not even a broken link); false when
// something is there or the folder cannot be looked into.
bool pathMissing(const std::string& path);

// Whether the name is free for a new file: an error when the folder cannot
// be looked into.
Result<bool> nameFree(const std::string& path);

Result<Bytes> readFile(const std::string& path);

// Creates or truncates the file; a new file gets the mode (less the umask).
Status writeFile(const std::string& path, const Bytes& data, int mode);

// Writes a temporary file in the same folder with exactly the mode, then
// renames it over path: readers see the old or the new contents, never a
// half-written file.
Status writeFileAtomic(const std::string& path, const Bytes& data, int mode);

// A file that holds a secret, such as a private key. readSecretFile refuses
// a file that others than its owner can read or change, or that another
// user owns (as ssh does with its keys). createSecretFile makes a new file,
// readable and writable by its owner only, and fails when the name is
// taken. On Windows, which keeps no such modes (a file in the user's own
// folders is the user's alone), they read and create a file as any other.
Result<Bytes> readSecretFile(const std::string& path);
Status createSecretFile(const std::string& path, const Bytes& data);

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
