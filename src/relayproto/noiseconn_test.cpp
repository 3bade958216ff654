#include "relayproto/noiseconn.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "relayproto/mux/session.h"
#include "testing/testing.h"

namespace vq::relayproto {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

using testing::newTcpPair;
using testing::tcpPair;

std::shared_ptr<const noise::keyPair> newKey() {
    auto k = noise::generateKeyPair();
    EXPECT_TRUE(k);
    return std::make_shared<const noise::keyPair>(*k);
}

// The relay's side of the handshake with blocking reads, as a test needs it.
Result<net::ConnPtr> serveNoise(const net::TcpConnPtr& tcp,
                                std::shared_ptr<const noise::keyPair> key) {
    noiseResponder r(std::move(key));
    tcp->setReadDeadline(net::deadlineIn(5s));
    uint8_t buf[7];  // small reads: the responder takes message 1 in pieces
    for (;;) {
        auto n = tcp->read(buf);
        if (!n) return n.error();
        switch (r.feed(std::span(buf, *n))) {
            case noiseResponder::step::more:
                continue;
            case noiseResponder::step::failed:
                tcp->close();
                return errorf("handshake refused");
            case noiseResponder::step::reply:
                if (Status st = tcp->write(r.reply()); !st) return st.error();
                tcp->setReadDeadline(net::noDeadline());
                return net::ConnPtr(
                    std::make_shared<noiseConn>(tcp, r.take(), std::move(r.rest())));
        }
    }
}

struct encryptedPair {
    net::ConnPtr client, server;
};

encryptedPair newEncryptedPair() {
    tcpPair p = newTcpPair();
    auto key = newKey();
    Result<net::ConnPtr> server = errorf("not served");
    std::thread t([&] { server = serveNoise(p.server, key); });
    auto client = noiseClient(p.client, key->pub, 5s);
    t.join();
    EXPECT_TRUE(client) << (client ? "" : client.error().msg);
    EXPECT_TRUE(server) << (server ? "" : server.error().msg);
    return {*client, *server};
}

Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + size_t(seed));
    return b;
}

Bytes readAll(net::Conn& c, size_t n) {
    return testing::readN(c, n, 10s);
}

// Bytes of any size cross both ways at once, whatever the sizes of the
// writes and reads; the end of the stream reaches the other side.
TEST(NoiseConn, CarriesBothWays) {
    encryptedPair p = newEncryptedPair();
    const size_t sizes[] = {1, 100, noiseMaxPlain, noiseMaxPlain + 1, 300000};
    Bytes all;
    for (size_t s : sizes) {
        Bytes b = pattern(s, int(s));
        all.insert(all.end(), b.begin(), b.end());
    }
    std::thread w([&] {
        for (size_t s : sizes) ASSERT_TRUE(p.client->write(pattern(s, int(s))));
    });
    std::thread back([&] { ASSERT_TRUE(p.server->write(all)); });
    EXPECT_EQ(readAll(*p.server, all.size()), all);
    EXPECT_EQ(readAll(*p.client, all.size()), all);
    w.join();
    back.join();
    p.client->close();
    uint8_t b[1];
    p.server->setReadDeadline(net::deadlineIn(5s));
    auto n = p.server->read(b);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code, Error::Eof);
}

// An encrypted pair with the test in the middle: what the client writes
// arrives raw on clientRaw, and what the test writes to serverRaw reaches
// the server's noiseConn as if the client had sent it.
struct splicedPair {
    net::ConnPtr client, server;
    net::TcpConnPtr clientRaw, serverRaw;
};

splicedPair newSplicedPair() {
    tcpPair a = newTcpPair(), b = newTcpPair();
    auto key = newKey();
    Result<net::ConnPtr> server = errorf("not served");
    Result<net::ConnPtr> client = errorf("not dialled");
    std::thread s([&] { server = serveNoise(b.server, key); });
    std::thread c([&] { client = noiseClient(a.client, key->pub, 5s); });
    Bytes m1 = testing::readN(*a.server, 50);
    EXPECT_TRUE(b.client->write(m1));
    Bytes m2 = testing::readN(*b.client, 50);
    EXPECT_TRUE(a.server->write(m2));
    s.join();
    c.join();
    EXPECT_TRUE(client && server);
    return {*client, *server, a.server, b.client};
}

