// Host registration and list publication, with hosts driven by the
// multiplexer's server side.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "relay/relaytest.h"
#include "util/log.h"

namespace vq::relay {
namespace {

using namespace relaytest;

TEST(RelayHost, IdsCountUpAndAreNeverReused) {
    testing::LogCapture log;
    TestRelay tr;
    std::string first, second;
    {
        Host a(tr, "ids");
        ASSERT_TRUE(testing::eventually([&] { return tr->gamesForTest("ids") == 1; }));
        Host b(tr, "ids");
        ASSERT_TRUE(testing::eventually([&] { return tr->gamesForTest("ids") == 2; }));
        first = a.conn->localAddr();
        second = b.conn->localAddr();
    }
    ASSERT_TRUE(testing::eventually([&] { return tr->gamesForTest("ids") == 0; }));
    Host c(tr, "ids");
    ASSERT_TRUE(testing::eventually([&] { return tr->gamesForTest("ids") == 1; }));
    // A host in another channel counts from 1 there.
    Host other(tr, "elsewhere");
    ASSERT_TRUE(testing::eventually([&] { return tr->gamesForTest("elsewhere") == 1; }));

    // Log lines follow the table changes that the waits above saw.
    const auto logged = [&](const std::string& line) {
        return testing::eventually([&] { return countLines(log, line) == 1; });
    };
    EXPECT_TRUE(logged("channel \"ids\": host " + first + " registered as g1"));
    EXPECT_TRUE(logged("channel \"ids\": host " + second + " registered as g2"));
    EXPECT_TRUE(logged("channel \"ids\": host " + first + " (g1) gone"));
    EXPECT_TRUE(logged("channel \"ids\": host " + second + " (g2) gone"));
    EXPECT_TRUE(logged("channel \"ids\": host " + c.conn->localAddr() + " registered as g3"));
    EXPECT_TRUE(logged("channel \"elsewhere\": host " + other.conn->localAddr() + " registered as g1"));
}

// Each valid line publishes a list; the offers line comes with the first
// record and with every change of name, also after an empty record.
TEST(RelayHost, RecordsPublishAndNamesAreLoggedOnce) {
    testing::LogCapture log;
    TestRelay tr;
    Watcher w(tr, "lan");
    ASSERT_TRUE(w.next());
    Host h(tr, "lan");

    struct Step {
        std::string name;
        lan::gameInfo record;
        std::vector<std::string> listed;
    };
    const lan::gameInfo empty;
    const Step steps[] = {
        {"empty record", empty, {}},
        {"first game", game("Duel", 1), {"g1"}},
        {"same again", game("Duel", 2), {"g1"}},
        {"same again", game("Duel", 3), {"g1"}},
        {"renamed", game("Duel 2", 4), {"g1"}},
        {"hidden", empty, {}},
        {"back with the same name", game("Duel 2", 5), {"g1"}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        h.announce(st.record);
        auto m = w.next();
        ASSERT_TRUE(m);
        ASSERT_EQ(ids(*m), st.listed);
        if (!st.listed.empty()) {
            EXPECT_EQ(m->Games[0].Info, st.record);
        }
    }
    ASSERT_TRUE(testing::eventually([&] { return log.lines().size() >= 5; }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "channel \"lan\" created (no password)",
                               "channel \"lan\": host " + h.conn->localAddr() + " registered as g1",
                               "channel \"lan\": g1 offers \"Duel\"",
                               "channel \"lan\": g1 offers \"Duel 2\"",
                               "channel \"lan\": g1 offers \"Duel 2\"",
                           }));
}

TEST(RelayHost, InvalidLinesAreSkipped) {
    testing::LogCapture log;
    TestRelay tr;
    Watcher w(tr, "lan");
    Host h(tr, "lan");
    h.announce(game("Kept", 1));
    ASSERT_TRUE(w.until({"g1"}));

    h.sendLine("not json\n");
    h.sendLine("{\"raw\":\"AAAA\",\"port\":65536,\"be\":false,\"ts\":0}\n");
    h.sendLine("{\"raw\":\"%%%\",\"port\":1,\"be\":false,\"ts\":0}\n");
    h.sendLine("{\"raw\":\"AAAA\",\"port\":1,\"be\":\"yes\",\"ts\":0}\n");
    h.announce(game("Kept", 2));
    // The first list after the bad lines is the one of the good line.
    auto m = w.next();
    ASSERT_TRUE(m);
    ASSERT_EQ(ids(*m), std::vector<std::string>{"g1"});
    EXPECT_EQ(m->Games[0].Info, game("Kept", 2));
    EXPECT_TRUE(testing::eventually([&] { return countLines(log, "channel \"lan\": g1 offers \"Kept\"") == 1; }));
}

TEST(RelayHost, EveryListCarriesEveryAnnouncedHost) {
    TestRelay tr;
    Watcher w(tr, "two");
    ASSERT_TRUE(w.next());
    Host a(tr, "two");
    ASSERT_TRUE(awaitGames(tr, "two", 1));
    Host b(tr, "two");
    ASSERT_TRUE(awaitGames(tr, "two", 2));
    a.announce(game("A", 1));
    auto m1 = w.next();
    ASSERT_TRUE(m1);
    EXPECT_EQ(ids(*m1), std::vector<std::string>{"g1"});
    b.announce(game("B", 1));
    auto m2 = w.next();
    ASSERT_TRUE(m2);
    ASSERT_EQ(ids(*m2), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(find(*m2, "g1")->Info, game("A", 1));
    EXPECT_EQ(find(*m2, "g2")->Info, game("B", 1));
}

// A host leaves by closing its control stream, its session or its
// connection; the next list lacks its game, every way.
TEST(RelayHost, HostThatLeavesDisappearsFromTheNextList) {
    struct Case {
        std::string name;
        std::function<void(Host&)> leave;
    };
    const Case cases[] = {
        {"control stream closed", [](Host& h) { h.control->close(); }},
        {"session closed", [](Host& h) { h.sess->close(); }},
        {"connection dropped", [](Host& h) { h.conn->close(); }},
        {"line too long", [](Host& h) { h.sendLine(std::string(262144, 'x')); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::LogCapture log;
        TestRelay tr;
        Watcher w(tr, "c");
        Host stays(tr, "c");
        stays.announce(game("Stays"));
        ASSERT_TRUE(awaitGames(tr, "c", 1));
        Host leaves(tr, "c");
        leaves.announce(game("Leaves"));
        ASSERT_TRUE(w.until({"g1", "g2"}));

        tc.leave(leaves);
        auto after = w.next();
        ASSERT_TRUE(after);
        EXPECT_EQ(ids(*after), std::vector<std::string>{"g1"});
        EXPECT_TRUE(testing::eventually([&] {
            return countLines(log, "channel \"c\": host " + leaves.conn->localAddr() + " (g2) gone") == 1;
        }));
        // The relay closed its end of the session too.
        EXPECT_TRUE(testing::eventually([&] { return leaves.sess->closed(); }));
    }
}

// A relay with a log of its own (the self-test's quiet relay) gets its
// multiplexers' diagnostics there too; the process logger gets none.
TEST(RelayHost, MultiplexerDiagnosticsGoWhereTheRelaysLinesGo) {
    testing::LogCapture process;
    struct Lines {
        std::mutex mu;
        std::vector<std::string> got;
        bool has(const std::string& line) {
            std::lock_guard lock(mu);
            return std::find(got.begin(), got.end(), line) != got.end();
        }
    };
    auto own = std::make_shared<Lines>();
    relaySettings s = testSettings();
    s.log = [own](const std::string& line) {
        std::lock_guard lock(own->mu);
        own->got.push_back(line);
    };
    {
        TestRelay tr(s);
        // Behind its header, the host sends something that is no frame.
        const std::string header = rp::toJSON(rp::header{"host", "diag", "", ""});
        net::ConnPtr c = dialRaw(tr, header + "\n{\"kein\":\"Rahmen\"}\n");
        EXPECT_TRUE(drain(*c).ended);
        EXPECT_TRUE(testing::eventually([&] { return own->has("mux: invalid protocol version 123"); }));
        EXPECT_TRUE(testing::eventually(
            [&] { return own->has("channel \"diag\": host " + c->localAddr() + " (g1) gone"); }));
    }
    EXPECT_EQ(process.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq::relay
