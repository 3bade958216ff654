// Watching the channel: follows the relay's game list and keeps one advert
// per remote game.
#include <thread>

#include "engine/advert.h"
#include "engine/engine.h"
#include "platform/thread.h"
#include "relayproto/noiseconn.h"
#include "relayproto/protocol.h"
#include "util/quote.h"

namespace vq::engine {

namespace net = vq::platform;
namespace rp = vq::relayproto;

namespace {
const std::string relaySource = "Relay";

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
        const engine::Config c = Config();
        if (c.Relay.empty()) {
            setRelayState("Kein Relay eingestellt");
            if (!sleepFor(t_.idleCheck)) return;
            continue;
        }
        // A malformed key is never tried, and never taken for no key.
        if (auto to = rp::parseRelayAddr(c.Relay); !to) {
            if (c.Relay != refused) logf("{}", to.error());
            refused = c.Relay;
            setRelayState("Getrennt: " + to.error().msg);
            removeAdverts(dropSource(relaySource));
            if (!sleepFor(t_.idleCheck)) return;
            continue;
        }
        refused.clear();
        const Error err = watchSession(c);
        if (stopping()) return;
        setRelayState("Getrennt: " + err.msg);
        removeAdverts(dropSource(relaySource));
        if (!sleepFor(t_.retryPause)) return;
    }
}

Error Engine::watchSession(const engine::Config& c) {
    auto conn = rp::dialRelay(c.Relay, t_.relayDialTimeout, "watch", c.Channel, c.Pass, "");
    if (!conn) return conn.error();
    net::ConnPtr relay = *conn;
    track(relay);
    setRelayState(connectedState(c));

    // The settings watcher closes the connection when relay, channel or
    // password change, and ends with the session.
    struct Watch {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    };
    auto w = std::make_shared<Watch>();
    auto self = shared_from_this();
    auto started = net::Thread::start([self, w, relay, c] {
        for (;;) {
            {
                std::unique_lock lock(w->mu);
                if (w->cv.wait_for(lock, self->t_.settingsCheck, [&] { return w->ended; })) return;
            }
            const engine::Config now = self->Config();
            if (now.Relay != c.Relay || now.Channel != c.Channel || now.Pass != c.Pass) {
                relay->close();
                return;
            }
        }
    });
    if (!started) {
        relay->close();
        untrack(relay);
        return wrap("Einstellungen können nicht überwacht werden", started.error());
    }
    net::Thread watcher = std::move(*started);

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
        applyList(msg->List.Games, c);
    }
    relay->close();
    untrack(relay);
    {
        std::lock_guard lock(w->mu);
        w->ended = true;
        w->cv.notify_all();
    }
    return result;
}

void Engine::applyList(const std::vector<rp::listEntry>& games, const engine::Config& c) {
    std::set<std::string> seen;
    for (const rp::listEntry& entry : games) {
        if (!entry.Info.valid()) continue;
        {
            std::lock_guard lock(mu);
            if (local && local->valid() && local->Name == entry.Info.Name &&
                local->Port == entry.Info.Port) {
                continue;  // the own game, as the relay passes it back
            }
        }
        const std::string key = "Relay:" + entry.ID;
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
