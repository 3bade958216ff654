// The whole chain: the self-test command, and the same road through four
// separate processes (relay, fake game, hosting and watching daemons).
#include "cmd/selftest.h"

#include <gtest/gtest.h>

#include "cmd/clitest.h"
#include "lan/w3gs.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace vq::cmd {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

TEST(Selftest, PassesThroughTheBinary) {
    auto p = net::Process::start({VELLOQUIN_BIN, "selftest"});
    ASSERT_TRUE(p);
    const auto ex = (*p)->wait(60s);
    ASSERT_EQ(ex.status, 0) << (*p)->err();
    const std::string err = testing::stripTimes((*p)->err());
    // The 18 bytes are the length of selftestPayload, "velloquin selftest": 9 + 1 + 8. A change to
    // the payload or to the OK lines has to be made here too.
    const auto m = testing::regexMatch(
        err,
        "selftest OK: channel list carried the game, announcement rewritten to port ([0-9]+), 18 "
        "bytes "
        "travelled game -> relay -> game\n"
        "selftest OK: the same through encrypted relay connections, port ([0-9]+)\n"
        "selftest OK: wrong channel password rejected\n");
    ASSERT_TRUE(m) << err;
    // Groups 1 and 2 are the proxy ports of the plain and the encrypted round.
    for (int i : {1, 2}) {
        const int port = std::stoi((*m)[size_t(i)]);
        // listenFreePort takes the first free port of the configured range, so the number moves up
        // when lower ports are taken, but has to stay within these bounds.
        EXPECT_GE(port, 6113);
        EXPECT_LE(port, 6199);
    }
    EXPECT_EQ((*p)->out(), "");
}

// Waits for a line matching re in the process's output; returns group 1.
std::string awaitMatch(net::Process& p, const std::string& re) {
    // Stays empty when nothing matches within ten seconds, so callers have to check for that. The
    // pattern needs a group, as group 1 is what gets returned.
    std::string found;
    testing::eventually(
        [&] {
            // Takes in new output for a moment, then the whole text so far is searched again; a
            // line printed before the call is found as well.
            p.readFor(50ms);
            const auto m = testing::regexSearch(p.err(), re);
            if (!m) return false;
            found = (*m)[1];
            return true;
        },
        10s);
    return found;
}

TEST(Selftest, FourProcesses) {
    auto relay = net::Process::start({VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0"});
    ASSERT_TRUE(relay);
    // The times are not stripped here, so the pattern is not tied to the start of a line.
    const std::string relayAddr =
        awaitMatch(**relay, "relay listening on (127\\.0\\.0\\.1:[0-9]+)\n");
    ASSERT_FALSE(relayAddr.empty()) << (*relay)->err();

    clitest::Fakegame game = clitest::startFakegame();
    ASSERT_NE(game.tcpPort, 0);
    const std::string gameUdp = game.udpAddr;
    const std::string tcpPort = std::to_string(game.tcpPort);

    // Both daemons need the same channel and password to meet on the relay. The empty -to keeps
    // the hosting one from announcing anything itself.
    auto host = net::Process::start({VELLOQUIN_BIN, "daemon", "-relay", relayAddr, "-channel", "mp",
                                     "-pass", "zebra", "-game", gameUdp, "-to", ""});
    ASSERT_TRUE(host);
    // Has to exist before the watching daemon starts, which gets its address on the command line.
    auto receiver = net::listenUdp("127.0.0.1:0");
    ASSERT_TRUE(receiver);
    auto watcher = net::Process::start({VELLOQUIN_BIN, "daemon", "-relay", relayAddr, "-channel",
                                        "mp", "-pass", "zebra", "-offer=false", "-game", "", "-to",
                                        (*receiver)->localAddr().str()});
    ASSERT_TRUE(watcher);

    // The watching instance announces the game with its proxy port.
    Bytes pkt;
    uint8_t buf[4096];
    (*receiver)->setReadDeadline(net::deadlineIn(30s));
    // The packet is empty at first, so at least one is received; anything that is not a game
    // announcement is dropped. On a timeout, the logs of both daemons are printed, as either may
    // be the cause.
    while (!lan::isGameInfo(pkt)) {
        auto n = (*receiver)->recv(buf);
        ASSERT_TRUE(n) << n.error().msg << "\nhost:\n"
                       << (*host)->err() << "\nwatcher:\n"
                       << (*watcher)->err();
        pkt.assign(buf, buf + *n);
    }
    EXPECT_EQ(lan::gameName(pkt), "Velloquin Test");
    const uint16_t proxy = lan::gameInfoPorts(pkt).le;
    // With the game's own port, the player would bypass both daemons and the relay and still get
    // an echo.
    EXPECT_NE(std::to_string(proxy), tcpPort);

    // A player on that port reaches the fake game through relay and host.
    auto player = net::dialTcp("127.0.0.1:" + std::to_string(proxy), 5s);
    ASSERT_TRUE(player);
    ASSERT_TRUE((*player)->write("through four processes"));
    // 22 is the length of the text sent; the fake game returns the same bytes.
    EXPECT_EQ(testing::readN(**player, 22, 10s), toBytes("through four processes"));
    EXPECT_TRUE((*host)->waitForOutput("Spieler tritt unserem Spiel bei", 5s)) << (*host)->err();
    (*watcher)->waitForOutput("verbinde mit", 5s);
    // This line comes from advert::serve in the watching daemon, which logs it for a join whose
    // far end it has reached. The result of the wait above is not checked, because this search
    // decides.
    EXPECT_NE((*watcher)->err().find("verbinde mit \"Velloquin Test\" über Relay"),
              std::string::npos)
        << (*watcher)->err();
}

}  // namespace
}  // namespace vq::cmd
