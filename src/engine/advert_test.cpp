#include "engine/advert.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/enginetest.h"
#include "lan/fakehost.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

lan::gameInfo record(const std::string& name, bool be) {
    lan::gameInfo g;
    g.Raw = lan::fakeGameInfo(name, 6112);
    g.Port = 6112;
    g.BE = be;
    g.Name = name;
    return g;
}

TEST(Advert, PortsFrom6113ReusedAndSkipped) {
    TestEngine te(quietConfig());
    te.ensureAdvert("Relay:g1", "Relay", record("a", false), nullptr);
    te.ensureAdvert("Relay:g2", "Relay", record("b", false), nullptr);
    auto ports = [&] {
        std::vector<int> p;
        for (const Entry& e : te->State().Games) p.push_back(e.Port);
        return p;
    };
    EXPECT_EQ(ports(), (std::vector<int>{6113, 6114}));
    te.removeAdverts(pruneSource("Relay", {"Relay:g2"}));
    te.ensureAdvert("Relay:g3", "Relay", record("c", false), nullptr);
    EXPECT_EQ(ports(), (std::vector<int>{6114, 6113}));  // g2, g3
    te.removeAdverts(dropSource("Relay"));

    // A port held by another program is passed over.
    auto held = net::listenTcp("127.0.0.1:6113");
    ASSERT_TRUE(held);
    te.ensureAdvert("Relay:g4", "Relay", record("d", false), nullptr);
    EXPECT_EQ(ports(), std::vector<int>{6114});
    EXPECT_TRUE(te.logged("Spiel \"d\" von Relay wird lokal angeboten (Port 6114)"));
}

// A loopback TCP port that was free a moment ago. Tests that need not know
// which proxy port an advert takes use one, since other test runs on the
// machine may hold 6113.
uint16_t freeTcpPort() {
    return (*net::listenTcp("127.0.0.1:0"))->addr().port;
}

TEST(Advert, NoFreePortIsLogged) {
    engineTimings t = fastTimings();
    t.firstProxyPort = t.lastProxyPort = freeTcpPort();
    TestEngine te(quietConfig(), t);
    te.ensureAdvert("Relay:g1", "Relay", record("a", false), nullptr);
    // Every list tries again; the log says it once.
    for (int i = 0; i < 3; i++) te.ensureAdvert("Relay:g2", "Relay", record("b", false), nullptr);
    EXPECT_EQ(te->State().Games.size(), 1u);
    const std::string full =
        fmt::format("kein freier Port zwischen {} und {}", t.firstProxyPort, t.lastProxyPort);
    EXPECT_EQ(
        te.lines(),
        (std::vector<std::string>{
            fmt::format("Spiel \"a\" von Relay wird lokal angeboten (Port {})", t.firstProxyPort),
            full}));
}

// A game listed here that the local game never hears of would fail
// silently: without a socket to the local game there is no advert, and the
// next sighting tries again (and says so no more).
TEST(Advert, UnusableTargetMakesNoAdvert) {
    Config c = quietConfig();
    c.AdvertiseTo = "kein-port";
    // One proxy port of its own, so that whether it is still free at the
    // end depends on this engine only.
    const uint16_t port = freeTcpPort();
    engineTimings t = fastTimings();
    t.firstProxyPort = t.lastProxyPort = port;
    TestEngine te(c, t);
    for (size_t attempt = 1; attempt <= 2; attempt++) {
        SCOPED_TRACE(attempt);
        te.ensureAdvert("Relay:g1", "Relay", record("a", false), nullptr);
        EXPECT_TRUE(te->State().Games.empty());
        const auto lines = te.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines.back().rfind("Ankündigung an kein-port nicht möglich: ", 0), 0u)
            << lines.back();
    }
    // No proxy port was kept open.
    EXPECT_TRUE(net::listenTcp("127.0.0.1:" + std::to_string(port)));
}

TEST(Advert, AnnouncesWithTheProxyPortInTheRecordsByteOrder) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        Receiver game;
        Config c = quietConfig();
        c.AdvertiseTo = game.addr();
        TestEngine te(c);
        const lan::gameInfo g = record("Remote", be);
        te.ensureAdvert("Relay:g1", "Relay", g, nullptr);
        const Bytes got = game.next();
        ASSERT_EQ(got.size(), g.Raw.size());
        EXPECT_TRUE(std::equal(g.Raw.begin(), g.Raw.end() - 2, got.begin()));
        const Bytes tail(got.end() - 2, got.end());
        EXPECT_EQ(tail, be ? (Bytes{0x17, 0xE1}) : (Bytes{0xE1, 0x17}));
        // Repeated, and a refreshed name shows without a log line of its own.
        const size_t logLines = te->State().Logs.size();
        te.ensureAdvert("Relay:g1", "Relay", record("Renamed", be), nullptr);
        EXPECT_TRUE(testing::eventually([&] { return lan::gameName(game.next()) == "Renamed"; }));
        EXPECT_EQ(te->State().Games.at(0).Name, "Renamed");
        EXPECT_EQ(te->State().Logs.size(), logLines);
    }
}

