#include "settings/settings.h"

#include "platform/files.h"
#include "util/json.h"

namespace vq::settings {

std::string settingsPath() {
    auto dir = platform::userConfigDir();
    if (!dir || dir->empty()) return "";
    return *dir + "/velloquin/settings.json";
}

engine::Config loadSettings(std::string* problem) {
    (void)problem;
    return loadSettingsFrom(settingsPath());
}

Status saveSettings(const engine::Config& c) { return saveSettingsTo(settingsPath(), c); }

engine::Config loadSettingsFrom(const std::string& path) {
    const engine::Config defaults = engine::defaultConfig();
    if (path.empty()) return defaults;
    auto data = platform::readFile(path);
    if (!data) return defaults;
    auto v = json::parse(toString(*data));
    if (!v) return defaults;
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
    if (!st) return defaults;
    if (peersPresent) c.Peers = std::move(peers);
    c.GameAddr = defaults.GameAddr;
    c.AdvertiseTo = defaults.AdvertiseTo;
    if (c.Relay.empty()) c.Relay = defaults.Relay;
    if (c.Channel.empty()) c.Channel = engine::defaultChannel;
    return c;
}

std::string encodeSettings(const engine::Config& c) {
    json::Writer w(2);
    w.beginObject();
    w.key("relay").string(c.Relay);
    w.key("channel").string(c.Channel);
    w.key("pass").string(c.Pass);
    w.key("offer").boolean(c.Offer);
    w.key("peers");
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
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (Status st = platform::mkdirAll(dir, 0755); !st) return st;
    // Written whole and renamed into place: a crash or a full disk never
    // leaves half a file. The file holds the password: owner only.
    return platform::writeFileAtomic(path, toBytes(encodeSettings(c)), 0600);
}

}  // namespace vq::settings