// A read deadline that passes in the middle of a message keeps what came:
// the message is read once its rest arrives.
TEST(NoiseConn, ReadDeadlineInsideAMessage) {
    splicedPair p = newSplicedPair();
    const Bytes msg = toBytes("hello, relay");
    ASSERT_TRUE(p.client->write(msg));
    Bytes framed = testing::readN(*p.clientRaw, 2 + msg.size() + 16);
    ASSERT_TRUE(p.serverRaw->write(std::span(framed.data(), 5)));
    p.server->setReadDeadline(net::deadlineIn(100ms));
    uint8_t b[64];
    auto n = p.server->read(b);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code, Error::Timeout);
    ASSERT_TRUE(p.serverRaw->write(std::span(framed.data() + 5, framed.size() - 5)));
    p.server->setReadDeadline(net::deadlineIn(5s));
    EXPECT_EQ(readAll(*p.server, msg.size()), msg);
}

// What ends an encrypted connection without a reply: a length of 0, a
// message without plaintext, a changed byte, and an end inside a message.
TEST(NoiseConn, BadMessagesEndTheConnection) {
    struct Case {
        const char* name;
        std::function<Bytes(Bytes framed)> change;  // of one genuine framed message
    };
    const Case cases[] = {
        {"length 0",
         [](Bytes) {
             return Bytes{0, 0};
         }},
        {"tag only",
         [](Bytes) {
             Bytes b(2 + 16, 0);
             b[1] = 16;
             return b;
         }},
        {"flipped byte",
         [](Bytes f) {
             f[f.size() / 2] ^= 0x20;
             return f;
         }},
        {"flipped tag",
         [](Bytes f) {
             f.back() ^= 0x01;
             return f;
         }},
        {"flipped length",
         [](Bytes f) {
             f[1] ^= 0x01;
             f.push_back(0);
             return f;
         }},
        {"cut short",
         [](Bytes f) {
             f.resize(f.size() - 3);
             return f;
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        splicedPair p = newSplicedPair();
        const Bytes line = toBytes("{\"role\":\"watch\"}\n");
        ASSERT_TRUE(p.client->write(line));
        Bytes framed = testing::readN(*p.clientRaw, 2 + line.size() + 16);
        ASSERT_EQ(framed.size(), 2 + line.size() + 16);
        ASSERT_TRUE(p.serverRaw->write(tc.change(framed)));
        if (std::string(tc.name) == "cut short") (void)p.serverRaw->closeWrite();
        p.server->setReadDeadline(net::deadlineIn(5s));
        uint8_t b[64];
        auto n = p.server->read(b);
        ASSERT_FALSE(n);
        EXPECT_NE(n.error().code, Error::Timeout) << n.error().msg;
        // Closed without a reply: the raw side reads the end.
        p.serverRaw->setReadDeadline(net::deadlineIn(5s));
        auto r = p.serverRaw->read(b);
        EXPECT_FALSE(r);
        EXPECT_FALSE(p.server->read(b)) << "stays broken";
    }
}

// tryWrite never waits. When the socket takes a message only in part, the
// last byte of it is reported as not taken; the caller's next write, which
// starts with that byte, finishes the message (whether it is a tryWrite or
// a write), and the peer reads every byte once and in order. Several messages go out in one call to
// the socket; those after the one it stopped in are dropped and their nonces serve the next bytes,
// so the peer's authentication holds.
TEST(NoiseConn, TryWriteWithAFullSocket) {
    struct Case {
        const char* name;
        size_t chunk;  // bytes per tryWrite
        size_t parts;  // the chunk cut into this many parts
    };
    const Case cases[] = {
        {"one message a call", 50000, 1},
        {"several messages a call", 300000, 1},
        {"many parts", 300000, 40},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        encryptedPair p = newEncryptedPair();
        Bytes sent;
        size_t tries = 0;
        for (;;) {
            Bytes b = pattern(tc.chunk, int(tries++));
            std::vector<std::span<const uint8_t>> parts;
            for (size_t i = 0, at = 0; i < tc.parts; i++) {
                const size_t end = i + 1 == tc.parts ? b.size() : at + (i % 3 + 1) * 2000;
                parts.emplace_back(b.data() + at, end - at);
                at = end;
            }
            auto n = p.client->tryWrite(parts);
            ASSERT_TRUE(n);
            sent.insert(sent.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
            if (*n < b.size()) {
                Bytes rest(b.begin() + static_cast<std::ptrdiff_t>(*n), b.end());
                // The system may have made room meanwhile: what this takes
                // counts as sent as well.
                auto again = p.client->tryWrite(rest);
                ASSERT_TRUE(again);
                ASSERT_LE(*again, rest.size());
                sent.insert(sent.end(), rest.begin(),
                            rest.begin() + static_cast<std::ptrdiff_t>(*again));
                rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*again));
                std::thread w([&] { ASSERT_TRUE(p.client->write(rest)); });
                sent.insert(sent.end(), rest.begin(), rest.end());
                EXPECT_EQ(readAll(*p.server, sent.size()), sent);
                w.join();
                break;
            }
            ASSERT_LT(tries, 10000u) << "the socket never filled";
        }
        // Afterwards tryWrite takes whole messages again.
        const Bytes small = toBytes("after");
        EXPECT_EQ(*p.client->tryWrite(small), small.size());
        EXPECT_EQ(readAll(*p.server, small.size()), small);
    }
}

// A read takes every message that came, as far as the buffer goes, and
// ends inside one when the buffer is full; what ends the connection ends
// it after the bytes before it were read.
TEST(NoiseConn, ReadsTakeTheMessagesThatCame) {
    splicedPair p = newSplicedPair();
    const std::string words[] = {"first ", "second ", "third"};
    Bytes framed;
    for (const std::string& w : words) {
        ASSERT_TRUE(p.client->write(w));
        Bytes f = testing::readN(*p.clientRaw, 2 + w.size() + 16);
        framed.insert(framed.end(), f.begin(), f.end());
    }
    // All three at once, read into buffers of 8 bytes and then a large one.
    ASSERT_TRUE(p.serverRaw->write(framed));
    p.server->setReadDeadline(net::deadlineIn(5s));
    uint8_t b[64];
    auto n = p.server->read(std::span(b, 8));
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "first se");
    n = p.server->read(b);
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "cond third");

    // A good message and a changed one in one piece: the good one's bytes
    // come first, then the end.
    splicedPair q = newSplicedPair();
    Bytes twice;
    for (const std::string& w : {std::string("good"), std::string("changed")}) {
        ASSERT_TRUE(q.client->write(w));
        Bytes f = testing::readN(*q.clientRaw, 2 + w.size() + 16);
        twice.insert(twice.end(), f.begin(), f.end());
    }
    twice.back() ^= 0x01;
    ASSERT_TRUE(q.serverRaw->write(twice));
    q.server->setReadDeadline(net::deadlineIn(5s));
    n = q.server->read(b);
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "good");
    n = q.server->read(b);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().code, Error::Timeout) << n.error().msg;
}

