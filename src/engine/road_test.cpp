// Engines against the real relay: the whole road of a join, and what a
// refusal looks like from both loops.
#include <gtest/gtest.h>

#include <thread>

#include "engine/enginetest.h"
#include "lan/fakehost.h"
#include "relay/relay.h"
#include "relayproto/noise.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

// A quiet relay on a loopback listener for the life of the test.
struct LiveRelay {
    explicit LiveRelay(relay::relaySettings s = settings())
        : ln(*net::listenTcp("127.0.0.1:0")), r(relay::relay::create(std::move(s))) {
        thread = std::thread([this] { (void)r->serve(ln); });
    }
    ~LiveRelay() {
        ln->close();
        thread.join();
        r->closeConnectionsForTest();
    }
    static relay::relaySettings settings() {
        relay::relaySettings s;
        s.log = [](const std::string&) {};
        s.publishInterval = std::chrono::milliseconds(1);  // for fast engines
        return s;
    }
    std::string addr() const { return ln->addr().str(); }
    net::ListenerPtr ln;
    std::shared_ptr<relay::relay> r;
    std::thread thread;
};

Config onRelay(const LiveRelay& relay, const std::string& pass) {
    Config c = quietConfig();
    c.Relay = relay.addr();
    c.Channel = "strasse";
    c.Pass = pass;
    return c;
}

TEST(Road, HostToWatcherThroughTheRelay) {
    LiveRelay relay;
    auto game = lan::FakeGame::start("Weg");
    ASSERT_TRUE(game);
    Receiver hostLan, lan;
    Config hc = onRelay(relay, "pw");
    hc.Offer = true;
    hc.GameAddr = (*game)->udpAddr();
    hc.AdvertiseTo = hostLan.addr();
    TestEngine host(hc);
    host->Start();
    Config wc = onRelay(relay, "pw");
    wc.AdvertiseTo = lan.addr();
    TestEngine watcher(wc);
    watcher->Start();

    ASSERT_TRUE(testing::eventually([&] { return watcher->State().Games.size() == 1; }));
    const Entry e = watcher->State().Games[0];
    EXPECT_EQ(e.Key, "Relay:g1");
    EXPECT_EQ(e.Name, "Weg");
    const Bytes pkt = lan.next();
    EXPECT_EQ(lan::gameInfoPorts(pkt).le, e.Port);

    auto player = net::dialTcp("127.0.0.1:" + std::to_string(e.Port), 2s);
    ASSERT_TRUE(player);
    ASSERT_TRUE((*player)->write("ueber das relay"));
    EXPECT_EQ(testing::readN(**player, 15), toBytes("ueber das relay"));
    EXPECT_TRUE(host.eventuallyLogged("Spieler tritt unserem Spiel bei"));

    // The host leaves its own game out of the channel's list: once a second
    // host's game has reached it, it has applied lists that carried its own.
    auto other = lan::FakeGame::start("Anderer Weg");
    ASSERT_TRUE(other);
    Config oc = onRelay(relay, "pw");
    oc.Offer = true;
    oc.GameAddr = (*other)->udpAddr();
    TestEngine second(oc);
    second->Start();
    ASSERT_TRUE(testing::eventually([&] {
        const auto games = host->State().Games;
        return !games.empty() && games.back().Name == "Anderer Weg";
    }));
    const Snapshot s = host->State();
    ASSERT_EQ(s.Games.size(), 1u);
    EXPECT_EQ(s.Games[0].Key, "Relay:g2");
    EXPECT_EQ(s.LocalGame, "Weg");
}

// The same road through a relay with a key: the host's engine encrypted,
// the joining one too, and a third engine in the clear on the same port
// sees the game as well. A game's bytes cross both ways unchanged.
TEST(Road, EncryptedRelay) {
    relay::relaySettings rs = LiveRelay::settings();
    auto key = noise::generateKeyPair();
    ASSERT_TRUE(key);
    rs.key = std::make_shared<const noise::keyPair>(*key);
    LiveRelay relay(rs);
    const std::string keyed = relay.addr() + "#" + noise::keyToBase64(key->pub);
    auto game = lan::FakeGame::start("Geheimweg");
    ASSERT_TRUE(game);
    Config hc = onRelay(relay, "pw");
    hc.Relay = keyed;
    hc.Offer = true;
    hc.GameAddr = (*game)->udpAddr();
    TestEngine host(hc);
    host->Start();
    Receiver lan, plainLan;
    Config wc = onRelay(relay, "pw");
    wc.Relay = keyed;
    wc.AdvertiseTo = lan.addr();
    TestEngine watcher(wc);
    watcher->Start();
    Config pc = onRelay(relay, "pw");
    pc.AdvertiseTo = plainLan.addr();
    TestEngine plain(pc);
    plain->Start();

    ASSERT_TRUE(testing::eventually([&] { return watcher->State().Games.size() == 1; }));
    EXPECT_EQ(watcher->State().RelayState,
              "Verbunden mit " + relay.addr() + ", Kanal \"strasse\", verschlüsselt");
    ASSERT_TRUE(testing::eventually([&] { return plain->State().Games.size() == 1; }));
    EXPECT_EQ(plain->State().RelayState, "Verbunden mit " + relay.addr() + ", Kanal \"strasse\"");
    const Entry e = watcher->State().Games[0];
    EXPECT_EQ(e.Name, "Geheimweg");
    auto player = net::dialTcp("127.0.0.1:" + std::to_string(e.Port), 2s);
    ASSERT_TRUE(player);
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31);
    std::thread w([&] { ASSERT_TRUE((*player)->write(big)); });
    EXPECT_EQ(testing::readN(**player, big.size(), 10s), big);  // the fake game echoes
    w.join();
    EXPECT_TRUE(host.eventuallyLogged("Spieler tritt unserem Spiel bei"));
}

