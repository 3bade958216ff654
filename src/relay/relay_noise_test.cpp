// The relay with a key: encrypted connections beside plain ones on the same
// port, and everything that ends an encrypted connection early.
#include <gtest/gtest.h>

#include "platform/usage.h"
#include "relay/relaytest.h"
#include "relayproto/noiseconn.h"

namespace vq::relay {
namespace {

using namespace relaytest;

std::shared_ptr<const noise::keyPair> newKey() {
    auto k = noise::generateKeyPair();
    EXPECT_TRUE(k);
    return std::make_shared<const noise::keyPair>(*k);
}

relaySettings keyed(bool plain = true) {
    relaySettings s = testSettings();
    s.key = newKey();
    s.plain = plain;
    return s;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + 5);
    return b;
}

const std::string watchLine = "{\"role\":\"watch\",\"channel\":\"x\"}\n";

// Host, watchers and a join all encrypted, a plain watcher beside them on
// the same port: the lists and a game's bytes cross unchanged.
TEST(RelayNoise, EncryptedBesidePlain) {
    TestRelay tr(keyed());
    Host h(tr, "clan", "pw");
    ASSERT_TRUE(h.sess);
    Watcher enc(tr, "clan", "pw");
    auto plainConn = rp::dialRelay(tr.tcpAddr(), 5s, "watch", "clan", "pw", "");
    ASSERT_TRUE(plainConn);
    rp::LineReader plainLines(*plainConn);
    h.announce(game("Verschlüsselt"));
    auto m = enc.until({"g1"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Games[0].Info.Name, "Verschlüsselt");
    for (;;) {
        (*plainConn)->setReadDeadline(net::deadlineIn(5s));
        auto line = plainLines.readLine();
        ASSERT_TRUE(line) << line.error().msg;
        if (line->find("Verschlüsselt") != std::string::npos) break;
    }

    net::ConnPtr player = dial(tr, "data", "clan", "pw", "g1");
    ASSERT_TRUE(player);
    net::ConnPtr stream = h.nextPlayer();
    ASSERT_TRUE(stream);
    const Bytes up = pattern(300000), down = pattern(200000);
    std::thread w([&] { ASSERT_TRUE(player->write(up)); });
    std::thread back([&] { ASSERT_TRUE(stream->write(down)); });
    EXPECT_EQ(testing::readN(*stream, up.size(), 10s), up);
    EXPECT_EQ(testing::readN(*player, down.size(), 10s), down);
    w.join();
    back.join();

    // A refusal reaches an encrypted client as an encrypted error line.
    Watcher wrong(tr, "clan", "falsch");
    auto line = wrong.nextLine();
    ASSERT_TRUE(line) << line.error().msg;
    EXPECT_EQ(*line, "{\"error\":\"wrong password for channel \\\"clan\\\"\"}\n");
}

// -plain=false: a plain connection is closed without a reply and counted;
// encrypted ones are served.
TEST(RelayNoise, PlainRefused) {
    TestRelay tr(keyed(false));
    net::ConnPtr plain = dialRaw(tr, watchLine);
    const Drained d = drain(*plain);
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.bytes, "");
    const auto plainRefused = [&] {
        return tr->figures().counted.refused[static_cast<size_t>(refusal::plainRefused)];
    };
    EXPECT_EQ(plainRefused(), 1u);
    Watcher w(tr, "x");
    EXPECT_TRUE(w.next());
    EXPECT_EQ(plainRefused(), 1u);
}

// Everything that ends an encrypted connection before its header, closed
// without a reply, while the relay goes on serving others.
TEST(RelayNoise, BadHandshakesAndMessagesEndOnlyTheirConnection) {
    TestRelay tr(keyed());
    // Record a genuine message 1: the relay end is a socket of the test.
    auto record = [&](const noise::publicKey& k) {
        testing::tcpPair p = testing::newTcpPair();
        std::thread t([&] { (void)rp::noiseClient(p.client, k, 300ms); });
        Bytes m1 = testing::readN(*p.server, 50);
        t.join();
        return m1;
    };
    const Bytes m1 = record(tr.key->pub);
    ASSERT_EQ(m1.size(), 50u);
    struct Case {
        const char* name;
        Bytes bytes;
        bool closeAfter;
    };
    Bytes flipped = m1;
    flipped[20] ^= 0x04;
    Bytes longer = m1;
    longer[1] = 49;
    longer.push_back(0);
    Bytes shorter(m1.begin(), m1.end() - 1);
    shorter[1] = 47;
    const Case cases[] = {
        {"flipped byte in message 1", flipped, false},
        {"message 1 of 49 bytes", longer, false},
        {"message 1 of 47 bytes", shorter, false},
        {"message 1 of 0 bytes", Bytes{0, 0}, false},
        {"message 1 of 16 bytes", Bytes{0, 16, 1, 2, 3}, false},
        {"message 1 of 255 bytes", Bytes{0, 0xff, 1, 2, 3}, false},
        {"truncated message 1", Bytes(m1.begin(), m1.begin() + 30), true},
        {"message 1 for another key", record(newKey()->pub), false},
    };
    size_t refusals = 0;  // each failed message counts, one that merely ended not
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        refusals += !tc.closeAfter;
        auto c = net::dialTcp(tr.tcpAddr(), 5s);
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->write(tc.bytes));
        if (tc.closeAfter) (void)(*c)->closeWrite();
        const Drained d = drain(**c);
        EXPECT_TRUE(d.ended);
        EXPECT_EQ(d.bytes, "");
    }

    // After a good handshake: a header message with a flipped byte, one of
    // length 0, one without plaintext.
    const auto handshaken = [&] {
        auto c = net::dialTcp(tr.tcpAddr(), 5s);
        EXPECT_TRUE(c);
        auto enc = rp::noiseClient(*c, tr.key->pub, 5s);
        EXPECT_TRUE(enc) << enc.error().msg;
        return std::make_pair(*c, *enc);
    };
    const Case transport[] = {
        {"header message that fails to decrypt", {}, false},
        {"length 0", Bytes{0, 0}, false},
        {"tag only", Bytes{0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false},
    };
    for (const Case& tc : transport) {
        SCOPED_TRACE(tc.name);
        auto [tcp, enc] = handshaken();
        if (tc.bytes.empty()) {
            // A message of the header's length that is not this
            // connection's: its tag fails.
            Bytes bad(2 + watchLine.size() + 16, 0x5A);
            bad[0] = 0;
            bad[1] = uint8_t(watchLine.size() + 16);
            ASSERT_TRUE(tcp->write(bad));
        } else {
            ASSERT_TRUE(tcp->write(tc.bytes));
        }
        const Drained d = drain(*tcp);
        EXPECT_TRUE(d.ended);
        EXPECT_EQ(d.bytes, "");
    }
    // A watcher already served that sends a message that fails is dropped.
    auto [tcp, enc] = handshaken();
    ASSERT_TRUE(enc->write(watchLine));
    rp::LineReader lines(enc);
    enc->setReadDeadline(net::deadlineIn(5s));
    ASSERT_TRUE(lines.readLine());
    ASSERT_TRUE(testing::eventually([&] { return tr->watchersForTest("x") == 1; }));
    ASSERT_TRUE(tcp->write(
        Bytes{0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(testing::eventually([&] { return tr->watchersForTest("x") == 0; }));

    Watcher still(tr, "x");
    EXPECT_TRUE(still.next()) << "the relay serves the others";
    // Each failed message before the header counts, the watcher's (served
    // already) not.
    EXPECT_EQ(tr->figures().counted.refused[static_cast<size_t>(refusal::badEncryption)],
              refusals + std::size(transport));
}

// Between one client and the relay: passes the client's messages on (each
// read whole by its length field), one of them with a byte flipped, and the
// relay's bytes back unchanged. Owns its listener, both connections and its
// two threads.
class flipper {
public:
    explicit flipper(const TestRelay& tr)
        : ln(*net::listenTcp("127.0.0.1:0")), relayAddr(tr.tcpAddr()) {
        accepting = std::thread([this] { serve(); });
    }
    ~flipper() {
        ln->close();
        {
            std::lock_guard lock(mu);
            for (auto& c : conns) c->close();
        }
        accepting.join();
    }
    // The address a player names, with the relay's key.
    std::string addr(const TestRelay& tr) const {
        return ln->addr().str() + "#" + noise::keyToBase64(tr.key->pub);
    }
    // Flips the byte at (counted from the length field; past the end: the
    // last) of the client's message n (0: message 1 of the handshake); set
    // before the client connects.
    void flip(size_t n, size_t at) {
        target = n;
        offset = at;
    }
    // The same for the next message read from the client.
    void flipNext(size_t at) {
        offset = at;
        armed = true;
    }

private:
    void serve() {
        auto client = ln->accept();
        if (!client) return;
        auto relay = net::dialTcp(relayAddr, 5s);
        if (!relay) {
            (*client)->close();
            return;
        }
        {
            std::lock_guard lock(mu);
            conns = {*client, *relay};
        }
        std::thread down([from = *relay, to = *client] {
            uint8_t buf[16384];
            for (;;) {
                auto n = from->read(buf);
                if (!n || !to->write(std::span(buf, *n))) break;
            }
            to->close();
            from->close();
        });
        const net::TcpConnPtr from = *client, to = *relay;
        for (;;) {
            uint8_t len[2];
            if (!net::readFull(*from, len)) break;
            Bytes msg(2 + (size_t(len[0]) << 8 | len[1]));
            msg[0] = len[0];
            msg[1] = len[1];
            if (!net::readFull(*from, std::span(msg).subspan(2))) break;
            if (passed == target || armed.exchange(false))
                msg[std::min(offset.load(), msg.size() - 1)] ^= 0x01;
            if (!to->write(msg)) break;
            passed++;
        }
        to->close();
        from->close();
        down.join();
    }

    net::ListenerPtr ln;
    const std::string relayAddr;
    std::atomic<size_t> target{SIZE_MAX}, offset{0};
    std::atomic<bool> armed{false};
    size_t passed = 0;  // by the serving thread
    std::mutex mu;
    std::vector<net::TcpConnPtr> conns;
    std::thread accepting;
};

// A flipped byte in any message a client sends, during the handshake,
// in the header or once it is served as a watcher, a host or a join,
// ends that connection (without a reply before its header) while the
// relay goes on serving the others in the channel.
TEST(RelayNoise, FlippedByteInAnyMessage) {
    relaySettings s = keyed();
    s.headerWait = 500ms;  // a flipped length makes the relay wait for more
    TestRelay tr(s);
    Host other(tr, "x");
    ASSERT_TRUE(other.sess);
    other.announce(game("Andere"));
    ASSERT_TRUE(awaitListed(tr, "x", 1));
    const auto othersServed = [&] {
        Watcher w(tr, "x");
        auto m = w.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(ids(*m), std::vector<std::string>{"g1"});
    };

    enum when { handshake, header, served };
    struct Case {
        const char* name;
        const char* role;
        when at;
        size_t message;  // for handshake and header: the message's number
        size_t offset;
    };
    const Case cases[] = {
        {"message 1, its length", "watch", handshake, 0, 1},
        {"message 1, its key", "watch", handshake, 0, 10},
        {"message 1, its tag", "watch", handshake, 0, SIZE_MAX},
        {"the header, its length", "watch", header, 1, 0},
        {"the header, its text", "watch", header, 1, 9},
        {"the header, its tag", "watch", header, 1, SIZE_MAX},
        {"a watcher's later message", "watch", served, 0, 5},
        {"a host's record", "host", served, 0, 20},
        {"a join's game bytes", "data", served, 0, SIZE_MAX},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        flipper f(tr);
        if (tc.at != served) {
            f.flip(tc.message, tc.offset);
            auto c = rp::dialRelay(f.addr(tr), 5s, tc.role, "x", "", "");
            if (c) {
                const Drained d = drain(**c);
                EXPECT_TRUE(d.ended);
                EXPECT_EQ(d.bytes, "") << "no reply";
            }
            othersServed();
            continue;
        }
        if (std::string(tc.role) == "watch") {
            auto c = rp::dialRelay(f.addr(tr), 5s, "watch", "x", "", "");
            ASSERT_TRUE(c) << c.error().msg;
            rp::LineReader lines(*c);
            (*c)->setReadDeadline(net::deadlineIn(5s));
            ASSERT_TRUE(lines.readLine());
            ASSERT_TRUE(testing::eventually([&] { return tr->watchersForTest("x") == 1; }));
            f.flipNext(tc.offset);
            ASSERT_TRUE((*c)->write("anything"));  // a watcher's bytes are read and dropped
            EXPECT_TRUE(drain(**c).ended);
            EXPECT_TRUE(testing::eventually([&] { return tr->watchersForTest("x") == 0; }));
        } else if (std::string(tc.role) == "host") {
            auto c = rp::dialRelay(f.addr(tr), 5s, "host", "x", "", "");
            ASSERT_TRUE(c) << c.error().msg;
            auto sess = mux::Session::server(*c, quietMux());
            ASSERT_TRUE(sess);
            auto control = (*sess)->open();
            ASSERT_TRUE(control);
            ASSERT_TRUE(rp::writeJSONLine(**control, game("Gekippt")));
            ASSERT_TRUE(awaitGames(tr, "x", 2));
            f.flipNext(tc.offset);
            ASSERT_TRUE(rp::writeJSONLine(**control, game("Gekippt", 2)));
            EXPECT_TRUE((*sess)->waitFor(5s)) << "the relay ends the host connection";
            EXPECT_TRUE(awaitGames(tr, "x", 1));
            (*sess)->close();
        } else {
            auto c = rp::dialRelay(f.addr(tr), 5s, "data", "x", "", "g1");
            ASSERT_TRUE(c) << c.error().msg;
            net::ConnPtr stream = other.nextPlayer();
            ASSERT_TRUE(stream);
            ASSERT_TRUE((*c)->write("hello"));
            EXPECT_EQ(testing::readN(*stream, 5), toBytes("hello"));
            f.flipNext(tc.offset);
            ASSERT_TRUE((*c)->write("more"));
            EXPECT_TRUE(drain(**c).ended) << "the join ends";
            EXPECT_TRUE(drain(*stream).ended) << "at the host too";
        }
        othersServed();
    }
}

// Message 1 sent byte by byte, and a handshake without a header after it:
// both are bounded by the header wait, counted from the accept.
TEST(RelayNoise, HeaderWaitCoversTheHandshake) {
    relaySettings s = keyed();
    s.headerWait = 400ms;
    TestRelay tr(s);
    auto slow = net::dialTcp(tr.tcpAddr(), 5s);
    ASSERT_TRUE(slow);
    auto handshaken = net::dialTcp(tr.tcpAddr(), 5s);
    ASSERT_TRUE(handshaken);
    const auto start = net::Clock::now();
    auto enc = rp::noiseClient(*handshaken, tr.key->pub, 5s);
    ASSERT_TRUE(enc) << enc.error().msg;
    Bytes m1(50, 0);
    m1[1] = 48;
    bool cut = false;
    for (size_t i = 0; i < m1.size(); i++) {
        if (!(*slow)->write(std::span(m1.data() + i, 1))) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cut || drain(**slow).ended);
    const Drained d = drain(**handshaken);
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(d.bytes, "");
    EXPECT_LT(net::Clock::now() - start, 3s);
}

// A flood of handshakes from one source, whole ones (the relay answers and
// waits for the header) and halves, holds at most that source's places
// before the header, in the event loop: no thread each. Another source
// completes its handshake and is served meanwhile.
TEST(RelayNoise, HandshakeFloodFromOneSource) {
    relaySettings s = keyed();
    s.maxUnheadedPerSource = 4;
    s.maxUnheaded = 10;
    TestRelay tr(s, "[::]:0");
    const std::string port = std::to_string(tr.ln->addr().port);
    const auto threadsBefore = net::ownUsage().threads;
    Bytes half(20, 0);
    half[1] = 48;
    std::vector<net::TcpConnPtr> flood;
    for (int i = 0; i < 12; i++) {
        auto c = net::dialTcp("127.0.0.1:" + port, 5s);
        ASSERT_TRUE(c);
        if (i % 2 == 0) {
            (void)rp::noiseClient(*c, tr.key->pub, 2s);  // refused once the places are taken
        } else {
            ASSERT_TRUE((*c)->write(half));
        }
        flood.push_back(*c);
    }
    ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 4; }));
    const auto threadsHeld = net::ownUsage().threads;
    if (threadsBefore && threadsHeld) {
        EXPECT_LT(*threadsHeld, *threadsBefore + 4) << "a thread for each held connection";
    }
    const std::string other = "[::1]:" + port + "#" + noise::keyToBase64(tr.key->pub);
    auto w = rp::dialRelay(other, 5s, "watch", "x", "", "");
    ASSERT_TRUE(w) << w.error().msg;
    rp::LineReader lines(*w);
    (*w)->setReadDeadline(net::deadlineIn(5s));
    auto line = lines.readLine();
    ASSERT_TRUE(line) << line.error().msg;
    EXPECT_EQ(*line, "{\"games\":[]}\n");
    size_t waiting = 0;
    for (auto& c : flood) waiting += !drain(*c, 20ms).ended;
    EXPECT_EQ(waiting, 4u);
}

}  // namespace
}  // namespace vq::relay
