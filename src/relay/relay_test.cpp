// The accept loop, header reading and channels, against a real relay on a
// loopback listener.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/poller.h"
#include "relay/relaytest.h"
#include "util/log.h"

namespace vq::relay {
namespace {

using namespace relaytest;

TEST(Relay, PasswordsEqual) {
    struct Case {
        std::string_view a, b;
        bool want;
    };
    const Case cases[] = {
        {"", "", true},
        {"geheim", "geheim", true},
        {"geheim", "geheiM", false},
        {"geheim", "geheimx", false},  // a prefix is not enough
        {"geheimx", "geheim", false},
        {"", "x", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
        {std::string_view("a\0", 2), "a", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.a) + " / " + std::string(tc.b));
        EXPECT_EQ(passwordsEqual(tc.a, tc.b), tc.want);
    }
}

TEST(Relay, DefaultChannelIsPublic) {
    testing::LogCapture log;
    TestRelay tr;
    Watcher w(tr, "public");
    Host h(tr, "");
    h.announce(game("Open Game"));
    auto first = w.until({"g1"});
    ASSERT_TRUE(first);
    ASSERT_EQ(ids(*first), std::vector<std::string>{"g1"});
    EXPECT_EQ(first->Games[0].Info, game("Open Game"));

    // The header's own name, the empty one, is what the log shows.
    const std::string remote = h.conn->localAddr();
    EXPECT_EQ(countLines(log, "channel \"public\" created (no password)"), 1u);
    EXPECT_EQ(countLines(log, "channel \"\": host " + remote + " registered as g1"), 1u);
    EXPECT_TRUE(testing::eventually(
        [&] { return countLines(log, "channel \"\": g1 offers \"Open Game\"") == 1; }));
}

TEST(Relay, WrongPasswordGetsTheErrorLineAndAClose) {
    testing::LogCapture log;
    TestRelay tr;
    Watcher owner(tr, "selftest", "geheim");
    ASSERT_TRUE(owner.next());

    net::ConnPtr c = dial(tr, "watch", "selftest", "falsch");
    const Drained d = drain(*c);
    EXPECT_EQ(d.bytes, "{\"error\":\"wrong password for channel \\\"selftest\\\"\"}\n");
    EXPECT_TRUE(d.ended);
    EXPECT_EQ(countLines(log, c->localAddr() + ": wrong password for channel \"selftest\""), 1u);
    EXPECT_EQ(countLines(log, "channel \"selftest\" created (password protected)"), 1u);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("falsch"), std::string::npos) << l;
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("geheim"), std::string::npos) << l;
}