TEST(Road, AJoinWhosePlayerStoppedReadingEnds) {
    // The player vanished mid-game: it takes no more bytes, while the game
    // keeps sending (here the echo of what the player sent last). Once the
    // buffers on the way are full, the watching engine's write towards the
    // player waits past its limit, and the whole join ends: the player's
    // connection is dropped rather than left hanging.
    LiveRelay relay;
    auto game = lan::FakeGame::start("Weg");
    ASSERT_TRUE(game);
    Config hc = onRelay(relay, "pw");
    hc.Offer = true;
    hc.GameAddr = (*game)->udpAddr();
    TestEngine host(hc);
    host->Start();
    engineTimings wt = fastTimings();
    wt.tunnelWriteLimit = std::chrono::milliseconds(300);
    Receiver lan;
    Config wc = onRelay(relay, "pw");
    wc.AdvertiseTo = lan.addr();
    TestEngine watcher(wc, wt);
    watcher->Start();
    ASSERT_TRUE(testing::eventually([&] { return watcher->State().Games.size() == 1; }));

    auto player = net::dialTcp("127.0.0.1:" + std::to_string(watcher->State().Games[0].Port), 2s);
    ASSERT_TRUE(player);
    const Bytes chunk(64 * 1024, 0x17);
    (*player)->setWriteDeadline(net::deadlineIn(20s));
    Status st = ok();
    while (st) st = (*player)->write(chunk);
    EXPECT_FALSE(st.error().isTimeout()) << "the join still hangs: " << st.error().msg;
}

TEST(Road, WrongPasswordSeenFromBothLoops) {
    LiveRelay relay;
    TestEngine owner(onRelay(relay, "richtig"));
    owner->Start();
    // The owner's header has reached the relay and fixed the password: its
    // relay state says "Verbunden" as soon as the header is written.
    ASSERT_TRUE(testing::eventually([&] { return relay.r->watchersForTest("strasse") == 1; }));

    Config c = onRelay(relay, "falsch");
    c.Offer = true;
    TestEngine intruder(c);
    intruder->Start();
    ASSERT_TRUE(testing::eventually([&] {
        return intruder->State().RelayState == "Getrennt: wrong password for channel \"strasse\"";
    }));
    // The host expects multiplexer frames where the error line comes, and
    // still tells the player the relay's reason.
    const std::string refused = "Anbieten fehlgeschlagen: wrong password for channel \"strasse\"";
    EXPECT_TRUE(intruder.eventuallyLogged(refused)) << ::testing::PrintToString(intruder.lines());
}

// The relay's limits answer with its error line, which both loops show the
// player.
TEST(Road, RelayLimitsReachThePlayer) {
    relay::relaySettings s = LiveRelay::settings();
    s.maxListLine = relay::listLineBound(1, s.maxRecord);  // room for one game
    s.maxPassword = 8;
    LiveRelay relay(s);
    auto game = lan::FakeGame::start("Voll");
    ASSERT_TRUE(game);
    Config first = onRelay(relay, "pw");
    first.Offer = true;
    first.GameAddr = (*game)->udpAddr();
    TestEngine hosting(first);
    hosting->Start();
    ASSERT_TRUE(testing::eventually([&] { return relay.r->listedForTest("strasse") == 1; }));

    TestEngine second(first);
    second->Start();
    EXPECT_TRUE(
        second.eventuallyLogged("Anbieten fehlgeschlagen: too many games in channel \"strasse\""))
        << ::testing::PrintToString(second.lines());
    EXPECT_TRUE(hosting.eventuallyLogged("mit Relay verbunden, Kanal \"strasse\""));

    TestEngine longPass(onRelay(relay, "neun chars"));
    longPass->Start();
    EXPECT_TRUE(testing::eventually(
        [&] { return longPass->State().RelayState == "Getrennt: password too long"; }));
}

}  // namespace
}  // namespace vq::engine
