// config: an instance's settings and the default configuration that every
// mode starts from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vq::engine {

constexpr const char* defaultRelayHost = "localhost";  // on the relay's standard port
constexpr const char* defaultChannel = "public";
constexpr const char* localGameHost = "127.0.0.1";  // at the game's standard port

struct Config {
    std::string Relay;    // host:port of the relay
    std::string Channel;  // channel name on the relay
    std::string Pass;     // channel password; empty for none
    bool Offer = true;    // publish the own game on the relay
    // Direct peer addresses in the order entered; absent until the first
    // peer was added (the settings file keeps the difference).
    std::optional<std::vector<std::string>> Peers;
    std::string GameDLL;  // full path of Game.dll; empty until found
    // Not saved: where the local game answers discovery (empty switches the
    // local game watch off) and where re-announcements go (empty: none).
    std::string GameAddr;
    std::string AdvertiseTo;

    bool operator==(const Config&) const = default;
};

Config defaultConfig();

// The engine's two relay sessions.
enum class relaySession { host, watch };
// Whether a change of the settings from opened, the configuration a session
// was opened with, to now ends that session: a host session on a change of
// Offer, Relay, Channel or Pass, a watch session on Relay, Channel or Pass.
// Peers and GameDLL end neither.
bool endsSession(relaySession s, const Config& opened, const Config& now);

// The peer list, empty when absent.
inline const std::vector<std::string>& peersOf(const Config& c) {
    static const std::vector<std::string> none;
    return c.Peers ? *c.Peers : none;
}

}  // namespace vq::engine