// A refused host has usually sent its first frames behind its header. The
// relay closes only its sending side after the error line and reads on until
// the host closes: a socket closed with bytes unread would answer with a
// reset, and on Windows a reset makes the host's system drop the error line
// unread. Here the host goes on sending after the line: nothing is reset.
TEST(Relay, RefusedHostsAreNotReset) {
    struct Case {
        const char* name;
        size_t maxListLine;
        std::string pass, line;
    };
    const Case cases[] = {
        {"wrong password", relayMaxListLine, "falsch",
         "{\"error\":\"wrong password for channel \\\"c\\\"\"}\n"},
        {"channel full", 0, "geheim", "{\"error\":\"too many games in channel \\\"c\\\"\"}\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        relaySettings s = testSettings();
        s.maxListLine = tc.maxListLine;
        TestRelay tr(s);
        Watcher owner(tr, "c", "geheim");
        ASSERT_TRUE(owner.next());
        net::ConnPtr c = dial(tr, "host", "c", tc.pass);
        ASSERT_TRUE(c);
        const Drained d = drain(*c);
        EXPECT_EQ(d.bytes, tc.line);
        EXPECT_TRUE(d.ended);
        // A relay that had closed for good would answer the first of these
        // with a reset, and the next write would fail.
        const std::string frames(1000, '\x01');
        for (int i = 0; i < 3; i++) {
            EXPECT_TRUE(c->write(frames)) << i;
            std::this_thread::sleep_for(50ms);
        }
    }
}

// Which later connections a channel lets in depends only on who named it
// first; the role does not matter.
TEST(Relay, FirstNamingFixesThePassword) {
    struct Try {
        std::string role, pass;
        bool accepted;
    };
    struct Case {
        std::string name, channel, firstRole, firstPass, created;
        std::vector<Try> later;
    };
    const Case cases[] = {
        {"watcher with a password",
         "clan",
         "watch",
         "a",
         "channel \"clan\" created (password protected)",
         {{"host", "", false}, {"host", "b", false}, {"data", "A", false}, {"watch", "a", true}}},
        {"host without a password",
         "open",
         "host",
         "",
         "channel \"open\" created (no password)",
         {{"host", "x", false}, {"watch", "", true}}},
        {"public never has one",
         "public",
         "watch",
         "secret",
         "channel \"public\" created (no password)",
         {{"watch", "secret", false}, {"watch", "", true}}},
        {"unknown role still creates",
         "caps",
         "HOST",
         "p",
         "channel \"caps\" created (password protected)",
         {{"watch", "", false}, {"watch", "p", true}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::LogCapture log;
        TestRelay tr;
        {
            net::ConnPtr first = dial(tr, tc.firstRole, tc.channel, tc.firstPass);
            ASSERT_TRUE(testing::eventually([&] { return log.contains(tc.created); }));
            first->close();
        }
        for (const Try& t : tc.later) {
            SCOPED_TRACE(t.role + " with " + t.pass);
            net::ConnPtr c = dial(tr, t.role, tc.channel, t.pass);
            if (t.accepted) {
                // The initial list comes at once; what follows depends on
                // the role and is not this test's business.
                c->setReadDeadline(net::deadlineIn(5s));
                rp::LineReader r(c);
                auto line = r.readLine();
                ASSERT_TRUE(line) << line.error().msg;
                EXPECT_EQ(*line, "{\"games\":[]}\n");
            } else {
                const Drained d = drain(*c);
                EXPECT_EQ(d.bytes, "{\"error\":\"wrong password for channel \\\"" + tc.channel +
                                       "\\\"\"}\n");
                EXPECT_TRUE(d.ended);
            }
        }
        EXPECT_EQ(countLines(log, tc.created), 1u);
    }
}

TEST(Relay, SimultaneousCreationMakesOneChannel) {
    testing::LogCapture log;
    relaySettings s = testSettings();
    s.guessBurst = 100;  // all come from one address
    TestRelay tr(s);
    constexpr int n = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> got(n);
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            net::ConnPtr c = dial(tr, "watch", "race", "p" + std::to_string(i));
            if (!c) return;
            c->setReadDeadline(net::deadlineIn(5s));
            rp::LineReader r(c);
            auto line = r.readLine();
            got[i] = line ? *line : "";
            c->close();
        });
    }
    for (auto& t : threads) t.join();
    int accepted = 0, refused = 0;
    for (const auto& g : got) {
        accepted += g == "{\"games\":[]}\n";
        refused += g == "{\"error\":\"wrong password for channel \\\"race\\\"\"}\n";
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(refused, n - 1);
    EXPECT_EQ(countLines(log, "channel \"race\" created (password protected)"), 1u);
}

TEST(Relay, BadHeadersAreClosedWithoutReply) {
    const std::string tooLong =
        "{\"role\":\"watch\",\"channel\":\"\"}" + std::string(262144 - 29, ' ') + "\n";
    ASSERT_EQ(tooLong.size(), 262145u);
    struct Case {
        std::string name, bytes;
    };
    const Case cases[] = {
        {"longer than 256 KiB", tooLong},
        {"not JSON", "hello relay\n"},
        {"text after the value", "{\"role\":\"watch\",\"channel\":\"\"} x\n"},
        {"numeric role", "{\"role\":1,\"channel\":\"\"}\n"},
        {"unknown role", "{\"role\":\"listen\",\"channel\":\"\"}\n"},
        {"role in capitals", "{\"role\":\"WATCH\",\"channel\":\"\"}\n"},
        {"a role of 100 KiB",
         "{\"role\":\"" + std::string(100 * 1024, 'r') + "\",\"channel\":\"\"}\n"},
        {"no line feed before the end", "{\"role\":\"watch\",\"channel\":\"\"}"},
    };
    testing::LogCapture log;
    std::optional<TestRelay> tr(std::in_place);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        net::ConnPtr c = dialRaw(*tr, tc.bytes);
        if (tc.name == "no line feed before the end") {
            ASSERT_TRUE(std::dynamic_pointer_cast<net::TcpConn>(c)->closeWrite());
        }
        const Drained d = drain(*c);
        EXPECT_EQ(d.bytes, "");
        EXPECT_TRUE(d.ended);
    }
    // Only the two headers that named a role created the public channel.
    // Each refusal is logged with its reason, the first of a kind at once,
    // its repeats from the same source counted into one line when the relay
    // ends; a connection that ends before its header is no refusal.
    tr.reset();
    EXPECT_EQ(countLines(log, "channel \"public\" created (no password)"), 1u);
    std::vector<std::string> lines = steadyLines(log, ": ");
    std::erase_if(lines, [](const std::string& l) {
        return l.starts_with("accept: ") || l.starts_with("relay stopping: ");
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "…: refused: header line too long",
                         "…: refused: no valid header",
                         "…: refused: unknown role \"listen\"",
                         "…: refused: unknown role \"WATCH\"",
                         "…: refused: unknown role \"" + std::string(32, 'r') + "\"...",
                         "127.0.0.1: refused: no valid header (2 more …",
                     }));
}

