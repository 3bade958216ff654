// The relay's operator log: refusals collapsed per source and text, the
// figures of host and join lines, the summaries and the last line.
#include <gtest/gtest.h>

#include "relay/relaytest.h"

namespace vq::relay {
namespace {

using namespace relaytest;

// Lines said, for the refusal log's own tests.
struct Said {
    std::vector<std::string> lines;
    sayFn fn() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// A refusal is logged at once; its repeats from the same source with the
// same text are counted and logged in one line when the interval is over.
// Another source or another text is a refusal of its own.
TEST(RefusalLog, RepeatsFromOneSourceCollapseIntoACount) {
    relaySettings s;
    s.refusalLogInterval = 60s;
    Said said;
    refusalLog rl(s, said.fn());
    const net::Deadline t0 = net::Clock::now();
    const std::string wrong = ": wrong password for channel \"clan\"";
    struct Step {
        std::chrono::milliseconds at;
        std::string from, addr, before, after;  // none: a flush instead
        std::vector<std::string> said;
    };
    const Step steps[] = {
        {0s, "1.2.3.4", "1.2.3.4:1000", "", wrong, {"1.2.3.4:1000" + wrong}},
        {1s, "1.2.3.4", "1.2.3.4:1001", "", wrong, {}},
        {2s, "1.2.3.4", "1.2.3.4:1002", "", wrong, {}},
        {3s, "5.6.7.8", "5.6.7.8:1000", "", wrong, {"5.6.7.8:1000" + wrong}},
        {4s,
         "1.2.3.4",
         "1.2.3.4:1003",
         "",
         ": too many channels",
         {"1.2.3.4:1003: too many channels"}},
        {5s,
         "1.2.3.4",
         "1.2.3.4:1004",
         "data connection for unknown game \"g7\" from ",
         "",
         {"data connection for unknown game \"g7\" from 1.2.3.4:1004"}},
        {6s, "1.2.3.4", "1.2.3.4:1005", "data connection for unknown game \"g7\" from ", "", {}},
        {59s, "", "", "", "", {}},  // nothing due yet
        // The first key's count, at most once per interval; the keys
        // without one go quietly.
        {60s, "", "", "", "", {"1.2.3.4" + wrong + " (2 more in 1m0s)"}},
        {66s,
         "",
         "",
         "",
         "",
         {"data connection for unknown game \"g7\" from 1.2.3.4 (1 more in 1m1s)"}},
        // Counted again, within the interval of its count line.
        {70s, "1.2.3.4", "1.2.3.4:1006", "", wrong, {}},
        // One that comes after its interval, before a flush did, ends the count.
        {125s, "1.2.3.4", "1.2.3.4:1007", "", wrong, {"1.2.3.4" + wrong + " (2 more in 1m5s)"}},
        // A quiet interval later it is a first one again, whether the flush
        // has forgotten it or not.
        {200s, "1.2.3.4", "1.2.3.4:1008", "", wrong, {"1.2.3.4:1008" + wrong}},
        {300s, "5.6.7.8", "5.6.7.8:1001", "", wrong, {"5.6.7.8:1001" + wrong}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.at.count());
        if (st.from.empty()) {
            rl.flush(t0 + st.at);
        } else {
            rl.note(t0 + st.at, st.from, st.addr, st.before, st.after);
        }
        EXPECT_EQ(said.take(), st.said);
    }
    EXPECT_EQ(rl.takeLeftOut(), 0u);
}

// What the log keeps is bounded: a new refusal makes the one logged longest
// ago go, with its count; first lines come at a burst, then one per pace,
// and those beyond are counted as left out. Whatever is counted when the
// relay ends is logged then.
TEST(RefusalLog, KeysAndLinesAreBounded) {
    relaySettings s;
    s.refusalLogInterval = 60s;
    s.refusalLogKeys = 2;
    s.refusalLineBurst = 3;
    s.refusalLinePace = 1s;
    Said said;
    refusalLog rl(s, said.fn());
    const net::Deadline t0 = net::Clock::now();
    const auto note = [&](std::chrono::milliseconds at, const std::string& from) {
        rl.note(t0 + at, from, from + ":1", "", ": refused: no valid header");
        return said.take();
    };
    const auto line = [](const std::string& who, const std::string& more = "") {
        return who + ": refused: no valid header" + more;
    };
    EXPECT_EQ(note(0s, "a"), std::vector<std::string>{line("a:1")});
    EXPECT_EQ(note(0s, "a"), std::vector<std::string>{});
    EXPECT_EQ(note(0s, "b"), std::vector<std::string>{line("b:1")});
    // "a" goes to make room, with its count.
    EXPECT_EQ(note(100ms, "c"),
              (std::vector<std::string>{line("a", " (1 more in 100ms)"), line("c:1")}));
    // The burst is used up: left out, and kept nowhere.
    EXPECT_EQ(note(200ms, "d"), std::vector<std::string>{});
    EXPECT_EQ(note(300ms, "e"), std::vector<std::string>{});
    EXPECT_EQ(rl.takeLeftOut(), 2u);
    EXPECT_EQ(rl.takeLeftOut(), 0u);
    // A pace later there is room for one more line ("b" goes, without a
    // count).
    EXPECT_EQ(note(1300ms, "d"), std::vector<std::string>{line("d:1")});
    EXPECT_EQ(note(1400ms, "d"), std::vector<std::string>{});
    EXPECT_EQ(note(1500ms, "c"), std::vector<std::string>{});
    EXPECT_EQ(rl.flush(t0 + 2s), t0 + 100ms + 60s) << "c's count is due first";
    rl.flushAll(t0 + 2s);
    EXPECT_EQ(said.take(), (std::vector<std::string>{line("c", " (1 more in 2s)"),
                                                     line("d", " (1 more in 700ms)")}));
    EXPECT_EQ(rl.flush(t0 + 2s), net::Deadline::max());
}

TEST(RelayLog, SummaryText) {
    relayFigures f;
    f.channels = 1;
    f.games = 2;
    f.watchers = 30;
    f.openJoins = 1;
    f.unheaded = 4;
    f.threads = 12;
    f.descriptors = 40;
    f.descriptorLimit = 65536;
    relayCounters before;
    before.accepted = 10;
    before.refused[static_cast<size_t>(refusal::wrongPassword)] = 7;
    f.counted = before;
    f.counted.accepted = 52;
    f.counted.joins = 3;
    f.counted.bytesToHost = 1536;
    f.counted.bytesToPlayer = 5 << 20;
    f.counted.headerTimeouts = 1;
    f.counted.refused[static_cast<size_t>(refusal::badHeader)] = 1;
    f.counted.refused[static_cast<size_t>(refusal::wrongPassword)] = 9;
    EXPECT_EQ(summaryText(f, before, 10min, 0),
              "1 channel, 2 games, 30 watchers, 1 join open, 4 awaiting their header, 12 "
              "threads, 40 of 65536 files open; in the last 10m0s: 42 connections, 3 joins, 1.5 "
              "KiB to hosts, 5.0 MiB to players, 3 refused (2 wrong_password, 1 bad_header), 1 "
              "header timeout");
    relayFigures quiet;
    EXPECT_EQ(summaryText(quiet, {}, 90s, 17),
              "0 channels, 0 games, 0 watchers, 0 joins open, 0 awaiting their header; in the "
              "last 1m30s: 0 connections, 0 joins, 0 B to hosts, 0 B to players, none refused, 0 "
              "header timeouts, 17 refusals not logged one by one");
}

// The start line's limits: every bound the relay holds clients to, and
// what is off left out.
TEST(RelayLog, LimitsText) {
    EXPECT_EQ(limitsText({}),
              "limits: 896 connections; 4096 connections on threads (hosts and joins); 32 "
              "connections before their header per source and 1024 in all, 15s for a header; 32 "
              "hosts without a record per source and 1024 in all; "
              "64 joins per game, 24 per source of a full game; lists up to 256.0 KiB, records up "
              "to 6.0 KiB; 100000 channels, forgotten after 10m0s unused; wrong passwords 5 at "
              "once, then one per 1s per source; lists 3 at once, then one per 1s per host and 4 "
              "at once, then one per 500ms per source in a channel; a summary every 10m0s");
    relaySettings off;
    off.maxConnections = 65408;
    off.channelIdle = 0ms;
    off.sourcePublishInterval = 0ms;
    off.summaryInterval = 0ms;
    const std::string t = limitsText(off);
    EXPECT_TRUE(t.starts_with("limits: 65408 connections; ")) << t;
    EXPECT_NE(t.find("100000 channels, forgotten only when the table is full;"), std::string::npos)
        << t;
    EXPECT_TRUE(t.ends_with("; lists 3 at once, then one per 1s per host")) << t;
}

// A join's end and a host's end are logged with how long they lasted and
// what they carried each way; a host counts the joins that ended before it
// and those that end with it.
TEST(RelayLog, HostsAndJoinsWithTheirFigures) {
    testing::LogCapture log;
    TestRelay tr;
    Host h(tr, "figures");
    h.announce(game("Figures"));
    ASSERT_TRUE(awaitGames(tr, "figures", 1));
    const auto join = [&](std::string_view up, std::string_view down) {
        net::ConnPtr player = dial(tr, "data", "figures", "", "g1");
        EXPECT_TRUE(player->write(up));
        net::ConnPtr st = h.nextPlayer();
        EXPECT_TRUE(st);
        if (!st) return std::pair<net::ConnPtr, net::ConnPtr>{};
        EXPECT_EQ(toString(testing::readN(*st, up.size())), up);
        EXPECT_TRUE(st->write(down));
        EXPECT_EQ(toString(testing::readN(*player, down.size())), down);
        return std::pair{player, st};
    };
    const auto ended = join(std::string(3000, 'u'), "down");
    const std::string first = ended.first->localAddr();
    ended.first->close();
    const std::string piped = "piped " + first + " to game g1 in channel \"figures\" for ";
    ASSERT_TRUE(testing::eventually([&] { return countPrefixed(log, piped) == 1; }));
    const auto open = join("up", "0123456789");
    const std::string second = open.first->localAddr();
    // The bytes the player has read may not be counted yet when it reads
    // them: the host's figures are those counted when it goes.
    ASSERT_TRUE(testing::eventually([&] { return tr->figures().counted.bytesToPlayer == 14; }))
        << tr->figures().counted.bytesToPlayer << " bytes to the players; "
        << ::testing::PrintToString(log.lines());
    h.sess->close();
    const std::string gone =
        "channel \"figures\": host " + h.conn->localAddr() + " (g1) gone after ";
    ASSERT_TRUE(testing::eventually([&] { return countPrefixed(log, gone) == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return countPrefixed(log, "piped " + second) == 1; }));

    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
        if (l.starts_with("piping") || l.starts_with("piped") ||
            l.find(": host ") != std::string::npos)
            lines.push_back(testing::regexReplace(l, "(for|after) [0-9.]+m?s", "$1 …"));
    }
    // The session's end ends the host and the open join at once: in any
    // order.
    ASSERT_EQ(lines.size(), 6u);
    std::sort(lines.begin() + 4, lines.end());
    const std::string host = h.conn->localAddr();
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "channel \"figures\": host " + host + " registered as g1",
                  "piping " + first + " to game g1 in channel \"figures\"",
                  "piped " + first +
                      " to game g1 in channel \"figures\" for …: 2.9 KiB to the host, 4 B "
                      "to the player",
                  "piping " + second + " to game g1 in channel \"figures\"",
                  "channel \"figures\": host " + host +
                      " (g1) gone after …; 2 joins: 2.9 KiB to the host, 14 B to its players",
                  "piped " + second +
                      " to game g1 in channel \"figures\" for …: 2 B to the host, 10 B to "
                      "the player",
              }))
        << ::testing::PrintToString(log.lines());
}

