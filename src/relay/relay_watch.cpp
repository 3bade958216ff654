// Watchers: their registration in the channel and their queues, through
// which the channel's lists reach them. The event loop (relay_loop.cpp)
// holds their connections.
#include "relay/relay_loop.h"
#include "relay/relay_server.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

watcherQueue::watcherQueue(net::TcpConnPtr conn, net::ConnPtr out, eventLoop& loop, uint64_t key,
                           std::chrono::milliseconds writeLimit)
    : conn(conn), out(out ? std::move(out) : conn), key(key), loop(loop), writeLimit(writeLimit) {}

watcherQueue::offered watcherQueue::offer(listPtr list) {
    bool tell = false;
    {
        std::lock_guard lock(mu);
        // Publishers offer without the channel's lock, so lists may come
        // out of order; an older one than the watcher has is stale.
        if (stopped || failed || list->seq < lastSeq) return offered::passed;
        lastSeq = list->seq;
        if (writing) {
            // The socket is full: the list waits its turn, if there is room.
            if (count == ring.size()) return offered::full;
            ring[(head + count) % ring.size()] = std::move(list);
            count++;
            return offered::taken;
        }
        writing = std::move(list);
        written = 0;
        const auto now = net::Clock::now();
        limit = now + writeLimit;
        if (pumpLocked(now) != state::idle && !handed) tell = handed = true;
    }
    if (tell) loop.attend(key);
    return offered::taken;
}

watcherQueue::state watcherQueue::pumpLocked(net::Deadline now) {
    for (;;) {
        if (failed) return state::failed;
        if (!writing) {
            if (count == 0) return state::idle;
            writing = std::move(ring[head]);
            head = (head + 1) % ring.size();
            count--;
            written = 0;
            limit = now + writeLimit;
        }
        const std::string& line = writing->line;
        auto n = out->tryWrite(std::span(reinterpret_cast<const uint8_t*>(line.data()) + written,
                                         line.size() - written));
        if (!n) {
            failed = true;
            return state::failed;
        }
        written += *n;
        if (written < line.size()) return state::blocked;
        writing.reset();
    }
}

watcherQueue::progress watcherQueue::pump() {
    std::lock_guard lock(mu);
    if (stopped) return {state::failed, {}};
    const state st = pumpLocked(net::Clock::now());
    handed = st != state::idle;
    return {st, limit};
}

bool watcherQueue::overdue(net::Deadline now) {
    std::lock_guard lock(mu);
    return writing && limit <= now;
}

void watcherQueue::stop() {
    std::lock_guard lock(mu);
    stopped = true;
    writing.reset();
    for (listPtr& l : ring) l.reset();
    count = 0;
}

void server::serveWatch(uint64_t key, net::TcpConnPtr conn, net::ConnPtr through,
                        const channelPtr& ch) {
    auto w = std::make_shared<watcherQueue>(std::move(conn), std::move(through), *loop, key,
                                            cfg.watchWriteLimit);
    listParts first;
    {
        // Registered under the same lock that the first list's parts are
        // taken with, so every later publication reaches the watcher.
        std::lock_guard lock(ch->mu);
        ch->watchers.insert(w);
        first = ch->partsLocked(false);
    }
    (void)w->offer(buildList(first));
    loop->watch(key, std::move(w), ch);
}

}  // namespace vq::relay
