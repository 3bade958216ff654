// relaytest: helpers for the relay's tests (test builds only): a real relay
// on a loopback listener, hosts driven by the multiplexer's server side, and
// watchers that read list lines with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "lan/fakehost.h"
#include "relay/relay_server.h"
#include "relayproto/conn.h"
#include "relayproto/protocol.h"
#include "testing/testing.h"

namespace vq::relay::relaytest {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;

inline mux::muxConfig quietMux() {
    mux::muxConfig m = mux::defaultConfig();
    m.keepAlive = false;
    m.connectionWriteTimeout = 2s;
    return m;
}

inline relaySettings testSettings() {
    relaySettings s;
    s.mux = quietMux();
    // Hosts in tests announce as fast as they like.
    s.publishInterval = 1ms;
    s.sourcePublishInterval = 0ms;
    return s;
}

// A relay serving a loopback listener for the life of the test. At the end
// it closes the listener and every connection, and waits until all are done.
class TestRelay {
public:
    explicit TestRelay(relaySettings s = testSettings(), const std::string& listen = "127.0.0.1:0")
        : ln(*net::listenTcp(listen)), key(s.key), r(relay::create(std::move(s))) {
        thread = std::thread([this] { ended = r->serve(ln); });
    }
    ~TestRelay() {
        ln->close();
        thread.join();
        r->closeConnectionsForTest();
        EXPECT_TRUE(testing::eventually([&] { return r->connectionsForTest() == 0; }, 10s));
    }
    // The address players use: with the relay's key when it has one, so
    // that every helper's connection is encrypted.
    std::string addr() const {
        return key ? tcpAddr() + "#" + noise::keyToBase64(key->pub) : tcpAddr();
    }
    std::string tcpAddr() const { return ln->addr().str(); }
    relay* operator->() { return r.get(); }

    net::ListenerPtr ln;
    std::shared_ptr<const noise::keyPair> key;
    std::shared_ptr<relay> r;
    std::thread thread;
    Error ended;
};

// Settings of a relay that listens on 0.0.0.0 and takes the loopback
// address a client dialled, 127.0.0.<n>, for its source: so that one
// machine's tests can come from many sources.
inline relaySettings bySource(relaySettings s = testSettings()) {
    s.sourceForTest = [](const net::TcpConn& c) { return net::splitHostPort(c.localAddr())->host; };
    return s;
}
// The relay's address as reached from source n (see bySource).
inline std::string fromSource(const TestRelay& tr, int n) {
    return "127.0.0." + std::to_string(n) + ":" + std::to_string(tr.ln->addr().port);
}

// The relay's first line to a header sent to addr, or the read error.
inline std::string firstLine(const std::string& addr, const std::string& role,
                             const std::string& channel, const std::string& pass = "",
                             const std::string& id = "") {
    auto c = rp::dialRelay(addr, 5s, role, channel, pass, id);
    if (!c) return c.error().msg;
    (*c)->setReadDeadline(net::deadlineIn(5s));
    rp::LineReader r(*c);
    auto line = r.readLine();
    return line ? *line : line.error().msg;
}

// Waits until the channel (as the relay names it) holds n games.
inline bool awaitGames(TestRelay& tr, const std::string& channel, size_t n) {
    return testing::eventually([&] { return tr->gamesForTest(channel) == n; });
}

// Until the channel's list holds n games (registered hosts whose records came).
inline bool awaitListed(TestRelay& tr, const std::string& channel, size_t n) {
    return testing::eventually([&] { return tr->listedForTest(channel) == n; });
}

// A connection to the address whose first bytes are the header line of the
// four strings.
inline net::ConnPtr dialAt(const std::string& addr, const std::string& role,
                           const std::string& channel, const std::string& pass = "",
                           const std::string& id = "") {
    auto c = rp::dialRelay(addr, 5s, role, channel, pass, id);
    EXPECT_TRUE(c) << c.error().msg;
    return c ? *c : nullptr;
}
inline net::ConnPtr dial(const TestRelay& tr, const std::string& role, const std::string& channel,
                         const std::string& pass = "", const std::string& id = "") {
    return dialAt(tr.addr(), role, channel, pass, id);
}

// A connection that sends these raw bytes first.
inline net::ConnPtr dialRaw(const TestRelay& tr, std::string_view bytes) {
    auto c = net::dialTcp(tr.tcpAddr(), 5s);
    EXPECT_TRUE(c) << c.error().msg;
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->write(bytes));
    return *c;
}

