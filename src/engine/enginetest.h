// Helpers for the engine tests (test builds only): the tests' way into an
// Engine's loop operations, fast timings, an engine that stops at the end of
// the test, and a UDP receiver that plays the local game's listening side.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/advert.h"
#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"
#include "testing/testing.h"

namespace vq::engine {

inline engineTimings fastTimings() {
    using std::chrono::milliseconds;
    engineTimings t;
    t.localProbePause = milliseconds(50);
    t.hostLineInterval = milliseconds(50);
    t.retryPause = milliseconds(100);
    t.announceInterval = milliseconds(50);
    t.peersPause = milliseconds(50);
    t.relayDialTimeout = milliseconds(2000);
    t.gameDialTimeout = milliseconds(2000);
    t.peerDialTimeout = milliseconds(2000);
    t.probeAnswerWait = milliseconds(150);
    return t;
}

// A configuration that reaches nothing unless a test sets it.
inline Config quietConfig() {
    Config c = defaultConfig();
    c.Relay = "";
    c.Offer = false;
    c.GameAddr = "";
    c.AdvertiseTo = "";
    return c;
}

// An engine that is stopped when the test ends, counting notifications.
struct TestEngine {
    explicit TestEngine(Config c, engineTimings t = fastTimings())
        : e(Engine::create(std::move(c), t)) {
        e->OnChange([n = notes] { (*n)++; });
    }
    ~TestEngine() { engineForTest::stop(*e); }
    Engine* operator->() { return e.get(); }

    void setRelayState(const std::string& text) { engineForTest::setRelayState(*e, text); }
    void ensureAdvert(const std::string& key, const std::string& source, const lan::gameInfo& info,
                      DialFunc dial) {
        engineForTest::ensureAdvert(*e, key, source, info, std::move(dial));
    }
    void removeAdverts(const AdvertRule& rule) { engineForTest::removeAdverts(*e, rule); }
    std::shared_ptr<const lan::gameInfo> local() { return engineForTest::local(*e); }

    // Whether some log line contains text.
    bool logged(const std::string& text) {
        for (const auto& l : e->State().Logs) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    bool eventuallyLogged(const std::string& text) {
        return testing::eventually([&] { return logged(text); });
    }
    // The log lines without their time prefix.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& l : e->State().Logs) out.push_back(l.substr(9));
        return out;
    }

    std::shared_ptr<Engine> e;
    std::shared_ptr<std::atomic<int>> notes = std::make_shared<std::atomic<int>>(0);
};

// A connection taken as the relay takes it: accepted, its header line read.
struct Accepted {
    platform::TcpConnPtr conn;
    std::unique_ptr<relayproto::LineReader> reader;  // holds bytes behind the header
    relayproto::header hdr;
};
// The next connection whose header arrives and parses within five seconds;
// nothing once the listener is closed.
inline std::optional<Accepted> acceptWithHeader(platform::Listener& ln) {
    for (;;) {
        auto c = ln.accept();
        if (!c) return std::nullopt;
        Accepted a{*c, std::make_unique<relayproto::LineReader>(*c), {}};
        a.conn->setReadDeadline(platform::deadlineIn(std::chrono::seconds(5)));
        auto line = a.reader->readLine();
        a.conn->setReadDeadline(platform::noDeadline());
        if (!line) continue;
        auto h = relayproto::parseHeader(*line);
        if (!h) continue;
        a.hdr = *h;
        return a;
    }
}

// One host connection as the relay sees it.
struct HostConn {
    relayproto::header hdr;
    std::shared_ptr<mux::Session> session;
    platform::ConnPtr control;
    std::unique_ptr<relayproto::LineReader> lines;

    // The next control line as a record.
    Result<lan::gameInfo> next() {
        control->setReadDeadline(platform::deadlineIn(std::chrono::seconds(5)));
        auto line = lines->readLine();
        if (!line) return line.error();
        return relayproto::parseGameInfo(*line);
    }
};

// Plays the relay's side of every connection, as the test scripts it: a
// host connection gets the client side of a session and its control stream
// is taken, a watch connection goes to the test as it is, a data connection
// is echoed. After refuse(), every connection gets the given reply instead,
// in small pieces, and is closed.
class ScriptedRelay {
public:
    ScriptedRelay() : ln_(*platform::listenTcp("127.0.0.1:0")) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedRelay() {
        ln_->close();
        thread_.join();
        std::lock_guard lock(mu_);
        for (auto& h : hosts_) h.session->close();
        for (auto& c : conns_) c->close();
    }
    std::string addr() const { return ln_->addr().str(); }

