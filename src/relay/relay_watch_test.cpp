// Watchers and data connections against a real relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "relay/relaytest.h"
#include "util/log.h"

namespace vq::relay {
namespace {

using namespace relaytest;

// A record whose list line is close to the line limit, so that a few of
// them fill a watcher's socket buffers.
lan::gameInfo bigGame(int64_t ts) {
    lan::gameInfo g;
    g.Raw = Bytes(180000, static_cast<uint8_t>('x'));
    g.Port = 6112;
    g.Name = "Big";
    g.TS = ts;
    return g;
}

// The ts of the only game in a list line, 0 when there is none; cheaper
// than decoding a large list.
int64_t stampOf(std::string_view line) {
    const size_t at = line.rfind("\"ts\":");
    if (at == std::string_view::npos) return 0;
    int64_t ts = 0;
    const char* p = line.data() + at + 5;
    std::from_chars(p, line.data() + line.size(), ts);
    return ts;
}

TEST(RelayWatch, InitialListComesAtOnce) {
    TestRelay tr;
    Watcher empty(tr, "w");
    auto line = empty.nextLine();
    ASSERT_TRUE(line) << line.error().msg;
    EXPECT_EQ(*line, "{\"games\":[]}\n");

    Host h(tr, "w");
    h.announce(game("Ready", 7));
    ASSERT_TRUE(empty.next());
    Watcher late(tr, "w");
    auto got = late.nextLine();
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, rp::toJSON(rp::listMsg{{rp::listEntry{"g1", game("Ready", 7)}}}) + "\n");
}

// Watchers that read promptly get every list in publication order; bytes
// a watcher sends are ignored.
TEST(RelayWatch, PromptWatchersGetEveryListInOrder) {
    TestRelay tr;
    std::vector<std::unique_ptr<Watcher>> ws;
    for (int i = 0; i < 3; i++) {
        ws.push_back(std::make_unique<Watcher>(tr, "order"));
        ASSERT_TRUE(ws.back()->next());
    }
    ASSERT_TRUE(ws[0]->conn->write(std::string_view("chatter the relay throws away\n")));
    Host h(tr, "order");
    // Bursts of three stay below the queue's room, whatever the scheduling.
    for (int64_t ts = 1; ts <= 30; ts += 3) {
        for (int64_t k = 0; k < 3; k++) h.announce(game("G", ts + k));
        for (auto& w : ws) {
            for (int64_t k = 0; k < 3; k++) {
                auto m = w->next();
                ASSERT_TRUE(m);
                ASSERT_EQ(ids(*m), std::vector<std::string>{"g1"});
                ASSERT_EQ(m->Games[0].Info.TS, ts + k);
            }
        }
    }
}

// Hosts publish without holding the channel's lock while they write, so
// their lists may reach a watcher's queue out of order; a watcher still
// never gets an older list after a newer one.
TEST(RelayWatch, ListsFromHostsAtOnceStayInOrder) {
    TestRelay tr;
    constexpr int hosts = 4, lines = 40;
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < 3; i++) {
        watchers.push_back(std::make_unique<Watcher>(tr, "race"));
        ASSERT_TRUE(watchers.back()->next());
    }
    std::vector<std::unique_ptr<Host>> hs;
    for (int i = 0; i < hosts; i++) {
        hs.push_back(std::make_unique<Host>(tr, "race"));
        ASSERT_TRUE(awaitGames(tr, "race", static_cast<size_t>(i + 1)));
    }
    std::vector<std::thread> writers;
    for (auto& h : hs) {
        writers.emplace_back([&h] {
            for (int ts = 1; ts <= lines; ts++) h->announce(game("Race", ts));
        });
    }
    for (auto& w : watchers) {
        std::map<std::string, int64_t> seen;  // the latest ts of each game
        while (seen.size() < hosts ||
               std::any_of(seen.begin(), seen.end(), [](auto& e) { return e.second < lines; })) {
            auto m = w->next();
            ASSERT_TRUE(m);
            for (const auto& e : m->Games) {
                EXPECT_GE(e.Info.TS, seen[e.ID]) << e.ID << " went back";
                seen[e.ID] = e.Info.TS;
            }
        }
    }
    for (auto& t : writers) t.join();
}

