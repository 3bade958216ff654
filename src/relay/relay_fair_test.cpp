// What strangers can fill keeps nobody else out: connections before their
// header, a game's joins and password attempts are shared by source. The
// sources here are the loopback addresses dialled (relaytest::bySource).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "relay/relaytest.h"
#include "util/log.h"

namespace vq::relay {
namespace {

using namespace relaytest;

// Connections before their header are held up to a number per source and
// in all, and a newcomer is always let in: a source at its bound gives way
// with its oldest, and when the bound in all is reached the source that
// holds the most does. Silent connections from many sources, each under its
// bound, keep nobody out. Sources here are the loopback addresses dialled.
TEST(Relay, ConnectionsBeforeTheirHeaderMakeRoomForNewcomers) {
    struct Flood {
        int source;  // 127.0.0.<source>
        size_t n;
    };
    struct Case {
        const char* name;
        size_t perSource, total;
        std::vector<Flood> flood;
        int newcomer;
        std::set<int> givesWay;  // the sources one of which loses its oldest
    };
    const Case cases[] = {
        {"a source at its bound", 3, 100, {{2, 3}, {3, 1}}, 2, {2}},
        {"many sources under their bound fill the relay",
         3,
         6,
         {{2, 2}, {3, 2}, {4, 2}},
         9,
         {2, 3, 4}},
        {"the source that holds the most", 10, 6, {{2, 4}, {3, 2}}, 9, {2}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        relaySettings s = bySource();
        s.maxUnheadedPerSource = tc.perSource;
        s.maxUnheaded = tc.total;
        testing::LogCapture log;
        TestRelay tr(s, "0.0.0.0:0");
        const auto silent = [&](int source) {
            auto c = net::dialTcp(fromSource(tr, source), 5s);
            EXPECT_TRUE(c) << c.error().msg;
            return c ? net::ConnPtr(*c) : nullptr;
        };
        std::map<int, std::vector<net::ConnPtr>> flood;
        size_t held = 0;
        for (const Flood& f : tc.flood) {
            for (size_t i = 0; i < f.n; i++) {
                flood[f.source].push_back(silent(f.source));
                ASSERT_TRUE(flood[f.source].back());
                held++;
                // In order, so that which is oldest is known.
                ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == held; }));
            }
        }

        net::ConnPtr newcomer = silent(tc.newcomer);
        ASSERT_TRUE(newcomer);
        ASSERT_TRUE(newcomer->write(std::string_view("{\"role\":\"watch\",\"channel\":\"x\"}\n")));
        rp::LineReader r(newcomer);
        newcomer->setReadDeadline(net::deadlineIn(5s));
        auto line = r.readLine();
        ASSERT_TRUE(line) << line.error().msg;
        EXPECT_EQ(*line, "{\"games\":[]}\n");

        // Exactly one flooding connection was closed, without a reply: the
        // oldest of a source that had to give way.
        std::vector<std::pair<int, size_t>> closed;
        for (auto& [source, conns] : flood) {
            for (size_t i = 0; i < conns.size(); i++) {
                const Drained d = drain(*conns[i], 100ms);
                EXPECT_EQ(d.bytes, "");
                if (d.ended) closed.emplace_back(source, i);
            }
        }
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_TRUE(tc.givesWay.count(closed[0].first)) << closed[0].first;
        EXPECT_EQ(closed[0].second, 0u);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   flood[closed[0].first][0]->localAddr() +
                                       ": closed before its header, to make room for a newcomer",
                                   "channel \"x\" created (no password)"}));
    }
}

