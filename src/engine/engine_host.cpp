// Hosting through the relay: publishes the own game on the channel and
// hands every player that the relay sends to the local game.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/engine.h"
#include "platform/thread.h"
#include "relayproto/hostconn.h"
#include "relayproto/mux/session.h"
#include "relayproto/noiseconn.h"
#include "relayproto/protocol.h"
#include "util/quote.h"

namespace vq::engine {

namespace net = vq::platform;
namespace rp = vq::relayproto;

void Engine::hostLoop() {
    // A relay that stays unreachable or refuses the channel fails the same
    // way every few seconds: that is said once, and the next session that
    // the relay takes says that it is over.
    failureNote failures;
    while (!stopping()) {
        const uint64_t gen = configGen();
        const engine::Config c = Config();
        // A relay address with a malformed key is the watch loop's to report.
        if (!c.Offer || c.Relay.empty() || !rp::parseRelayAddr(c.Relay)) {
            failures.over();
            if (!waitConfigChange(gen)) return;
            continue;
        }
        const std::optional<Error> err = hostSession(c, failures);
        if (stopping()) return;
        // A change of the settings is no failure: the loop goes on with
        // them at once.
        if (!err) {
            failures.over();
            continue;
        }
        if (failures.news(err->msg)) logf("Anbieten fehlgeschlagen: {}", *err);
        // New settings end the pause.
        if (!waitConfigChange(configGen(), t_.retryPause)) return;
    }
}

namespace {

// Why a host session ended: the settings it was opened with no longer hold,
// or something failed.
struct hostEnd {
    enum class kind { settingsChanged, failed } why;
    Error err;
};

// Carries the first ends of a session's two threads and of its settings
// guard to hostSession, and tells the control writer that the session is
// over.
struct hostResults {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<hostEnd> ends;  // at most one from each of the three
    bool done = false;

    void put(hostEnd e) {
        std::lock_guard lock(mu);
        ends.push_back(std::move(e));
        cv.notify_all();
    }
    hostEnd first() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return !ends.empty(); });
        return ends.front();
    }
    void finish() {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    }
    // Waits d; false when the session is over.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        return !cv.wait_for(lock, d, [this] { return done; });
    }
};

}  // namespace

std::optional<Error> Engine::hostSession(const engine::Config& c, failureNote& failures) {
    auto dialed = rp::dialRelay(c.Relay, t_.relayDialTimeout, "host", c.Channel, c.Pass, "");
    if (!dialed) return dialed.error();
    net::ConnPtr conn = *dialed;
    track(conn);
    // Said once the relay's first frames show that it took the host; a relay
    // that refuses it answers with its error line instead. The reader that
    // runs this ends before this function returns (finish).
    auto replies = std::make_shared<rp::hostConn>(conn, [this, &failures, channel = c.Channel] {
        failures.over();
        logf("mit Relay verbunden, Kanal {}", quote(channel));
    });
    std::shared_ptr<mux::Session> session;
    // Closes everything; a relay that refused the header says so, whatever
    // else went wrong on the way.
    const auto finish = [&](Error err) {
        if (session) session->close();
        conn->close();
        untrack(conn);
        if (auto why = replies->refusal()) return errorf("{}", *why);
        return err;
    };
    // Each data stream is served from the moment it arrives: the frame
    // reader starts its thread, and no acceptor thread wakes in between.
    // Only the reader adds joins, so a count below the bound stays so until
    // it adds one.
    auto self = shared_from_this();
    auto joins = std::make_shared<std::atomic<size_t>>(0);
    auto incoming = [self, joins](net::ConnPtr s) {
        if (joins->load() >= self->t_.maxJoins) {
            s->close();
            return;
        }
        joins->fetch_add(1);
        if (!net::spawn([self, s, joins] {
                self->serveIncoming(s);
                joins->fetch_sub(1);
            })) {
            joins->fetch_sub(1);
            s->close();
        }
    };
    auto sess = mux::Session::server(replies, t_.mux, incoming);
    if (!sess) return finish(sess.error());
    session = *sess;
    auto control = session->open();
    if (!control) {
        // A session that the relay already ended says why it ended.
        return finish(session->closed() ? session->endReason() : control.error());
    }

    auto results = std::make_shared<hostResults>();
    const sessionEndGuard settings(*this, relaySession::host, c, [results] {
        results->put({hostEnd::kind::settingsChanged, {}});
    });
    net::ConnPtr stream = *control;
    auto writer = net::Thread::start([self, results, stream] {
        for (;;) {
            lan::gameInfo record;
            {
                std::lock_guard lock(self->mu);
                if (self->local && self->local->valid()) record = *self->local;
            }
            if (Status st = rp::writeJSONLine(*stream, record); !st) {
                results->put({hostEnd::kind::failed, st.error()});
                return;
            }
            if (record.valid()) self->notePublished(record);
            if (!results->pause(self->t_.hostLineInterval)) return;
        }
    });
    // The streams come to incoming; this thread tells when the session ends.
    auto ender = net::Thread::start([results, session] {
        session->wait();
        results->put({hostEnd::kind::failed, session->endReason()});
    });
    Error err;
    bool settingsChanged = false;
    if (!writer) {
        err = writer.error();
    } else if (!ender) {
        err = ender.error();
    } else {
        const hostEnd end = results->first();
        err = end.err;
        settingsChanged = end.why == hostEnd::kind::settingsChanged;
        // A failure tells more by the session's own end reason, whichever
        // thread noticed first; a failed write usually means the connection
        // broke, and the session's reader ends it a moment later, so that
        // moment is waited for.
        if (!settingsChanged && session->waitFor(t_.brokenSessionWait)) {
            err = session->endReason();
        }
    }
    results->finish();
    err = finish(err);  // the threads end with the session and are joined here
    if (settingsChanged) return std::nullopt;
    return err;
}

void Engine::notePublished(const lan::gameInfo& record) {
    std::lock_guard lock(mu);
    if (!published.empty() && published.back() == record) return;
    published.push_back(record);
    if (published.size() > publishedKept) published.pop_front();
}

void Engine::serveIncoming(net::ConnPtr conn) {
    std::shared_ptr<const lan::gameInfo> game;
    std::string gameAddr;
    {
        std::lock_guard lock(mu);
        game = local;
        gameAddr = cfg.GameAddr;
    }
    if (!game || !game->valid()) {
        conn->close();
        return;
    }
    std::string host;
    if (auto hp = net::splitHostPort(gameAddr)) host = hp->host;
    auto gameConn = net::dialTcp(net::joinHostPort(host, game->Port), t_.gameDialTimeout);
    if (!gameConn) {
        logf("Spieler konnte nicht zugestellt werden: {}", gameConn.error());
        conn->close();
        return;
    }
    rp::tuneGameConn(**gameConn);
    const auto start = net::Clock::now();
    const rp::piped p = rp::pipe(conn, *gameConn, t_.tunnelWriteLimit, {},
                                 [this] { logf("Spieler tritt unserem Spiel bei"); });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
    // Sent is what the own game sent to the player.
    logf("Spieler hat unser Spiel verlassen {}", joinSummary(took, p.bToA, p.aToB));
}

}  // namespace vq::engine
