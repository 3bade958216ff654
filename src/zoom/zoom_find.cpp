// The search for Game.dll in the usual install folders.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "util/strings.h"
#include "zoom/zoom.h"

namespace vq::zoom {
namespace {

namespace fs = std::filesystem;
using NativeString = fs::path::string_type;

bool isGameDLL(const fs::path& p) {
    static const NativeString name = fs::path("game.dll").native();
    static const NativeString warcraft = fs::path("warcraft").native();
    return lowerASCII(p.filename().native()) == name &&
           lowerASCII(p.native()).find(warcraft) != NativeString::npos;
}

// Depth-first from p; symbolic links are looked at but never followed.
std::optional<fs::path> walk(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return std::nullopt;
    if (!fs::is_directory(st)) {
        if (isGameDLL(p)) return p;
        return std::nullopt;
    }
    // An unreadable folder, or one that fails part way, gives what was read.
    std::vector<fs::path> entries;
    fs::directory_iterator it(p, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    for (const fs::path& e : entries) {
        if (auto hit = walk(e)) return hit;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> gameDLLRoots(const std::string& home) {
    const fs::path h = platform::fsPath(home);
    return {platform::pathText(h / "Games"), platform::pathText(h / ".wine" / "drive_c"),
            "C:\\Program Files (x86)", "C:\\Program Files", "/Applications"};
}

std::string findGameDLLIn(const std::vector<std::string>& roots) {
    try {
        for (const std::string& root : roots) {
            if (auto hit = walk(platform::fsPath(root))) return platform::pathText(*hit);
        }
    } catch (const std::exception&) {
        // Out of memory or a name the narrow encoding cannot hold: nothing found.
    }
    return "";
}

std::string findGameDLL() {
    auto home = platform::userHomeDir();
    return findGameDLLIn(gameDLLRoots(home ? *home : std::string()));
}

}  // namespace vq::zoom