TEST(Advert, ShortRecordIsNeverAnnounced) {
    Receiver game;
    Config c = quietConfig();
    c.AdvertiseTo = game.addr();
    TestEngine te(c);
    lan::gameInfo g;
    g.Raw = {0xF7};
    g.Name = "kurz";
    te.ensureAdvert("Relay:g1", "Relay", g, nullptr);
    EXPECT_TRUE(game.next(300ms).empty());
    te.ensureAdvert("Relay:g1", "Relay", record("lang", false), nullptr);
    EXPECT_EQ(lan::gameName(game.next()), "lang");
}

// A join names where it goes at its start, and at its end how long it
// lasted and what it carried each way.
TEST(Advert, JoiningDialsTheFarEndAndPipes) {
    // The far end greets, takes the player's 18 bytes and hangs up; it is
    // closed, and its thread joined, on every way out of the test.
    struct FarEnd {
        net::ListenerPtr ln = *net::listenTcp("127.0.0.1:0");
        std::thread thread{[l = ln] {
            auto c = l->accept();
            if (!c) return;
            (void)(*c)->write("hallo");
            (*c)->setReadDeadline(net::deadlineIn(5s));
            (void)testing::readN(**c, 18);
            (*c)->close();
        }};
        ~FarEnd() {
            ln->close();
            thread.join();
        }
    } far;
    // A proxy port of its own: another program may hold 6113.
    engineTimings t = fastTimings();
    t.firstProxyPort = t.lastProxyPort = freeTcpPort();
    TestEngine te(quietConfig(), t);  // no AdvertiseTo: nothing announced, still reachable
    const std::string target = far.ln->addr().str();
    te.ensureAdvert("Direkt:x", "x", record("Echo", false), [target]() -> Result<net::ConnPtr> {
        auto c = net::dialTcp(target, 2s);
        if (!c) return c.error();
        return net::ConnPtr(*c);
    });
    auto c = net::dialTcp("127.0.0.1:" + std::to_string(t.firstProxyPort), 2s);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->write("velloquin selftest"));
    EXPECT_EQ(testing::readN(**c, 5), toBytes("hallo"));
    EXPECT_TRUE(te.eventuallyLogged("Verbindung mit \"Echo\" über x beendet nach "));
    EXPECT_TRUE(te.logged("verbinde mit \"Echo\" über x (" + target + ")"));
    EXPECT_TRUE(te.logged(" s: 18 Bytes gesendet, 5 Bytes empfangen"));
}

TEST(Advert, FailedDialIsLoggedAndClosesTheGamesConnection) {
    TestEngine te(quietConfig());
    te.ensureAdvert("Relay:g1", "Relay", record("Weg", false), []() -> Result<net::ConnPtr> {
        return errorf("dial tcp 1.2.3.4:7112: i/o timeout");
    });
    auto c = net::dialTcp("127.0.0.1:6113", 2s);
    ASSERT_TRUE(c);
    uint8_t b[1];
    (*c)->setReadDeadline(net::deadlineIn(5s));
    EXPECT_TRUE((*c)->read(b).error().isEof());
    EXPECT_TRUE(
        te.logged("Verbindung zu \"Weg\" fehlgeschlagen: dial tcp 1.2.3.4:7112: i/o timeout"));
}

TEST(Advert, RemovingTwoLogsTwiceAndNotifiesOnce) {
    TestEngine te(quietConfig());
    te.ensureAdvert("Relay:g1", "Relay", record("a", false), nullptr);
    te.ensureAdvert("Relay:g2", "Relay", record("b", false), nullptr);
    te.ensureAdvert("Direkt:p", "p", record("c", false), nullptr);
    te->OnChange(nullptr);
    std::atomic<int> notes{0};
    te->OnChange([&] { notes++; });
    const int removedPort = te->State().Games.at(1).Port;  // "Relay:g1"
    const uint64_t before = te->State().LogCount;
    te.removeAdverts(dropSource("Relay"));
    const Snapshot s = te->State();
    EXPECT_EQ(s.LogCount, before + 2);
    EXPECT_EQ(notes.load(), 3);  // one per log line, one for the removal
    ASSERT_EQ(s.Games.size(), 1u);
    EXPECT_EQ(s.Games[0].Key, "Direkt:p");
    EXPECT_TRUE(te.logged("Spiel \"a\" von Relay ist weg"));
    // The listener is closed with its advert.
    EXPECT_FALSE(net::dialTcp("127.0.0.1:" + std::to_string(removedPort), 1s));
    te->OnChange(nullptr);
}

}  // namespace
}  // namespace vq::engine
