// The relay object, serving and stopping, and the dispatch by role once a
// connection's header is read.
#include "relay/relay.h"

#include <thread>

#include "platform/thread.h"
#include "relay/relay_loop.h"
#include "relay/relay_server.h"
#include "relayproto/conn.h"
#include "util/log.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

namespace {
// The multiplexers of host connections write where the relay's lines go.
relaySettings withMuxLog(relaySettings s) {
    // A log already set for the multiplexers is kept, and without a relay log nothing changes.
    if (s.log && !s.mux.log) s.mux.log = s.log;
    return s;
}
}  // namespace

relay::relay(std::shared_ptr<server> s) : s(std::move(s)) {}
relay::~relay() = default;

std::shared_ptr<relay> relay::create(relaySettings s) {
    return std::shared_ptr<relay>(new relay(std::make_shared<server>(std::move(s))));
}

Error relay::serve(const net::ListenerPtr& ln) {
    return s->serve(ln);
}

void relay::stop(const std::string& why) {
    s->stop(why);
}

bool relay::stopped() const {
    return s->stopped();
}

relayFigures relay::figures() {
    return s->figures();
}

const relaySettings& relay::settings() const {
    return s->settings();
}

void relay::closeConnectionsForTest() {
    s->closeConnectionsForTest();
}

size_t relay::connectionsForTest() {
    return s->connectionsForTest();
}

size_t relay::watchersForTest(const std::string& name) {
    channelPtr ch = s->findForTest(name);
    if (!ch) return 0;
    std::lock_guard lock(ch->mu);
    return ch->watchers.size();
}

size_t relay::gamesForTest(const std::string& name) {
    channelPtr ch = s->findForTest(name);
    if (!ch) return 0;
    std::lock_guard lock(ch->mu);
    return ch->games.size();
}

size_t relay::listedForTest(const std::string& name) {
    channelPtr ch = s->findForTest(name);
    if (!ch) return 0;
    std::lock_guard lock(ch->mu);
    return ch->listed;
}

Error serveRelay(const net::ListenerPtr& ln, relaySettings s) {
    return relay::create(std::move(s))->serve(ln);
}

server::server(relaySettings s)
    : cfg(withMuxLog(std::move(s))),
      loop(std::make_shared<eventLoop>(*this)),
      ops(
          cfg, [this](const std::string& line) { say(line); }, [this] { return figures(); }) {}

server::~server() = default;

void server::say(const std::string& line) {
    if (cfg.log) {
        cfg.log(line);
    } else {
        logLine(line);
    }
}

void server::refused(const std::string& from, const std::string& addr, const std::string& before,
                     const std::string& after) {
    ops.refusals.note(net::Clock::now(), from, addr, before, after);
}

Error server::serve(const net::ListenerPtr& ln) {
    {
        std::unique_lock lock(stopMu);
        if (stopWhy) {
            // Asked to stop before it served: its last line all the same.
            const std::string why = *stopWhy;
            lock.unlock();
            ops.end(" on " + why);
            return errorf("relay stopped on {}", why);
        }
        serving = ln;
    }
    const auto done = [&](Error e) {
        std::lock_guard lock(stopMu);
        serving = nullptr;
        ended = true;
        stopCv.notify_all();
        return e;
    };
    if (Status st = loop->start(); !st) {
        logf("{}", st.error().msg);
        return done(st.error());
    }
    // Without its thread the relay serves all the same, without summaries.
    if (Status st = ops.start(); !st) logf("{}", st.error().msg);
    // The loop accepts; this thread waits for the stop, the listener's
    // close or a failure of it that does not pass.
    const auto listenEnded = [this](const Error& e) {
        std::lock_guard lock(stopMu);
        if (!listenError) listenError = e;
        stopCv.notify_all();
    };
    ln->whenClosed(listenEnded);
    loop->listen(ln, listenEnded);
    std::optional<std::string> why;
    Error failed;
    {
        std::unique_lock lock(stopMu);
        stopCv.wait(lock, [&] { return stopWhy || listenError; });
        why = stopWhy;
        if (listenError) failed = *listenError;
    }
    ln->whenClosed(nullptr);
    if (!why) logf("accept: {}", failed.msg);
    // What it held, before the loop lets its connections go.
    ops.end(why ? " on " + *why : "");
    loop->stop();
    return done(why ? errorf("relay stopped on {}", *why) : failed);
}

void server::stop(const std::string& why) {
    net::ListenerPtr ln;
    {
        std::lock_guard lock(stopMu);
        if (!stopWhy && !ended) stopWhy = why;
        ln = serving;
        stopCv.notify_all();  // serve waits for the stop
    }
    // Closing the listener ends the loop's accepting.
    if (!ln) return;
    ln->close();
    std::unique_lock lock(stopMu);
    stopCv.wait(lock, [&] { return ended; });
}

