// The relay's event loop. A public relay's connections are mostly idle
// watchers and connections that have not sent their header yet; a thread
// each would make thread stacks, not descriptors, the limit. So one thread
// serves all of those over the platform poller:
//
// - The loop accepts from the listener itself (relay_loop_accept.cpp) and
//   tunes each new connection; server::serve, on the caller's thread, waits
//   for the stop.
// - The loop admits every connection: before their header they are held up
//   to a number per source and in all, all connections up to a number in
//   all, and those handed to threads up to a number of their own
//   (server::conns); at each bound the source holding the most gives way
//   with its oldest, closed without reply. It reads headers without
//   waiting, each within headerWait of its acceptance; then
//   server::dispatch serves it by role. A watcher stays in the loop; a host
//   or data connection leaves it for a thread of its own, with the bytes
//   that came after the header. A refused connection stays until the client
//   has read its error line and closed, or the linger time has passed.
// - A watcher's lists are written by whoever publishes them: the host's
//   thread, after releasing the channel's mutex, writes each list straight
//   to every idle watcher whose socket takes it whole (no wake-up, no copy:
//   the line is put together once and shared). Only a watcher whose socket was full is
//   handed to the loop, which watches it for room, writes the rest and the
//   queued lists, and drops it when a list takes longer than the write
//   limit.
// - Every watcher is watched for reading, so one that goes away is dropped
//   at once; what a watcher sends is read and thrown away.
//
// Level-triggered readiness: each ready connection gets one read or one
// round of writes per wait, so no connection can hold the loop.
#include "relay/relay_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "relayproto/conn.h"
#include "relayproto/protocol.h"
#include "util/assert.h"
#include "util/units.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;
using net::Poller;

namespace {
// Reads on the loop never wait: a read deadline long past makes a read with
// nothing to take return a timeout at once.
const net::Deadline never{net::Clock::duration(1)};
// What a refused client may still send before its connection is closed.
constexpr size_t refusalDrain = 64 * 1024;
}  // namespace

eventLoop::eventLoop(server& r) : r(r), scratch(64 * 1024) {
    auto p = Poller::create();
    if (p) {
        poller = std::move(*p);
    } else {
        broken = p.error();
    }
}

eventLoop::~eventLoop() = default;

Status eventLoop::start() {
    if (!poller) return wrap("event loop", broken);
    auto t = net::Thread::start([this] { run(); });
    if (!t) return wrap("event loop", t.error());
    thread = std::move(*t);
    return ok();
}

void eventLoop::stop() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    if (poller) poller->wake();
    thread.join();
}

bool eventLoop::inboxEmptyLocked() const {
    return attention.empty() && endedKeys.empty() && spokenKeys.empty();
}

void eventLoop::tell(std::vector<uint64_t>& box, uint64_t key) {
    bool wake = false;
    {
        std::lock_guard lock(mu);
        if (stopped) {
            // Nobody reads the inbox any more: a connection that ended is
            // taken out here, and the lock keeps the enders apart.
            if (&box == &endedKeys) {
                conns.ended(key);
                threadedHeld = conns.threadedCount();
            }
            return;
        }
        wake = inboxEmptyLocked();
        box.push_back(key);
    }
    if (wake) poller->wake();
}

void eventLoop::attend(uint64_t key) {
    tell(attention, key);
}

void eventLoop::ended(uint64_t key) {
    tell(endedKeys, key);
}

void eventLoop::spoke(uint64_t key) {
    tell(spokenKeys, key);
}

void eventLoop::closeAllForTest() {
    std::vector<net::TcpConnPtr> threaded;
    {
        std::lock_guard lock(mu);
        if (stopped) {
            threaded = conns.threadedConns();
        } else {
            closeAllAsked = true;
        }
    }
    for (const auto& c : threaded) c->close();
    if (poller) poller->wake();
}

