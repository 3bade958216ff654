// Hosting through the relay: publishes the own game on the channel and
// hands every player that the relay sends to the local game.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/engine.h"
#include "platform/thread.h"
#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"
#include "util/quote.h"

namespace vq::engine {

namespace net = vq::platform;
namespace rp = vq::relayproto;

void Engine::hostLoop() {
    while (!stopping()) {
        const engine::Config c = Config();
        if (!c.Offer || c.Relay.empty()) {
            if (!sleepFor(t_.idleCheck)) return;
            continue;
        }
        const Error err = hostSession(c);
        if (stopping()) return;
        logf("Anbieten fehlgeschlagen: {}", err);
        if (!sleepFor(t_.retryPause)) return;
    }
}

namespace {

// Carries the first errors of a session's two threads to hostSession, and
// tells the control writer that the session is over.
struct hostResults {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Error> errors;  // at most one per thread
    bool done = false;

    void put(Error e) {
        std::lock_guard lock(mu);
        errors.push_back(std::move(e));
        cv.notify_all();
    }
    Error first() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return !errors.empty(); });
        return errors.front();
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

constexpr const char* settingsChanged = "Einstellungen geändert";

bool offerSettingsDiffer(const Config& a, const Config& b) {
    return a.Offer != b.Offer || a.Relay != b.Relay || a.Channel != b.Channel || a.Pass != b.Pass;
}

}  // namespace

Error Engine::hostSession(const engine::Config& c) {
    auto dialed = rp::dialRelay(c.Relay, t_.relayDialTimeout, "host", c.Channel, c.Pass, "");
    if (!dialed) return dialed.error();
    net::ConnPtr conn = *dialed;
    track(conn);
    const auto closeConn = [&] {
        conn->close();
        untrack(conn);
    };
    auto sess = mux::Session::server(conn, t_.mux);
    if (!sess) {
        closeConn();
        return sess.error();
    }
    std::shared_ptr<mux::Session> session = *sess;
    auto control = session->open();
    if (!control) {
        // A session that the relay already ended says why it ended.
        const Error err = session->closed() ? session->endReason() : control.error();
        session->close();
        closeConn();
        return err;
    }
    logf("mit Relay verbunden, Kanal {}", quote(c.Channel));

    auto results = std::make_shared<hostResults>();
    auto self = shared_from_this();
    net::ConnPtr stream = *control;
    auto writer = net::Thread::start([self, results, stream, c] {
        for (;;) {
            if (offerSettingsDiffer(self->Config(), c)) {
                results->put(errorf("{}", settingsChanged));
                return;
            }
            lan::gameInfo record;
            {
                std::lock_guard lock(self->mu);
                if (self->local && self->local->valid()) record = *self->local;
            }
            if (Status st = rp::writeJSONLine(*stream, record); !st) {
                results->put(st.error());
                return;
            }
            if (!results->pause(self->t_.hostLineInterval)) return;
        }
    });
    auto acceptor = net::Thread::start([self, results, session] {
        for (;;) {
            auto s = session->accept();
            if (!s) {
                results->put(s.error());
                return;
            }
            net::ConnPtr incoming = *s;
            if (!net::spawn([self, incoming] { self->serveIncoming(incoming); })) incoming->close();
        }
    });
    Error err;
    if (!writer) {
        err = writer.error();
    } else if (!acceptor) {
        err = acceptor.error();
    } else {
        err = results->first();
        // When the session itself ended, its reason says why (a refused
        // password shows as an invalid frame), whichever thread noticed first;
        // a change of the settings ends a running session and stands. A
        // failed write usually means the connection broke, and the session's
        // reader ends it a moment later, so that moment is waited for.
        if (err.msg != settingsChanged && session->waitFor(t_.brokenSessionWait)) {
            err = session->endReason();
        }
    }
    results->finish();
    session->close();
    closeConn();
    return err;  // the threads end with the session and are joined here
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
    logf("Spieler tritt unserem Spiel bei");
    rp::pipe(conn, *gameConn);
}

}  // namespace vq::engine