// A summary every interval: the gauges as they are, and what happened
// since the one before, each event in one summary only. stop ends serve
// with a last line of the same kind, and the relay accepts no more.
TEST(RelayLog, SummariesAndTheLastLine) {
    relaySettings s = testSettings();
    s.summaryInterval = 100ms;
    testing::LogCapture log;
    TestRelay tr(s);
    Watcher w(tr, "sum", "pw");
    ASSERT_TRUE(w.next());
    Host h(tr, "sum", "pw");
    ASSERT_TRUE(awaitGames(tr, "sum", 1));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(firstLine(tr.addr(), "watch", "sum", "falsch"),
                  "{\"error\":\"wrong password for channel \\\"sum\\\"\"}\n");
    }
    const auto summaries = [&] {
        std::vector<std::string> out;
        for (const auto& l : log.lines()) {
            if (l.starts_with("relay summary: ")) out.push_back(l);
        }
        return out;
    };
    const std::string holds = "relay summary: 1 channel, 1 game, 1 watcher, 0 joins open, ";
    // Two summaries after the one that showed everything.
    size_t seen = 0;
    ASSERT_TRUE(testing::eventually([&] {
        const auto all = summaries();
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i].starts_with(holds) && all[i].find(" wrong_password") != std::string::npos)
                seen = i + 1;
        }
        return seen > 0 && all.size() >= seen + 2;
    }));
    size_t refused = 0, connections = 0;
    for (const auto& l : summaries()) {
        if (auto m = testing::regexSearch(l, ", ([0-9]+) refused \\(([0-9]+) wrong_password\\)")) {
            refused += std::stoul((*m)[1]);
            EXPECT_EQ((*m)[1], (*m)[2]) << l;
        }
        auto c = testing::regexSearch(l, ": ([0-9]+) connections?, ");
        ASSERT_TRUE(c) << l;
        connections += std::stoul((*c)[1]);
    }
    EXPECT_EQ(refused, 2u);
    EXPECT_EQ(connections, 4u);  // the watcher, the host, the two wrong passwords

    tr->stop("SIGTERM");
    EXPECT_TRUE(tr->stopped());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        lines.back().starts_with("relay stopping on SIGTERM: 1 channel, 1 game, 1 watcher, "
                                 "0 joins open, 0 awaiting their header"))
        << lines.back();
    EXPECT_TRUE(testing::regexSearch(lines.back(), "; in the last [0-9.]+m?s: 0 connections, "))
        << lines.back();
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("accept: ")) << l;
    EXPECT_FALSE(net::dialTcp(tr.tcpAddr(), 1s)) << "still accepting";
    // The watcher's connection is closed with the relay's event loop.
    EXPECT_FALSE(w.nextLine(5s));
}

// A request to stop that comes before serve (while the command still
// starts up) makes serve end at once, with its last line.
TEST(RelayLog, StopBeforeServe) {
    testing::LogCapture log;
    auto ln = *net::listenTcp("127.0.0.1:0");
    auto r = relay::create(testSettings());
    r->stop("SIGINT");  // returns at once
    EXPECT_TRUE(r->stopped());
    EXPECT_FALSE(r->serve(ln).msg.empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("relay stopping on SIGINT: 0 channels, ")) << lines[0];
}

}  // namespace
}  // namespace vq::relay
