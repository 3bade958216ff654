// Hosting against a scripted relay that takes the client side of the
// multiplexer, as the relay does.
#include <gtest/gtest.h>

#include <thread>

#include "engine/enginetest.h"
#include "lan/fakehost.h"
#include "relayproto/protocol.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;

Config hostConfig(const ScriptedRelay& relay) {
    Config c = quietConfig();
    c.Relay = relay.addr();
    c.Channel = "clan";
    c.Pass = "geheim";
    c.Offer = true;
    return c;
}

TEST(Hosting, PublishesTheEmptyRecordWithoutAGame) {
    ScriptedRelay relay;
    TestEngine te(hostConfig(relay));
    te->Start();
    HostConn& h = relay.accept();
    EXPECT_EQ(h.hdr, (rp::header{"host", "clan", "geheim", ""}));
    for (int i = 0; i < 3; i++) {
        auto g = h.next();
        ASSERT_TRUE(g) << g.error().msg;
        EXPECT_EQ(*g, lan::gameInfo{});
    }
    EXPECT_TRUE(te.eventuallyLogged("mit Relay verbunden, Kanal \"clan\""));
}

TEST(Hosting, PublishesTheGameAndDeliversPlayers) {
    auto game = lan::FakeGame::start("Gastgeber");
    ASSERT_TRUE(game);
    ScriptedRelay relay;
    Config c = hostConfig(relay);
    c.GameAddr = (*game)->udpAddr();
    TestEngine te(c);
    te->Start();
    HostConn& h = relay.accept();
    lan::gameInfo g;
    ASSERT_TRUE(testing::eventually([&] {
        auto r = h.next();
        if (r) g = *r;
        return r && g.valid();
    }));
    EXPECT_EQ(g.Name, "Gastgeber");
    EXPECT_EQ(g.Port, (*game)->tcpPort());
    EXPECT_TRUE(lan::isGameInfo(g.Raw));

    // The relay opens a data stream for a joining player: it reaches the
    // game's port, and bytes come back through it.
    auto player = h.session->open();
    ASSERT_TRUE(player);
    ASSERT_TRUE((*player)->write("velloquin selftest"));
    EXPECT_EQ(testing::readN(**player, 18), toBytes("velloquin selftest"));
    EXPECT_TRUE(te.eventuallyLogged("Spieler tritt unserem Spiel bei"));
    (*player)->close();
    EXPECT_TRUE(te.eventuallyLogged("Spieler hat unser Spiel verlassen nach "));
    EXPECT_TRUE(te.logged(" s: 18 Bytes gesendet, 18 Bytes empfangen"));

    // Peers are not the host session's business: lines keep coming on the
    // same session.
    te->AddPeer("127.0.0.1:1");  // nothing answers there
    ASSERT_TRUE(h.next());
    ASSERT_TRUE(h.next());
    EXPECT_FALSE(h.session->closed());
    EXPECT_EQ(relay.hostCount(), 1u);
}

