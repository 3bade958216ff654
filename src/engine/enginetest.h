// Helpers for the engine tests: fast timings, an engine that stops at the
// end of the test, and a UDP receiver that plays the local game's listening
// side.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "relayproto/protocol.h"
#include "testing/testing.h"

namespace vq::engine {

inline engineTimings fastTimings() {
    using std::chrono::milliseconds;
    engineTimings t;
    t.localProbePause = milliseconds(50);
    t.hostLineInterval = milliseconds(50);
    t.idleCheck = milliseconds(50);
    t.retryPause = milliseconds(100);
    t.settingsCheck = milliseconds(50);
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
    explicit TestEngine(Config c, engineTimings t = fastTimings()) : e(Engine::create(std::move(c), t)) {
        e->OnChange([n = notes] { (*n)++; });
    }
    ~TestEngine() { e->stopForTest(); }
    Engine* operator->() { return e.get(); }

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
    platform::ConnPtr conn;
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
