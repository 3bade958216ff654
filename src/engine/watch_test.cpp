// The channel watch against a scripted relay that speaks the relay's side
// of a watch connection line by line.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine/advert.h"
#include "engine/enginetest.h"
#include "lan/fakehost.h"
#include "platform/process.h"
#include "relayproto/noise.h"
#include "relayproto/protocol.h"
#include "util/json.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;

// Raw and the fields agree here: the packet ends with this port low byte first, which matches BE
// left at false. TS stays 0.
rp::listEntry entry(const std::string& id, const std::string& name, uint16_t port) {
    lan::gameInfo g;
    g.Raw = lan::fakeGameInfo(name, port);
    g.Port = port;
    g.Name = name;
    return rp::listEntry{id, g};
}

// Keeps the order in which State() lists the games, so the comparisons in the tests check order as
// well as membership.
std::vector<std::string> keys(Engine* e) {
    std::vector<std::string> k;
    for (const Entry& g : e->State().Games) k.push_back(g.Key);
    return k;
}

// Each test gets its own relay and receiver. The engine is a local of the test body, so it is
// destroyed before the two members whose addresses it was given.
struct WatchFixture : ::testing::Test {
    Config config() {
        Config c = quietConfig();
        c.Relay = relay.addr();
        c.Channel = "clan";
        c.Pass = "geheim";
        c.AdvertiseTo = game.addr();
        return c;
    }
    ScriptedRelay relay;
    Receiver game;
};

TEST_F(WatchFixture, ListsBecomeAdverts) {
    TestEngine te(config());
    te->Start();
    net::ConnPtr w = relay.watcher(0);
    ASSERT_TRUE(w);
    EXPECT_EQ(relay.headers().at(0), (rp::header{"watch", "clan", "geheim", ""}));
    // Connected once the relay's first list has come.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(te->State().RelayState, "Nicht verbunden");

    rp::listEntry empty{"g3", {}};
    ASSERT_TRUE(rp::writeJSONLine(
        *w, rp::listMsg{{entry("g1", "Eins", 6112), empty, entry("g2", "Zwei", 6113)}}));
    ASSERT_TRUE(testing::eventually([&] {
        return te->State().RelayState == "Verbunden mit " + relay.addr() + ", Kanal \"clan\"";
    }));
    ASSERT_TRUE(testing::eventually([&] {
        return keys(te.e.get()) == std::vector<std::string>{"Relay:g1", "Relay:g2"};
    }));
    EXPECT_TRUE(te.eventuallyLogged("Spiel \"Eins\" von Relay wird lokal angeboten (Port 6113)"));
    EXPECT_FALSE(game.next().empty());

    // A junk line is skipped; an entry that turns empty loses its advert.
    ASSERT_TRUE(w->write("not json\n"));
    ASSERT_TRUE(
        rp::writeJSONLine(*w, rp::listMsg{{entry("g1", "Eins", 6112), rp::listEntry{"g2", {}}}}));
    ASSERT_TRUE(testing::eventually(
        [&] { return keys(te.e.get()) == std::vector<std::string>{"Relay:g1"}; }));
    EXPECT_TRUE(te.eventuallyLogged("Spiel \"Zwei\" von Relay ist weg"));

    // Joining dials a data connection for the game's id and pipes through it.
    auto player = net::dialTcp("127.0.0.1:6113", 2s);
    ASSERT_TRUE(player);
    ASSERT_TRUE((*player)->write("hallo"));
    EXPECT_EQ(testing::readN(**player, 5), toBytes("hallo"));
    EXPECT_EQ(relay.headers().back(), (rp::header{"data", "clan", "geheim", "g1"}));
    EXPECT_TRUE(te.logged("verbinde mit \"Eins\" über Relay"));

    // An empty list removes every relay advert, and only those.
    auto peer = lan::FakeGame::start("Direkt");
    ASSERT_TRUE(peer);
    te->AddPeer((*peer)->udpAddr());
    const std::string direct = "Direkt:" + (*peer)->udpAddr();
    ASSERT_TRUE(testing::eventually([&] { return keys(te.e.get()).size() == 2; }));
    ASSERT_TRUE(w->write("{}\n"));
    ASSERT_TRUE(
        testing::eventually([&] { return keys(te.e.get()) == std::vector<std::string>{direct}; }));
    EXPECT_EQ(relay.watcherCount(), 1u);
}