// A change of relay, channel, password or offering ends the session at
// once, without waiting for the next control line, and is no failure: the
// loop goes on with the new settings without a pause or a line of its own.
TEST(Hosting, SettingsChangeEndsTheSession) {
    ScriptedRelay relay;
    engineTimings t = fastTimings();
    t.hostLineInterval = 60s;
    t.retryPause = 60s;
    TestEngine te(hostConfig(relay), t);
    te->Start();
    HostConn& first = relay.accept();
    ASSERT_TRUE(first.next());
    te->UpdateConfig([](Config& c) { c.Channel = "neu"; });
    HostConn& second = relay.accept();
    EXPECT_EQ(second.hdr.Channel, "neu");
    ASSERT_TRUE(second.next());
    EXPECT_TRUE(first.session->closed());

    te->UpdateConfig([](Config& c) { c.Offer = false; });
    ASSERT_TRUE(testing::eventually([&] { return second.session->closed(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.hostCount(), 2u);  // offering is off now
    EXPECT_FALSE(te.logged("Anbieten fehlgeschlagen")) << ::testing::PrintToString(te.lines());
    te->UpdateConfig([](Config& c) { c.Offer = true; });
    EXPECT_EQ(relay.accept().hdr.Channel, "neu");
}

// A relay that refuses the header answers with its error line where the
// host's multiplexer expects frames. The line's text is what the player
// reads, and the multiplexer never sees it (it once said "invalid protocol
// version 123" beside it); anything else there stays an invalid frame. The
// relay here writes its reply in small pieces.
TEST(Hosting, RefusalLineIsReported) {
    struct Case {
        const char* name;
        std::string reply;
        std::string logged;
        bool muxComplains;
    };
    const Case cases[] = {
        {"error line", "{\"error\":\"wrong password for channel \\\"clan\\\"\"}\n",
         "Anbieten fehlgeschlagen: wrong password for channel \"clan\"", false},
        {"other object", "{\"games\":[]}\n", "Anbieten fehlgeschlagen: invalid protocol version",
         true},
        {"empty error", "{\"error\":\"\"}\n", "Anbieten fehlgeschlagen: invalid protocol version",
         true},
        {"line cut short", "{\"error\":\"abgeschnitten\"",
         "Anbieten fehlgeschlagen: invalid protocol version", true},
        {"not JSON", "{kein JSON, nur Text}\n", "Anbieten fehlgeschlagen: invalid protocol version",
         true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedRelay relay;
        relay.refuse(tc.reply);
        auto diags = std::make_shared<testing::Lines>();
        engineTimings t = fastTimings();
        t.mux.log = [diags](const std::string& line) { diags->add(line); };
        TestEngine te(hostConfig(relay), t);
        te->Start();
        EXPECT_TRUE(te.eventuallyLogged(tc.logged)) << ::testing::PrintToString(te.lines());
        EXPECT_EQ(diags->contains("invalid protocol version"), tc.muxComplains)
            << ::testing::PrintToString(diags->all());
    }
}

// A relay that refuses the channel, or one that drops every connection,
// fails each session the same way: that is logged once, however often it
// repeats, and the session that the relay takes at last says so once.
TEST(Hosting, TheSameFailureIsLoggedOnce) {
    const std::string refusal = "{\"error\":\"wrong password for channel \\\"clan\\\"\"}\n";
    const std::string refused = "Anbieten fehlgeschlagen: wrong password for channel \"clan\"";
    struct Case {
        const char* name;
        std::string reply;  // empty: the connection is closed unanswered
        std::string logged;
    };
    const Case cases[] = {
        {"refused", refusal, refused},
        {"dropped", "", "Anbieten fehlgeschlagen: EOF"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedRelay relay;
        relay.refuse(tc.reply);
        engineTimings t = fastTimings();
        t.retryPause = 10ms;
        TestEngine te(hostConfig(relay), t);
        te->Start();
        ASSERT_TRUE(testing::eventually([&] { return relay.refusedCount() >= 6; }));
        relay.stopRefusing();
        ASSERT_TRUE(te.eventuallyLogged("mit Relay verbunden, Kanal \"clan\""));
        EXPECT_EQ(te.lines(),
                  (std::vector<std::string>{tc.logged, "mit Relay verbunden, Kanal \"clan\""}));
    }
}

TEST(Hosting, PlayerWithoutGameOrUnreachableGame) {
    // A game that announces a TCP port where nothing listens.
    auto closed = net::listenTcp("127.0.0.1:0");
    const uint16_t deadPort = (*closed)->addr().port;
    (*closed)->close();
    auto udp = net::listenUdp("127.0.0.1:0");
    ASSERT_TRUE(udp);
    const Bytes answer = lan::fakeGameInfo("Tot", deadPort);
    net::UdpSocketPtr sock = *udp;
    std::thread answering(
        [sock, answer] { (void)lan::answerSearches(*sock, [&] { return answer; }); });

    ScriptedRelay relay;
    Config c = hostConfig(relay);
    c.GameAddr = sock->localAddr().str();
    TestEngine te(c);
    te->Start();
    HostConn& h = relay.accept();
    ASSERT_TRUE(te.eventuallyLogged("eigenes Spiel erkannt: \"Tot\""));
    auto player = h.session->open();
    ASSERT_TRUE(player);
    uint8_t b[1];
    (*player)->setReadDeadline(net::deadlineIn(5s));
    EXPECT_TRUE((*player)->read(b).error().isEof());
    EXPECT_TRUE(te.eventuallyLogged("Spieler konnte nicht zugestellt werden: dial tcp 127.0.0.1:" +
                                    std::to_string(deadPort) + ": connection refused"));
    sock->close();
    answering.join();
}

// The hosted game takes a bounded number of players at once: a stream
// beyond them is closed at once, as when no game runs, while the joined
// players and the announcements go on; a place that comes free is taken
// again.
TEST(Hosting, PlayersAtOnceAreBounded) {
    auto game = lan::FakeGame::start("Voll");
    ASSERT_TRUE(game);
    ScriptedRelay relay;
    Config c = hostConfig(relay);
    c.GameAddr = (*game)->udpAddr();
    engineTimings t = fastTimings();
    t.maxJoins = 2;
    TestEngine te(c, t);
    te->Start();
    HostConn& h = relay.accept();
    ASSERT_TRUE(testing::eventually([&] {
        auto r = h.next();
        return r && r->valid();
    }));
    // A player is through once its bytes came back from the game.
    const auto player = [&](const std::string& hello) -> net::ConnPtr {
        auto p = h.session->open();
        if (!p) return nullptr;
        if (!(*p)->write(hello)) return nullptr;
        (*p)->setReadDeadline(net::deadlineIn(5s));
        Bytes got(hello.size());
        size_t n = 0;
        while (n < got.size()) {
            auto r = (*p)->read(std::span(got).subspan(n));
            if (!r) return nullptr;
            n += *r;
        }
        return toString(got) == hello ? *p : nullptr;
    };
    net::ConnPtr one = player("eins");
    net::ConnPtr two = player("zwei");
    ASSERT_TRUE(one && two);

    auto three = h.session->open();
    ASSERT_TRUE(three);
    uint8_t b[1];
    (*three)->setReadDeadline(net::deadlineIn(5s));
    EXPECT_TRUE((*three)->read(b).error().isEof());
    ASSERT_TRUE(two->write("noch da"));
    EXPECT_EQ(testing::readN(*two, 7), toBytes("noch da"));
    ASSERT_TRUE(h.next());

    one->close();
    net::ConnPtr again;
    EXPECT_TRUE(testing::eventually([&] { return (again = player("wieder")) != nullptr; }));
}

TEST(Hosting, UnreachableRelayIsLoggedAndRetried) {
    auto ln = net::listenTcp("127.0.0.1:0");
    const std::string addr = (*ln)->addr().str();
    (*ln)->close();
    Config c = quietConfig();
    c.Relay = addr;
    c.Offer = true;
    TestEngine te(c);
    te->Start();
    ASSERT_TRUE(
        te.eventuallyLogged("Anbieten fehlgeschlagen: dial tcp " + addr + ": connection refused"));
}

}  // namespace
}  // namespace vq::engine