// The relay's side of the handshake takes message 1 only: a length other
// than 48 fails at its second byte, a genuine message gets one reply with
// the bytes after it kept, and after a reply or a failure every feed fails.
TEST(NoiseConn, ResponderAnswersOnce) {
    auto key = newKey();
    auto hs = noise::HandshakeState::initiator(noisePrologueBytes(), key->pub);
    auto m1 = hs.WriteMessage({});
    ASSERT_TRUE(m1);
    Bytes genuine = {0, 48};
    genuine.insert(genuine.end(), m1->begin(), m1->end());
    struct Case {
        const char* name;
        Bytes bytes;
        noiseResponder::step want;
        size_t have;  // the byte that decides
    };
    Bytes flipped = genuine;
    flipped[30] ^= 0x08;
    Bytes after = genuine;
    after.insert(after.end(), {0, 17, 1, 2, 3});
    const Case cases[] = {
        {"length 0", {0, 0, 1, 2}, noiseResponder::step::failed, 2},
        {"length 16", {0, 16, 1, 2}, noiseResponder::step::failed, 2},
        {"length 65535", {0xff, 0xff, 1, 2}, noiseResponder::step::failed, 2},
        {"length 49", {0, 49, 1, 2}, noiseResponder::step::failed, 2},
        {"flipped byte", flipped, noiseResponder::step::failed, 50},
        {"genuine, bytes after it", after, noiseResponder::step::reply, 50},
    };
    for (const Case& tc : cases) {
        for (size_t piece : {size_t(1), size_t(7), tc.bytes.size()}) {
            SCOPED_TRACE(std::string(tc.name) + ", pieces of " + std::to_string(piece));
            noiseResponder r(key);
            std::optional<noiseResponder::step> got;
            size_t at = 0, last = 0;
            while (at < tc.bytes.size() && !got) {
                const size_t n = std::min(piece, tc.bytes.size() - at);
                last = at;
                const auto st = r.feed(std::span(tc.bytes.data() + at, n));
                at += n;
                if (st != noiseResponder::step::more) got = st;
            }
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, tc.want);
            EXPECT_TRUE(last < tc.have && tc.have <= at)
                << "with the feed that brought byte " << tc.have;
            if (tc.want == noiseResponder::step::reply) {
                EXPECT_EQ(r.rest(), Bytes(tc.bytes.begin() + 50,
                                          tc.bytes.begin() + static_cast<std::ptrdiff_t>(at)));
                EXPECT_EQ(r.reply().size(), 50u);
                auto client = hs;
                EXPECT_TRUE(client.ReadMessage(r.reply().subspan(2))) << "the client reads it";
                (void)r.take();
            }
            EXPECT_EQ(r.feed(genuine), noiseResponder::step::failed) << "once only";
        }
    }
}

