// LAN re-announcement: adverts, their proxy ports and the engine's table.
#include "engine/advert.h"

#include "platform/thread.h"
#include "relayproto/protocol.h"
#include "util/quote.h"

namespace vq::engine {

namespace net = vq::platform;

advert::advert(std::string key_, std::string source_, uint16_t port_, net::ListenerPtr ln_,
               std::shared_ptr<Engine> e_, lan::gameInfo info_, DialFunc dial_,
               std::chrono::milliseconds announceInterval)
    : key(std::move(key_)),
      source(std::move(source_)),
      port(port_),
      ln(std::move(ln_)),
      e(std::move(e_)),
      interval(announceInterval),
      info(std::move(info_)),
      dial(std::move(dial_)) {}

// Both change under one lock, so current() never pairs a new record with an old dial function.
void advert::update(const lan::gameInfo& newInfo, DialFunc newDial) {
    std::lock_guard lock(mu);
    info = newInfo;
    dial = std::move(newDial);
}

// Hands out copies, so that callers can send or dial, which may take long, without holding mu.
advert::Current advert::current() {
    std::lock_guard lock(mu);
    return Current{info, dial};
}

std::string advert::currentName() {
    std::lock_guard lock(mu);
    return info.Name;
}

void advert::close() {
    {
        // Setting stop under stopMu means a thread about to wait cannot miss the wake-up.
        std::lock_guard lock(stopMu);
        stop = true;
        stopCv.notify_all();
    }
    // acceptLoop looks at stop only after a temporary error; otherwise the failing accept on the
    // closed listener is what ends it.
    ln->close();
}

bool advert::waitUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu);
    stopCv.wait_for(lock, d, [this] { return stop; });
    return !stop;
}

// Each thread holds a shared pointer to the advert, which therefore outlives its removal from the
// engine's table until the loops end.
Status advert::start(net::UdpSocketPtr announceTo) {
    auto self = shared_from_this();
    if (Status st = net::spawn([self] { self->acceptLoop(); }); !st) {
        if (announceTo) announceTo->close();
        return st;
    }
    if (!announceTo) return ok();
    // On failure here the accept thread is already running, so the caller has to call close() to
    // end it.
    if (Status st = net::spawn([self, announceTo] { self->announceLoop(*announceTo); }); !st) {
        announceTo->close();
        return st;
    }
    return ok();
}

void advert::announceLoop(net::UdpSocket& sock) {
    for (;;) {
        {
            std::lock_guard lock(stopMu);
            if (stop) break;
        }
        // Read afresh each round, so an update shows in the next packet. For port 6113 (0x17E1)
        // the record then ends in E1 17, or in 17 E1 when BE is set.
        const Current cur = current();
        // A record shorter than two bytes has no port field to rewrite and
        // is never announced.
        if (cur.info.Raw.size() >= 2) {
            (void)sock.send(lan::setGameInfoPort(cur.info.Raw, port, cur.info.BE));
        }
        if (!waitUnlessStopped(interval)) break;
    }
    sock.close();
}

void advert::acceptLoop() {
    for (;;) {
        auto c = ln->accept();
        if (!c) {
            if (c.error().code == Error::Temporary) {
                // Out of descriptors and the like: the listener is still good.
                if (!waitUnlessStopped(std::chrono::milliseconds(100))) return;
                continue;
            }
            return;
        }
        relayproto::tuneGameConn(**c);
        // This thread serves the join it accepted and a new one goes on
        // accepting: the player's first bytes wait for no thread to start.
        if (serve(*c)) return;
    }
}

bool advert::serve(net::ConnPtr localConn) {
    const Current cur = current();
    if (!cur.dial) {
        localConn->close();
        return false;
    }
    auto far = cur.dial();
    if (!far) {
        e->logf("Verbindung zu {} fehlgeschlagen: {}", quote(currentName()), far.error());
        localConn->close();
        return false;
    }
    // The far end is on its way; only now does a new thread take over the
    // accepting. Without one, the join is given up and this thread goes on.
    auto self = shared_from_this();
    if (!net::spawn([self] { self->acceptLoop(); })) {
        (*far)->close();
        localConn->close();
        return false;
    }
    const auto start = net::Clock::now();
    const relayproto::piped p =
        relayproto::pipe(localConn, *far, e->timings().tunnelWriteLimit, {}, [&] {
            // The relay's or the peer's address, as the connection reached it.
            e->logf("verbinde mit {} über {} ({})", quote(currentName()), source,
                    (*far)->remoteAddr());
        });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
    // Sent is what the local game sent towards the host.
    e->logf("Verbindung mit {} über {} beendet {}", quote(currentName()), source,
            joinSummary(took, p.aToB, p.bToA));
    return true;
}