// Every connection takes a descriptor, so the relay holds a bounded number
// in all, whatever each is doing: when a newcomer comes at the bound, the
// source that holds the most gives way with its oldest connection, be it a
// watcher, a host, a joined player or one before its header; it is counted
// and logged as a refusal. One source holding nearly every connection keeps
// nobody out.
TEST(Relay, ConnectionsInAllMakeRoomForNewcomers) {
    enum class kind { watcher, host, data, unheaded };
    const std::pair<const char*, kind> cases[] = {
        {"a watcher", kind::watcher},
        {"a host", kind::host},
        {"a joined player", kind::data},
        {"a connection before its header", kind::unheaded},
    };
    for (const auto& [name, oldest] : cases) {
        SCOPED_TRACE(name);
        relaySettings s = bySource();
        s.maxConnections = 7;
        testing::LogCapture log;
        TestRelay tr(s, "0.0.0.0:0");
        // A game to join, from a source of its own: one connection.
        Host game(fromSource(tr, 5), "d");
        game.announce(relaytest::game("Joinable"));
        ASSERT_TRUE(testing::eventually([&] { return tr->listedForTest("d") == 1; }));
        // Source 2's oldest connection of the kind, then three watchers;
        // two watchers from source 3: seven in all.
        std::unique_ptr<Host> host;
        std::unique_ptr<Watcher> watcher;
        net::ConnPtr player, stream, silent;
        switch (oldest) {
            case kind::watcher:
                watcher = std::make_unique<Watcher>(fromSource(tr, 2), "w");
                ASSERT_TRUE(watcher->next());
                break;
            case kind::host:
                host = std::make_unique<Host>(fromSource(tr, 2), "d");
                ASSERT_TRUE(awaitGames(tr, "d", 2));
                break;
            case kind::data:
                player = dialAt(fromSource(tr, 2), "data", "d", "", "g1");
                ASSERT_TRUE(player->write(std::string_view("x")));
                stream = game.nextPlayer();
                ASSERT_TRUE(stream);
                EXPECT_EQ(toString(testing::readN(*stream, 1)), "x");
                break;
            case kind::unheaded: {
                auto c = net::dialTcp(fromSource(tr, 2), 5s);
                ASSERT_TRUE(c) << c.error().msg;
                silent = *c;
                ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 2; }));
                break;
            }
        }
        std::vector<std::unique_ptr<Watcher>> others;
        for (int source : {2, 2, 2, 3, 3}) {
            others.push_back(std::make_unique<Watcher>(fromSource(tr, source), "w"));
            ASSERT_TRUE(others.back()->next());
        }
        ASSERT_EQ(tr->connectionsForTest(), 7u);

        Watcher newcomer(fromSource(tr, 9), "w");
        ASSERT_TRUE(newcomer.next());
        switch (oldest) {
            case kind::watcher:
                EXPECT_TRUE(drain(*watcher->conn).ended);
                break;
            case kind::host:
                EXPECT_TRUE(testing::eventually([&] { return host->sess->closed(); }));
                break;
            case kind::data:
                EXPECT_TRUE(drain(*player).ended);
                EXPECT_TRUE(drain(*stream).ended);
                break;
            case kind::unheaded:
                EXPECT_TRUE(drain(*silent).ended);
                break;
        }
        for (auto& w : others) EXPECT_FALSE(drain(*w->conn, 20ms).ended);
        EXPECT_FALSE(game.sess->closed());
        EXPECT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 7; }));
        EXPECT_EQ(tr->figures().counted.refused[static_cast<size_t>(refusal::tooManyConnections)],
                  1u);
        EXPECT_EQ(steadyLines(log, "to make room"),
                  std::vector<std::string>{"…: closed to make room for a newcomer: its source "
                                           "holds the most of the 7 connections"});
    }
}

