// The event loop's bookkeeping of what each source holds: which connection
// gives way when a bound is reached (before their header, in all, on
// threads, hosts that have not announced), the connection being dispatched
// until it is released or handed to a thread, and the dropping of the
// connections the loop holds (see relay_loop.cpp).
#include <fmt/format.h>

#include "relay/relay_loop.h"
#include "util/assert.h"

namespace vq::relay {

namespace net = vq::platform;

void eventLoop::makeRoom(const std::string& from) {
    // A source at its own bound gives way with its oldest; when the bound
    // in all is reached, the source that holds the most does. The newcomer
    // is always let in: a client sends its header at once, so a connection
    // still waiting for its header is the one least likely to be a client.
    const auto& cfg = r.settings();
    std::optional<uint64_t> victim;
    if (pending.of(from) >= std::max<size_t>(cfg.maxUnheadedPerSource, 1)) {
        victim = pending.oldestOf(from);
    } else if (pending.size() >= std::max<size_t>(cfg.maxUnheaded, 1)) {
        victim = pending.oldestOf(pending.most()->first);
    }
    if (!victim) return;
    r.stats.refuse(refusal::tooManyUnheaded);
    drop(*victim, "closed before its header, to make room for a newcomer");
}

void eventLoop::makeRoomInAll() {
    // The source that holds the most gives way with its oldest connection,
    // whatever it is doing.
    const size_t bound = r.settings().maxConnections;
    const auto v = conns.victim(bound);
    if (!v) return;
    r.stats.refuse(refusal::tooManyConnections);
    const std::string why = fmt::format(
        "closed to make room for a newcomer: its source holds the most of the {} connections",
        bound);
    if (connTable::taken t = conns.takeThreaded(v->key); t.conn) {
        giveWay(t, why);
    } else {
        drop(v->key, why.c_str());
    }
}

void eventLoop::makeRoomOnThreads() {
    const size_t bound = r.settings().maxThreaded;
    const auto v = conns.threadVictim(bound);
    if (!v) return;
    r.stats.refuse(refusal::tooManyOnThreads);
    giveWay(conns.takeThreaded(v->key),
            fmt::format("closed to make room for a newcomer: its source holds the most of the {} "
                        "connections on threads",
                        bound));
}

void eventLoop::giveWay(const connTable::taken& t, const std::string& why) {
    threadedHeld = conns.threadedCount();
    r.refused(t.from, t.conn->remoteAddr(), why);
    t.conn->close();  // its thread ends
}

void eventLoop::drop(uint64_t key, const char* why) {
    if (heads.count(key)) {
        dropUnheaded(key, why);
    } else if (watchers.count(key)) {
        dropWatcher(key, why);
    } else {
        // Refused already, and logged so.
        dropRefused(key);
    }
}

holdings::ticket eventLoop::takeInHand(uint64_t key) {
    VQ_ASSERT(inHand && inHand->key == key, "a connection taken over that is not being dispatched");
    dispatching d = std::move(*inHand);
    inHand.reset();
    if (d.silent) conns.unsilent(*d.silent);
    return d.all;
}

void eventLoop::release(uint64_t key, const net::TcpConnPtr& conn, bool handedOff) {
    letGo(*conn);
    if (handedOff) {
        VQ_ASSERT(inHand, "a connection handed off that is not being dispatched");
        makeRoomOnThreads();
        const std::optional<holdings::ticket> silent = std::exchange(inHand->silent, std::nullopt);
        conns.handOff(key, takeInHand(key), conn, silent);
        threadedHeld = conns.threadedCount();
    } else {
        conns.remove(takeInHand(key));
    }
}

bool eventLoop::silentHost(uint64_t key) {
    VQ_ASSERT(inHand && inHand->key == key, "a host counted that is not being dispatched");
    const auto& cfg = r.settings();
    connTable::taken gone;
    auto place = conns.silentHost(*inHand->all.source, key, cfg.maxSilentHostsPerSource,
                                  cfg.maxSilentHosts, gone);
    if (gone.conn) {
        r.stats.refuse(refusal::tooManySilentHosts);
        giveWay(gone, fmt::format("host closed to make room for a newcomer: its source holds the "
                                  "most of the {} hosts that have not announced",
                                  cfg.maxSilentHosts));
    }
    if (!place) return false;
    inHand->silent = *place;
    return true;
}

bool eventLoop::mayThread(uint64_t key) const {
    VQ_ASSERT(inHand && inHand->key == key, "a connection counted that is not being dispatched");
    return conns.mayThread(*inHand->all.source, r.settings().maxThreaded);
}

void eventLoop::dropUnheaded(uint64_t key, const char* why) {
    auto node = heads.extract(key);
    if (node.empty()) return;
    if (why) r.refused(node.mapped().from, node.mapped().conn->remoteAddr(), why);
    pending.remove(node.mapped().place);
    conns.remove(node.mapped().all);
    letGo(*node.mapped().conn);
    node.mapped().conn->close();
}

void eventLoop::dropWatcher(uint64_t key, const char* why) {
    auto node = watchers.extract(key);
    if (node.empty()) return;
    watching& e = node.mapped();
    if (why) r.refused(*e.all.source, e.w->conn->remoteAddr(), why);
    {
        std::lock_guard lock(e.ch->mu);
        e.ch->watchers.erase(e.w);
    }
    e.w->stop();
    conns.remove(e.all);
    letGo(*e.w->conn);
    e.w->conn->close();
}

void eventLoop::dropRefused(uint64_t key) {
    auto node = refusals.extract(key);
    if (node.empty()) return;
    pending.remove(node.mapped().place);
    conns.remove(node.mapped().all);
    letGo(*node.mapped().conn);
    node.mapped().conn->close();
}

}  // namespace vq::relay
