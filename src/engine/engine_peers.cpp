// Direct peers: games reached by address, without a relay.
#include <algorithm>
#include <map>

#include "engine/advert.h"
#include "engine/engine.h"
#include "lan/discover.h"
#include "relayproto/protocol.h"
#include "util/strings.h"

namespace vq::engine {

namespace net = vq::platform;

void Engine::peersLoop() {
    // With nowhere to announce them, the peers' games would be offered to
    // nobody: they are never looked for. AdvertiseTo never changes.
    if (Config().AdvertiseTo.empty()) return;
    std::map<std::string, lan::discovery> discoveries;  // kept for the loop's life
    while (!stopping()) {
        const engine::Config c = Config();
        std::set<std::string> seen;
        for (const std::string& peer : peersOf(c)) {
            const std::string addr = net::withPort(peer, lan::standardGamePort);
            auto it = discoveries.find(addr);
            if (it == discoveries.end())
                it = discoveries.emplace(addr, lan::discovery(addr, t_.probeAnswerWait)).first;
            auto g = it->second.probe();
            if (!g) continue;
            const std::string key = "Direkt:" + addr;
            seen.insert(key);
            std::string host;
            if (auto hp = net::splitHostPort(addr)) host = hp->host;
            const std::string gameAddr = net::joinHostPort(host, g->Port);
            const auto timeout = t_.peerDialTimeout;
            DialFunc dial = [gameAddr, timeout]() -> Result<net::ConnPtr> {
                auto conn = net::dialTcp(gameAddr, timeout);
                if (!conn) return conn.error();
                relayproto::tuneGameConn(**conn);
                return net::ConnPtr(*conn);
            };
            ensureAdvert(key, peer, *g, std::move(dial));
        }
        removeAdverts(pruneOther(relaySource, std::move(seen)));
        if (!sleepFor(t_.peersPause)) return;
    }
}

void Engine::AddPeer(const std::string& text) {
    const std::string peer = trimSpace(text);
    if (peer.empty()) return;
    {
        std::lock_guard lock(mu);
        const auto& current = peersOf(cfg);
        if (std::find(current.begin(), current.end(), peer) != current.end()) return;
        std::vector<std::string> next = current;
        next.push_back(peer);
        engine::Config c = cfg;
        c.Peers = std::move(next);
        (void)storeConfigLocked(std::move(c));  // peers end no relay session
    }
    logf("Direktverbindung hinzugefügt: {}", peer);
    changed();
}

void Engine::RemovePeer(const std::string& text) {
    {
        std::lock_guard lock(mu);
        std::vector<std::string> next;
        for (const std::string& p : peersOf(cfg)) {
            if (p != text) next.push_back(p);
        }
        engine::Config c = cfg;
        c.Peers = std::move(next);
        (void)storeConfigLocked(std::move(c));  // peers end no relay session
    }
    logf("Direktverbindung entfernt: {}", text);
    changed();
}

}  // namespace vq::engine