bool server::stopped() {
    std::lock_guard lock(stopMu);
    return stopWhy.has_value();
}

void server::dispatch(uint64_t key, net::TcpConnPtr tcp, net::ConnPtr through, rp::header h,
                      Bytes rest, const std::string& from) {
    // The channel is found (or made) before the role is looked at, so a
    // connection with an unknown role can still create one.
    auto found = channelFor(h.Channel, h.Pass, from);
    if (!found) {
        // Counted by channelFor.
        loop->refuse(key, std::move(tcp), std::move(through), from, found.error().msg);
        return;
    }
    channelPtr ch = std::move(*found);
    if (h.Role == "watch") {
        serveWatch(key, std::move(tcp), std::move(through), ch);
        return;
    }
    if (h.Role != "host" && h.Role != "data") {
        stats.refuse(refusal::unknownRole);
        refused(from, tcp->remoteAddr(), "refused: unknown role " + quoteShort(h.Role));
        loop->release(key, tcp);
        tcp->close();
        return;
    }
    if (h.Role == "host") {
        // A full channel refuses the host before its session starts, so the
        // error line is the first thing the host reads.
        bool admitted = false;
        {
            std::lock_guard lock(ch->mu);
            admitted = ch->roomLocked(from, cfg.maxRecord, cfg.maxListLine);
        }
        if (!admitted) {
            stats.refuse(refusal::tooManyGames);
            const std::string name = h.Channel.empty() ? "public" : h.Channel;
            loop->refuse(key, std::move(tcp), std::move(through), from,
                         fmt::format("too many games in channel {}", quote(name)));
            return;
        }
    }
    // Each is served on threads of its own, which are bounded.
    if (!loop->mayThread(key)) {
        stats.refuse(refusal::tooManyOnThreads);
        loop->refuse(key, std::move(tcp), std::move(through), from,
                     "too many hosts and joined players, try again later");
        return;
    }
    // Hosts and data connections read through the reader that took the
    // header: the bytes that came behind it come first. The relay protocol
    // is spoken over the connection or its encrypted form.
    const net::ConnPtr speak = through ? through : net::ConnPtr(tcp);
    const net::ConnPtr conn = std::make_shared<rp::bufferedConn>(
        speak, std::make_unique<rp::LineReader>(speak, std::move(rest)));
    if (h.Role == "host") {
        // Until its first record it is a silent host; those are bounded, for
        // the threads they take.
        if (!loop->silentHost(key)) {
            refuseSilent(key, std::move(tcp), std::move(through), from);
            return;
        }
        (void)handOff(key, tcp, [self = shared_from_this(), key, conn, ch, name = h.Channel, from] {
            self->serveHost(key, conn, ch, name, from);
        });
        return;
    }
    // A join's stream is opened here, so that the host starts serving it
    // while the join's own thread starts.
    auto join = admitData(conn, ch, h.ID, from);
    if (!join) {
        loop->release(key, tcp);
        conn->close();
        return;
    }
    mux::StreamPtr opened = join->sess->tryOpen();
    const bool started =
        handOff(key, tcp,
                [self = shared_from_this(), conn, ch, name = h.Channel, id = h.ID, join = *join,
                 opened] { self->serveData(conn, ch, name, id, join, opened); });
    if (started) return;
    if (opened) opened->close();
    leaveGame(ch, h.ID, *join);
}

void server::refuseSilent(uint64_t key, net::TcpConnPtr tcp, net::ConnPtr through,
                          const std::string& from) {
    stats.refuse(refusal::tooManySilentHosts);
    loop->refuse(key, std::move(tcp), std::move(through), from,
                 "too many hosts that have not announced, try again later");
}

bool server::handOff(uint64_t key, const net::TcpConnPtr& conn, std::function<void()> fn) {
    loop->release(key, conn, true);
    conn->setReadDeadline(net::noDeadline());
    Status started = net::spawn([self = shared_from_this(), key, fn = std::move(fn)] {
        fn();
        self->loop->ended(key);
    });
    if (started) return true;
    stats.refuse(refusal::noThread);
    loop->ended(key);
    conn->close();
    // Out of threads: logged once a second at most, like the accepting's
    // failures that pass.
    const auto now = net::Clock::now();
    if (now - lastHandOffFailure >= std::chrono::seconds(1))
        logf("accept: {}", started.error().msg);
    lastHandOffFailure = now;
    return false;
}

void server::closeConnectionsForTest() {
    loop->closeAllForTest();
}

size_t server::connectionsForTest() {
    return loop->heldForTest();
}

channelPtr server::findForTest(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = channels.find(name);
    return it == channels.end() ? nullptr : it->second.ch;
}

}  // namespace vq::relay