// A watcher that stops reading loses lists once its queue is full; the
// host and the other watchers go on undisturbed. How many lists the socket
// buffers hold first depends on the machine, so rounds of lists grow until
// one overflows them.
TEST(RelayWatch, FullQueueDropsListsWithoutHoldingUpTheHost) {
    relaySettings s = testSettings();
    s.watchWriteLimit = 600s;           // the stalled watcher stays for this test
    s.maxRecord = rp::maxLineSize - 1;  // large lists fill the buffers sooner
    s.maxListLine = listLineBound(1, s.maxRecord);
    TestRelay tr(s);
    Watcher stalled(tr, "busy");
    ASSERT_TRUE(stalled.next());
    Watcher prompt(tr, "busy");
    ASSERT_TRUE(prompt.next());
    Host h(tr, "busy");
    int64_t ts = 0;
    // Publishes a record; the prompt watcher gets it at once.
    const auto publish = [&](const lan::gameInfo& g) {
        h.announce(g);
        auto line = prompt.nextLine(30s);
        return line && stampOf(*line) == g.TS;
    };
    for (int64_t n = 64;; n *= 2) {
        SCOPED_TRACE(n);
        ASSERT_LE(n, 4096) << "the stalled watcher's buffers never filled";
        const int64_t first = ts + 1;
        for (int64_t i = 0; i < n; i++) ASSERT_TRUE(publish(bigGame(++ts)));
        EXPECT_EQ(tr->watchersForTest("busy"), 2u);

        // Reading again, the stalled watcher gets this round's lists in
        // order, without those that found its queue full. Small lists
        // published after them, until one gets through, mark the end.
        struct Seen {
            std::mutex mu;
            std::vector<int64_t> big;
            bool marked = false;
        } seen;
        std::thread reader([&] {
            for (;;) {
                auto line = stalled.nextLine(60s);
                if (!line) return;
                std::lock_guard lock(seen.mu);
                if (line->size() > 1000) {
                    seen.big.push_back(stampOf(*line));
                } else if (stampOf(*line) > first) {
                    seen.marked = true;  // the watcher stops reading again
                    return;
                }  // else a marker of the round before
            }
        });
        bool marked = false, prompted = true;
        for (int i = 0; i < 600 && !marked && prompted; i++) {
            prompted = publish(game("Marker", ++ts));
            marked = testing::eventually(
                [&] {
                    std::lock_guard lock(seen.mu);
                    return seen.marked;
                },
                100ms);
        }
        if (!marked) stalled.conn->close();  // ends the reader
        reader.join();
        ASSERT_TRUE(prompted);
        ASSERT_TRUE(marked);
        const std::vector<int64_t> got = seen.big;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), first);
        for (size_t i = 1; i < got.size(); i++) EXPECT_LT(got[i - 1], got[i]);
        EXPECT_LT(got.back(), first + n);
        if (got.size() < static_cast<size_t>(n)) {
            // Lists were dropped, and counted: every announcement was
            // published once.
            const relayCounters c = tr->figures().counted;
            EXPECT_EQ(c.listsPublished, static_cast<uint64_t>(ts));
            EXPECT_GE(c.listOffersDropped, n - got.size());
            break;
        }
    }
}