// The multiplexer over an encrypted connection: it writes as the socket
// takes whole messages, and goes on with what the connection reported as
// not taken; every stream's bytes arrive whole and in order while two
// streams share a connection that fills up.
TEST(NoiseConn, CarriesAMultiplexedSession) {
    encryptedPair p = newEncryptedPair();
    for (const auto& c : {p.client, p.server}) {
        // No-delay, as on relay connections.
        auto tcp =
            std::dynamic_pointer_cast<net::TcpConn>(std::dynamic_pointer_cast<noiseConn>(c)->raw());
        ASSERT_TRUE(tcp && tcp->setNoDelay(true));
    }
    mux::muxConfig cfg;
    cfg.keepAlive = false;
    // Batches larger than the socket takes: it takes them in part.
    cfg.minSendBacklog = cfg.maxSendBacklog = 4 << 20;
    auto client = mux::Session::client(p.client, cfg);
    auto server = mux::Session::server(p.server, cfg);
    ASSERT_TRUE(client && server);
    std::vector<std::pair<mux::StreamPtr, mux::StreamPtr>> streams;
    for (int i = 0; i < 2; i++) {
        auto a = (*client)->open();
        auto b = (*server)->accept();
        ASSERT_TRUE(a && b);
        streams.emplace_back(*a, *b);
    }
    const Bytes big = pattern(3 << 20, 1), small = pattern(50000, 2);
    std::thread bulk([&] { EXPECT_TRUE(streams[0].first->write(big)); });
    std::thread trickle([&] {
        for (size_t off = 0; off < small.size(); off += 1000) {
            EXPECT_TRUE(streams[1].first->write(std::span(small).subspan(off, 1000)));
        }
    });
    Bytes gotSmall;
    std::thread readSmall(
        [&] { gotSmall = testing::readN(*streams[1].second, small.size(), 20s); });
    EXPECT_EQ(testing::readN(*streams[0].second, big.size(), 20s), big);
    readSmall.join();
    EXPECT_EQ(gotSmall, small);
    bulk.join();
    trickle.join();
    (*client)->close();
    (*server)->close();
}

// The client's handshake errors say what a player needs to know.
TEST(NoiseConn, ClientHandshakeFailures) {
    struct Case {
        const char* name;
        std::function<void(net::TcpConn&)> relay;  // after message 1 came
        const char* want;
    };
    const Case cases[] = {
        {"closes", [](net::TcpConn& c) { c.close(); },
         "Relay-Schlüssel passt nicht (Relay hat den Schlüsselaustausch beendet: "},
        {"silent", [](net::TcpConn&) { std::this_thread::sleep_for(400ms); },
         "Relay antwortet nicht auf den Schlüsselaustausch ("},
        {"short answer",
         [](net::TcpConn& c) {
             (void)c.write(Bytes{0, 5, 1, 2, 3, 4, 5});
         },
         "Relay-Schlüssel passt nicht (Antwort von 5 Bytes statt 48)"},
        {"cut answer",
         [](net::TcpConn& c) {
             Bytes b(20, 0x41);
             b[0] = 0;
             b[1] = 48;
             (void)c.write(b);
             c.close();
         },
         "Relay-Schlüssel passt nicht (Relay hat den Schlüsselaustausch beendet: "},
        {"garbage answer",
         [](net::TcpConn& c) {
             Bytes b(50, 0x41);
             b[0] = 0;
             b[1] = 48;
             (void)c.write(b);
         },
         "Relay-Schlüssel passt nicht (Antwort lässt sich nicht prüfen)"},
    };
    auto key = newKey();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        tcpPair t = newTcpPair();
        std::thread relay([&] {
            (void)testing::readN(*t.server, 50);
            tc.relay(*t.server);
        });
        auto c = noiseClient(t.client, key->pub, 200ms);
        relay.join();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().msg.rfind(tc.want, 0), 0u) << c.error().msg;
    }
    // The relay with another key: it cannot read message 1.
    tcpPair t = newTcpPair();
    Result<net::ConnPtr> server = errorf("not served");
    std::thread s([&] { server = serveNoise(t.server, newKey()); });
    auto c = noiseClient(t.client, key->pub, 5s);
    s.join();
    EXPECT_FALSE(server);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg.rfind("Relay-Schlüssel passt nicht", 0), 0u) << c.error().msg;
}