TEST_F(WatchFixture, OwnGameIsLeftOut) {
    auto own = lan::FakeGame::start("Meins");
    ASSERT_TRUE(own);
    Config c = config();
    c.GameAddr = (*own)->udpAddr();
    TestEngine te(c);
    te->Start();
    ASSERT_TRUE(testing::eventually([&] { return te->State().LocalGame == "Meins"; }));
    net::ConnPtr w = relay.watcher(0);
    ASSERT_TRUE(w);
    const uint16_t port = (*own)->tcpPort();
    ASSERT_TRUE(rp::writeJSONLine(
        *w, rp::listMsg{{entry("g1", "Meins", static_cast<uint16_t>(port + 1))}}));
    ASSERT_TRUE(testing::eventually(
        [&] { return keys(te.e.get()) == std::vector<std::string>{"Relay:g1"}; }));
    // Same name and port as the own game: taken for it, and its advert goes.
    ASSERT_TRUE(rp::writeJSONLine(
        *w, rp::listMsg{{entry("g1", "Meins", port), entry("g2", "Fremd", port)}}));
    ASSERT_TRUE(testing::eventually(
        [&] { return keys(te.e.get()) == std::vector<std::string>{"Relay:g2"}; }));
}

// With no address to announce to (daemon -to ""), the channel's games and
// the direct peers' are offered nowhere: no proxy port, no line.
TEST_F(WatchFixture, NothingToAnnounceToMakesNoAdverts) {
    auto peer = lan::FakeGame::start("Direkt");
    ASSERT_TRUE(peer);
    Config c = config();
    c.AdvertiseTo = "";
    c.Peers = std::vector<std::string>{(*peer)->udpAddr()};
    TestEngine te(c);
    te->Start();
    net::ConnPtr w = relay.watcher(0);
    ASSERT_TRUE(w);
    ASSERT_TRUE(rp::writeJSONLine(*w, rp::listMsg{{entry("g1", "Eins", 6112)}}));
    ASSERT_TRUE(
        testing::eventually([&] { return te->State().RelayState.starts_with("Verbunden"); }));
    std::this_thread::sleep_for(200ms);  // several peer passes
    EXPECT_TRUE(te->State().Games.empty());
    EXPECT_FALSE(te.logged("wird lokal angeboten")) << ::testing::PrintToString(te.lines());
}

// When the hosting player's game closes, the relay still lists its last
// record until the next control line reaches it; the engine, which no
// longer sees its game, once re-announced it to itself for that moment.
TEST_F(WatchFixture, OwnGameDoesNotComeBackWhenItCloses) {
    auto own = lan::FakeGame::start("Meins");
    ASSERT_TRUE(own);
    Config c = config();
    c.GameAddr = (*own)->udpAddr();
    c.Offer = true;
    TestEngine te(c);
    te->Start();
    HostConn& h = relay.accept();
    lan::gameInfo published;
    ASSERT_TRUE(testing::eventually([&] {
        auto r = h.next();
        if (r) published = *r;
        return r && r->valid();
    }));
    net::ConnPtr w = relay.watcher(0);
    ASSERT_TRUE(w);

    own->reset();
    ASSERT_TRUE(testing::eventually([&] { return te->State().LocalGame.empty(); }));
    ASSERT_TRUE(rp::writeJSONLine(*w, rp::listMsg{{rp::listEntry{"g1", published}}}));
    ASSERT_TRUE(rp::writeJSONLine(
        *w, rp::listMsg{{rp::listEntry{"g1", published}, entry("g2", "Fremd", 6200)}}));
    ASSERT_TRUE(testing::eventually(
        [&] { return keys(te.e.get()) == std::vector<std::string>{"Relay:g2"}; }));
    EXPECT_FALSE(te.logged("Spiel \"Meins\" von Relay")) << ::testing::PrintToString(te.lines());
}

