#include <gtest/gtest.h>

#include "engine/advert.h"
#include "engine/enginetest.h"

namespace vq::engine {
namespace {

TEST(Engine, JoinSummary) {
    struct Case {
        int64_t ms;
        std::string want;
    };
    const Case cases[] = {
        {0, "nach 0,0 s: 1 Bytes gesendet, 2 Bytes empfangen"},
        {12345, "nach 12,3 s: 1 Bytes gesendet, 2 Bytes empfangen"},
        {59999, "nach 59,9 s: 1 Bytes gesendet, 2 Bytes empfangen"},
        {60000, "nach 1 min 00 s: 1 Bytes gesendet, 2 Bytes empfangen"},
        {3599999, "nach 59 min 59 s: 1 Bytes gesendet, 2 Bytes empfangen"},
        {3600000 + 5 * 60000, "nach 1 h 05 min: 1 Bytes gesendet, 2 Bytes empfangen"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.ms);
        EXPECT_EQ(joinSummary(std::chrono::milliseconds(tc.ms), 1, 2), tc.want);
    }
}

TEST(Engine, LogKeepsTheLast200Lines) {
    TestEngine te(quietConfig());
    for (int i = 1; i <= 201; i++) te->logf("Zeile {}", i);
    const Snapshot s = te->State();
    ASSERT_EQ(s.Logs.size(), 200u);
    EXPECT_EQ(s.LogCount, 201u);
    EXPECT_EQ(s.Logs.front().substr(8), " Zeile 2");
    EXPECT_EQ(s.Logs.back().substr(8), " Zeile 201");
    EXPECT_EQ(s.Logs.front()[2], ':');
    EXPECT_EQ(te.notes->load(), 201);
}

TEST(Engine, LogSinceHoldsOnlyTheNewerLines) {
    TestEngine te(quietConfig());
    for (int i = 1; i <= 250; i++) te->logf("Zeile {}", i);
    struct Case {
        uint64_t after;
        size_t lines;
        const char* first;
    };
    const Case cases[] = {
        {0, 200, " Zeile 51"},   // older than the window: what is held
        {60, 190, " Zeile 61"},  // inside the window
        {249, 1, " Zeile 250"},  // the last one
        {250, 0, nullptr},       // nothing new
        {999, 0, nullptr},       // a count from elsewhere
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.after);
        const Snapshot s = te->LogSince(tc.after);
        EXPECT_EQ(s.LogCount, 250u);
        EXPECT_EQ(s.RelayState, te->State().RelayState);
        ASSERT_EQ(s.Logs.size(), tc.lines);
        if (tc.first != nullptr) {
            EXPECT_EQ(s.Logs.front().substr(8), tc.first);
            EXPECT_EQ(s.Logs.back().substr(8), " Zeile 250");
        }
        EXPECT_TRUE(s.Games.empty());
    }
}

TEST(Engine, SetConfigKeepsUnsavedAddressesAndHidesPassword) {
    Config c = quietConfig();
    c.GameAddr = "127.0.0.1:1";
    c.AdvertiseTo = "127.0.0.1:2";
    TestEngine te(c);
    Config next = defaultConfig();
    next.Relay = "relay.example:7112";
    next.Channel = "clan";
    next.Pass = "secret";
    next.Offer = false;
    next.Peers = std::vector<std::string>{"10.0.0.5"};
    next.GameDLL = "C:\\Game.dll";
    te->SetConfig(next);
    const Config got = te->Config();
    EXPECT_EQ(got.GameAddr, "127.0.0.1:1");
    EXPECT_EQ(got.AdvertiseTo, "127.0.0.1:2");
    next.GameAddr = got.GameAddr;
    next.AdvertiseTo = got.AdvertiseTo;
    EXPECT_EQ(got, next);
    EXPECT_EQ(te.lines(), std::vector<std::string>{
                              "Einstellungen übernommen: Relay relay.example:7112, Kanal clan"});
}

TEST(Engine, ConcurrentUpdatesOfDifferentFieldsAreAllKept) {
    TestEngine te(quietConfig());
    // Must be even, or Offer would not end at its starting value.
    constexpr int rounds = 200;
    std::thread toggler([&] {
        for (int i = 0; i < rounds; i++) te->UpdateConfig([](Config& c) { c.Offer = !c.Offer; });
    });
    for (int i = 0; i < rounds; i++) {
        // Each update reads the list and stores it one longer. If the read and the store were
        // separate steps, the toggler could put back an older list and peers would be lost.
        te->UpdateConfig([&](Config& c) {
            if (!c.Peers) c.Peers.emplace();
            c.Peers->push_back(fmt::format("10.0.0.{}", i));
        });
    }
    toggler.join();
    const Config got = te->Config();
    EXPECT_EQ(got.Offer, quietConfig().Offer);  // an even number of toggles
    ASSERT_TRUE(got.Peers);
    EXPECT_EQ(got.Peers->size(), size_t(rounds));
    const Config changed = te->UpdateConfig([](Config& c) {
        c.Channel = "clan";
        c.GameAddr = "127.0.0.1:1";  // not the caller's to change
    });
    EXPECT_EQ(changed.Channel, "clan");
    EXPECT_EQ(changed.GameAddr, quietConfig().GameAddr);
    EXPECT_EQ(te->Config(), changed);
}

TEST(Engine, RelayStateNotifiesOnlyOnChange) {
    TestEngine te(quietConfig());
    EXPECT_EQ(te->State().RelayState, "Nicht verbunden");
    // Sets the text the engine starts with, so nothing differs and no notification may come.
    te.setRelayState("Nicht verbunden");
    EXPECT_EQ(te.notes->load(), 0);
    te.setRelayState("Kein Relay eingestellt");
    EXPECT_EQ(te.notes->load(), 1);
    te.setRelayState("Kein Relay eingestellt");
    EXPECT_EQ(te.notes->load(), 1);
}

TEST(Engine, ConfigCopiesShareNothing) {
    TestEngine te(quietConfig());
    te->AddPeer("a");
    const Config before = te->Config();
    te->AddPeer("b");
    te->RemovePeer("a");
    // The earlier copy still shows "a", although the engine's list has since gained "b" and lost
    // "a".
    EXPECT_EQ(*before.Peers, std::vector<std::string>{"a"});
    EXPECT_EQ(te->State().Peers, std::vector<std::string>{"b"});
}

TEST(Engine, CallbackMayCallBackIn) {
    TestEngine te(quietConfig());
    std::atomic<int> seen{0};
    // If changed() held mu during the call, State() would lock it a second time and the test would
    // hang.
    te->OnChange([&] {
        (void)te->State();
        (void)te->Config();
        seen++;
    });
    te->logf("x");
    te->AddPeer("p");
    // logf notifies once and AddPeer twice, for its log line and for the list.
    EXPECT_GE(seen.load(), 2);
    // The callback refers to seen, which is destroyed before te, so it is taken out first.
    te->OnChange(nullptr);
}

TEST(Engine, StateListsAdvertsInByteOrder) {
    TestEngine te(quietConfig());
    lan::gameInfo g;
    g.Raw = {1, 2, 3};
    // Made in an order that is not sorted: ports follow creation, while Games follows the key.
    // "Relay:g10" comes before "Relay:g2" because '1' is less than '2'.
    for (const char* key : {"Relay:g2", "Direkt:10.0.0.5:6112", "Relay:g10"}) {
        g.Name = std::string("Spiel ") + key;
        te.ensureAdvert(key, "Relay", g, nullptr);
    }
    const Snapshot s = te->State();
    ASSERT_EQ(s.Games.size(), 3u);
    EXPECT_EQ(s.Games[0].Key, "Direkt:10.0.0.5:6112");
    EXPECT_EQ(s.Games[1].Key, "Relay:g10");
    EXPECT_EQ(s.Games[2].Key, "Relay:g2");
    EXPECT_EQ(s.Games[2].Port, 6113);  // made first
    EXPECT_EQ(s.Games[0].Port, 6114);
    EXPECT_EQ(s.Games[1].Port, 6115);
    EXPECT_EQ(s.Games[1].Name, "Spiel Relay:g10");
}

}  // namespace
}  // namespace vq::engine
