#include <gtest/gtest.h>

#include "engine/enginetest.h"
#include "lan/fakehost.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;

TEST(LocalWatch, FoundGoneAndRenamed) {
    auto game = lan::FakeGame::start("Erstes");
    ASSERT_TRUE(game) << game.error().msg;
    (*game)->setAnswering(false);
    Config c = quietConfig();
    c.GameAddr = (*game)->udpAddr();
    // The full answer wait: a busy machine must not turn a slow answer into
    // a game that went away, which would add lines to the sequence below.
    engineTimings t = fastTimings();
    t.probeAnswerWait = 900ms;
    TestEngine te(c, t);
    te->Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(te.lines().empty());  // no game at first: nothing logged

    (*game)->setAnswering(true);
    const std::string found = "eigenes Spiel erkannt: \"Erstes\" (Port " + std::to_string((*game)->tcpPort()) + ")";
    ASSERT_TRUE(te.eventuallyLogged(found));
    EXPECT_EQ(te->State().LocalGame, "Erstes");
    ASSERT_TRUE(te->localForTest());
    EXPECT_EQ(te->localForTest()->Port, (*game)->tcpPort());

    (*game)->setAnswering(false);
    ASSERT_TRUE(te.eventuallyLogged("kein eigenes Spiel mehr offen"));
    EXPECT_EQ(te->State().LocalGame, "");
    EXPECT_FALSE(te->localForTest());

    (*game)->setAnswering(true);
    ASSERT_TRUE(testing::eventually([&] { return te->State().LocalGame == "Erstes"; }));
    // Renamed while open: one line for the new name, none for a game gone.
    (*game)->rename("Zweites");
    ASSERT_TRUE(te.eventuallyLogged("eigenes Spiel erkannt: \"Zweites\""));
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> kinds;
    for (const auto& l : te.lines()) kinds.push_back(l.substr(0, l.find(" (Port")));
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "eigenes Spiel erkannt: \"Erstes\"", "kein eigenes Spiel mehr offen",
                         "eigenes Spiel erkannt: \"Erstes\"", "eigenes Spiel erkannt: \"Zweites\""}));
}

TEST(LocalWatch, EmptyGameAddrEndsTheLoop) {
    TestEngine te(quietConfig());
    te->Start();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(te->State().LocalGame, "");
    EXPECT_TRUE(te.lines().empty());
}

}  // namespace
}  // namespace vq::engine
