// Host registration and list publication, with hosts driven by the
// multiplexer's server side.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "lan/discover.h"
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
    const auto begun = [&](const std::string& line) {
        return testing::eventually([&] { return countPrefixed(log, line) == 1; });
    };
    EXPECT_TRUE(logged("channel \"ids\": host " + first + " registered as g1"));
    EXPECT_TRUE(logged("channel \"ids\": host " + second + " registered as g2"));
    EXPECT_TRUE(begun("channel \"ids\": host " + first + " (g1) gone after "));
    EXPECT_TRUE(begun("channel \"ids\": host " + second + " (g2) gone after "));
    EXPECT_TRUE(logged("channel \"ids\": host " + c.conn->localAddr() + " registered as g3"));
    EXPECT_TRUE(
        logged("channel \"elsewhere\": host " + other.conn->localAddr() + " registered as g1"));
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
    EXPECT_TRUE(testing::eventually(
        [&] { return countLines(log, "channel \"lan\": g1 offers \"Kept\"") == 1; }));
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
        // The relay stops reading at its limit and ends the session, so
        // the write need not get through.
        {"line too long", [](Host& h) { (void)h.control->write(std::string(262144, 'x')); }},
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
            return countPrefixed(log, "channel \"c\": host " + leaves.conn->localAddr() +
                                          " (g2) gone after ") == 1;
        }));
        // The relay closed its end of the session too.
        EXPECT_TRUE(testing::eventually([&] { return leaves.sess->closed(); }));
    }
}

// What an engine can send always fits: a datagram of the largest size that
// discovery takes, with a name of 31 bytes that all need escaping. The line
// the relay puts together from its entries is the listMsg line byte for
// byte, and no longer than the bound for its games.
TEST(RelayHost, LargestRecordsAndListsFit) {
    lan::gameInfo real;
    real.Raw = Bytes(lan::discoveryRecvBuffer, 0xFF);
    real.Port = 65535;
    real.BE = true;
    real.Name = std::string(31, '\x01');
    real.TS = INT64_MIN;
    EXPECT_LE(rp::toJSON(real).size(), relayMaxRecord);

    lan::gameInfo largest = real;
    largest.Name = "n";
    largest.Name.append(relayMaxRecord - rp::toJSON(largest).size(), 'n');
    ASSERT_EQ(rp::toJSON(largest).size(), relayMaxRecord);
    for (size_t n : {0, 1, 2, 40}) {
        SCOPED_TRACE(n);
        rp::listMsg want;
        listParts parts;
        size_t bytes = 0;
        for (size_t i = 0; i < n; i++) {
            const std::string id = i == 1 ? "g18446744073709551615" : "g" + std::to_string(i + 1);
            want.Games.push_back({id, i == 2 ? game("<&>") : largest});
            parts.entries.push_back(std::make_shared<const std::string>(
                encodeEntry(id, rp::toJSON(want.Games.back().Info))));
            bytes += parts.entries.back()->size();
        }
        parts.bytes = listLineSize(n, bytes);
        const std::string line = buildList(parts)->line;
        EXPECT_EQ(line, rp::toJSON(want) + "\n");
        EXPECT_EQ(line.size(), parts.bytes);
        EXPECT_LE(line.size(), listLineBound(n, relayMaxRecord));
    }
}

// A record larger than the bound, as the relay would write it, ends its
// host like a line too long; the channel's other game stays listed and
// every watcher can read every list.
TEST(RelayHost, RecordsAreBounded) {
    // "<" takes six bytes as the relay writes it: sent as one byte, this
    // record comes in a short line and is one byte too long as written.
    const lan::gameInfo escaped = game(std::string(10, '<'));
    relaySettings s = testSettings();
    s.maxRecord = rp::toJSON(escaped).size() - 1;
    std::string shortLine = rp::toJSON(escaped);
    for (size_t at; (at = shortLine.find("\\u003c")) != std::string::npos;)
        shortLine.replace(at, 6, "<");
    const auto sized = [](size_t n) {
        lan::gameInfo g = game("F");
        g.Name.append(n - rp::toJSON(g).size(), 'f');
        return rp::toJSON(g) + "\n";
    };
    struct Case {
        std::string name, line;
        bool kept;
    };
    const Case cases[] = {
        {"exactly the bound", sized(s.maxRecord), true},
        {"one byte more", sized(s.maxRecord + 1), false},
        {"short line, long record", shortLine + "\n", false},
        {"a line far too long", std::string(262144, 'x'), false},
    };
    testing::LogCapture log;
    TestRelay tr(s);
    Watcher w(tr, "lan");
    Host stays(tr, "lan");
    stays.announce(game("Stay"));
    ASSERT_TRUE(w.until({"g1"}));
    int id = 1;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Host h(tr, "lan");
        const std::string gid = "g" + std::to_string(++id);
        ASSERT_TRUE(awaitGames(tr, "lan", 2));
        (void)h.control->write(tc.line);  // the relay may stop reading early
        if (tc.kept) {
            EXPECT_TRUE(w.until({"g1", gid}));
        } else {
            EXPECT_TRUE(testing::eventually([&] {
                return countPrefixed(log, "channel \"lan\": host " + h.conn->localAddr() + " (" +
                                              gid + ") gone after ") == 1;
            }));
        }
        h.sess->close();
        ASSERT_TRUE(awaitGames(tr, "lan", 1));
    }
    stays.announce(game("Stay", 2));
    EXPECT_TRUE(testing::eventually([&] {
        auto m = w.next();
        return m && ids(*m) == std::vector<std::string>{"g1"} &&
               m->Games[0].Info == game("Stay", 2);
    }));
}