TEST(Relay, HeaderOfExactly256KiBIsRead) {
    const std::string prefix = "{\"role\":\"watch\",\"channel\":\"long\"}";
    const std::string line = prefix + std::string(262144 - prefix.size() - 1, ' ') + "\n";
    ASSERT_EQ(line.size(), 262144u);
    TestRelay tr;
    net::ConnPtr c = dialRaw(tr, line);
    rp::LineReader r(c);
    c->setReadDeadline(net::deadlineIn(5s));
    auto got = r.readLine();
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, "{\"games\":[]}\n");
}

// A header that arrives in pieces is put together; bytes after it on a
// data connection reach the host, also when they came with its last piece.
TEST(Relay, HeaderInPiecesIsRead) {
    TestRelay tr;
    Host h(tr, "p");
    h.announce(game("Pieces"));
    ASSERT_TRUE(awaitListed(tr, "p", 1));
    const std::string watch = "{\"role\":\"watch\",\"channel\":\"p\"}\n";
    const std::string data = "{\"role\":\"data\",\"channel\":\"p\",\"id\":\"g1\"}\njoin";
    struct Case {
        std::string name, bytes;
        std::vector<size_t> cuts;  // where the pieces end
    };
    const Case cases[] = {
        {"watcher, byte by byte at first", watch, {1, 2, 3, 10, watch.size()}},
        {"watcher, line feed alone", watch, {watch.size() - 1, watch.size()}},
        {"data with bytes after it", data, {5, data.size()}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto dialed = net::dialTcp(tr.addr(), 5s);
        ASSERT_TRUE(dialed) << dialed.error().msg;
        net::ConnPtr c = *dialed;
        size_t from = 0;
        for (size_t cut : tc.cuts) {
            ASSERT_TRUE(c->write(std::string_view(tc.bytes).substr(from, cut - from)));
            from = cut;
            std::this_thread::sleep_for(20ms);
        }
        if (tc.bytes == data) {
            net::ConnPtr st = h.nextPlayer();
            ASSERT_TRUE(st);
            EXPECT_EQ(toString(testing::readN(*st, 4)), "join");
        } else {
            rp::LineReader r(c);
            c->setReadDeadline(net::deadlineIn(5s));
            auto line = r.readLine();
            ASSERT_TRUE(line) << line.error().msg;
            EXPECT_EQ(ids(*rp::parseListMsg(*line)), std::vector<std::string>{"g1"});
        }
    }
}

TEST(Relay, KeysMatchWithoutRegardToCase) {
    TestRelay tr;
    net::ConnPtr c = dialRaw(tr, "{\"ROLE\":\"watch\",\"Channel\":\"x\",\"extra\":[1,2]}\n");
    rp::LineReader r(c);
    c->setReadDeadline(net::deadlineIn(5s));
    auto got = r.readLine();
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, "{\"games\":[]}\n");
    EXPECT_EQ(tr->watchersForTest("x"), 1u);
}

