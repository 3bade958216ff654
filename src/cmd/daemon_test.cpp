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

    const engine::Config c = daemonConfig({"-offer=false", "-peers", " a , ,b ", "--relay=r:1", "-channel", "c",
                                           "-pass", "p", "-game", "", "-to", "", "left", "-over"});
    EXPECT_FALSE(c.Offer);
    EXPECT_EQ(c.Peers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.Relay, "r:1");
    EXPECT_EQ(c.Channel, "c");
    EXPECT_EQ(c.Pass, "p");
    EXPECT_EQ(c.GameAddr, "");
    EXPECT_EQ(c.AdvertiseTo, "");
    EXPECT_EQ(c.GameDLL, "");
    EXPECT_EQ(splitPeers("x,x, y"), (std::vector<std::string>{"x", "x", "y"}));
    EXPECT_TRUE(splitPeers(" , ").empty());
}

TEST(Daemon, PrinterPrintsEveryLineOnceAlsoPastTheWindow) {
    auto e = engine::Engine::create(engine::defaultConfig());
    testing::LogCapture cap;
    LogPrinter printer(*e);
    e->OnChange([&] { printer(); });
    for (int i = 1; i <= 250; i++) e->logf("Zeile {}", i);
    // A notification without a new line prints nothing.
    engine::engineForTest::setRelayState(*e, "Getrennt: x");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 250u);
    for (int i = 0; i < 250; i++) EXPECT_EQ(lines[i].substr(9), "Zeile " + std::to_string(i + 1));
    e->OnChange(nullptr);

    // Lines that arrived in a burst larger than the window: the oldest are gone
    // from the engine, the printer resumes with what it still holds.
    engine::Snapshot s;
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