// A channel takes hosts while its list line has room for one more record of
// the largest size; beyond that a host is refused with the error line,
// before any frame, and a record that would push the line past its limit
// ends its host. A place that comes free is taken again, other channels
// take hosts meanwhile, and no list line is ever longer than the limit.
TEST(RelayHost, ChannelsHoldGamesUpToTheLineLimit) {
    relaySettings s = testSettings();
    s.maxRecord = rp::toJSON(game("A")).size();  // every game here has such a record
    s.maxListLine = listLineBound(2, s.maxRecord);
    testing::LogCapture log;
    TestRelay tr(s);
    Watcher w(tr, "lan");
    const auto listed = [&](const std::vector<std::string>& want) {
        for (;;) {
            auto line = w.nextLine();
            if (!line) return false;
            EXPECT_LE(line->size(), s.maxListLine);
            if (ids(*rp::parseListMsg(*line)) == want) return true;
        }
    };
    auto a = std::make_unique<Host>(tr, "lan");
    ASSERT_TRUE(awaitGames(tr, "lan", 1));  // a is g1
    Host b(tr, "lan");
    ASSERT_TRUE(awaitGames(tr, "lan", 2));
    // Admitted while the line had room, before any record came.
    Host late(tr, "lan");
    ASSERT_TRUE(awaitGames(tr, "lan", 3));
    a->announce(game("A"));
    b.announce(game("B"));
    ASSERT_TRUE(listed({"g1", "g2"}));
    late.announce(game("L"));
    EXPECT_TRUE(testing::eventually([&] {
        return countLines(log, "channel \"lan\": g3 refused: too many games in channel \"lan\"") ==
               1;
    }));
    EXPECT_TRUE(testing::eventually([&] { return late.sess->closed(); }));

    net::ConnPtr third = dial(tr, "host", "lan");
    const Drained d = drain(*third);
    EXPECT_EQ(d.bytes, "{\"error\":\"too many games in channel \\\"lan\\\"\"}\n");
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(log.contains(third->localAddr() + ": too many games in channel \"lan\""));

    Host elsewhere(tr, "other");
    elsewhere.announce(game("O"));
    EXPECT_TRUE(testing::eventually([&] { return tr->listedForTest("other") == 1; }));

    a.reset();
    ASSERT_TRUE(listed({"g2"}));
    Host c(tr, "lan");
    c.announce(game("C"));
    EXPECT_TRUE(listed({"g2", "g4"}));
}

// A host that sends lines as fast as it can gets a burst of publications
// and then one per interval; its latest record still arrives, and a host in
// another channel publishes at once meanwhile.
TEST(RelayHost, PublicationsArePacedPerHost) {
    relaySettings s = testSettings();
    s.publishInterval = 100ms;
    s.publishBurst = 2;
    TestRelay tr(s);
    Watcher w(tr, "flood");
    ASSERT_TRUE(w.next());
    Watcher calm(tr, "calm");
    ASSERT_TRUE(calm.next());
    Host flood(tr, "flood");
    Host quiet(tr, "calm");

    const auto start = net::Clock::now();
    constexpr int lines = 10;
    for (int i = 1; i <= lines; i++) flood.announce(game("Flood", i));
    quiet.announce(game("Calm"));
    EXPECT_TRUE(calm.until({"g1"}));
    int lists = 0;
    for (;;) {
        auto m = w.next();
        ASSERT_TRUE(m);
        lists++;
        if (!m->Games.empty() && m->Games[0].Info.TS == lines) break;
    }
    EXPECT_EQ(lists, lines);
    // Ten publications at a burst of two and one per 100 ms take 800 ms.
    EXPECT_GE(net::Clock::now() - start, 750ms);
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
        bool begins(const std::string& prefix) {
            std::lock_guard lock(mu);
            return std::any_of(got.begin(), got.end(),
                               [&](const std::string& l) { return l.starts_with(prefix); });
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
        EXPECT_TRUE(
            testing::eventually([&] { return own->has("mux: invalid protocol version 123"); }));
        EXPECT_TRUE(testing::eventually([&] {
            return own->begins("channel \"diag\": host " + c->localAddr() + " (g1) gone");
        }));
    }
    EXPECT_EQ(process.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq::relay