TEST(Relay, NoHeaderInTimeIsClosed) {
    relaySettings s = testSettings();
    s.headerWait = 200ms;
    testing::LogCapture log;
    TestRelay tr(s);
    net::ConnPtr silent = dialRaw(tr, "");
    net::ConnPtr partial = dialRaw(tr, "{\"role\":\"watch\",");
    for (const auto& c : {silent, partial}) {
        const Drained d = drain(*c, 10s);
        EXPECT_EQ(d.bytes, "");
        EXPECT_TRUE(d.ended);
    }
    // Logged as the first of its kind from its source, the other counted.
    EXPECT_TRUE(testing::eventually([&] { return !log.lines().empty(); }));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{silent->localAddr() + ": closed: no header within 200ms"});
}

TEST(Relay, ClosingTheListenerEndsServe) {
    testing::LogCapture log;
    auto ln = *net::listenTcp("127.0.0.1:0");
    Error ended;
    std::thread t([&] { ended = serveRelay(ln, testSettings()); });
    ln->close();
    t.join();
    EXPECT_EQ(ended.code, Error::Closed);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "accept: " + ended.msg);
    // What it held when it ended: nothing.
    EXPECT_TRUE(
        lines[1].starts_with("relay stopping: 0 channels, 0 games, 0 watchers, 0 joins "
                             "open, 0 awaiting their header"))
        << lines[1];
}

// Running out of descriptors stops accepting only while it lasts: the
// connection that waited is served afterwards, and the failures are logged
// once.
TEST(Relay, AcceptFailuresThatPassAreWaitedOut) {
    testing::LogCapture log;
    relaySettings s = testSettings();
    s.acceptBackoffMax = 50ms;
    TestRelay tr(s);
    // The relay has accepted before. The watcher stays: a connection that
    // ended could give a descriptor back late, when the relay's threads let
    // go of it, and the relay would take it for the connection below.
    Watcher warm(tr, "x");
    ASSERT_TRUE(warm.next());
    // Use up every descriptor but one, which the connecting side takes:
    // the relay then cannot take the connection from its backlog. Pollers
    // take descriptors without taking ports (the system's ephemeral ports
    // are fewer than a usual descriptor limit and shared with every other
    // test running at the time); UDP sockets, one descriptor each, take
    // the last few.
    std::vector<std::unique_ptr<net::Poller>> pollers;
    constexpr size_t most = 100000;
    while (pollers.size() < most) {
        auto p = net::Poller::create();
        if (!p) break;
        pollers.push_back(std::move(*p));
    }
    if (pollers.size() == most) GTEST_SKIP() << "the descriptor limit is too high to reach";
    ASSERT_FALSE(pollers.empty());
    pollers.pop_back();  // what is left then is at least two
    std::vector<net::UdpSocketPtr> hog;
    for (;;) {
        auto u = net::listenUdp("127.0.0.1:0");
        if (!u) {
            ASSERT_NE(u.error().msg.find("too many open files"), std::string::npos)
                << u.error().msg;
            break;
        }
        hog.push_back(*u);
    }
    ASSERT_FALSE(hog.empty());
    hog.back()->close();
    hog.pop_back();
    auto dialed = net::dialTcp(tr.addr(), 5s);
    ASSERT_TRUE(dialed) << dialed.error().msg;
    net::ConnPtr waiting = *dialed;
    const bool failed = testing::eventually([&] { return log.contains("accept: "); }, 30s);
    std::this_thread::sleep_for(200ms);  // several failed attempts
    for (auto& u : hog) u->close();
    hog.clear();
    pollers.clear();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(waiting->write(std::string_view("{\"role\":\"watch\",\"channel\":\"x\"}\n")));
    rp::LineReader r(waiting);
    waiting->setReadDeadline(net::deadlineIn(5s));
    auto line = r.readLine();
    ASSERT_TRUE(line) << line.error().msg;
    EXPECT_EQ(*line, "{\"games\":[]}\n");
    size_t acceptLines = 0;
    for (const auto& l : log.lines()) acceptLines += l.rfind("accept: ", 0) == 0;
    EXPECT_EQ(acceptLines, 1u);
    EXPECT_TRUE(log.contains("too many open files")) << log.lines().back();
}

}  // namespace
}  // namespace vq::relay

