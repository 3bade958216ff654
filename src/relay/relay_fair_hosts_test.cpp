// What hosts of one source can take keeps other sources' hosts served: the
// channel's list line, the hosts that send no record, and the channel's
// publications are shared by source. The sources here are the loopback
// addresses dialled (relaytest::bySource).
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "relay/relaytest.h"
#include "util/log.h"

namespace vq::relay {
namespace {

using namespace relaytest;

// A channel's list line is shared by source: when a record does not fit,
// the source that holds the most of the line gives way with its oldest
// listed games (their hosts are cut off, counted and logged like refusals),
// as long as it holds more than the record's source then would. A host
// whose source holds the most, or when nobody holds more, is refused at its
// header as before.
TEST(RelayHost, ListLineIsSharedBySource) {
    const std::string big(60, 'B');  // a record twice as long as "A"'s
    struct Case {
        const char* name;
        std::vector<int> hosts;  // their sources (127.0.0.<n>), oldest first; g1, g2, …
        int newcomer;
        std::string game;  // the newcomer's
        std::set<std::string> cut;
        bool refused;  // at the header
    };
    const Case cases[] = {
        {"one source fills the line", {2, 2, 2, 2}, 3, "N", {"g1"}, false},
        {"a larger record takes two", {2, 2, 2, 2}, 3, big, {"g1", "g2"}, false},
        {"the oldest of the source that holds the most", {2, 3, 3, 3}, 4, "N", {"g2"}, false},
        {"the newcomer's source holds the most", {2, 2, 2, 3}, 2, "N", {}, true},
        {"nobody holds more", {2, 3, 4, 5}, 6, "N", {}, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        relaySettings s = bySource();
        s.maxRecord = rp::toJSON(game(big)).size();
        s.maxListLine = listLineBound(4, rp::toJSON(game("A")).size());  // room for four
        testing::LogCapture log;
        std::optional<TestRelay> relay(std::in_place, s, "0.0.0.0:0");
        TestRelay& tr = *relay;
        Watcher w(fromSource(tr, 9), "share");
        ASSERT_TRUE(w.next());
        // Admitted while the line has room for the longest record, then
        // listed one after the other.
        std::vector<std::unique_ptr<Host>> hosts;
        for (int source : tc.hosts) {
            hosts.push_back(std::make_unique<Host>(fromSource(tr, source), "share"));
            ASSERT_TRUE(awaitGames(tr, "share", hosts.size()));
        }
        std::vector<std::string> listed;
        for (size_t i = 0; i < hosts.size(); i++) {
            hosts[i]->announce(game(std::string(1, static_cast<char>('A' + i))));
            listed.push_back("g" + std::to_string(i + 1));
            ASSERT_TRUE(w.until(listed));
        }

        if (tc.refused) {
            net::ConnPtr c = dialAt(fromSource(tr, tc.newcomer), "host", "share");
            const Drained d = drain(*c);
            EXPECT_EQ(d.bytes, "{\"error\":\"too many games in channel \\\"share\\\"\"}\n");
            EXPECT_TRUE(d.ended);
        } else {
            Host newcomer(fromSource(tr, tc.newcomer), "share");
            newcomer.announce(game(tc.game));
            std::vector<std::string> want{"g5"};
            for (const auto& id : listed) {
                if (!tc.cut.count(id)) want.push_back(id);
            }
            std::sort(want.begin(), want.end());
            auto m = w.until(want);
            ASSERT_TRUE(m);
            EXPECT_LE(rp::toJSON(*m).size() + 1, s.maxListLine);
            EXPECT_FALSE(newcomer.sess->closed());
        }
        std::string cutSource;
        for (size_t i = 0; i < hosts.size(); i++) {
            const std::string id = "g" + std::to_string(i + 1);
            SCOPED_TRACE(id);
            if (tc.cut.count(id)) {
                EXPECT_TRUE(testing::eventually([&] { return hosts[i]->sess->closed(); }));
                cutSource = "127.0.0." + std::to_string(tc.hosts[i]);
            } else {
                EXPECT_FALSE(hosts[i]->sess->closed());
            }
        }
        EXPECT_EQ(tr->figures().counted.refused[static_cast<size_t>(refusal::listLineShare)],
                  tc.cut.size());
        // Logged as refusals: the first at once, the others of its source
        // in the channel counted into one line (here when the relay ends).
        relay.reset();
        const std::string why = " closed: its source holds the most of the channel's list line";
        std::vector<std::string> want;
        if (!tc.cut.empty()) want.push_back("channel \"share\": host …" + why);
        if (tc.cut.size() > 1) {
            want.push_back("channel \"share\": host " + cutSource + why + " (" +
                           std::to_string(tc.cut.size() - 1) + " more …");
        }
        EXPECT_EQ(steadyLines(log, " closed: "), want);
    }
}

// Hosts that have sent no record cost threads and serve nobody: they are
// held up to a number per source and in all. A host beyond its source's
// bound is refused with an error line (refusing costs no thread); at the
// bound in all the source that holds the most gives way with its oldest
// such host, unless that is the newcomer's own; either is counted and
// logged. A host that has sent a record, even the empty one of an engine
// without a game, is no such host.
TEST(RelayHost, SilentHostsMakeRoomForNewcomers) {
    struct Held {
        int source;  // 127.0.0.<source>
        bool spoke;  // sent the empty record
    };
    struct Case {
        const char* name;
        size_t perSource, inAll;
        int newcomer;
        int givesWay;  // the host closed, by its index below; -1: the newcomer is refused
    };
    // g1 to g4 in this order.
    const std::vector<Held> held = {{2, true}, {2, false}, {3, false}, {2, false}};
    const Case cases[] = {
        {"a source at its bound", 2, 10, 2, -1},
        {"another source at the bound in all", 5, 3, 4, 1},
        {"the source that holds the most at the bound in all", 5, 3, 2, -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        relaySettings s = bySource();
        s.maxSilentHostsPerSource = tc.perSource;
        s.maxSilentHosts = tc.inAll;
        testing::LogCapture log;
        TestRelay tr(s, "0.0.0.0:0");
        Watcher w(fromSource(tr, 9), "quiet");
        ASSERT_TRUE(w.next());
        std::vector<std::unique_ptr<Host>> hosts;
        for (const Held& h : held) {
            hosts.push_back(std::make_unique<Host>(fromSource(tr, h.source), "quiet"));
            ASSERT_TRUE(awaitGames(tr, "quiet", hosts.size()));
            if (h.spoke) {
                hosts.back()->announce(lan::gameInfo{});
                ASSERT_TRUE(w.next());  // published: the record has come
            }
        }
        if (tc.givesWay < 0) {
            net::ConnPtr c = dialAt(fromSource(tr, tc.newcomer), "host", "quiet");
            const Drained d = drain(*c);
            EXPECT_EQ(d.bytes,
                      "{\"error\":\"too many hosts that have not announced, try again later\"}\n");
            EXPECT_TRUE(d.ended);
            EXPECT_EQ(steadyLines(log, "not announced"),
                      std::vector<std::string>{
                          "…: too many hosts that have not announced, try again later"});
        } else {
            Host newcomer(fromSource(tr, tc.newcomer), "quiet");
            EXPECT_TRUE(testing::eventually([&] { return hosts[tc.givesWay]->sess->closed(); }));
            ASSERT_TRUE(awaitGames(tr, "quiet", hosts.size()));  // one gone, the newcomer in
            EXPECT_FALSE(newcomer.sess->closed());
            EXPECT_EQ(steadyLines(log, "not announced"),
                      std::vector<std::string>{
                          "…: host closed to make room for a newcomer: its source holds the most "
                          "of the " +
                          std::to_string(tc.inAll) + " hosts that have not announced"});
        }
        // Counted either way: the newcomer refused, or the host that gave
        // way.
        EXPECT_EQ(tr->figures().counted.refused[static_cast<size_t>(refusal::tooManySilentHosts)],
                  1u);
        for (size_t i = 0; i < hosts.size(); i++) {
            if (static_cast<int>(i) != tc.givesWay) {
                EXPECT_FALSE(hosts[i]->sess->closed()) << i;
            }
        }
    }
}

// Publications are paced per source in a channel, whatever its number of
// hosts there: a burst, then one per interval. Records beyond that are kept
// and go out with a later publication, so every host's latest record
// arrives; another source's host publishes at once meanwhile.
TEST(RelayHost, PublicationsArePacedPerSource) {
    relaySettings s = bySource();
    s.sourcePublishBurst = 2;
    s.sourcePublishInterval = 200ms;
    TestRelay tr(s, "0.0.0.0:0");
    Watcher w(fromSource(tr, 9), "paced");
    ASSERT_TRUE(w.next());
    constexpr int hosts = 4, lines = 4;
    std::vector<std::unique_ptr<Host>> flood;
    for (int i = 0; i < hosts; i++) {
        flood.push_back(std::make_unique<Host>(fromSource(tr, 2), "paced"));
        ASSERT_TRUE(awaitGames(tr, "paced", flood.size()));
    }
    Host calm(fromSource(tr, 3), "paced");
    ASSERT_TRUE(awaitGames(tr, "paced", hosts + 1));

    const auto start = net::Clock::now();
    for (int ts = 1; ts <= lines; ts++) {
        for (auto& h : flood) h->announce(game("Flood", ts));
    }
    calm.announce(game("Calm"));
    const std::string calmID = "g" + std::to_string(hosts + 1);
    int lists = 0, calmAt = 0;
    for (bool done = false; !done;) {
        auto m = w.next();
        ASSERT_TRUE(m);
        lists++;
        if (find(*m, calmID) && calmAt == 0) calmAt = lists;
        int latest = 0;
        for (const auto& e : m->Games) latest += e.ID != calmID && e.Info.TS == lines;
        done = latest == hosts && find(*m, calmID);
    }
    const auto took = net::Clock::now() - start;
    // The calm host's list came at once, not after the flood's.
    EXPECT_GT(calmAt, 0);
    EXPECT_LT(calmAt, lists);
    // Sixteen records from one source: two publications at once, then one
    // per 200 ms at most; the calm host's one besides.
    EXPECT_GE(took, 200ms);
    EXPECT_LE(lists, 2 + static_cast<int>(took / 200ms) + 1);
}

}  // namespace
}  // namespace vq::relay