// Everything the peer sends until its end (or the deadline); ended tells
// whether the end came.
struct Drained {
    std::string bytes;
    bool ended = false;
};
inline Drained drain(net::Conn& c, std::chrono::milliseconds timeout = 5s) {
    Drained d;
    c.setReadDeadline(net::deadlineIn(timeout));
    uint8_t buf[4096];
    for (;;) {
        auto n = c.read(buf);
        if (!n) {
            d.ended = !n.error().isTimeout();
            return d;
        }
        d.bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
}

inline lan::gameInfo game(const std::string& name, int64_t ts = 1, uint16_t port = 6112) {
    lan::gameInfo g;
    g.Raw = lan::fakeGameInfo(name, port);
    g.Port = port;
    g.Name = name;
    g.TS = ts;
    return g;
}

// A hosting instance: a host connection whose session runs on the server
// side, with the control stream for its announcement lines.
struct Host {
    Host(const TestRelay& tr, const std::string& channel, const std::string& pass = "")
        : Host(tr.addr(), channel, pass) {}
    // From the relay's address addr (see fromSource).
    Host(const std::string& addr, const std::string& channel, const std::string& pass = "") {
        conn = dialAt(addr, "host", channel, pass);
        if (!conn) return;
        auto s = mux::Session::server(conn, quietMux());
        EXPECT_TRUE(s);
        sess = *s;
        auto c = sess->open();
        EXPECT_TRUE(c) << c.error().msg;
        if (c) control = *c;
    }
    ~Host() {
        if (sess) sess->close();
    }
    void announce(const lan::gameInfo& g) { ASSERT_TRUE(rp::writeJSONLine(*control, g)); }
    void sendLine(std::string_view line) { ASSERT_TRUE(control->write(line)); }
    // The next stream the relay opens for a player.
    net::ConnPtr nextPlayer() {
        std::mutex m;
        net::ConnPtr out;
        bool done = false;
        std::thread t([&] {
            auto st = sess->accept();
            std::lock_guard lock(m);
            if (st) out = *st;
            done = true;
        });
        const bool came = testing::eventually([&] {
            std::lock_guard lock(m);
            return done;
        });
        if (!came) sess->close();
        t.join();
        return out;
    }

    net::ConnPtr conn;
    std::shared_ptr<mux::Session> sess;
    net::ConnPtr control;
};

// A watch connection reading list lines.
struct Watcher {
    Watcher(const TestRelay& tr, const std::string& channel, const std::string& pass = "")
        : Watcher(tr.addr(), channel, pass) {}
    Watcher(const std::string& addr, const std::string& channel, const std::string& pass = "")
        : conn(dialAt(addr, "watch", channel, pass)), lines(conn) {}
    ~Watcher() {
        if (conn) conn->close();
    }
    // The next line as sent, or the read error.
    Result<std::string> nextLine(std::chrono::milliseconds timeout = 5s) {
        conn->setReadDeadline(net::deadlineIn(timeout));
        return lines.readLine();
    }
    // The next list; an empty optional (and a test failure) on error.
    std::optional<rp::listMsg> next(std::chrono::milliseconds timeout = 5s) {
        auto line = nextLine(timeout);
        if (!line) {
            ADD_FAILURE() << "no list: " << line.error().msg;
            return std::nullopt;
        }
        auto m = rp::parseListMsg(*line);
        if (!m) {
            ADD_FAILURE() << "bad list line: " << *line;
            return std::nullopt;
        }
        return *m;
    }

    // Reads lists until one has exactly these ids (sorted); the empty
    // optional (and a test failure) when none came in time.
    std::optional<rp::listMsg> until(const std::vector<std::string>& want,
                                     std::chrono::milliseconds timeout = 5s) {
        const auto end = net::Clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - net::Clock::now());
            auto m = next(std::max(left, std::chrono::milliseconds(1)));
            if (!m) return std::nullopt;
            std::vector<std::string> got;
            for (const auto& e : m->Games) got.push_back(e.ID);
            std::sort(got.begin(), got.end());
            if (got == want) return m;
        }
    }

    net::ConnPtr conn;
    rp::LineReader lines;
};

// The ids of a list, sorted.
inline std::vector<std::string> ids(const rp::listMsg& m) {
    std::vector<std::string> out;
    for (const auto& e : m.Games) out.push_back(e.ID);
    std::sort(out.begin(), out.end());
    return out;
}

inline const rp::listEntry* find(const rp::listMsg& m, const std::string& id) {
    for (const auto& e : m.Games) {
        if (e.ID == id) return &e;
    }
    return nullptr;
}

inline size_t countLines(const testing::LogCapture& log, const std::string& line) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l == line;
    return n;
}

// The log's lines that hold the text (all: ""), with what changes from run
// to run as "…": a loopback address with its port, the span of a count line
// ("(3 more …").
inline std::vector<std::string> steadyLines(const testing::LogCapture& log,
                                            const std::string& text = "") {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.find(text) != std::string::npos)
            out.push_back(
                testing::regexReplace(l, "127\\.0\\.0\\.1:[0-9]+|in [0-9.]+m?s\\)$", "…"));
    }
    return out;
}

// Lines that begin with the text: where the relay adds figures to a line,
// they come behind its first words.
inline size_t countPrefixed(const testing::LogCapture& log, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with(prefix);
    return n;
}

}  // namespace vq::relay::relaytest
