/*
 * Keeps the engine's configuration in a JSON file in the user's configuration folder. Loading
 * always yields a usable configuration: a missing file gives the defaults, and an unusable one is
 * renamed, if possible, and replaced by the defaults, with a German sentence for the user. Load
 * before the first save, since that is when an unusable file is moved out of the way of the new
 * one. Saving encodes the configuration and replaces the file in one step.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "util/json.h"
#include "util/strings.h"

namespace vq::settings {

// An empty result means there is no configuration folder. Loading then gives the defaults, while
// saving returns an error.
std::string settingsPath() {
    auto dir = platform::userConfigDir();
    if (!dir || dir->empty()) return "";
    return *dir + "/velloquin/settings.json";
}

engine::Config loadSettings(std::string* problem) {
    return loadSettingsFrom(settingsPath(), problem);
}

Status saveSettings(const engine::Config& c) {
    return saveSettingsTo(settingsPath(), c);
}

namespace {

constexpr char keptSuffix[] = ".unusable";
constexpr int maxKept = 999;

// The file's contents over the defaults, or why they cannot be used.
Result<engine::Config> decodeSettings(const std::string& text) {
    const engine::Config defaults = engine::defaultConfig();
    auto v = json::parse(text);
    if (!v) return v.error();
    // Starts from the defaults, so a key missing from the file keeps its default value.
    engine::Config c = defaults;
    std::vector<std::string> peers;
    bool peersPresent = false;
    Status st = json::Fields()
                    .add("relay", json::setString(c.Relay))
                    .add("channel", json::setString(c.Channel))
                    .add("pass", json::setString(c.Pass))
                    .add("offer", json::setBool(c.Offer))
                    .add("peers", json::setStringList(peers, peersPresent))
                    .add("gameDll", json::setString(c.GameDLL))
                    .apply(*v, "settings");
    if (!st) return st.error();
    // Without a list in the file the default peers stay. A list of nothing but blanks, such as
    // ["", " "], still replaces them, with an empty list.
    if (peersPresent) {
        // A blank entry names no peer (it would probe the own game at ":6112").
        std::erase_if(peers, [](const std::string& p) { return trimSpace(p).empty(); });
        c.Peers = std::move(peers);
    }
    // These two are neither read above nor written by encodeSettings, so they come from the
    // defaults whatever the file says.
    c.GameAddr = defaults.GameAddr;
    c.AdvertiseTo = defaults.AdvertiseTo;
    // An empty text counts as not set, so "relay":"" in the file gives the default relay.
    if (c.Relay.empty()) c.Relay = defaults.Relay;
    if (c.Channel.empty()) c.Channel = engine::defaultChannel;
    return c;
}

Status renameFile(const std::string& from, const std::string& to) {
    // With an error_code the rename reports its failure as a value instead of throwing, which lets
    // keepAside put it in its message.
    std::error_code ec;
    std::filesystem::rename(platform::fsPath(from), platform::fsPath(to), ec);
    if (ec) return errorf("rename {}: {}", from, lowerASCII(ec.message()));
    return ok();
}

// Moves the unusable file aside, before any save can replace it, and says
// in one sentence what happened.
std::string keepAside(const std::string& path, const Error& why) {
    auto kept = keptPath(path);
    // Without a free name no rename is tried, and the error of the search becomes the reason given
    // to the user.
    Status moved = kept ? renameFile(path, *kept) : Status(kept.error());
    if (!moved) {
        return fmt::format(
            "Die Einstellungsdatei {} ist nicht verwendbar ({}) und konnte nicht beiseitegelegt "
            "werden ({}); es gelten die Standardeinstellungen",
            path, why.msg, moved.error().msg);
    }
    return fmt::format(
        "Die Einstellungsdatei {} war nicht verwendbar ({}) und liegt jetzt unter {}; es gelten "
        "die Standardeinstellungen",
        path, why.msg, *kept);
}

}  // namespace

// Finds the first free name and moves nothing. For settings.json it tries settings.json.unusable,
// then settings.json.unusable.2, and so on up to .999, so files kept earlier are not chosen again.
Result<std::string> keptPath(const std::string& path) {
    const std::string base = path + keptSuffix;
    for (int n = 1; n <= maxKept; n++) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        auto free = platform::nameFree(name);
        // A failed check ends the search, as it does not tell whether the name is taken.
        if (!free) return free.error();
        if (*free) return name;
    }
    return errorf("{} bis {}.{} sind alle belegt", base, base, maxKept);
}

engine::Config loadSettingsFrom(const std::string& path, std::string* problem) {
    if (path.empty()) return engine::defaultConfig();
    auto data = platform::readFile(path);
    // No file is the normal state before the first save and is not reported. A file that exists
    // but cannot be read goes on to keepAside, like one with bad JSON.
    if (!data && platform::pathMissing(path)) return engine::defaultConfig();
    auto c = data ? decodeSettings(toString(*data)) : Result<engine::Config>(data.error());
    if (c) return *c;
    std::string said = keepAside(path, c.error());
    // Written just in this case; after a good load the caller's text is left as it was.
    if (problem != nullptr) *problem = std::move(said);
    return engine::defaultConfig();
}

std::string encodeSettings(const engine::Config& c) {
    json::Writer w(2);
    w.beginObject();
    w.key("relay").string(c.Relay);
    w.key("channel").string(c.Channel);
    w.key("pass").string(c.Pass);
    w.key("offer").boolean(c.Offer);
    w.key("peers");
    // Unset peers are written as null and an empty list as [], so the two stay distinct in the
    // file.
    if (c.Peers) {
        w.beginArray();
        for (const std::string& p : *c.Peers) w.string(p);
        w.endArray();
    } else {
        w.null();
    }
    w.key("gameDll").string(c.GameDLL);
    w.endObject();
    return w.take();
}

Status saveSettingsTo(const std::string& path, const engine::Config& c) {
    if (path.empty()) return errorf("no configuration folder");
    // The folder as the system splits paths: on Windows at '\\' as well.
    const std::string dir = platform::pathText(platform::fsPath(path).parent_path());
    // A bare file name has no parent folder, so there is nothing to create.
    if (!dir.empty()) {
        if (Status st = platform::mkdirAll(dir, 0755); !st) return st;
    }
    // Written whole and renamed into place: a crash or a full disk never
    // leaves half a file. The file holds the password: owner only.
    return platform::writeFileAtomic(path, toBytes(encodeSettings(c)), 0600);
}

}  // namespace vq::settings