TEST(RelayWatch, StalledWatcherIsDroppedAfterTheWriteLimit) {
    relaySettings s = testSettings();
    s.watchWriteLimit = 300ms;
    s.maxRecord = rp::maxLineSize - 1;  // large lists fill the buffers sooner
    s.maxListLine = listLineBound(1, s.maxRecord);
    TestRelay tr(s);
    Watcher stalled(tr, "slow");
    ASSERT_TRUE(stalled.next());
    Watcher prompt(tr, "slow");
    ASSERT_TRUE(prompt.next());
    Host h(tr, "slow");
    int64_t ts = 0;
    const bool dropped = testing::eventually(
        [&] {
            h.announce(bigGame(++ts));
            auto line = prompt.nextLine(20s);
            EXPECT_TRUE(line && stampOf(*line) == ts);
            return tr->watchersForTest("slow") == 1;
        },
        60s);
    ASSERT_TRUE(dropped);
    // Its connection was closed: what is buffered, then the end.
    const Drained d = drain(*stalled.conn, 20s);
    EXPECT_TRUE(d.ended);
    // The host and the prompt watcher go on.
    h.announce(game("Small", ++ts));
    auto m = prompt.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Games.at(0).Info.TS, ts);
}

// A watcher that leaves is removed at once, also in a channel where nobody
// publishes, so that it holds no thread.
TEST(RelayWatch, DepartedWatcherIsRemovedAtOnce) {
    TestRelay tr;
    {
        Watcher w(tr, "quiet");
        ASSERT_TRUE(w.next());
        EXPECT_EQ(tr->watchersForTest("quiet"), 1u);
    }
    EXPECT_TRUE(testing::eventually([&] { return tr->watchersForTest("quiet") == 0; }));
    EXPECT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 0; }));
}

// The bytes that came with the header reach the host first; both
// directions then carry bytes unchanged.
TEST(RelayData, BytesAfterTheHeaderArriveFirst) {
    testing::LogCapture log;
    TestRelay tr;
    Host h(tr, "d");
    h.announce(game("Target"));
    ASSERT_TRUE(testing::eventually([&] { return log.contains("offers"); }));
    net::ConnPtr player = dialRaw(tr, rp::toJSON(rp::header{"data", "d", "", "g1"}) + "\nhello ");
    ASSERT_TRUE(player->write(std::string_view("world")));
    net::ConnPtr st = h.nextPlayer();
    ASSERT_TRUE(st);
    EXPECT_EQ(toString(testing::readN(*st, 11)), "hello world");
    ASSERT_TRUE(st->write(std::string_view("welcome")));
    EXPECT_EQ(toString(testing::readN(*player, 7)), "welcome");
    EXPECT_TRUE(testing::eventually([&] {
        return countLines(log, "piping " + player->localAddr() + " to game g1 in channel \"d\"") ==
               1;
    }));
}

TEST(RelayData, UnknownGameIsLoggedAndClosed) {
    struct Case {
        std::string name, channel, id, logged;
    };
    const Case cases[] = {
        {"never existed", "d", "g7", "data connection for unknown game \"g7\" from "},
        {"exists in another channel", "other", "g1",
         "data connection for unknown game \"g1\" from "},
        {"no id", "d", "", "data connection for unknown game \"\" from "},
        // Shown in part only: the log keeps what it shows for a while.
        {"an id of 100 KiB", "d", std::string(100 * 1024, 'g'),
         "data connection for unknown game \"" + std::string(32, 'g') + "\"... from "},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::LogCapture log;
        TestRelay tr;
        Host h(tr, "d");
        h.announce(game("Only"));
        ASSERT_TRUE(awaitGames(tr, "d", 1));
        net::ConnPtr player = dial(tr, "data", tc.channel, "", tc.id);
        ASSERT_TRUE(player->write(std::string_view("bytes nobody takes")));
        const Drained d = drain(*player);
        EXPECT_EQ(d.bytes, "");
        EXPECT_TRUE(d.ended);
        EXPECT_TRUE(testing::eventually(
            [&] { return countLines(log, tc.logged + player->localAddr()) == 1; }));
    }
}

TEST(RelayData, GameWithAnEmptyRecordStillTakesData) {
    TestRelay tr;
    Host h(tr, "d");
    h.announce(lan::gameInfo{});
    ASSERT_TRUE(awaitGames(tr, "d", 1));
    Watcher w(tr, "d");
    auto m = w.next();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Games.empty());
    net::ConnPtr player = dial(tr, "data", "d", "", "g1");
    ASSERT_TRUE(player->write(std::string_view("join")));
    net::ConnPtr st = h.nextPlayer();
    ASSERT_TRUE(st);
    EXPECT_EQ(toString(testing::readN(*st, 4)), "join");
}