TEST_F(WatchFixture, ErrorLineEndsTheSession) {
    TestEngine te(config());
    te.ensureAdvert("Relay:g9", "Relay", entry("g9", "Alt", 6112).Info, nullptr);
    te->Start();
    net::ConnPtr w = relay.watcher(0);
    ASSERT_TRUE(w);
    ASSERT_TRUE(rp::writeJSONLine(*w, rp::errorMsg{"wrong password for channel \"clan\""}));
    ASSERT_TRUE(testing::eventually(
        [&] { return te->State().RelayState == "Getrennt: wrong password for channel \"clan\""; }));
    EXPECT_TRUE(keys(te.e.get()).empty());
    EXPECT_TRUE(relay.watcher(1));  // tried again after the pause
}

// A change of relay, channel or password ends the session at once and the
// next one starts without the pause that follows a failure.
// A relay that refuses the channel again and again leaves the relay state
// at its message: the state never turns "Verbunden" in between, so the
// headless mode, which prints each new state, prints it once.
TEST_F(WatchFixture, RepeatedRefusalKeepsTheState) {
    relay.refuse("{\"error\":\"wrong password for channel \\\"clan\\\"\"}\n");
    engineTimings t = fastTimings();
    t.retryPause = 10ms;
    TestEngine te(config(), t);
    // Every state the notifications show, as the headless mode sees them.
    struct Seen {
        std::mutex mu;
        std::string last;
        std::vector<std::string> states;
    };
    auto seen = std::make_shared<Seen>();
    te->OnChange([seen, e = te.e.get()] {
        std::lock_guard lock(seen->mu);
        const std::string s = e->State().RelayState;
        if (s != seen->last) seen->states.push_back(s);
        seen->last = s;
    });
    te->Start();
    ASSERT_TRUE(testing::eventually([&] { return relay.refusedCount() >= 6; }));
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->states,
              std::vector<std::string>{"Getrennt: wrong password for channel \"clan\""});
}

TEST_F(WatchFixture, SettingsChangesAndOversizedLines) {
    engineTimings t = fastTimings();
    t.retryPause = 60s;
    TestEngine te(config(), t);
    te->Start();
    ASSERT_TRUE(relay.watcher(0));
    // Offer and peers are not the watch session's business.
    Config c = te->Config();
    c.Offer = true;
    c.Peers = std::vector<std::string>{"127.0.0.1:1"};  // nothing answers there
    te->SetConfig(c);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.watcherCount(), 1u);
    // A new channel ends the session and reconnects with it.
    c.Channel = "neu";
    te->SetConfig(c);
    net::ConnPtr w2 = relay.watcher(1);
    ASSERT_TRUE(w2);
    EXPECT_EQ(relay.headers().back().Channel, "neu");
    EXPECT_TRUE(te.logged("Einstellungen übernommen: Relay " + relay.addr() + ", Kanal neu"));

    ASSERT_TRUE(w2->write("{}\n"));
    EXPECT_TRUE(testing::eventually([&] {
        return te->State().RelayState == "Verbunden mit " + relay.addr() + ", Kanal \"neu\"";
    }));

    ASSERT_TRUE(w2->write(std::string(rp::maxLineSize + 10, ' ')));
    ASSERT_TRUE(
        testing::eventually([&] { return te->State().RelayState == "Getrennt: line too long"; }));
}

TEST(Watch, NoRelaySet) {
    TestEngine te(quietConfig());
    te->Start();
    ASSERT_TRUE(
        testing::eventually([&] { return te->State().RelayState == "Kein Relay eingestellt"; }));
}

TEST(Watch, UnreachableRelay) {
    auto ln = net::listenTcp("127.0.0.1:0");
    const std::string addr = (*ln)->addr().str();
    (*ln)->close();
    Config c = quietConfig();
    c.Relay = addr;
    TestEngine te(c);
    te->Start();
    ASSERT_TRUE(testing::eventually([&] {
        return te->State().RelayState == "Getrennt: dial tcp " + addr + ": connection refused";
    }));
}

