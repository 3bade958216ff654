#include "ui/tray_menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "testing/testing.h"
#include "util/bytes.h"

namespace vq::ui {
namespace {

using namespace std::chrono_literals;

// A configuration whose engine reaches nothing (its loops never start here).
engine::Config quietConfig(bool offer) {
    engine::Config c = engine::defaultConfig();
    c.Relay = "";
    c.Offer = offer;
    c.GameAddr = "";
    c.AdvertiseTo = "";
    return c;
}

// The settings file of a scratch configuration folder, for the object's life.
struct ScratchSettings {
    testing::ScratchDir dir;
    testing::ScopedEnv env{"XDG_CONFIG_HOME", dir.path()};
    testing::ScopedEnv appData{"APPDATA", dir.path()};  // the same on Windows
    std::string path() const { return dir / "velloquin/settings.json"; }
    // Offer as the file holds it, or nothing without a file.
    std::optional<bool> savedOffer() const {
        if (!platform::readFile(path())) return std::nullopt;
        return settings::loadSettingsFrom(path()).Offer;
    }
};

int countLogLines(engine::Engine& e, const std::string& text) {
    int n = 0;
    for (const auto& l : e.State().Logs) n += l.find(text) != std::string::npos;
    return n;
}

TEST(TrayMenu, StatusText) {
    struct Case {
        const char* relayState;
        const char* want;
    };
    const Case cases[] = {
        {"Verbunden mit localhost:7112, Kanal \"public\"", "Relay verbunden"},
        {"Verbunden", "Relay verbunden"},
        {"Verbunden mit relay.example:7112, Kanal \"x\", verschlüsselt",
         "Relay verbunden, verschlüsselt"},
        {"Getrennt: Relay-Schlüssel passt nicht (EOF), verschlüsselt", "Relay getrennt"},
        {"Nicht verbunden", "Relay getrennt"},
        {"Kein Relay eingestellt", "Relay getrennt"},
        {"Getrennt: EOF", "Relay getrennt"},
        {"Getrennt: Verbunden mit x", "Relay getrennt"},
        {"verbunden mit x", "Relay getrennt"},  // the exact bytes, not the word
        {" Verbunden mit x", "Relay getrennt"},
        {"", "Relay getrennt"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.relayState);
        EXPECT_EQ(trayStatusText(tc.relayState), tc.want);
    }
}

TEST(TrayMenu, ViewFollowsTheEngine) {
    auto e = engine::Engine::create(quietConfig(false));
    EXPECT_EQ(trayViewOf(*e), (trayView{"Relay getrennt", "Velloquin: Relay getrennt", false}));
    engine::engineForTest::setRelayState(*e, "Verbunden mit 127.0.0.1:7112, Kanal \"x\"");
    e->UpdateConfig([](engine::Config& c) { c.Offer = true; });
    EXPECT_EQ(trayViewOf(*e), (trayView{"Relay verbunden", "Velloquin: Relay verbunden", true}));
    engine::engineForTest::setRelayState(*e, "Getrennt: connection refused");
    EXPECT_EQ(trayViewOf(*e), (trayView{"Relay getrennt", "Velloquin: Relay getrennt", true}));
}

// The menu's lines as the backends build them: texts, order, the disabled
// status line with an empty first title, the one check item.
TEST(TrayMenu, Lines) {
    std::vector<std::string> lines;
    for (const trayMenuEntry& m : trayMenu) {
        if (m.separator) {
            lines.push_back("--");
            continue;
        }
        lines.push_back(fmt::format("{}|{}|{}{}", m.title, m.tooltip, m.enabled ? "on" : "off",
                                    m.checkItem ? "|check" : ""));
    }
    const std::vector<std::string> want = {
        "Fenster öffnen|Manager anzeigen|on", "||off", "--",
        "Eigenes Spiel anbieten||on|check",   "--",    "Beenden|Velloquin beenden|on"};
    EXPECT_EQ(lines, want);
}

// Two clicks on the check item through the click task: Offer returns to its
// first value and the file holds the engine's value after each click.
TEST(TrayMenu, OfferClickedTwice) {
    for (bool first : {true, false}) {
        SCOPED_TRACE(first);
        ScratchSettings s;
        auto e = engine::Engine::create(quietConfig(first));
        auto clicks = trayClicks::start(e, {});
        ASSERT_TRUE(clicks);
        for (bool want : {!first, first}) {
            ASSERT_TRUE((*clicks)->post(trayItem::offer));
            EXPECT_TRUE(testing::eventually([&] { return s.savedOffer() == want; }));
            EXPECT_EQ(e->Config().Offer, want);
        }
        EXPECT_EQ(countLogLines(*e, "Einstellungen übernommen"), 2);
    }
}

// The toggle and another change of the configuration at the same time never
// undo each other.
TEST(TrayMenu, ToggleLosesNoConcurrentChange) {
    ScratchSettings s;
    auto e = engine::Engine::create(quietConfig(true));
    constexpr int rounds = 20;
    std::thread toggler([&] {
        for (int i = 0; i < 2 * rounds; i++) toggleOffer(*e);
    });
    for (int i = 0; i < rounds; i++) {
        e->UpdateConfig([i](engine::Config& c) {
            auto peers = engine::peersOf(c);
            peers.push_back(fmt::format("127.0.0.1:{}", 6300 + i));
            c.Peers = peers;
        });
    }
    toggler.join();
    const engine::Config c = e->Config();
    EXPECT_TRUE(c.Offer);
    EXPECT_EQ(engine::peersOf(c).size(), size_t(rounds));
}

// In the window mode the toggle saves through the mode's save action, one
// save at a time with the window's, and never writes the file past it.
TEST(TrayMenu, ToggleSavesThroughTheGivenSaveAction) {
    ScratchSettings s;
    auto e = engine::Engine::create(quietConfig(true));
    std::vector<bool> saved;
    TrayActions actions;
    actions.save = [&] { saved.push_back(e->Config().Offer); };
    trayClick(trayItem::offer, *e, actions);
    trayClick(trayItem::offer, *e, actions);
    EXPECT_EQ(saved, (std::vector<bool>{false, true}));
    EXPECT_FALSE(s.savedOffer().has_value());
}

TEST(TrayMenu, FailedSaveIsLoggedOnce) {
    testing::ScratchDir dir;
    // A file where the configuration folder should be: nothing can be written.
    ASSERT_TRUE(platform::writeFile(dir / "config", toBytes("x"), 0600));
    testing::ScopedEnv env("XDG_CONFIG_HOME", dir / "config");
    testing::ScopedEnv appData("APPDATA", dir / "config");
    auto e = engine::Engine::create(quietConfig(true));
    toggleOffer(*e);
    EXPECT_FALSE(e->Config().Offer);  // the engine keeps the new value
    EXPECT_EQ(countLogLines(*e, "Einstellungen nicht gespeichert: "), 1);
}

TEST(TrayMenu, ClickActions) {
    struct Case {
        trayItem item;
        int opens, quits;
        bool offerAfter;
    };
    const Case cases[] = {
        {trayItem::open, 1, 0, true},
        {trayItem::quit, 0, 1, true},
        {trayItem::status, 0, 0, true},
        {trayItem::offer, 0, 0, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.item));
        ScratchSettings s;
        auto e = engine::Engine::create(quietConfig(true));
        int opens = 0, quits = 0;
        trayClick(tc.item, *e, {[&] { opens++; }, [&] { quits++; }});
        EXPECT_EQ(opens, tc.opens);
        EXPECT_EQ(quits, tc.quits);
        EXPECT_EQ(e->Config().Offer, tc.offerAfter);
        // Only the toggle saves here: the quit action saves for itself.
        EXPECT_EQ(s.savedOffer().has_value(), tc.item == trayItem::offer);
    }
}

// Clicks wait while one is in progress, up to a bound; later ones are
// dropped, none of the kept ones is lost.
TEST(TrayMenu, ClickTaskRunsOneAtATime) {
    auto e = engine::Engine::create(quietConfig(true));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> opens{0}, running{0}, overlap{0};
    TrayActions actions;
    actions.open = [&] {
        if (running.fetch_add(1) != 0) overlap++;
        opens++;
        released.wait();
        running--;
    };
    auto clicks = trayClicks::start(e, actions);
    ASSERT_TRUE(clicks);
    ASSERT_TRUE((*clicks)->post(trayItem::open));
    ASSERT_TRUE(testing::eventually([&] { return opens.load() == 1; }));
    for (size_t i = 0; i < trayClicks::maxWaiting; i++)
        EXPECT_TRUE((*clicks)->post(trayItem::open));
    EXPECT_FALSE((*clicks)->post(trayItem::open));
    release.set_value();
    EXPECT_TRUE(
        testing::eventually([&] { return opens.load() == int(1 + trayClicks::maxWaiting); }));
    EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
}  // namespace vq::ui
