// LAN re-announcement: adverts, their proxy ports and the engine's table.
#include "engine/advert.h"

#include "platform/thread.h"
#include "relayproto/protocol.h"
#include "util/quote.h"

namespace vq::engine {

namespace net = vq::platform;

advert::advert(std::string key_, std::string source_, uint16_t port_, net::ListenerPtr ln_,
               std::shared_ptr<Engine> e_, lan::gameInfo info_, DialFunc dial_)
    : key(std::move(key_)), source(std::move(source_)), port(port_), ln(std::move(ln_)),
      e(std::move(e_)), info(std::move(info_)), dial(std::move(dial_)) {}

void advert::update(const lan::gameInfo& newInfo, DialFunc newDial) {
    std::lock_guard lock(mu);
    info = newInfo;
    dial = std::move(newDial);
}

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
        std::lock_guard lock(stopMu);
        stop = true;
        stopCv.notify_all();
    }
    ln->close();
}

bool advert::waitUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu);
    stopCv.wait_for(lock, d, [this] { return stop; });
    return !stop;
}

void advert::run(const std::string& target) {
    auto self = shared_from_this();
    if (!net::spawn([self] { self->acceptLoop(); })) ln->close();
    if (target.empty()) return;
    auto sock = net::dialUdp(target);
    if (!sock) {
        e->logf("Ankündigung an {} nicht möglich: {}", target, sock.error());
        return;
    }
    for (;;) {
        {
            std::lock_guard lock(stopMu);
            if (stop) break;
        }
        const Current cur = current();
        // A record shorter than two bytes has no port field to rewrite and
        // is never announced.
        if (cur.info.Raw.size() >= 2) {
            (void)(*sock)->send(lan::setGameInfoPort(cur.info.Raw, port, cur.info.BE));
        }
        if (!waitUnlessStopped(e->timings().announceInterval)) break;
    }
    (*sock)->close();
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
        net::ConnPtr conn = *c;
        auto self = shared_from_this();
        if (!net::spawn([self, conn] { self->serve(conn); })) conn->close();
    }
}

void advert::serve(net::ConnPtr localConn) {
    const Current cur = current();
    if (!cur.dial) {
        localConn->close();
        return;
    }
    auto far = cur.dial();
    if (!far) {
        e->logf("Verbindung zu {} fehlgeschlagen: {}", quote(currentName()), far.error());
        localConn->close();
        return;
    }
    e->logf("verbinde mit {} über {}", quote(currentName()), source);
    relayproto::pipe(localConn, *far);
}

Result<ProxyPort> listenFreePort(const std::vector<uint16_t>& used, uint16_t first, uint16_t last) {
    for (uint32_t p = first; p <= last; p++) {
        if (std::find(used.begin(), used.end(), p) != used.end()) continue;
        auto ln = net::listenTcp("127.0.0.1:" + std::to_string(p));
        if (ln) return ProxyPort{*ln, static_cast<uint16_t>(p)};
    }
    return errorf("kein freier Port zwischen {} und {}", first, last);
}

void Engine::ensureAdvert(const std::string& key, const std::string& source,
                          const lan::gameInfo& gi, DialFunc dialFn) {
    std::shared_ptr<advert> a;
    std::string target;
    {
        std::unique_lock lock(mu);
        if (auto it = adverts.find(key); it != adverts.end()) {
            a = it->second;
            lock.unlock();
            a->update(gi, std::move(dialFn));
            return;
        }
        std::vector<uint16_t> used;
        for (const auto& [k, ad] : adverts) used.push_back(ad->port);
        target = cfg.AdvertiseTo;
        // Chosen under the lock so that two callers never take the same port.
        auto pp = listenFreePort(used, t_.firstProxyPort, t_.lastProxyPort);
        if (!pp) {
            lock.unlock();
            logLine(pp.error().msg);
            return;
        }
        a = std::make_shared<advert>(key, source, pp->port, pp->ln, shared_from_this(), gi,
                                     std::move(dialFn));
        adverts[key] = a;
    }
    logf("Spiel {} von {} wird lokal angeboten (Port {})", quote(gi.Name), source, a->port);
    if (!net::spawn([a, target] { a->run(target); })) a->close();
    changed();
}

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

Engine::AdvertRule dropSource(std::string source) {
    return [source = std::move(source)](const advert& a) { return a.source == source; };
}

Engine::AdvertRule pruneSource(std::string source, std::set<std::string> seen) {
    return [source = std::move(source), seen = std::move(seen)](const advert& a) {
        return a.source == source && !seen.contains(a.key);
    };
}

Engine::AdvertRule pruneOther(std::string source, std::set<std::string> seen) {
    return [source = std::move(source), seen = std::move(seen)](const advert& a) {
        return a.source != source && !seen.contains(a.key);
    };
}

}  // namespace vq::engine
