// Watching the channel: follows the relay's game list and keeps one advert
// per remote game.
#include <algorithm>

#include "engine/advert.h"
#include "engine/engine.h"
#include "relayproto/noiseconn.h"
#include "relayproto/protocol.h"
#include "util/quote.h"

namespace vq::engine {

namespace net = vq::platform;
namespace rp = vq::relayproto;

namespace {

// The relay state of a connected watch session. An encrypted one shows the
// address without its key and says that it is encrypted.
std::string connectedState(const engine::Config& c) {
    auto to = rp::parseRelayAddr(c.Relay);
    if (to && to->key) {
        return fmt::format("Verbunden mit {}, Kanal {}{}", to->addr, quote(c.Channel),
                           relayEncryptedMark);
    }
    return fmt::format("Verbunden mit {}, Kanal {}", c.Relay, quote(c.Channel));
}
}  // namespace

void Engine::watchLoop() {
    std::string refused;  // the relay address whose malformed key was logged
    while (!stopping()) {
        const uint64_t gen = configGen();
        const engine::Config c = Config();
        if (c.Relay.empty()) {
            setRelayState("Kein Relay eingestellt");
            if (!waitConfigChange(gen)) return;
            continue;
        }
        // A malformed key is never tried, and never taken for no key.
        if (auto to = rp::parseRelayAddr(c.Relay); !to) {
            if (c.Relay != refused) logf("{}", to.error());
            refused = c.Relay;
            setRelayState("Getrennt: " + to.error().msg);
            removeAdverts(dropSource(relaySource));
            if (!waitConfigChange(gen)) return;
            continue;
        }
        refused.clear();
        const std::optional<Error> err = watchSession(c);
        if (stopping()) return;
        // The games of the old channel go either way; after a change of the
        // settings the loop goes on with the new ones at once.
        removeAdverts(dropSource(relaySource));
        if (!err) continue;
        setRelayState("Getrennt: " + err->msg);
        if (!waitConfigChange(configGen(), t_.retryPause)) return;
    }
}

std::optional<Error> Engine::watchSession(const engine::Config& c) {
    auto conn = rp::dialRelay(c.Relay, t_.relayDialTimeout, "watch", c.Channel, c.Pass, "");
    if (!conn) return conn.error();
    net::ConnPtr relay = *conn;
    track(relay);
    {
        // Ids are the relay's, for this channel, and a restarted relay
        // counts anew.
        std::lock_guard lock(mu);
        ownIds.clear();
    }
    const sessionEndGuard settings(*this, relaySession::watch, c, [relay] { relay->close(); });

    // Connected once the relay sends the channel's list, which it does at
    // once; one that refuses sends its error line instead. So a refusal
    // that repeats every few seconds leaves the state as it is.
    bool listed = false;
    rp::LineReader reader(relay);
    Error result;
    for (;;) {
        auto line = reader.readLine();
        if (!line) {
            result = line.error();
            break;
        }
        auto msg = rp::parseWatchLine(*line);
        if (!msg) continue;  // neither an error nor a list: skipped
        if (!msg->Error.empty()) {
            result = errorf("{}", msg->Error);
            break;
        }
        if (!listed) {
            listed = true;
            setRelayState(connectedState(c));
        }
        applyList(msg->List.Games, c);
    }
    relay->close();
    untrack(relay);
    if (settings.fired()) return std::nullopt;
    return result;
}

bool Engine::ownGameLocked(const rp::listEntry& entry) {
    if (local && local->valid() && local->Name == entry.Info.Name &&
        local->Port == entry.Info.Port) {
        return true;
    }
    // Known by its id once one of its records was seen: so it stays out
    // also when the game has just closed and the relay lists its last
    // record a while longer.
    if (ownIds.contains(entry.ID)) return true;
    if (std::find(published.begin(), published.end(), entry.Info) == published.end()) return false;
    ownIds.insert(entry.ID);
    return true;
}

void Engine::applyList(const std::vector<rp::listEntry>& games, const engine::Config& c) {
    std::set<std::string> seen;
    for (const rp::listEntry& entry : games) {
        if (!entry.Info.valid()) continue;
        // With nowhere to announce them, games would be offered to nobody.
        if (c.AdvertiseTo.empty()) continue;
        {
            std::lock_guard lock(mu);
            if (ownGameLocked(entry)) continue;  // as the relay passes it back
        }
        const std::string key = std::string(relaySource) + ":" + entry.ID;
        seen.insert(key);
        const auto timeout = t_.relayDialTimeout;
        DialFunc dial = [c, id = entry.ID, timeout]() {
            return rp::dialRelay(c.Relay, timeout, "data", c.Channel, c.Pass, id);
        };
        ensureAdvert(key, relaySource, entry.Info, std::move(dial));
    }
    removeAdverts(pruneSource(relaySource, std::move(seen)));
}

}  // namespace vq::engine