namespace vq::relay::relaytest {
namespace {

// Channels live as long as the relay, so clients must not be able to make
// the table grow without end: names and passwords are capped, and a full
// table forgets the channel unused for longest before it refuses a new one.
// A channel in use keeps its password against everyone, and the channels in
// use are served throughout.
TEST(Relay, ChannelTableIsBounded) {
    testing::LogCapture log;
    relaySettings s = testSettings();
    s.maxChannels = 4;
    s.maxChannelName = 8;
    s.maxPassword = 16;
    TestRelay tr(s);
    const auto answer = [&](const std::string& channel, const std::string& pass = "") {
        return firstLine(tr.addr(), "watch", channel, pass);
    };
    const std::string served = "{\"games\":[]}\n";
    const auto refused = [](const std::string& why) { return "{\"error\":\"" + why + "\"}\n"; };
    const auto created = [&](const std::string& name) {
        return countLines(log, "channel \"" + name + "\" created (password protected)");
    };

    EXPECT_EQ(answer("ninechars"), refused("channel name too long"));
    EXPECT_EQ(answer("x", std::string(17, 'p')), refused("password too long"));

    Watcher open(tr, "a");
    ASSERT_TRUE(open.next());
    Watcher clan(tr, "q", std::string(16, 'p'));
    ASSERT_TRUE(clan.next());
    // Two channels that nobody uses any more, "old" the longer.
    EXPECT_EQ(answer("old", "1"), served);
    ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 2; }));
    EXPECT_EQ(answer("new", "2"), served);
    ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 2; }));

    // The table is full: "d" takes the place of "old", whose name is free
    // again; "new" is still remembered, until "old" comes back.
    Watcher d(tr, "d");
    ASSERT_TRUE(d.next());
    EXPECT_EQ(answer("new", "anders"), refused("wrong password for channel \\\"new\\\""));
    ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 3; }));
    Watcher old(tr, "old", "3");
    ASSERT_TRUE(old.next());
    EXPECT_EQ(created("old"), 2u);
    EXPECT_EQ(created("new"), 1u);

    // Every channel is in use: a new one is refused, and no stranger takes
    // a channel in use.
    EXPECT_EQ(answer("e"), refused("too many channels"));
    EXPECT_EQ(answer("q", "anders"), refused("wrong password for channel \\\"q\\\""));
    Host h(tr, "q", std::string(16, 'p'));
    h.announce(game("Clan Game"));
    EXPECT_TRUE(clan.until({"g1"}));
    Watcher again(tr, "a");
    EXPECT_TRUE(again.next());
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("pppp"), std::string::npos) << l;
}

// A mistyped password does not hold a channel's name for good: once nobody
// has used the channel for the idle time it is forgotten, and the next one
// to name it fixes the password. A channel in use keeps its password
// however long; an idle time of zero forgets only to make room.
TEST(Relay, UnusedChannelsForgetTheirPassword) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idle;
        bool forgotten;
    };
    const Case cases[] = {
        {"idle time", 150ms, true},
        {"zero keeps the name", 0ms, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::LogCapture log;
        relaySettings s = testSettings();
        s.channelIdle = tc.idle;
        TestRelay tr(s);
        const auto answer = [&](const std::string& channel, const std::string& pass) {
            return firstLine(tr.addr(), "watch", channel, pass);
        };
        const std::string served = "{\"games\":[]}\n";
        Watcher busy(tr, "busy", "richtig");
        ASSERT_TRUE(busy.next());
        {
            Watcher typo(tr, "clan", "tippfehler");
            ASSERT_TRUE(typo.next());
        }
        ASSERT_TRUE(testing::eventually([&] { return tr->connectionsForTest() == 1; }));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(answer("clan", "richtig") == served, tc.forgotten);
        EXPECT_EQ(answer("busy", "falsch"),
                  "{\"error\":\"wrong password for channel \\\"busy\\\"\"}\n");
        EXPECT_EQ(countLines(log, "channel \"clan\" created (password protected)"),
                  tc.forgotten ? 2u : 1u);
    }
}

}  // namespace
}  // namespace vq::relay::relaytest