TEST(RelayData, ClosingEitherEndClosesTheOther) {
    struct Case {
        std::string name;
        bool playerCloses;
        std::function<void(Host&, const net::ConnPtr&)> hostSide;
    };
    const Case cases[] = {
        {"player closes", true, nullptr},
        {"host closes the stream", false, [](Host&, const net::ConnPtr& st) { st->close(); }},
        {"host leaves", false, [](Host& h, const net::ConnPtr&) { h.sess->close(); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestRelay tr;
        Host h(tr, "d");
        h.announce(game("G"));
        ASSERT_TRUE(awaitGames(tr, "d", 1));
        net::ConnPtr player = dial(tr, "data", "d", "", "g1");
        ASSERT_TRUE(player->write(std::string_view("x")));
        net::ConnPtr st = h.nextPlayer();
        ASSERT_TRUE(st);
        ASSERT_EQ(toString(testing::readN(*st, 1)), "x");
        if (tc.playerCloses) {
            player->close();
            const Drained d = drain(*st);
            EXPECT_EQ(d.bytes, "");
            EXPECT_TRUE(d.ended);
        } else {
            tc.hostSide(h, st);
            const Drained d = drain(*player);
            EXPECT_EQ(d.bytes, "");
            EXPECT_TRUE(d.ended);
        }
    }
}

// A game takes a bounded number of joins at once; one more is closed like a
// join to an unknown game and never reaches the host. Other games take
// joins meanwhile, and a place that comes free is taken again.
TEST(RelayData, JoinsPerGameAreBounded) {
    relaySettings s = testSettings();
    s.maxJoins = 2;
    testing::LogCapture log;
    TestRelay tr(s);
    Host h(tr, "d");
    h.announce(game("Full"));
    ASSERT_TRUE(awaitGames(tr, "d", 1));  // h is g1
    Host other(tr, "d");
    other.announce(game("Other"));
    ASSERT_TRUE(awaitGames(tr, "d", 2));

    // A player's join is through once its first byte reached the host.
    const auto join = [&](Host& host, const std::string& id) {
        std::pair<net::ConnPtr, net::ConnPtr> j{dial(tr, "data", "d", "", id), nullptr};
        EXPECT_TRUE(j.first->write(std::string_view("x")));
        j.second = host.nextPlayer();
        if (j.second) {
            EXPECT_EQ(toString(testing::readN(*j.second, 1)), "x");
        }
        return j;
    };
    auto first = join(h, "g1");
    auto second = join(h, "g1");
    ASSERT_TRUE(first.second && second.second);

    net::ConnPtr refused = dial(tr, "data", "d", "", "g1");
    ASSERT_TRUE(refused->write(std::string_view("bytes nobody takes")));
    const Drained d = drain(*refused);
    EXPECT_EQ(d.bytes, "");
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(log.contains("data connection for game \"g1\" refused: 2 joins open"));

    auto elsewhere = join(other, "g2");
    EXPECT_TRUE(elsewhere.second);
    ASSERT_TRUE(second.second->write(std::string_view("still joined")));
    EXPECT_EQ(toString(testing::readN(*second.first, 12)), "still joined");

    first.first->close();
    EXPECT_TRUE(drain(*first.second).ended);
    net::ConnPtr again;
    ASSERT_TRUE(testing::eventually([&] {
        again = dial(tr, "data", "d", "", "g1");
        return again->write(std::string_view("y")) && !drain(*again, 1s).ended;
    }));
    net::ConnPtr st = h.nextPlayer();
    ASSERT_TRUE(st);
    EXPECT_EQ(toString(testing::readN(*st, 1)), "y");
}

}  // namespace
}  // namespace vq::relay
