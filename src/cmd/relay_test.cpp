// The relay command through the real binary: startup, its log, a client
// served end to end, and the exit statuses of bad options and addresses.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/usage.h"
#include "relayproto/conn.h"
#include "relayproto/protocol.h"
#include "testing/testing.h"
#include "util/version.h"

namespace vq::cmd {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;

// Folds failure into the returned text, so callers compare one string whether the relay answered
// or hung up. A good line keeps its line feed, which is why the expected texts end in "\n"; a
// connection closed without a line gives "error: EOF".
std::string readLineFrom(const net::ConnPtr& c) {
    rp::LineReader r(c);
    // The deadline is set anew for each call, so a relay that stays silent yields an error text
    // after five seconds instead of hanging the test.
    c->setReadDeadline(net::deadlineIn(5s));
    auto line = r.readLine();
    return line ? *line : "error: " + line.error().msg;
}

TEST(RelayCmd, ServesOnTheAddressItLogs) {
    // Port 0 lets the system pick a free port, so a relay already running on this machine does not
    // disturb the test. The real port is then known only from the log.
    auto p = net::Process::start({VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0"});
    ASSERT_TRUE(p) << p.error().msg;
    ASSERT_TRUE((*p)->waitForOutput("relay listening on", 10s)) << (*p)->err();
    // The wait above can return in the middle of the line; the line feed shows that the address
    // behind it is complete.
    ASSERT_TRUE((*p)->waitForOutput("\n", 5s));
    const std::string first = testing::stripTimes((*p)->err());
    const auto m = testing::regexSearch(first, "^relay listening on (127\\.0\\.0\\.1:[0-9]+)\n");
    ASSERT_TRUE(m) << first;
    const std::string addr = (*m)[1];
    // The log has to name the port that was bound, not the 0 that was asked for.
    ASSERT_NE(addr, "127.0.0.1:0");

    // An empty channel name leads to the channel "public", as the log compared below shows. This
    // first client comes without a password, and that settles the channel: the next one, with
    // "pw", is refused.
    auto w = rp::dialRelay(addr, 5s, "watch", "", "", "");
    ASSERT_TRUE(w) << w.error().msg;
    EXPECT_EQ(readLineFrom(*w), "{\"games\":[]}\n");
    auto refused = rp::dialRelay(addr, 5s, "watch", "", "pw", "");
    // Dialling succeeds even for a client that is turned away. The refusal arrives as a line on
    // the open connection, so it has to be read to be seen.
    ASSERT_TRUE(refused);
    EXPECT_EQ(readLineFrom(*refused),
              "{\"error\":\"wrong password for channel \\\"public\\\"\"}\n");

    // The relay's log comes through another channel than its answer to the client and may lag
    // behind it. Without this wait, the full comparison below could miss the last line.
    ASSERT_TRUE((*p)->waitForOutput(": wrong password for channel", 5s));
    const std::string log = testing::stripTimes((*p)->err());
    // The second line: the version, the open-file limit and the limits.
    const auto v = testing::regexSearch(log, "\nrelay version ([^,]+), open-file limit ([0-9]+); ");
    ASSERT_TRUE(v) << log;
    EXPECT_EQ((*v)[1], versionText());
    EXPECT_GT(std::stol((*v)[2]), 0);
    // The relay holds as many connections as that limit allows.
    relay::relaySettings held;
    // The expected limits are worked out from the number the relay itself printed, so the text
    // fits whatever file limit the machine running the test has.
    held.maxConnections = relay::connectionsForFileLimit(std::stoul((*v)[2]));
    // And as many on threads as the limit on threads it shares with this
    // process.
    if (const auto tasks = net::threadLimits().least())
        held.maxThreaded = relay::threadedForThreadLimit(*tasks);
    // The log is compared as a whole, four lines in order, so an extra line fails the test too.
    // The refused client's local address is the remote address the relay sees and logs.
    EXPECT_EQ(log, "relay listening on " + addr + "\n" + "relay version " +
                       std::string(versionText()) + ", open-file limit " + (*v)[2] + "; " +
                       relay::limitsText(held) + "\n" +
                       "channel \"public\" created (no password)\n" + (*refused)->localAddr() +
                       ": wrong password for channel \"public\"\n");
}

// SIGTERM (systemctl stop) and SIGINT (Ctrl+C) end the relay cleanly: it
// accepts no more, logs what it held and did in a last line, and ends with
// status 0.
TEST(RelayCmd, StopRequestsEndItCleanly) {
    for (const std::string sig : {"TERM", "INT"}) {
        SCOPED_TRACE(sig);
        auto p = net::Process::start({VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0"});
        ASSERT_TRUE(p) << p.error().msg;
        // The version is on the second line, so once it shows, the first line with the address is
        // complete.
        ASSERT_TRUE((*p)->waitForOutput("relay version", 10s)) << (*p)->err();
        const auto m = testing::regexSearch(testing::stripTimes((*p)->err()),
                                            "^relay listening on (127\\.0\\.0\\.1:[0-9]+)\n");
        ASSERT_TRUE(m) << (*p)->err();
        const std::string addr = (*m)[1];
        // The first client on "clan" sets its password; the second then fails with another one.
        // Together they produce the figures expected in the last log line: one channel, one
        // watcher, two connections, one refusal.
        auto w = rp::dialRelay(addr, 5s, "watch", "clan", "pw", "");
        ASSERT_TRUE(w) << w.error().msg;
        EXPECT_EQ(readLineFrom(*w), "{\"games\":[]}\n");
        auto refused = rp::dialRelay(addr, 5s, "watch", "clan", "falsch", "");
        ASSERT_TRUE(refused);
        // Reading the answer before the signal goes out makes sure that the relay has already
        // decided on this client. A signal sent earlier could overtake the refusal that the last
        // line has to count.
        EXPECT_NE(readLineFrom(*refused), "{\"games\":[]}\n");

        auto kill = net::Process::start({"/bin/kill", "-" + sig, std::to_string((*p)->pid())});
        ASSERT_TRUE(kill) << kill.error().msg;
        // Status 0 of kill shows that the signal was sent, which separates a failed kill from a
        // relay that ignored the request.
        EXPECT_EQ((*kill)->wait(10s).status, 0);
        const auto ex = (*p)->wait(20s);
        EXPECT_FALSE(ex.timedOut);
        EXPECT_EQ(ex.status, 0);
        const std::string log = testing::stripTimes((*p)->err());
        // The refused client counts among the two connections but not among the watchers. Elapsed
        // time and the part before the semicolon vary from run to run and are matched loosely,
        // while the closing "$" allows nothing after this line.
        EXPECT_TRUE(testing::regexSearch(
            log,
            "\nrelay stopping on SIG" + sig +
                ": 1 channel, 0 games, 1 watcher, 0 joins open, 0 awaiting their header, [^;]*; "
                "in the last [0-9.]+m?s: 2 connections, 0 joins, 0 B to hosts, 0 B to "
                "players, 1 refused \\(1 wrong_password\\), 0 header timeouts\n$"))
            << log;
        // Closing the listener on purpose makes the pending accept fail, and that must not be
        // logged as an error.
        EXPECT_EQ(log.find("accept: "), std::string::npos) << log;
        // This watcher was still connected when the signal came. It gets a plain end of stream,
        // with no further line before it.
        EXPECT_EQ(readLineFrom(*w), "error: EOF");
        EXPECT_FALSE(net::dialTcp(addr, 2s)) << "still accepting";
    }
}

// -metrics serves the page on an address of its own, named in the log.
TEST(RelayCmd, MetricsOnTheirOwnAddress) {
    auto p = net::Process::start(
        {VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0", "-metrics", "127.0.0.1:0"});
    ASSERT_TRUE(p) << p.error().msg;
    // The metrics line comes last of the three start lines, so its end means that both addresses
    // are in the log.
    ASSERT_TRUE((*p)->waitForOutput("/metrics\n", 10s)) << (*p)->err();
    const std::string log = testing::stripTimes((*p)->err());
    const auto m = testing::regexMatch(log,
                                       "relay listening on (127\\.0\\.0\\.1:[0-9]+)\nrelay version "
                                       ".*\nmetrics on http://(127\\.0\\.0\\.1:[0-9]+)/metrics\n");
    ASSERT_TRUE(m) << log;
    const std::string relayAddr = (*m)[1], metricsAddr = (*m)[2];
    EXPECT_NE(relayAddr, metricsAddr);

    // The watcher stays connected until the test ends, which gives the page a figure other than
    // zero. Its list is read first, so the relay has served it before the page is fetched.
    auto w = rp::dialRelay(relayAddr, 5s, "watch", "", "", "");
    ASSERT_TRUE(w) << w.error().msg;
    EXPECT_EQ(readLineFrom(*w), "{\"games\":[]}\n");
    auto c = net::dialTcp(metricsAddr, 5s);
    ASSERT_TRUE(c) << c.error().msg;
    // HTTP/1.1 requires a Host header; its value does not matter here.
    ASSERT_TRUE((*c)->write(std::string_view("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string reply;
    (*c)->setReadDeadline(net::deadlineIn(5s));
    uint8_t buf[4096];
    // Collects the reply until a read fails, be it because the server closed the connection or
    // because the deadline passed. The checks below judge whatever has arrived by then.
    for (auto n = (*c)->read(buf); n; n = (*c)->read(buf))
        reply.append(reinterpret_cast<const char*>(buf), *n);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    // The leading line feed ties the match to the start of a line, so a comment line that mentions
    // the metric cannot satisfy it.
    EXPECT_NE(reply.find("\nvelloquin_relay_watchers 1\n"), std::string::npos) << reply;
    // One, although two connections were made: the request for the page went to the other listener
    // and is not counted as a relay connection.
    EXPECT_NE(reply.find("\nvelloquin_relay_connections_accepted_total 1\n"), std::string::npos);
}

TEST(RelayCmd, BadOptionsAndAddresses) {
    // Stays open for the whole test, so that its port is in use when the "busy" cases try to
    // listen on it.
    auto held = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(held);
    const std::string busy = (*held)->addr().str();
    // Compared in full after each bad option, so a new option, default or wording in the relay
    // command has to be repeated here.
    const std::string usage =
        "Usage of relay:\n"
        "  -channel-idle duration\n"
        "    \tforget a channel and its password once nobody has used it for this long (0: only "
        "when the channel table is full) (default 10m0s)\n"
        "  -key string\n"
        "    \tfile with the relay's private key, created if missing: serves encrypted "
        "connections too\n"
        "  -listen string\n    \tlisten address (default \":7112\")\n"
        "  -metrics string\n    \tserve Prometheus metrics at /metrics on this address (off "
        "when empty; keep it off public networks)\n"
        "  -plain\n    \tserve plain connections (with -key) (default true)\n";
    struct Case {
        std::vector<std::string> args;
        // 2 for a command line that is not accepted, 1 for an address that cannot be listened on,
        // 0 when help was asked for.
        int status;
        std::string err;  // times stripped; a prefix when it ends in "..."
    };
    // Ports above 65535 must be refused, not cut to 16 bits: 99999 - 65536 = 34463 and 72648 -
    // 65536 = 7112 would both be usable ports. The two metrics cases expect their error alone,
    // without a "relay listening on" line, so the relay may log its address only after the metrics
    // address has been opened as well.
    const Case cases[] = {
        {{"-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
        {{"-listen"}, 2, "flag needs an argument: -listen\n" + usage},
        {{"-h"}, 0, usage},
        {{"-listen", "127.0.0.1"},
         1,
         "listen: listen tcp: address 127.0.0.1: missing port in address\n"},
        {{"-listen", busy}, 1, "listen: listen tcp " + busy + ": address already in use\n"},
        // Once these listened on ports 34463 and 7112.
        {{"-listen", ":99999"}, 1, "listen: listen tcp: address :99999: invalid port\n"},
        {{"-listen", "127.0.0.1:72648"},
         1,
         "listen: listen tcp: address 127.0.0.1:72648: invalid port\n"},
        {{"-listen", "127.0.0.1:0", "extra"}, 2, "unexpected argument \"extra\"\n" + usage},
        {{"-plain=false"}, 2, "-plain=false needs -key: the relay would serve nobody\n" + usage},
        {{"-channel-idle", "10"},
         2,
         "invalid value \"10\" for flag -channel-idle: missing unit\n" + usage},
        {{"-channel-idle", "-1m"},
         2,
         "invalid value for flag -channel-idle: a duration cannot be negative\n" + usage},
        {{"-listen", "127.0.0.1:0", "-metrics", "127.0.0.1"},
         1,
         "metrics: listen: listen tcp: address 127.0.0.1: missing port in address\n"},
        {{"-listen", "127.0.0.1:0", "-metrics", busy},
         1,
         "metrics: listen: listen tcp " + busy + ": address already in use\n"},
    };
    for (const Case& tc : cases) {
        // Reads the first argument unconditionally, so each case needs at least one.
        SCOPED_TRACE(tc.args[0] + (tc.args.size() > 1 ? " " + tc.args[1] : ""));
        std::vector<std::string> argv{VELLOQUIN_BIN, "relay"};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto p = net::Process::start(argv);
        ASSERT_TRUE(p);
        // A relay that wrongly accepts its options would serve on without end; the time limit
        // turns that into a failure of this case.
        auto ex = (*p)->wait(20s);
        EXPECT_FALSE(ex.timedOut);
        EXPECT_EQ(ex.status, tc.status);
        EXPECT_EQ(testing::stripTimes((*p)->err()), tc.err);
        // Usage and errors go to standard error, even the help asked for with -h.
        EXPECT_EQ((*p)->out(), "");
    }
}

// With -key: the key file is made once, the start line names the address
// players use, encrypted and plain clients are served on the same port,
// and -plain=false turns the plain ones away.
TEST(RelayCmd, EncryptedRelay) {
    // Both rounds share this folder: the first finds no key file and makes one, the second has to
    // use the file left behind.
    testing::ScratchDir dir;
    const std::string keyFile = dir / "relay.key";
    std::string players;
    // The order matters. The round with plain connections comes first, creates the key and
    // remembers it in players; the second compares its own key with that.
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain too" : "encrypted only");
        auto p = net::Process::start({VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0", "-key",
                                      keyFile, plain ? "-plain=true" : "-plain=false"});
        ASSERT_TRUE(p) << p.error().msg;
        ASSERT_TRUE((*p)->waitForOutput("relay serves", 10s)) << (*p)->err();
        ASSERT_TRUE((*p)->waitForOutput("\n", 5s));
        const std::string log = testing::stripTimes((*p)->err());
        // The part behind "#" is the public key in base64: 43 characters and one "=" stand for 32
        // bytes.
        const auto m = testing::regexSearch(
            log, "relay listening on (127\\.0\\.0\\.1:[0-9]+)#([A-Za-z0-9+/]{43}=)\n");
        ASSERT_TRUE(m) << log;
        if (plain) {
            // Searching backwards from position 0 can only match at the very start, so this checks
            // that the log begins with the line.
            EXPECT_EQ(log.rfind("relay key created in " + keyFile + "\n", 0), 0u) << log;
            players = (*m)[2];
        } else {
            EXPECT_EQ(log.find("relay key created"), std::string::npos) << "made once";
            // Addresses already handed to players contain the key, so they stay usable only if a
            // restart keeps it.
            EXPECT_EQ((*m)[2], players) << "the same key";
        }
        EXPECT_NE(log.find(plain ? "relay serves encrypted and plain connections\n"
                                 : "relay serves encrypted connections only\n"),
                  std::string::npos);
        // The same host and port are dialled twice; only the "#" and the key behind it make the
        // first connection an encrypted one.
        auto enc = rp::dialRelay((*m)[1] + "#" + (*m)[2], 5s, "watch", "", "", "");
        ASSERT_TRUE(enc) << enc.error().msg;
        EXPECT_EQ(readLineFrom(*enc), "{\"games\":[]}\n");
        auto clear = rp::dialRelay((*m)[1], 5s, "watch", "", "", "");
        ASSERT_TRUE(clear);
        // With -plain=false the plain client still gets its TCP connection, but the relay closes
        // it without sending a line.
        EXPECT_EQ(readLineFrom(*clear), plain ? "{\"games\":[]}\n" : "error: EOF");
    }
    EXPECT_TRUE(testing::hasMode(keyFile, std::filesystem::perms(0600)));
#ifndef _WIN32
    // Once others can read the key file, the relay must refuse to start with it and name the file
    // and its mode, rather than serve with that key.
    std::filesystem::permissions(keyFile, std::filesystem::perms(0644));
    auto p =
        net::Process::start({VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0", "-key", keyFile});
    ASSERT_TRUE(p);
    auto ex = (*p)->wait(20s);
    EXPECT_EQ(ex.status, 1);
    EXPECT_NE(testing::stripTimes((*p)->err())
                  .find("relay key: " + keyFile + ": permissions 0644 are too open"),
              std::string::npos)
        << (*p)->err();
#endif
}

// The channel idle time reaches the relay: a channel named with a mistyped
// password is forgotten once unused, and named again with the right one.
TEST(RelayCmd, ChannelIdleTime) {
    // 100 ms replaces the default of ten minutes, so the channel can expire while the test waits.
    auto p = net::Process::start(
        {VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0", "-channel-idle", "100ms"});
    ASSERT_TRUE(p) << p.error().msg;
    ASSERT_TRUE((*p)->waitForOutput("relay listening on", 10s)) << (*p)->err();
    ASSERT_TRUE((*p)->waitForOutput("\n", 5s));
    const auto m = testing::regexSearch(testing::stripTimes((*p)->err()),
                                        "^relay listening on (127\\.0\\.0\\.1:[0-9]+)\n");
    ASSERT_TRUE(m) << (*p)->err();
    const std::string addr = (*m)[1];
    {
        // The mistyped password is accepted because this client is the first on "clan" and thereby
        // sets it. The connection is closed afterwards, since a channel in use does not expire.
        auto typo = rp::dialRelay(addr, 5s, "watch", "clan", "tippfehler", "");
        ASSERT_TRUE(typo) << typo.error().msg;
        EXPECT_EQ(readLineFrom(*typo), "{\"games\":[]}\n");
        (*typo)->close();
    }
    // Tries made before the channel has expired are refused and return false; the first one after
    // that sets the new password and gets the list. Refused tries must not count as use, or the
    // retrying could itself keep the old channel alive.
    EXPECT_TRUE(testing::eventually([&] {
        auto w = rp::dialRelay(addr, 5s, "watch", "clan", "richtig", "");
        return w && readLineFrom(*w) == "{\"games\":[]}\n";
    }));
}

// A relay that can no longer accept ends with status 1 after saying why, so
// that a supervisor restarts it. With descriptors for little more than its
// listener, it cannot start the loop that serves its connections.
TEST(RelayCmd, EndsWithStatusOneWhenItCannotServe) {
    // How many descriptors the relay needs before it listens is not known beforehand, so the
    // limits are tried upwards until one lets it listen but not serve. The three standard streams
    // count too: a limit of 4 leaves room for one more.
    bool seen = false;
    for (int fds = 4; fds <= 8 && !seen; fds++) {
        SCOPED_TRACE(fds);
        // The limit set in the shell carries over to the relay. With exec the relay replaces the
        // shell, so the status and the time limit below apply to the relay itself.
        auto p =
            net::Process::start({"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(fds) + " && exec " +
                                     std::string(VELLOQUIN_BIN) + " relay -listen 127.0.0.1:0"});
        ASSERT_TRUE(p) << p.error().msg;
        // Kept short because each limit that lets the relay serve costs the full two seconds.
        const auto ex = (*p)->wait(2s);
        if (ex.timedOut) continue;  // it could serve (and was killed)
        const std::string err = testing::stripTimes((*p)->err());
        if (err.find("relay listening on") == std::string::npos) continue;  // did not start
        seen = true;
        EXPECT_EQ(ex.status, 1) << err;
        // After a failed accept, the last line says what the relay held.
        EXPECT_TRUE(testing::regexSearch(
            err, "\n(event loop|accept): .*too many open files\n(relay stopping: [^\n]*\n)?$"))
            << err;
    }
    // Without this check the test would pass silently if no limit in the range had produced the
    // failure it is about.
    EXPECT_TRUE(seen) << "no descriptor limit stopped the relay after it listened";
}

}  // namespace
}  // namespace vq::cmd
