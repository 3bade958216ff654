// The tray icon's file. Desktop hosts load a tray icon by path, so the glyph
// is written once per start into a folder that no other user can reach: a
// host must never be shown a picture someone else put there.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/env.h"
#include "platform/files.h"
#include "ui/icon.h"
#include "ui/tray_linux.h"

namespace vq::ui {
namespace {

Error sysError(const std::string& what, const std::string& path, int err) {
    std::string text = std::strerror(err);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return errorf("{} {}: {}", what, path, text);
}

// Makes the folder (mode 0700) unless it exists, then checks that it is
// private to this user.
Status ownFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
    struct stat sb {};
    if (::lstat(dir.c_str(), &sb) != 0) return sysError("stat", dir, errno);
    if (!S_ISDIR(sb.st_mode)) return errorf("{} is not a folder", dir);
    if (sb.st_uid != ::geteuid()) return errorf("{} belongs to another user", dir);
    if ((sb.st_mode & 077) != 0) return errorf("{} is open to other users", dir);
    return ok();
}

std::optional<std::string> absoluteEnv(const char* name) {
    auto v = platform::getEnv(name);
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return v;
}

}  // namespace

Result<std::string> trayIconFolder() {
    std::string why;
    if (auto run = absoluteEnv("XDG_RUNTIME_DIR")) {
        const std::string dir = *run + "/velloquin";
        Status st = ownFolder(dir);
        if (st) return dir;
        why = st.error().msg;
    }
    const std::string tmp = absoluteEnv("TMPDIR").value_or("/tmp");
    const std::string dir = tmp + "/velloquin-" + std::to_string(::geteuid());
    if (Status st = ownFolder(dir); st) return dir;
    // The usual name is taken by something that is not ours: a fresh folder
    // with a name nobody can guess (made 0700 by mkdtemp).
    std::string templ = tmp + "/velloquin-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        Error e = sysError("mkdtemp", tmp, errno);
        if (!why.empty()) e.msg = why + "; " + e.msg;
        return e;
    }
    return templ;
}

Result<std::string> writeTrayIcon() {
    auto dir = trayIconFolder();
    if (!dir) return dir.error();
    const bool light = lightGlyph();
    const Bytes png = iconPNG(trayIconSize, light ? lightTrayColor : darkTrayColor);
    if (png.empty()) return errorf("encode the tray icon");
    // Named by colour: several instances share the file and write the same
    // bytes; the rename makes every reader see a whole file.
    const std::string path = *dir + (light ? "/tray-light.png" : "/tray-dark.png");
    if (Status st = platform::writeFileAtomic(path, png, 0600); !st) return st.error();
    return path;
}

}  // namespace vq::ui