// Hosts and joined players are served on threads of their own, which the
// relay bounds so that they never run out: when a newcomer is to be served
// at the bound, the source that holds the most of them gives way with its
// oldest (a host or a joined player), counted and logged as a refusal; a
// newcomer whose own source holds the most is refused with an error line.
TEST(Relay, ConnectionsOnThreadsMakeRoomForNewcomers) {
    enum class kind { host, data };
    struct Case {
        const char* name;
        kind oldest;    // source 2's oldest, before two hosts of its own
        kind newcomer;  // from source 9; from source 2 when refused
        bool refused;
    };
    const Case cases[] = {
        {"a host gives way to a newcomer host", kind::host, kind::host, false},
        {"a joined player gives way to a newcomer's join", kind::data, kind::data, false},
        {"a host gives way to a newcomer's join", kind::host, kind::data, false},
        {"the newcomer's source holds the most", kind::data, kind::host, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        relaySettings s = bySource();
        s.maxThreaded = 4;
        testing::LogCapture log;
        TestRelay tr(s, "0.0.0.0:0");
        // A game to join, from a source of its own: one on threads.
        Host game(fromSource(tr, 5), "t");
        game.announce(relaytest::game("Joinable"));
        ASSERT_TRUE(awaitListed(tr, "t", 1));
        std::vector<std::unique_ptr<Host>> hosts;
        net::ConnPtr player, stream;
        if (tc.oldest == kind::host) {
            hosts.push_back(std::make_unique<Host>(fromSource(tr, 2), "t"));
        } else {
            player = dialAt(fromSource(tr, 2), "data", "t", "", "g1");
            ASSERT_TRUE(player->write(std::string_view("x")));
            stream = game.nextPlayer();
            ASSERT_TRUE(stream);
            EXPECT_EQ(toString(testing::readN(*stream, 1)), "x");
        }
        for (int i = 0; i < 2; i++) hosts.push_back(std::make_unique<Host>(fromSource(tr, 2), "t"));
        ASSERT_TRUE(awaitGames(tr, "t", 1 + hosts.size()));

        const int from = tc.refused ? 2 : 9;
        std::unique_ptr<Host> newHost;
        net::ConnPtr newPlayer;
        if (tc.refused) {
            const Drained d = drain(*dialAt(fromSource(tr, from), "host", "t"));
            EXPECT_EQ(d.bytes,
                      "{\"error\":\"too many hosts and joined players, try again later\"}\n");
            EXPECT_TRUE(d.ended);
        } else if (tc.newcomer == kind::host) {
            newHost = std::make_unique<Host>(fromSource(tr, from), "t");
            newHost->announce(relaytest::game("Newcomer"));
            EXPECT_TRUE(awaitListed(tr, "t", 2));
        } else {
            newPlayer = dialAt(fromSource(tr, from), "data", "t", "", "g1");
            ASSERT_TRUE(newPlayer->write(std::string_view("y")));
            net::ConnPtr st = game.nextPlayer();
            ASSERT_TRUE(st);
            EXPECT_EQ(toString(testing::readN(*st, 1)), "y");
            ASSERT_TRUE(st->write(std::string_view("z")));
            EXPECT_EQ(toString(testing::readN(*newPlayer, 1)), "z");
        }

        // Exactly source 2's oldest is gone, unless the newcomer was refused.
        const bool hostGone = !tc.refused && tc.oldest == kind::host;
        const bool joinGone = !tc.refused && tc.oldest == kind::data;
        if (hostGone) {
            EXPECT_TRUE(testing::eventually([&] { return hosts[0]->sess->closed(); }));
        }
        if (joinGone) {
            EXPECT_TRUE(drain(*player).ended);
            EXPECT_TRUE(drain(*stream).ended);
        } else if (player) {
            EXPECT_FALSE(drain(*player, 20ms).ended);
        }
        for (size_t i = hostGone ? 1 : 0; i < hosts.size(); i++)
            EXPECT_FALSE(hosts[i]->sess->closed()) << i;
        EXPECT_FALSE(game.sess->closed());
        if (newHost) {
            EXPECT_FALSE(newHost->sess->closed());
        }
        EXPECT_EQ(tr->figures().counted.refused[static_cast<size_t>(refusal::tooManyOnThreads)],
                  1u);
        EXPECT_EQ(steadyLines(log, tc.refused ? "joined players" : "on threads"),
                  std::vector<std::string>{
                      tc.refused ? "…: too many hosts and joined players, try again later"
                                 : "…: closed to make room for a newcomer: its source holds the "
                                   "most of the 4 connections on threads"});
    }
}

// The bound of connections on threads from the limit on threads in force:
// what is left after the relay's own threads, at a host's four threads
// each, never below a floor.
TEST(Relay, ThreadBoundFromTheLimitInForce) {
    const std::pair<size_t, size_t> cases[] = {
        {4915, 1212},  // systemd's default TasksMax where pid_max is 32,768
        {32768, 8176}, {1024, 240}, {100, relayMinThreaded}, {0, relayMinThreaded},
    };
    for (const auto& [limit, bound] : cases)
        EXPECT_EQ(threadedForThreadLimit(limit), bound) << limit;
}

// When a game is full, a join from a source below its share is served and
// the source that holds the most gives way with its oldest join: one source
// cannot keep a game from being joined. A source at its share, or a full
// game where no source holds more than one more than the newcomer's, is
// refused; while there is room a source may hold more than its share.
// Sources here are the loopback addresses dialled.
TEST(RelayData, JoinsAreSharedBetweenSources) {
    struct Held {
        int source;  // 127.0.0.<source>
        size_t n;
    };
    struct Case {
        const char* name;
        size_t maxJoins, share;
        std::vector<Held> held;
        int newcomer;
        bool served;
        int givesWay;  // the source whose oldest join is closed; 0: none
    };
    const Case cases[] = {
        {"one source holds every join", 4, 2, {{2, 4}}, 3, true, 2},
        {"the source that holds the most", 4, 3, {{2, 1}, {3, 3}}, 4, true, 3},
        {"the newcomer's source holds its share", 4, 2, {{2, 2}, {3, 2}}, 3, false, 0},
        {"nobody holds more", 4, 3, {{2, 1}, {3, 1}, {4, 1}, {5, 1}}, 6, false, 0},
        {"room left", 4, 2, {{2, 3}}, 2, true, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        relaySettings s = bySource();
        s.maxJoins = tc.maxJoins;
        s.joinShare = tc.share;
        testing::LogCapture log;
        TestRelay tr(s, "0.0.0.0:0");
        Host h(tr, "d");
        h.announce(game("Full"));
        ASSERT_TRUE(awaitGames(tr, "d", 1));
        // A join is through once its first byte reached the host.
        const auto join = [&](int source) {
            auto c = rp::dialRelay(fromSource(tr, source), 5s, "data", "d", "", "g1");
            EXPECT_TRUE(c) << c.error().msg;
            EXPECT_TRUE((*c)->write(std::string_view("x")));
            return *c;
        };
        std::vector<std::pair<int, std::pair<net::ConnPtr, net::ConnPtr>>> joined;
        for (const Held& held : tc.held) {
            for (size_t i = 0; i < held.n; i++) {
                net::ConnPtr player = join(held.source);
                net::ConnPtr st = h.nextPlayer();
                ASSERT_TRUE(st);
                EXPECT_EQ(toString(testing::readN(*st, 1)), "x");
                joined.push_back({held.source, {player, st}});
            }
        }

        net::ConnPtr newcomer = join(tc.newcomer);
        if (tc.served) {
            net::ConnPtr st = h.nextPlayer();
            ASSERT_TRUE(st);
            EXPECT_EQ(toString(testing::readN(*st, 1)), "x");
            ASSERT_TRUE(st->write(std::string_view("y")));
            EXPECT_EQ(toString(testing::readN(*newcomer, 1)), "y");
        } else {
            const Drained d = drain(*newcomer);
            EXPECT_EQ(d.bytes, "");
            EXPECT_TRUE(d.ended);
            EXPECT_TRUE(log.contains("data connection for game \"g1\" refused: " +
                                     std::to_string(tc.maxJoins) + " joins open"));
        }
        // The one that gave way was its source's oldest; every other join
        // still carries bytes.
        bool first = true;
        for (auto& [source, j] : joined) {
            const bool closed = source == tc.givesWay && first;
            if (source == tc.givesWay) first = false;
            if (closed) {
                EXPECT_TRUE(drain(*j.first).ended) << source;
                EXPECT_TRUE(drain(*j.second).ended) << source;
            } else {
                ASSERT_TRUE(j.second->write(std::string_view("z")));
                EXPECT_EQ(toString(testing::readN(*j.first, 1)), "z") << source;
            }
        }
    }
}

// Wrong passwords are slowed per source: a burst, then one per interval;
// beyond that the answer is an error line of its own, whatever the password.
// The refusals are logged once per source and text, the repeats counted
// into one line when the log interval is over (here: when the relay ends).
// The channel's users from other sources are served at once meanwhile, and
// their typos answered at once.
TEST(Relay, PasswordGuessingIsSlowedPerSource) {
    relaySettings s = bySource();
    s.guessBurst = 3;
    s.guessInterval = 1s;
    s.refusalLogInterval = 10s;
    testing::LogCapture log;
    std::optional<TestRelay> tr(std::in_place, s, "0.0.0.0:0");
    const std::string served = "{\"games\":[]}\n";
    const std::string wrong = "{\"error\":\"wrong password for channel \\\"clan\\\"\"}\n";
    const std::string tooMany = "{\"error\":\"too many wrong passwords, try again later\"}\n";
    struct Step {
        int source;  // 127.0.0.<source>
        std::string pass;
        std::chrono::milliseconds after;  // waited before the attempt
        const std::string& want;
    };
    const Step steps[] = {
        {2, "richtig", 0ms, served},  // names the channel
        {3, "a", 0ms, wrong},         {3, "b", 0ms, wrong},
        {3, "c", 0ms, wrong},         {3, "d", 0ms, tooMany},
        {3, "richtig", 0ms, tooMany},  // not looked at
        {4, "richtg", 0ms, wrong},     // another source's typo
        {4, "richtig", 0ms, served},  {2, "richtig", 0ms, served},
        {3, "e", 1100ms, wrong},  // one more after the interval
        {3, "f", 0ms, tooMany},
    };
    std::vector<net::ConnPtr> keep;  // the owner's watcher holds the channel
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.source) + " " + st.pass);
        std::this_thread::sleep_for(st.after);
        auto c = rp::dialRelay(fromSource(*tr, st.source), 5s, "watch", "clan", st.pass, "");
        ASSERT_TRUE(c) << c.error().msg;
        (*c)->setReadDeadline(net::deadlineIn(5s));
        rp::LineReader r(*c);
        auto line = r.readLine();
        ASSERT_TRUE(line) << line.error().msg;
        EXPECT_EQ(*line, st.want);
        if (*line == served) keep.push_back(*c);
    }
    keep.clear();
    tr.reset();
    // At once: the first of each kind from each source; the counts of the
    // others when the relay ends.
    EXPECT_EQ(steadyLines(log, "wrong password"),
              (std::vector<std::string>{
                  "…: wrong password for channel \"clan\"",
                  "…: too many wrong passwords, try again later",
                  "…: wrong password for channel \"clan\"",
                  "127.0.0.3: wrong password for channel \"clan\" (3 more …",
                  "127.0.0.3: too many wrong passwords, try again later (2 more …",
              }));
}

}  // namespace
}  // namespace vq::relay
