/*
 * Checks the daemon's parts one at a time: flags turned into a configuration, the address check on
 * a finished configuration, and the log printer. The configuration tests feed in argument lists
 * and compare fields or exact error texts. The printer is tested both through a real engine's
 * change callback and through its static helpers with hand-made snapshots. Those helpers keep
 * their progress in a variable of the caller, so the order of calls matters: repeating a call with
 * the same snapshot must yield nothing.
 */
#include "cmd/daemon.h"

#include <gtest/gtest.h>

#include "engine/enginetest.h"
#include "testing/testing.h"

namespace vq::cmd {
namespace {

TEST(Daemon, FlagsMakeTheConfiguration) {
    const engine::Config d = daemonConfig({});
    EXPECT_EQ(d, engine::defaultConfig());
    EXPECT_EQ(d.Relay, "localhost:7112");
    EXPECT_TRUE(d.Offer);

    // Mixes the accepted spellings: one dash or two, and the value after an equals sign or as the
    // next argument.
    const engine::Config c = daemonConfig({"-offer=false", "-peers", " a , ,b ", "--relay=r:1",
                                           "-channel", "c", "-pass", "p", "-game", "", "-to", ""});
    EXPECT_FALSE(c.Offer);
    // The text splits into " a ", " " and "b "; trimming leaves the middle piece empty, so it is
    // dropped.
    EXPECT_EQ(c.Peers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.Relay, "r:1");
    EXPECT_EQ(c.Channel, "c");
    EXPECT_EQ(c.Pass, "p");
    // An empty value that was given explicitly must arrive as empty, because that is how a part is
    // switched off.
    EXPECT_EQ(c.GameAddr, "");
    EXPECT_EQ(c.AdvertiseTo, "");
    EXPECT_EQ(c.GameDLL, "");
    // Duplicates and order are kept; a list of nothing but separators gives no peers, not one
    // empty peer.
    EXPECT_EQ(splitPeers("x,x, y"), (std::vector<std::string>{"x", "x", "y"}));
    EXPECT_TRUE(splitPeers(" , ").empty());
}

TEST(Daemon, PasswordFromTheEnvironmentUnlessGiven) {
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, {}, ""},
        {"from-env", {}, "from-env"},
        {"from-env", {"-pass", "from-flag"}, "from-flag"},
        {"from-env", {"-pass="}, ""},  // an explicit empty password is what was asked
        {std::nullopt, {"--pass", "from-flag"}, "from-flag"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.env.value_or("(unset)") + (tc.args.empty() ? "" : " " + tc.args[0]));
        // Set before daemonConfig runs, which is when the password is chosen, and scoped to one
        // round of the loop so that cases do not affect each other.
        testing::ScopedEnv env(passEnv, tc.env);
        EXPECT_EQ(daemonConfig(tc.args).Pass, tc.want);
    }
}