// A relay address with a malformed key is never dialled, not even in the
// clear: the log says why once, the state shows it, and so does the host
// loop's silence. A relay that cannot read message 1 (its key is another)
// ends the handshake, which the state names.
TEST(Watch, RelayKeyRefused) {
    auto ln = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    const std::string addr = (*ln)->addr().str();
    std::mutex mu;
    std::vector<net::TcpConnPtr> dialled;
    std::thread acceptor([&] {
        for (;;) {
            auto c = (*ln)->accept();
            if (!c) return;
            std::lock_guard lock(mu);
            dialled.push_back(*c);
        }
    });
    const auto dialledCount = [&] {
        std::lock_guard lock(mu);
        return dialled.size();
    };
    auto other = noise::generateKeyPair();
    ASSERT_TRUE(other);
    Config c = quietConfig();
    c.Relay = addr + "#" + noise::keyToBase64(other->pub).substr(2);
    c.Offer = true;
    TestEngine te(c);
    te->Start();
    const std::string bad = "Relay-Schlüssel ungültig: 42 Zeichen nach '#', erwartet 44 (Base64)";
    EXPECT_TRUE(testing::eventually([&] { return te->State().RelayState == "Getrennt: " + bad; }));
    EXPECT_TRUE(te.eventuallyLogged(bad));
    std::this_thread::sleep_for(300ms);  // several rounds of both loops
    EXPECT_EQ(dialledCount(), 0u) << "nothing dials a relay with a malformed key";
    size_t lines = 0;
    for (const std::string& l : te->State().Logs) lines += l.find(bad) != std::string::npos;
    EXPECT_EQ(lines, 1u);

    // A well-formed key that the relay does not have: it reads message 1
    // and closes.
    Config k = c;
    k.Relay = addr + "#" + noise::keyToBase64(other->pub);
    k.Offer = false;
    te->SetConfig(k);
    EXPECT_TRUE(testing::eventually([&] { return dialledCount() > 0; }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(testing::readN(*dialled[0], 2), (Bytes{0x00, 48}));
        dialled[0]->close();
    }
    EXPECT_TRUE(testing::eventually([&] {
        return te->State().RelayState.rfind(
                   "Getrennt: Relay-Schlüssel passt nicht (Relay hat den Schlüsselaustausch "
                   "beendet: ",
                   0) == 0;
    })) << te->State().RelayState;
    (*ln)->close();
    acceptor.join();
    std::lock_guard lock(mu);
    for (auto& d : dialled) d->close();
}

#ifndef _WIN32
// The engine against a relay of the independent implementation
// (python3-dissononce): the handshake, a list in small messages, an advert.
TEST(Watch, EncryptedIndependentRelay) {
    const Bytes raw = lan::fakeGameInfo("Stub Game", 6112);
    auto proc = net::Process::start(
        {"/usr/bin/python3", VQ_NOISE_PEER, "relay-stub", "clan", json::base64Encode(raw)});
    ASSERT_TRUE(proc);
    ASSERT_TRUE((*proc)->waitForOutput("\n", 10s)) << (*proc)->err();
    auto words = testing::regexSearch((*proc)->out(), "listening (\\d+) (\\S+)");
    ASSERT_TRUE(words) << (*proc)->out();
    Receiver lan;
    Config c = quietConfig();
    c.Relay = "127.0.0.1:" + (*words)[1] + "#" + (*words)[2];
    c.Channel = "clan";
    c.AdvertiseTo = lan.addr();
    TestEngine te(c);
    te->Start();
    ASSERT_TRUE(testing::eventually([&] {
        return te->State().RelayState ==
               "Verbunden mit 127.0.0.1:" + (*words)[1] + ", Kanal \"clan\", verschlüsselt";
    })) << te->State().RelayState;
    ASSERT_TRUE(testing::eventually(
        [&] { return keys(te.e.get()) == std::vector<std::string>{"Relay:g7"}; }));
    EXPECT_TRUE((*proc)->waitForOutput("list sent", 5s)) << (*proc)->err();
}
#endif

}  // namespace
}  // namespace vq::engine