TEST(NoiseConn, RelayAddresses) {
    auto k = noise::generateKeyPair();
    const std::string key = noise::keyToBase64(k->pub);
    struct Case {
        std::string text;
        std::string addr;
        bool keyed;
        std::string err;  // the beginning of the error
    };
    const Case cases[] = {
        {"relay.example:7112", "relay.example:7112", false, ""},
        {"relay.example:7112#" + key, "relay.example:7112", true, ""},
        {"[::1]:7112#" + key, "[::1]:7112", true, ""},
        // Without a port, the relay's standard port, as in the window's field.
        {"relay.example#" + key, "relay.example:7112", true, ""},
        {"relay.example", "relay.example:7112", false, ""},
        {"[::1]", "[::1]:7112", false, ""},
        {"relay.example:7112#", "", false, "Relay-Schlüssel ungültig: 0 Zeichen"},
        {"relay.example:7112#" + key.substr(1), "", false, "Relay-Schlüssel ungültig: 43 Zeichen"},
        {"relay.example:7112#" + key + "#", "", false, "Relay-Schlüssel ungültig: 45 Zeichen"},
        {"relay.example:7112#" + std::string(43, '-') + "=", "", false,
         "Relay-Schlüssel ungültig: kein Base64"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto r = parseRelayAddr(tc.text);
        if (!tc.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().msg.rfind(tc.err, 0), 0u) << r.error().msg;
            continue;
        }
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_EQ(r->addr, tc.addr);
        EXPECT_EQ(r->key.has_value(), tc.keyed);
        if (tc.keyed) {
            EXPECT_EQ(*r->key, k->pub);
        }
        EXPECT_EQ(relayAddrShown(tc.text), tc.text.substr(0, tc.text.find('#')));  // as written
    }
}

#ifndef _WIN32
// The independent implementation (python3-dissononce, in Debian's own
// Python) in both roles.
const std::string peerScript = VQ_NOISE_PEER;

TEST(NoiseConn, InteropAsClient) {
    auto proc = net::Process::start({"/usr/bin/python3", peerScript, "echo-server"});
    ASSERT_TRUE(proc);
    ASSERT_TRUE((*proc)->waitForOutput("\n", 10s)) << (*proc)->err();
    auto words = testing::regexSearch((*proc)->out(), "listening (\\d+) (\\S+)");
    ASSERT_TRUE(words) << (*proc)->out();
    auto key = noise::publicKeyFromBase64((*words)[2]);
    ASSERT_TRUE(key);
    auto tcp = net::dialTcp("127.0.0.1:" + (*words)[1], 5s);
    ASSERT_TRUE(tcp);
    auto c = noiseClient(*tcp, *key, 5s);
    ASSERT_TRUE(c) << c.error().msg;
    Bytes all;
    for (size_t s : {size_t(1), size_t(1000), noiseMaxPlain + 5, size_t(200000)}) {
        Bytes b = pattern(s, 3);
        ASSERT_TRUE((*c)->write(b));
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(readAll(**c, all.size()), all);
    (*c)->close();
    EXPECT_EQ((*proc)->wait(10s).status, 0) << (*proc)->err();
}

TEST(NoiseConn, InteropAsRelay) {
    auto ln = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto key = newKey();
    auto proc =
        net::Process::start({"/usr/bin/python3", peerScript, "echo-client",
                             std::to_string((*ln)->addr().port), noise::keyToBase64(key->pub)});
    ASSERT_TRUE(proc);
    auto tcp = (*ln)->accept();
    ASSERT_TRUE(tcp);
    auto s = serveNoise(*tcp, key);
    ASSERT_TRUE(s) << s.error().msg;
    // Echo until the peer has checked everything and closes.
    std::thread echo([&] {
        (*s)->setReadDeadline(net::deadlineIn(20s));
        uint8_t buf[10000];
        for (;;) {
            auto n = (*s)->read(buf);
            if (!n || !(*s)->write(std::span(buf, *n))) break;
        }
    });
    auto end = (*proc)->wait(20s);
    (*s)->close();
    echo.join();
    EXPECT_EQ(end.status, 0) << (*proc)->err();
    EXPECT_NE((*proc)->out().find("echo ok"), std::string::npos);
}
#endif

}  // namespace
}  // namespace vq::relayproto
