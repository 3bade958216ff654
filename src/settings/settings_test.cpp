#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "testing/testing.h"

namespace vq::settings {
namespace {

engine::Config readBack(const std::string& text) {
    testing::ScratchDir dir;
    const std::string path = dir / "settings.json";
    EXPECT_TRUE(platform::writeFile(path, toBytes(text), 0600));
    return loadSettingsFrom(path);
}

TEST(Settings, Reading) {
    const engine::Config defaults = engine::defaultConfig();
    engine::Config offerOff = defaults;
    offerOff.Offer = false;
    engine::Config full = defaults;
    full.Relay = "relay.example:7112";
    full.Channel = "clan";
    full.Pass = "geheim";
    full.Peers = std::vector<std::string>{"10.0.0.5", "[::1]:7000"};
    full.GameDLL = "C:\\Games\\Warcraft III\\Game.dll";
    engine::Config emptyPeers = defaults;
    emptyPeers.Peers = std::vector<std::string>{};
    struct Case {
        const char* name;
        std::string text;
        engine::Config want;
    };
    const Case cases[] = {
        {"only offer", R"({"offer": false})", offerOff},
        {"empty relay and channel", R"({"relay":"","channel":"","offer":false})", offerOff},
        {"not json", "{offer: false", defaults},
        {"offer as text", R"({"offer":"false"})", defaults},
        {"peers not a list", R"({"peers":"a,b","offer":false})", defaults},
        {"nulls keep defaults", R"({"relay":null,"peers":null,"offer":null})", defaults},
        {"any case, unknown keys", R"({"RELAY":"relay.example:7112","Channel":"clan","PASS":"geheim",
          "peers":["10.0.0.5","[::1]:7000"],"gamedll":"C:\\Games\\Warcraft III\\Game.dll",
          "GameAddr":"1.2.3.4:1","advertiseTo":"1.2.3.4:2","colour":"blue"})", full},
        {"empty peer list", R"({"peers":[]})", emptyPeers},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(readBack(tc.text), tc.want);
    }
    EXPECT_EQ(loadSettingsFrom(""), defaults);
    EXPECT_EQ(loadSettingsFrom("/nonexistent/settings.json"), defaults);
}

TEST(Settings, WritingExactFileOwnerOnly) {
    testing::ScratchDir dir;
    const std::string path = dir / "velloquin/sub/settings.json";
    engine::Config c = engine::defaultConfig();
    c.Pass = "<&>";
    c.GameAddr = "never:1";
    ASSERT_TRUE(saveSettingsTo(path, c));
    EXPECT_EQ(toString(*platform::readFile(path)),
              "{\n"
              "  \"relay\": \"localhost:7112\",\n"
              "  \"channel\": \"public\",\n"
              "  \"pass\": \"\\u003c\\u0026\\u003e\",\n"
              "  \"offer\": true,\n"
              "  \"peers\": null,\n"
              "  \"gameDll\": \"\"\n"
              "}");
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(dir / "velloquin").permissions() & fs::perms::all, fs::perms(0755));

    c.Peers = std::vector<std::string>{};
    EXPECT_NE(encodeSettings(c).find("\"peers\": [],"), std::string::npos);
    c.Peers = std::vector<std::string>{"a", "b"};
    EXPECT_NE(encodeSettings(c).find("\"peers\": [\n    \"a\",\n    \"b\"\n  ],"), std::string::npos);
    // Both an absent and an empty list read back as no peers to use.
    for (auto peers : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
        c.Peers = peers;
        ASSERT_TRUE(saveSettingsTo(path, c));
        EXPECT_TRUE(engine::peersOf(loadSettingsFrom(path)).empty());
    }
}

TEST(Settings, PathFollowsTheConfigurationFolder) {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/vq-xdg");
    EXPECT_EQ(settingsPath(), "/tmp/vq-xdg/velloquin/settings.json");
    testing::ScopedEnv none("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/spieler");
    EXPECT_EQ(settingsPath(), "/home/spieler/.config/velloquin/settings.json");
}

}  // namespace
}  // namespace vq::settings
