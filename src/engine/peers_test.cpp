/*
 * Checks an engine's direct peers without any relay. The first test edits the peer list through an
 * engine that is never started and compares state and log. The second starts one against a fake
 * game and follows the peer's advert from discovery through a join to its removal.
 */
#include <gtest/gtest.h>

#include "engine/advert.h"
#include "engine/enginetest.h"
#include "lan/fakehost.h"

namespace vq::engine {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

TEST(Peers, AddAndRemove) {
    TestEngine te(quietConfig());
    // Surrounding blanks are trimmed, so the next call is a duplicate; it and the blank entry add
    // neither a peer nor a log line.
    te->AddPeer("  10.0.0.5 \t");
    te->AddPeer("10.0.0.5");
    te->AddPeer("   ");
    te->AddPeer("10.0.0.6:7000");
    EXPECT_EQ(te->State().Peers, (std::vector<std::string>{"10.0.0.5", "10.0.0.6:7000"}));
    // Removing an unknown peer leaves the list alone but is still logged, as the third expected
    // line shows.
    te->RemovePeer("nicht da");
    te->RemovePeer("10.0.0.5");
    EXPECT_EQ(te->State().Peers, std::vector<std::string>{"10.0.0.6:7000"});
    EXPECT_EQ(te.lines(), (std::vector<std::string>{
                              "Direktverbindung hinzugefügt: 10.0.0.5",
                              "Direktverbindung hinzugefügt: 10.0.0.6:7000",
                              "Direktverbindung entfernt: nicht da",
                              "Direktverbindung entfernt: 10.0.0.5",
                          }));
    te->RemovePeer("10.0.0.6:7000");
    ASSERT_TRUE(te->Config().Peers);  // all removed: an empty list, not none
    EXPECT_TRUE(te->Config().Peers->empty());
}

TEST(Peers, AnsweringPeerGetsAnAdvertUntilItStops) {
    auto peer = lan::FakeGame::start("Nachbar");
    ASSERT_TRUE(peer);
    Receiver game;
    Config quiet = quietConfig();
    quiet.AdvertiseTo = game.addr();
    TestEngine te(quiet);
    lan::gameInfo relayGame;
    relayGame.Raw = lan::fakeGameInfo("Relayspiel", 6112);
    relayGame.Name = "Relayspiel";
    // No dial function is needed: nobody joins this advert, it only has to outlive the peer's.
    te.ensureAdvert("Relay:g1", "Relay", relayGame, nullptr);
    const std::string text = (*peer)->udpAddr();
    Config c = te->Config();
    c.Peers = std::vector<std::string>{text};
    te->SetConfig(c);
    te->Start();

    const std::string key = "Direkt:" + (*peer)->udpAddr();
    ASSERT_TRUE(testing::eventually([&] { return te->State().Games.size() == 2; }));
    // The direct advert comes first although the relay's was added earlier.
    const Entry direct = te->State().Games.at(0);
    EXPECT_EQ(direct.Key, key);
    EXPECT_EQ(direct.Source, text);
    EXPECT_EQ(direct.Name, "Nachbar");

    // A player joining the proxy port reaches the peer's game port.
    auto player = net::dialTcp("127.0.0.1:" + std::to_string(direct.Port), 2s);
    ASSERT_TRUE(player);
    ASSERT_TRUE((*player)->write("direkt"));
    // The fake game echoes the six bytes, which proves both directions.
    EXPECT_EQ(testing::readN(**player, 6), toBytes("direkt"));

    // The peer stops answering: its advert goes, the relay's stays.
    peer->reset();
    ASSERT_TRUE(testing::eventually([&] { return te->State().Games.size() == 1; }));
    EXPECT_EQ(te->State().Games.at(0).Key, "Relay:g1");
    EXPECT_TRUE(te.eventuallyLogged("Spiel \"Nachbar\" von " + text + " ist weg"));
}

}  // namespace
}  // namespace vq::engine
