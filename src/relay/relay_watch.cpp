// Watchers, which receive the channel's lists, and data connections, which
// are joined to a new stream on a host's session.
#include "platform/thread.h"
#include "relay/relay.h"
#include "util/log.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

bool watcherQueue::offer(listPtr list) {
    {
        std::lock_guard lock(mu);
        if (stopped || count == ring.size()) return false;
        ring[(head + count) % ring.size()] = std::move(list);
        count++;
    }
    ready.notify_one();
    return true;
}

listPtr watcherQueue::take() {
    std::unique_lock lock(mu);
    ready.wait(lock, [this] { return stopped || count > 0; });
    if (stopped) return nullptr;
    listPtr list = std::move(ring[head]);
    head = (head + 1) % ring.size();
    count--;
    return list;
}

void watcherQueue::stop() {
    {
        std::lock_guard lock(mu);
        stopped = true;
        for (listPtr& l : ring) l.reset();
        count = 0;
    }
    ready.notify_all();
}

void relay::serveWatch(net::ConnPtr conn, const channelPtr& ch) {
    auto q = std::make_shared<watcherQueue>();
    listPtr list;
    {
        // Registered under the same lock that the first list is taken with,
        // so every later publication reaches the queue.
        std::lock_guard lock(ch->mu);
        ch->watchers.insert(q);
        list = ch->listLocked();
    }
    const auto leave = [&] {
        {
            std::lock_guard lock(ch->mu);
            ch->watchers.erase(q);
        }
        q->stop();
        conn->close();
    };
    // A watcher that never reads must not hold this thread for good: the
    // first list gets the same write limit as every later one.
    conn->setWriteDeadline(net::deadlineIn(cfg.watchWriteLimit));
    if (!rp::writeLine(*conn, list->line())) {
        leave();
        return;
    }
    list.reset();

    // Whatever the watcher sends is thrown away; the end of its stream is
    // the end of the watcher, and wakes the writing loop below at once so
    // that a departed watcher holds no thread until the next publication.
    Status reading = net::spawn([conn, q] {
        uint8_t sink[256];
        while (conn->read(sink)) {
        }
        conn->close();
        q->stop();
    });
    if (!reading) {
        leave();
        return;
    }
    while ((list = q->take())) {
        conn->setWriteDeadline(net::deadlineIn(cfg.watchWriteLimit));
        if (!rp::writeLine(*conn, list->line())) break;
        list.reset();
    }
    leave();
}

void relay::serveData(net::ConnPtr conn, const channelPtr& ch, const std::string& id) {
    std::shared_ptr<mux::Session> sess;
    {
        std::lock_guard lock(ch->mu);
        if (auto it = ch->games.find(id); it != ch->games.end()) sess = it->second.sess;
    }
    if (!sess) {
        logf("data connection for unknown game {}", quote(id));
        conn->close();
        return;
    }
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
