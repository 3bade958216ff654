#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "engine/enginetest.h"
#include "lan/fakehost.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

// The local game's discovery side, played by the test: answers each search
// with the current announcement (none while silent) and counts the probes,
// each of which comes from a socket of its own.
class ScriptedGame {
public:
    ScriptedGame() : udp(*net::listenUdp("127.0.0.1:0")), tcp(*net::listenTcp("127.0.0.1:0")) {
        thread = std::thread([this] { run(); });
    }
    ~ScriptedGame() {
        udp->close();
        tcp->close();
        thread.join();
    }
    std::string addr() const { return udp->localAddr().str(); }
    uint16_t port() const { return tcp->addr().port; }

    void answerAs(const std::string& name) { set(lan::fakeGameInfo(name, port())); }
    void silent() { set({}); }

    // Waits until a probe that got only answers of the current script has
    // ended: one that began after the last change, and then the next one.
    bool awaitProbeSinceChange() {
        return testing::eventually(
            [&] {
                std::lock_guard lock(mu);
                return senders.size() >= probesAtChange + 2;
            },
            20s);
    }

private:
    void set(Bytes p) {
        std::lock_guard lock(mu);
        pkt = std::move(p);
        probesAtChange = senders.size();
    }
    void run() {
        uint8_t buf[4096];
        for (;;) {
            auto r = udp->recvFrom(buf);
            if (!r) return;
            if (!lan::isSearchGame(std::span(buf, r->n))) continue;
            Bytes answer;
            {
                std::lock_guard lock(mu);
                senders.insert(r->from.str());
                answer = pkt;
            }
            if (!answer.empty()) (void)udp->sendTo(answer, r->from);
        }
    }

    net::UdpSocketPtr udp;
    net::ListenerPtr tcp;  // the game's port, so that it counts as reachable
    std::thread thread;
    std::mutex mu;
    Bytes pkt;
    std::set<std::string> senders;
    size_t probesAtChange = 0;
};

TEST(LocalWatch, FoundGoneAndRenamed) {
    ScriptedGame game;
    Config c = quietConfig();
    c.GameAddr = game.addr();
    // The full answer wait: a busy machine must not turn a slow answer into
    // a game that went away, which would add lines to the sequence below.
    engineTimings t = fastTimings();
    t.probeAnswerWait = 900ms;
    TestEngine te(c, t);
    te->Start();
    ASSERT_TRUE(game.awaitProbeSinceChange());
    EXPECT_TRUE(te.lines().empty());  // no game at first: nothing logged

    game.answerAs("Erstes");
    const std::string found =
        "eigenes Spiel erkannt: \"Erstes\" (Port " + std::to_string(game.port()) + ")";
    ASSERT_TRUE(te.eventuallyLogged(found));
    EXPECT_EQ(te->State().LocalGame, "Erstes");
    ASSERT_TRUE(te.local());
    EXPECT_EQ(te.local()->Port, game.port());

    game.silent();
    ASSERT_TRUE(te.eventuallyLogged("kein eigenes Spiel mehr offen"));
    EXPECT_EQ(te->State().LocalGame, "");
    EXPECT_FALSE(te.local());

    game.answerAs("Erstes");
    ASSERT_TRUE(testing::eventually([&] { return te->State().LocalGame == "Erstes"; }));
    // Renamed while open: one line for the new name, none for a game gone,
    // also after a further probe.
    game.answerAs("Zweites");
    ASSERT_TRUE(te.eventuallyLogged("eigenes Spiel erkannt: \"Zweites\""));
    ASSERT_TRUE(game.awaitProbeSinceChange());
    std::vector<std::string> kinds;
    for (const auto& l : te.lines()) kinds.push_back(l.substr(0, l.find(" (Port")));
    EXPECT_EQ(kinds,
              (std::vector<std::string>{
                  "eigenes Spiel erkannt: \"Erstes\"", "kein eigenes Spiel mehr offen",
                  "eigenes Spiel erkannt: \"Erstes\"", "eigenes Spiel erkannt: \"Zweites\""}));
}

TEST(LocalWatch, EmptyGameAddrEndsTheLoop) {
    Receiver lan;  // the direct peers' loop runs only with somewhere to announce to
    Config c = quietConfig();
    c.AdvertiseTo = lan.addr();
    TestEngine te(c);
    te->Start();
    // The other three loops run on; the local game watch has returned.
    EXPECT_TRUE(testing::eventually([&] { return engineForTest::runningLoops(*te.e) == 3; }));
    EXPECT_EQ(te->State().LocalGame, "");
    EXPECT_TRUE(te.lines().empty());
}

}  // namespace
}  // namespace vq::engine