TEST(Daemon, AddressesAreCheckedAtStart) {
    struct Case {
        std::string relay, game, to;
        std::vector<std::string> peers;
        std::string err;  // empty: accepted
    };
    // A relay or peer may leave the port out, but a trailing colon promises one and is refused.
    // -game and -to need a port, so a bare "::1" passes as a relay and fails for -to. Ports end at
    // 65535: 72648 is 65536 + 7112 and would pass as 7112 if cut to 16 bits.
    const Case cases[] = {
        {"relay.example:7112", "127.0.0.1:6112", "127.0.0.1:6112", {}, ""},
        // Empty turns the part off; a name is resolved later, by the engine.
        {"", "", "", {}, ""},
        {"no-such-host.invalid:7112", ":6112", "[::1]:6112", {}, ""},
        // A peer without a port gets the game's standard port, a relay the
        // relay's.
        {"r:1",
         "",
         "",
         {"10.0.0.5", "::1", "friend.example", "10.0.0.6:7000", "[::1]:6112", "[::1]"},
         ""},
        {"relay.example", "", "", {}, ""},
        {"::1", "", "", {}, ""},
        {"relay.example:",
         "",
         "",
         {},
         "invalid value \"relay.example:\" for flag -relay: missing port in address"},
        {"relay.example:99999",
         "",
         "",
         {},
         "invalid value \"relay.example:99999\" for flag -relay: invalid port"},
        {"r:1",
         "127.0.0.1",
         "",
         {},
         "invalid value \"127.0.0.1\" for flag -game: missing port in address"},
        {"r:1",
         "127.0.0.1:72648",
         "",
         {},
         "invalid value \"127.0.0.1:72648\" for flag -game: invalid port"},
        {"r:1", "", "::1", {}, "invalid value \"::1\" for flag -to: too many colons in address"},
        {"r:1",
         "",
         "127.0.0.1:-5",
         {},
         "invalid value \"127.0.0.1:-5\" for flag -to: invalid port"},
        {"r:1",
         "",
         "",
         {"10.0.0.5", "10.0.0.6:65536"},
         "invalid value \"10.0.0.6:65536\" for flag -peers: invalid port"},
        {"r:1",
         "",
         "",
         {"host:"},
         "invalid value \"host:\" for flag -peers: missing port in address"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.relay + " " + tc.game + " " + tc.to);
        engine::Config c = engine::defaultConfig();
        c.Relay = tc.relay;
        c.GameAddr = tc.game;
        c.AdvertiseTo = tc.to;
        // A row without peers keeps the default list, which therefore has to pass the check as
        // well.
        if (!tc.peers.empty()) c.Peers = tc.peers;
        const Status st = checkAddresses(c);
        EXPECT_EQ(st ? "" : st.error().msg, tc.err);
    }
}

TEST(Daemon, RelayStateIsShownWhenItChanges) {
    std::string shown = "Nicht verbunden";
    engine::Snapshot s;
    s.RelayState = "Nicht verbunden";
    EXPECT_EQ(LogPrinter::stateLine(s, shown), std::nullopt);
    const char* const states[] = {"Getrennt: dial tcp r:1: connection refused",
                                  "Verbunden mit r:1, Kanal \"friends\"",
                                  "Getrennt: wrong password for channel \"friends\""};
    for (const char* state : states) {
        SCOPED_TRACE(state);
        s.RelayState = state;
        EXPECT_EQ(LogPrinter::stateLine(s, shown), std::string("Relay: ") + state);
        EXPECT_EQ(LogPrinter::stateLine(s, shown), std::nullopt);  // once per change
    }
}

TEST(Daemon, PrinterPrintsEveryLineOnceAlsoPastTheWindow) {
    auto e = engine::Engine::create(engine::defaultConfig());
    testing::LogCapture cap;
    LogPrinter printer(*e);
    e->OnChange([&] { printer(); });
    for (int i = 1; i <= 250; i++) e->logf("Zeile {}", i);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 250u);
    // One time of day before each line, the engine's own (the capture
    // takes it off).
    for (int i = 0; i < 250; i++) EXPECT_EQ(lines[i], "Zeile " + std::to_string(i + 1));
    // The callback refers to `printer`, which is destroyed before the engine, so it is detached
    // first.
    e->OnChange(nullptr);

    // Lines that arrived in a burst larger than the window: the oldest are gone
    // from the engine, the printer resumes with what it still holds.
    engine::Snapshot s;
    // The window's first line is number 450 - 200 + 1 = 251, the one right after the 250 printed,
    // so all 200 lines count as new.
    s.LogCount = 450;
    for (int i = 251; i <= 450; i++) s.Logs.push_back("l" + std::to_string(i));
    uint64_t printed = 250;
    const auto burst = LogPrinter::newLines(s, printed);
    EXPECT_EQ(burst.front(), "l251");
    EXPECT_EQ(burst.size(), 200u);
    EXPECT_EQ(printed, 450u);
    EXPECT_TRUE(LogPrinter::newLines(s, printed).empty());
}

}  // namespace
}  // namespace vq::cmd
