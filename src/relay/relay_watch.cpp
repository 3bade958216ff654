// Watchers' queues, through which the channel's lists reach them (the event
// loop in relay_loop.cpp serves the watchers), and data connections, which
// are joined to a new stream on a host's session.
#include "relay/relay.h"
#include "relay/relay_loop.h"
#include "util/log.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

watcherQueue::watcherQueue(net::TcpConnPtr conn, net::ConnPtr out, eventLoop& loop, uint64_t key,
                           std::chrono::milliseconds writeLimit)
    : conn(conn), out(out ? std::move(out) : conn), key(key), loop(loop), writeLimit(writeLimit) {}

bool watcherQueue::offer(listPtr list) {
    bool tell = false;
    {
        std::lock_guard lock(mu);
        if (stopped || failed) return false;
        if (writing) {
            // The socket is full: the list waits its turn, if there is room.
            if (count == ring.size()) return false;
            ring[(head + count) % ring.size()] = std::move(list);
            count++;
            return true;
        }
        writing = std::move(list);
        written = 0;
        const auto now = net::Clock::now();
        limit = now + writeLimit;
        if (pumpLocked(now) != state::idle && !handed) tell = handed = true;
    }
    if (tell) loop.attend(key);
    return true;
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
        const std::string& line = writing->line();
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

void relay::serveData(net::ConnPtr conn, const channelPtr& ch, const std::string& id) {
    std::shared_ptr<mux::Session> sess;
    bool full = false;
    {
        std::lock_guard lock(ch->mu);
        if (auto it = ch->games.find(id); it != ch->games.end()) {
            full = it->second.joins >= cfg.maxJoins;
            if (!full) {
                it->second.joins++;
                sess = it->second.sess;
            }
        }
    }
    if (!sess) {
        // A full game refuses like an unknown one: the connection is closed.
        if (full) {
            logf("data connection for game {} refused: {} joins open", quote(id), cfg.maxJoins);
        } else {
            logf("data connection for unknown game {}", quote(id));
        }
        conn->close();
        return;
    }
    joinData(std::move(conn), std::move(sess), id);
    // Ids are never reused: the game found here is this join's, if it is
    // still there.
    std::lock_guard lock(ch->mu);
    if (auto it = ch->games.find(id); it != ch->games.end()) it->second.joins--;
}

void relay::joinData(net::ConnPtr conn, std::shared_ptr<mux::Session> sess, const std::string& id) {
    auto stream = sess->open();
    sess.reset();
    if (!stream) {
        logf("open stream to {}: {}", id, stream.error().msg);
        conn->close();
        return;
    }
    logf("piping {} to game {}", conn->remoteAddr(), id);
    rp::pipe(conn, *stream, cfg.dataWriteLimit);
}

}  // namespace vq::relay