void eventLoop::run() {
    for (;;) {
        takeInbox();
        {
            std::lock_guard lock(mu);
            if (stopping) break;
        }
        expire(net::Clock::now());
        resumeListening(net::Clock::now());
        unheadedCount.store(heads.size(), std::memory_order_relaxed);
        auto evs = poller->waitEvents(nextTimeout(net::Clock::now()));
        if (!evs) {
            // Not seen in practice (epoll_wait fails only on bad arguments);
            // a pause keeps a lasting failure from spinning.
            r.logf("event loop: {}", evs.error().msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        for (const Poller::Event& ev : *evs) {
            if (ev.key == listenKey) {
                if (listener) onListener();
            } else if (auto h = heads.find(ev.key); h != heads.end()) {
                onUnheaded(ev.key, h->second);
            } else if (auto w = watchers.find(ev.key); w != watchers.end()) {
                onWatcher(ev.key, w->second, ev);
            } else if (auto f = refusals.find(ev.key); f != refusals.end()) {
                onRefused(ev.key, f->second);
            }
        }
    }
    if (listener) (void)poller->remove(*listener);
    listener = nullptr;
    closeAll();
    std::lock_guard lock(mu);
    stopped = true;
    // Ends told since the last look; later ones are taken out by ended.
    for (uint64_t key : endedKeys) conns.ended(key);
    endedKeys.clear();
    threadedHeld = conns.threadedCount();
}

void eventLoop::takeInbox() {
    std::vector<uint64_t> keys, gone, spoken;
    bool closeAsked = false;
    net::ListenerPtr ln;
    std::function<void(const Error&)> failed;
    {
        std::lock_guard lock(mu);
        keys.swap(attention);
        gone.swap(endedKeys);
        spoken.swap(spokenKeys);
        closeAsked = std::exchange(closeAllAsked, false);
        ln = std::move(listenAsked);
        failed = std::move(listenFailedAsked);
    }
    for (uint64_t key : spoken) conns.spoke(key);
    for (uint64_t key : gone) conns.ended(key);
    threadedHeld = conns.threadedCount();
    if (ln) startListening(std::move(ln), std::move(failed));
    for (uint64_t key : keys) {
        if (auto it = watchers.find(key); it != watchers.end())
            settle(key, it->second, it->second.w->pump());
    }
    if (closeAsked) {
        closeAll();
        for (const auto& c : conns.threadedConns()) c->close();
    }
}

void eventLoop::admit(net::TcpConnPtr conn, net::Deadline until) {
    const auto& cfg = r.settings();
    std::string from = cfg.sourceForTest ? cfg.sourceForTest(*conn) : sourceOf(conn->remoteAddr());
    makeRoom(from);
    makeRoomInAll();
    const uint64_t key = nextKey++;
    conn->setReadDeadline(never);
    if (!poller->add(*conn, key, Poller::Read)) {
        conn->close();
        held--;
        return;
    }
    const holdings::ticket place = pending.add(from, key);
    const holdings::ticket all = conns.add(from, key);
    auto& u =
        heads
            .emplace(key,
                     unheaded{std::move(conn), std::move(from), place, all, {}, false, nullptr})
            .first->second;
    headerTimers.emplace_back(until, key);
    compactTimers();
    // The header has usually come with the connection already.
    onUnheaded(key, u);
}

void eventLoop::compactTimers() {
    const auto gone = [](std::deque<timer>& timers, const auto& live) {
        if (timers.size() <= 2 * live.size() + 64) return;
        std::deque<timer> kept;
        for (const timer& t : timers) {
            if (live.count(t.second)) kept.push_back(t);
        }
        timers.swap(kept);
    };
    gone(headerTimers, heads);
    gone(lingerTimers, refusals);
}

void eventLoop::onUnheaded(uint64_t key, unheaded& u) {
    // The buffer never holds more than the longest line, so a line feed
    // found in it ends a line that is short enough.
    const size_t room = rp::maxLineSize - u.buf.size();
    auto n = u.conn->read(std::span(scratch.data(), std::min(scratch.size(), room)));
    if (!n) {
        if (!n.error().isTimeout()) dropUnheaded(key);
        return;
    }
    const std::span<const uint8_t> got(scratch.data(), *n);
    if (!u.looked) {
        // 0x00, the high byte of message 1's length, begins an encrypted
        // connection; any other byte the plain protocol.
        u.looked = true;
        if (r.settings().key && got[0] == rp::noiseFirstByte) {
            u.enc = std::make_unique<encrypting>(r.settings().key);
        } else if (!r.settings().plain) {
            refusePlain(u);
            dropUnheaded(key);
            return;
        }
    }
    const size_t seen = u.buf.size();
    if (u.enc) {
        if (Status st = decrypt(*u.conn, *u.enc, got, u.buf); !st) {
            r.stats.refuse(refusal::badEncryption);
            r.refused(u.from, u.conn->remoteAddr(), "refused: " + st.error().msg);
            dropUnheaded(key);  // without a reply
            return;
        }
    } else {
        u.buf.append(reinterpret_cast<const char*>(got.data()), got.size());
    }
    const size_t nl = u.buf.find('\n', seen);
    if (nl == std::string::npos) {
        if (u.buf.size() >= rp::maxLineSize) {  // "line too long"
            r.stats.refuse(refusal::badHeader);
            dropUnheaded(key, "refused: header line too long");
        }
        return;
    }
    net::TcpConnPtr conn = std::move(u.conn);
    net::ConnPtr through = u.enc ? encrypted(conn, *u.enc) : nullptr;
    const std::string buf = std::move(u.buf);
    const std::string from = std::move(u.from);
    pending.remove(u.place);
    inHand = dispatching{key, u.all, std::nullopt};
    heads.erase(key);
    onHeader(key, std::move(conn), std::move(through), std::string_view(buf).substr(0, nl + 1),
             Bytes(buf.begin() + static_cast<std::ptrdiff_t>(nl + 1), buf.end()), from);
    // Every way out of dispatch takes the connection's place; a way that
    // did not would leave it counted.
    if (inHand) conns.remove(takeInHand(key));
}

void eventLoop::onHeader(uint64_t key, net::TcpConnPtr conn, net::ConnPtr through,
                         std::string_view line, Bytes rest, const std::string& from) {
    auto h = rp::parseHeader(line);
    if (!h) {
        r.stats.refuse(refusal::badHeader);
        r.refused(from, conn->remoteAddr(), "refused: no valid header");
        release(key, conn);
        conn->close();
        return;
    }
    r.dispatch(key, std::move(conn), std::move(through), std::move(*h), std::move(rest), from);
}

void eventLoop::letGo(const net::TcpConn& conn) {
    (void)poller->remove(conn);
    held--;
}

void eventLoop::refuse(uint64_t key, net::TcpConnPtr conn, net::ConnPtr through,
                       const std::string& from, const std::string& why) {
    r.refused(from, conn->remoteAddr(), why);
    // The error line fits a new connection's socket buffer; a client that
    // left no room for it loses it with the connection. An encrypted
    // connection gets it in a transport message.
    const net::ConnPtr speak = through ? std::move(through) : net::ConnPtr(conn);
    const std::string text = rp::toJSON(rp::errorMsg{why}) + "\n";
    auto n = speak->tryWrite(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!n || *n < text.size() || !conn->closeWrite()) {
        release(key, conn);
        conn->close();
        return;
    }
    // It counts as the source's until it is gone, like a connection before
    // its header.
    makeRoom(from);
    refusals.emplace(key, refused{std::move(conn), pending.add(from, key), takeInHand(key), 0});
    lingerTimers.emplace_back(net::Clock::now() + r.settings().refusalLinger, key);
    compactTimers();
}

void eventLoop::onRefused(uint64_t key, refused& f) {
    // Read until the client closes, so that its system never sees a reset
    // for bytes left unread and drops the error line (Windows does).
    auto n = f.conn->read(scratch);
    if (!n) {
        if (!n.error().isTimeout()) dropRefused(key);
        return;
    }
    f.dropped += *n;
    if (f.dropped >= refusalDrain) dropRefused(key);
}

void eventLoop::watch(uint64_t key, watcherPtr w, channelPtr ch) {
    auto& e = watchers.emplace(key, watching{w, std::move(ch), takeInHand(key)}).first->second;
    settle(key, e, w->pump());
}

void eventLoop::onWatcher(uint64_t key, watching& e, const Poller::Event& ev) {
    if (ev.readable) {
        // Read and thrown away; an encrypted watcher's messages must still
        // decrypt.
        auto n = e.w->out->read(scratch);
        if (!n && !n.error().isTimeout()) {
            dropWatcher(key);
            return;
        }
    }
    if (ev.writable) settle(key, e, e.w->pump());
}

void eventLoop::settle(uint64_t key, watching& e, watcherQueue::progress p) {
    unsigned want = Poller::Read;
    switch (p.st) {
        case watcherQueue::state::failed:
            dropWatcher(key);
            return;
        case watcherQueue::state::idle:
            break;
        case watcherQueue::state::blocked:
            want |= Poller::Write;
            if (p.limit != e.timed) {
                e.timed = p.limit;
                writeTimers.emplace(p.limit, key);
            }
            break;
    }
    if (want == e.interest) return;
    if (!poller->modify(*e.w->conn, key, want)) {
        dropWatcher(key);
        return;
    }
    e.interest = want;
}

void eventLoop::expire(net::Deadline now) {
    while (!headerTimers.empty() && headerTimers.front().first <= now) {
        const uint64_t key = headerTimers.front().second;
        headerTimers.pop_front();
        if (heads.count(key)) {
            relayStats::add(r.stats.headerTimeouts);
            const std::string why =
                "closed: no header within " + formatDuration(r.settings().headerWait);
            dropUnheaded(key, why.c_str());
        }
    }
    while (!lingerTimers.empty() && lingerTimers.front().first <= now) {
        const uint64_t key = lingerTimers.front().second;
        lingerTimers.pop_front();
        dropRefused(key);
    }
    while (!writeTimers.empty() && writeTimers.top().first <= now) {
        const uint64_t key = writeTimers.top().second;
        writeTimers.pop();
        if (auto it = watchers.find(key); it != watchers.end() && it->second.w->overdue(now))
            dropWatcher(key);
    }
}

std::chrono::milliseconds eventLoop::nextTimeout(net::Deadline now) const {
    net::Deadline next = net::Deadline::max();
    if (!headerTimers.empty()) next = headerTimers.front().first;
    if (!lingerTimers.empty()) next = std::min(next, lingerTimers.front().first);
    if (!writeTimers.empty()) next = std::min(next, writeTimers.top().first);
    if (listenResume) next = std::min(next, *listenResume);
    if (next == net::Deadline::max()) return std::chrono::milliseconds(-1);
    if (next <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

void eventLoop::closeAll() {
    std::vector<uint64_t> keys;
    for (const auto& [k, u] : heads) keys.push_back(k);
    for (uint64_t k : keys) dropUnheaded(k);
    keys.clear();
    for (const auto& [k, e] : watchers) keys.push_back(k);
    for (uint64_t k : keys) dropWatcher(k);
    keys.clear();
    for (const auto& [k, f] : refusals) keys.push_back(k);
    for (uint64_t k : keys) dropRefused(k);
    headerTimers.clear();
    lingerTimers.clear();
    writeTimers = {};
}

}  // namespace vq::relay