Result<ProxyPort> listenFreePort(const std::vector<uint16_t>& used, uint16_t first, uint16_t last) {
    // The counter is wider than the ports: with last at 65535 a 16-bit one would wrap to 0 and the
    // loop would not end.
    for (uint32_t p = first; p <= last; p++) {
        if (std::find(used.begin(), used.end(), p) != used.end()) continue;
        auto ln = net::listenTcp("127.0.0.1:" + std::to_string(p));
        if (ln) return ProxyPort{*ln, static_cast<uint16_t>(p)};
    }
    return errorf("kein freier Port zwischen {} und {}", first, last);
}

void Engine::ensureAdvert(const std::string& key, const std::string& source,
                          const lan::gameInfo& gi, DialFunc dialFn) {
    const auto refresh = [&](std::unique_lock<std::mutex>& lock) {
        auto it = adverts.find(key);
        if (it == adverts.end()) return false;
        std::shared_ptr<advert> a = it->second;
        lock.unlock();
        a->update(gi, std::move(dialFn));
        return true;
    };
    std::string target;
    {
        std::unique_lock lock(mu);
        if (refresh(lock)) return;
        target = cfg.AdvertiseTo;
    }
    // A game listed here that the local game never hears of would fail
    // silently, so the socket comes first: without it there is no advert,
    // and the caller tries again with its next list or pass.
    net::UdpSocketPtr sock;
    if (!target.empty()) {
        auto s = net::dialUdp(target);
        if (!s) {
            advertFailed(fmt::format("Ankündigung an {} nicht möglich: {}", target, s.error()));
            return;
        }
        sock = *s;
    }
    std::shared_ptr<advert> a;
    {
        std::unique_lock lock(mu);
        if (refresh(lock)) {  // made meanwhile by another caller
            if (sock) sock->close();
            return;
        }
        std::vector<uint16_t> used;
        for (const auto& [k, ad] : adverts) used.push_back(ad->port);
        // Chosen under the lock so that two callers never take the same port.
        auto pp = listenFreePort(used, t_.firstProxyPort, t_.lastProxyPort);
        if (!pp) {
            lock.unlock();
            if (sock) sock->close();
            advertFailed(pp.error().msg);
            return;
        }
        a = std::make_shared<advert>(key, source, pp->port, pp->ln, shared_from_this(), gi,
                                     std::move(dialFn), t_.announceInterval);
        adverts[key] = a;
    }
    if (Status st = a->start(sock); !st) {
        // Never announced, so it leaves without a "weg" line; the log line
        // notifies those that saw it listed for this moment.
        {
            std::lock_guard lock(mu);
            auto it = adverts.find(key);
            if (it != adverts.end() && it->second == a) adverts.erase(it);
        }
        a->close();
        advertFailed(fmt::format("Spiel {} von {} kann nicht lokal angeboten werden: {}",
                                 quote(gi.Name), source, st.error()));
        return;
    }
    advertFailures.over();
    logf("Spiel {} von {} wird lokal angeboten (Port {})", quote(gi.Name), source, a->port);
    changed();
}

void Engine::advertFailed(const std::string& line) {
    // The next list or pass tries again, and would say the same again.
    if (advertFailures.news(line)) logLine(line);
}

// The rule runs under mu and must not take it again. Closing, logging and notifying wait until it
// is released. Two removed adverts give two log lines but a single changed() call.
void Engine::removeAdverts(const AdvertRule& rule) {
    std::vector<std::shared_ptr<advert>> removed;
    {
        std::lock_guard lock(mu);
        for (auto it = adverts.begin(); it != adverts.end();) {
            if (rule(*it->second)) {
                removed.push_back(it->second);
                it = adverts.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& a : removed) {
        a->close();
        logf("Spiel {} von {} ist weg", quote(a->currentName()), a->source);
    }
    if (!removed.empty()) changed();
}

AdvertRule dropSource(std::string source) {
    return [source = std::move(source)](const advert& a) { return a.source == source; };
}

// With source "Relay" and seen {"Relay:g2"}, "Relay:g1" goes, while "Relay:g2" and adverts of
// other sources stay.
AdvertRule pruneSource(std::string source, std::set<std::string> seen) {
    return [source = std::move(source), seen = std::move(seen)](const advert& a) {
        return a.source == source && !seen.contains(a.key);
    };
}

// The reverse of pruneSource: adverts of the given source stay, and those of other sources go
// unless their key is in seen.
AdvertRule pruneOther(std::string source, std::set<std::string> seen) {
    return [source = std::move(source), seen = std::move(seen)](const advert& a) {
        return a.source != source && !seen.contains(a.key);
    };
}

}  // namespace vq::engine
