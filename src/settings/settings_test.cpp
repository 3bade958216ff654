/*
 * Checks the settings file from both sides: what loading makes of good, odd and broken text, and
 * the exact text and permissions that saving produces. Loading returns a usable configuration in
 * each case, so the tests look at the problem text and the folder's contents to tell a good file
 * from one that was moved aside. Files live in scratch folders, and the path test sets the
 * environment variables it depends on.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "testing/testing.h"

namespace vq::settings {
namespace {

// Sends text through a real file and back. Unusable text also comes back as the defaults, so this
// result alone cannot show whether a file was accepted.
engine::Config readBack(const std::string& text) {
    testing::ScratchDir dir;
    const std::string path = dir / "settings.json";
    EXPECT_TRUE(platform::writeFile(path, toBytes(text), 0600));
    return loadSettingsFrom(path);
}

TEST(Settings, Reading) {
    // The expected configurations start from the defaults and change only what the text sets, so
    // members ignored by the reader must still equal the defaults.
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
    // A present but empty list is a different value from an absent one, and the comparison below
    // tells them apart.
    emptyPeers.Peers = std::vector<std::string>{};
    engine::Config onePeers = defaults;
    onePeers.Peers = std::vector<std::string>{"10.0.0.5", "[::1]:7000"};
    struct Case {
        const char* name;
        std::string text;
        engine::Config want;
    };
    // One member of the wrong type discards the whole file: with "peers":"a,b" the valid
    // "offer":false is lost too. An empty relay or channel means the default, as null does.
    // GameAddr and advertiseTo are passed over like the unknown colour, so the full case keeps
    // their default values.
    const Case cases[] = {
        {"only offer", R"({"offer": false})", offerOff},
        {"empty relay and channel", R"({"relay":"","channel":"","offer":false})", offerOff},
        {"not json", "{offer: false", defaults},
        {"offer as text", R"({"offer":"false"})", defaults},
        {"peers not a list", R"({"peers":"a,b","offer":false})", defaults},
        {"nulls keep defaults", R"({"relay":null,"peers":null,"offer":null})", defaults},
        {"any case, unknown keys",
         R"({"RELAY":"relay.example:7112","Channel":"clan","PASS":"geheim",
          "peers":["10.0.0.5","[::1]:7000"],"gamedll":"C:\\Games\\Warcraft III\\Game.dll",
          "GameAddr":"1.2.3.4:1","advertiseTo":"1.2.3.4:2","colour":"blue"})",
         full},
        {"empty peer list", R"({"peers":[]})", emptyPeers},
        // Blank entries name no peer: they would probe the own game at ":6112".
        {"blank peers skipped", R"({"peers":["", " \t", null, "10.0.0.5", "[::1]:7000", ""]})",
         onePeers},
        {"only blank peers", R"({"peers":[""," "]})", emptyPeers},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(readBack(tc.text), tc.want);
    }
    // An empty path and a missing file both give the defaults.
    EXPECT_EQ(loadSettingsFrom(""), defaults);
    EXPECT_EQ(loadSettingsFrom("/nonexistent/settings.json"), defaults);
}

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// A file that exists but cannot be used is moved aside before the first save
// could replace it, and the caller is told where it went.
TEST(Settings, UnusableFileIsKeptAside) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: a folder in the file's place
        std::string why;
    };
    // The reason is the part of the German sentence that stands in parentheses. {path} is a
    // placeholder, because the scratch folder is known only inside the loop.
    const Case cases[] = {
        {"not json", "{offer: false", "invalid JSON"},
        {"offer as text", R"({"pass":"geheim","offer":"false"})",
         "invalid settings: bad value for \"offer\""},
        {"peers not a list", R"({"peers":"a,b"})", "invalid settings: bad value for \"peers\""},
        {"not an object", R"(["relay"])", "invalid settings: not an object"},
    // Each system's own words for a folder opened as a file.
#if defined(_WIN32)
        {"unreadable", std::nullopt, "open {path}: permission denied"},
#else
        {"unreadable", std::nullopt, "read {path}: is a directory"},
#endif
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::ScratchDir dir;
        const std::string path = dir / "settings.json";
        const std::string kept = path + ".unusable";
        if (tc.text) {
            ASSERT_TRUE(platform::writeFile(path, toBytes(*tc.text), 0600));
        } else {
            // A folder cannot be read as a file, which gives the unreadable case without relying
            // on permissions.
            fs::create_directory(path);
        }
        std::string why = tc.why;
        // The 6 is the length of "{path}"; reasons without the placeholder stay as they are.
        if (auto at = why.find("{path}"); at != std::string::npos) why.replace(at, 6, path);

        std::string problem;
        EXPECT_EQ(loadSettingsFrom(path, &problem), engine::defaultConfig());
        EXPECT_EQ(problem, "Die Einstellungsdatei " + path + " war nicht verwendbar (" + why +
                               ") und liegt jetzt unter " + kept +
                               "; es gelten die Standardeinstellungen");
        // The window saves right away; the user's file survives it as it was.
        Status saved = saveSettingsTo(path, engine::defaultConfig());
        ASSERT_TRUE(saved) << saved.error().msg;
        if (tc.text) {
            // Compared after the save, so this proves both that the move kept the bytes and that
            // the save did not touch the moved file.
            EXPECT_EQ(toString(*platform::readFile(kept)), *tc.text);
            EXPECT_TRUE(testing::hasMode(kept, fs::perms(0600)));
        } else {
            EXPECT_TRUE(fs::is_directory(kept));
        }
        EXPECT_EQ(loadSettingsFrom(path), engine::defaultConfig());
        // Exactly these two names may exist: saving leaves no temporary file behind, and the
        // second load did not move the good file.
        EXPECT_EQ(names(dir.path()),
                  (std::vector<std::string>{"settings.json", "settings.json.unusable"}));
    }
}

TEST(Settings, KeptFilesAreNeverOverwritten) {
    testing::ScratchDir dir;
    const std::string path = dir / "settings.json";
    // Each load moves the file away, so the next round writes a fresh one at the same path. The
    // kept names run .unusable, .unusable.2, .unusable.3; there is no .1.
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        const std::string text = "broken " + std::to_string(round);
        ASSERT_TRUE(platform::writeFile(path, toBytes(text), 0600));
        std::string problem;
        loadSettingsFrom(path, &problem);
        const std::string kept =
            path + ".unusable" + (round == 1 ? "" : "." + std::to_string(round));
        EXPECT_NE(problem.find("liegt jetzt unter " + kept + ";"), std::string::npos) << problem;
        EXPECT_EQ(toString(*platform::readFile(kept)), text);
    }
    // Looks at the first kept file again after two more moves, since a reused name would show up
    // here.
    EXPECT_EQ(toString(*platform::readFile(path + ".unusable")), "broken 1");
}

TEST(Settings, UsableOrMissingFileIsNoProblem) {
    // A top-level null and an empty object are usable files that set nothing, so they must not be
    // moved.
    const char* texts[] = {R"({"offer": false})", "null", "  {}  "};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        testing::ScratchDir dir;
        const std::string path = dir / "settings.json";
        ASSERT_TRUE(platform::writeFile(path, toBytes(text), 0600));
        // A marker text instead of an empty string shows that a good load leaves the caller's
        // variable alone rather than clearing it.
        std::string problem = "unchanged";
        loadSettingsFrom(path, &problem);
        EXPECT_EQ(problem, "unchanged");
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.json"});
    }
    testing::ScratchDir dir;
    std::string problem;
    EXPECT_EQ(loadSettingsFrom(dir / "settings.json", &problem), engine::defaultConfig());
    EXPECT_EQ(problem, "");
    // Loading a missing file must not create it.
    EXPECT_TRUE(names(dir.path()).empty());
}

// When no name is free the file stays where it is, and the sentence says so.
TEST(Settings, NoFreeNameLeavesTheFileInPlace) {
    testing::ScratchDir dir;
    const std::string path = dir / "settings.json";
    ASSERT_TRUE(platform::writeFile(path, toBytes("{"), 0600));
    ASSERT_TRUE(platform::writeFile(path + ".unusable", {}, 0600));
    // With the plain .unusable this takes all 999 names that may be tried; leaving out one would
    // let the move succeed.
    for (int n = 2; n <= 999; n++) {
        ASSERT_TRUE(platform::writeFile(path + ".unusable." + std::to_string(n), {}, 0600));
    }
    std::string problem;
    EXPECT_EQ(loadSettingsFrom(path, &problem), engine::defaultConfig());
    EXPECT_EQ(problem, "Die Einstellungsdatei " + path +
                           " ist nicht verwendbar (invalid JSON) und konnte nicht beiseitegelegt "
                           "werden (" +
                           path + ".unusable bis " + path +
                           ".unusable.999 sind alle belegt); es gelten die Standardeinstellungen");
    // The original must survive even when it could not be moved.
    EXPECT_EQ(toString(*platform::readFile(path)), "{");
}

TEST(Settings, WritingExactFileOwnerOnly) {
    testing::ScratchDir dir;
    // Neither velloquin nor sub exists yet, so saving has to create the whole chain of folders.
    const std::string path = dir / "velloquin/sub/settings.json";
    engine::Config c = engine::defaultConfig();
    c.Pass = "<&>";
    // Set to a value that is absent from the expected text below: GameAddr is not stored in the
    // file.
    c.GameAddr = "never:1";
    Status saved = saveSettingsTo(path, c);
    ASSERT_TRUE(saved) << saved.error().msg;
    EXPECT_EQ(toString(*platform::readFile(path)),
              "{\n"
              "  \"relay\": \"localhost:7112\",\n"
              "  \"channel\": \"public\",\n"
              "  \"pass\": \"\\u003c\\u0026\\u003e\",\n"
              "  \"offer\": true,\n"
              "  \"peers\": null,\n"
              "  \"gameDll\": \"\"\n"
              "}");
    // The file holds a password and is limited to its owner, while the created folder gets the
    // ordinary 0755.
    EXPECT_TRUE(testing::hasMode(path, fs::perms(0600)));
    EXPECT_TRUE(testing::hasMode(dir / "velloquin", fs::perms(0755)));

    // The three states of the list have three spellings: null when absent, [] when empty, and one
    // entry per line otherwise.
    c.Peers = std::vector<std::string>{};
    EXPECT_NE(encodeSettings(c).find("\"peers\": [],"), std::string::npos);
    c.Peers = std::vector<std::string>{"a", "b"};
    EXPECT_NE(encodeSettings(c).find("\"peers\": [\n    \"a\",\n    \"b\"\n  ],"),
              std::string::npos);
    // Both an absent and an empty list read back as no peers to use.
    for (auto peers :
         {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
        c.Peers = peers;
        ASSERT_TRUE(saveSettingsTo(path, c));
        EXPECT_TRUE(engine::peersOf(loadSettingsFrom(path)).empty());
    }
    // An encrypted relay's address stays as typed, key and all.
    c.Relay = "relay.example:7112#ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP=";
    // The characters #, +, / and = must reach the file unescaped, unlike <, > and & in the
    // password above.
    ASSERT_TRUE(saveSettingsTo(path, c));
    EXPECT_NE(toString(*platform::readFile(path)).find("\"relay\": \"" + c.Relay + "\""),
              std::string::npos);
    EXPECT_EQ(loadSettingsFrom(path).Relay, c.Relay);
}

TEST(Settings, PathFollowsTheConfigurationFolder) {
#ifdef _WIN32  // the roaming application-data folder
    testing::ScopedEnv appData("APPDATA", "C:\\Users\\Spieler\\AppData\\Roaming");
    // The folder name is joined with a forward slash even after backslashes, and the comparison is
    // textual.
    EXPECT_EQ(settingsPath(), "C:\\Users\\Spieler\\AppData\\Roaming/velloquin/settings.json");
    return;
#endif
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/vq-xdg");
    EXPECT_EQ(settingsPath(), "/tmp/vq-xdg/velloquin/settings.json");
    // With XDG_CONFIG_HOME unset, the path falls back to .config below HOME.
    testing::ScopedEnv none("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/spieler");
    EXPECT_EQ(settingsPath(), "/home/spieler/.config/velloquin/settings.json");
}

}  // namespace
}  // namespace vq::settings