    void refuse(std::string reply) {
        std::lock_guard lock(mu_);
        refusal_ = std::move(reply);
    }
    void stopRefusing() {
        std::lock_guard lock(mu_);
        refusal_.reset();
    }
    // The next host connection with its control stream.
    HostConn& accept() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return hosts_.size() > taken_; });
        EXPECT_GT(hosts_.size(), taken_);
        return hosts_.at(taken_++);
    }
    size_t hostCount() {
        std::lock_guard lock(mu_);
        return hosts_.size();
    }
    // The watch connection accepted as number n (0-based), once it arrived.
    platform::ConnPtr watcher(size_t n) {
        platform::ConnPtr c;
        testing::eventually([&] {
            std::lock_guard lock(mu_);
            if (watchers_.size() > n) c = watchers_[n];
            return c != nullptr;
        });
        return c;
    }
    size_t watcherCount() {
        std::lock_guard lock(mu_);
        return watchers_.size();
    }
    // Connections refused so far.
    size_t refusedCount() {
        std::lock_guard lock(mu_);
        return refused_;
    }
    std::vector<relayproto::header> headers() {
        std::lock_guard lock(mu_);
        return headers_;
    }

private:
    void run() {
        for (;;) {
            auto a = acceptWithHeader(*ln_);
            if (!a) return;
            platform::TcpConnPtr conn = a->conn;
            std::optional<std::string> refusal;
            {
                std::lock_guard lock(mu_);
                conns_.push_back(conn);
                headers_.push_back(a->hdr);
                refusal = refusal_;
            }
            if (refusal) {
                for (size_t at = 0; at < refusal->size(); at += 7) {
                    (void)conn->write(std::string_view(*refusal).substr(at, 7));
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // As the relay does: the host's first frames may be unread.
                relayproto::closeAfterReply(*conn, std::chrono::seconds(2));
                std::lock_guard lock(mu_);
                refused_++;
            } else if (a->hdr.Role == "host") {
                // The session reads what came behind the header first.
                serveHost(a->hdr,
                          std::make_shared<relayproto::bufferedConn>(conn, std::move(a->reader)));
            } else if (a->hdr.Role == "watch") {
                std::lock_guard lock(mu_);
                watchers_.push_back(conn);
            } else if (a->hdr.Role == "data") {
                std::shared_ptr<relayproto::LineReader> r = std::move(a->reader);
                std::thread([conn, r] {
                    uint8_t buf[512];
                    for (;;) {
                        auto n = r->read(buf);
                        if (!n || !conn->write(std::span(buf, *n))) break;
                    }
                    conn->close();
                }).detach();
            }
        }
    }
    void serveHost(const relayproto::header& hdr, const platform::ConnPtr& conn) {
        HostConn h;
        h.hdr = hdr;
        h.session = *mux::Session::client(conn);
        auto control = h.session->accept();
        if (!control) return;
        h.control = *control;
        h.lines = std::make_unique<relayproto::LineReader>(h.control);
        std::lock_guard lock(mu_);
        hosts_.push_back(std::move(h));
        cv_.notify_all();
    }

    platform::ListenerPtr ln_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> refusal_;
    std::deque<HostConn> hosts_;
    size_t taken_ = 0;
    size_t refused_ = 0;
    std::vector<platform::ConnPtr> conns_, watchers_;
    std::vector<relayproto::header> headers_;
};

// A UDP socket on loopback that receives announcements.
struct Receiver {
    Receiver() : sock(*platform::listenUdp("127.0.0.1:0")) {}
    ~Receiver() { sock->close(); }
    std::string addr() const { return sock->localAddr().str(); }
    // The next datagram within the timeout, or empty.
    Bytes next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        uint8_t buf[4096];
        sock->setReadDeadline(platform::deadlineIn(timeout));
        auto n = sock->recv(buf);
        if (!n) return {};
        return Bytes(buf, buf + *n);
    }
    platform::UdpSocketPtr sock;
};

}  // namespace vq::engine
