/*
 * Checks where the tray icon's file goes and what it holds, without a desktop. Each case builds
 * its own scratch folder and points XDG_RUNTIME_DIR, and for the folder choice also TMPDIR, into
 * it before calling the code under test, which reads the environment. The folder test plants an
 * unsuitable entry and expects the next choice; the PNG test writes the icon twice per theme and
 * decodes the result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "testing/png.h"
#include "testing/testing.h"
#include "ui/icon.h"
#include "ui/tray_linux.h"

namespace vq::ui {
namespace {

namespace fs = std::filesystem;

// Reads the mode without following a link, so a link to an owner-only folder would not pass for
// one here.
fs::perms permsOf(const std::string& p) {
    return fs::symlink_status(p).permissions();
}

// Where the icon goes, with the runtime and temp folders in a scratch folder
// and what a case puts there first.
TEST(TrayIconFile, Folder) {
    // The effective user id goes into the name: for uid 1000 it is "velloquin-1000".
    const std::string uidName = "velloquin-" + std::to_string(::geteuid());
    struct Case {
        const char* name;
        // $XDG_RUNTIME_DIR: "abs" for scratch/run, "rel" for "run", "" for unset.
        const char* runtimeDir;
        // Runs once run and tmp exist and the environment is set; an empty function leaves the
        // folders bare.
        std::function<void(const testing::ScratchDir&)> prepare;
        const char* want;  // relative to the scratch folder: "tmp/uid" for tmp/velloquin-<uid>,
                           // "random" for a fresh folder with another name
    };
    const Case cases[] = {
        {"runtime folder", "abs", nullptr, "run/velloquin"},
        {"runtime folder already there", "abs",
         [](const testing::ScratchDir& s) {
             fs::create_directory(s / "run/velloquin");
             // The mode is set explicitly because create_directory's result depends on the umask:
             // with 022 it would be 0755, which others can read.
             fs::permissions(s / "run/velloquin", fs::perms::owner_all);
         },
         "run/velloquin"},
        {"no runtime folder", "", nullptr, "tmp/uid"},
        {"relative runtime folder", "rel", nullptr, "tmp/uid"},
        {"runtime entry is a link", "abs",
         [](const testing::ScratchDir& s) {
             fs::create_directory(s / "elsewhere");
             // The target itself is owner-only, so being a link is the one reason left to turn the
             // entry down.
             fs::permissions(s / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(s / "elsewhere", s / "run/velloquin");
         },
         "tmp/uid"},
        {"runtime entry open to others", "abs",
         [](const testing::ScratchDir& s) {
             fs::create_directory(s / "run/velloquin");
             fs::permissions(s / "run/velloquin", fs::perms::all);
         },
         "tmp/uid"},
        {"runtime entry is a file", "abs",
         [](const testing::ScratchDir& s) {
             ASSERT_TRUE(platform::writeFile(s / "run/velloquin", toBytes("x"), 0600));
         },
         "tmp/uid"},
        {"temp name taken by a link", "",
         [&](const testing::ScratchDir& s) {
             fs::create_directory(s / "elsewhere");
             fs::permissions(s / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(s / "elsewhere", s / ("tmp/" + uidName));
         },
         "random"},
        {"temp name readable by others", "",
         [&](const testing::ScratchDir& s) {
             fs::create_directory(s / ("tmp/" + uidName));
             // Mode 0750 gives the group no write access, so this case shows that reading alone
             // rules a folder out.
             fs::permissions(s / ("tmp/" + uidName),
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         },
         "random"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::ScratchDir s;
        fs::create_directory(s / "run");
        fs::permissions(s / "run", fs::perms::owner_all);
        fs::create_directory(s / "tmp");
        // Stays empty for "", which leaves the variable unset rather than set to an empty string.
        std::optional<std::string> run;
        if (std::string(tc.runtimeDir) == "abs") run = s / "run";
        if (std::string(tc.runtimeDir) == "rel") run = "run";
        testing::ScopedEnv runEnv("XDG_RUNTIME_DIR", run);
        testing::ScopedEnv tmpEnv("TMPDIR", s / "tmp");
        if (tc.prepare) tc.prepare(s);

        auto dir = trayIconFolder();
        ASSERT_TRUE(dir) << dir.error().msg;
        const std::string want = tc.want;
        if (want == "random") {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(dir->rfind(s / "tmp/velloquin-", 0), 0u) << *dir;
            // The uid name has the same prefix, so the taken folder has to be excluded separately.
            EXPECT_NE(*dir, s / ("tmp/" + uidName));
        } else {
            // With uid 1000, "tmp/uid" becomes tmp/velloquin-1000; other values are already paths
            // below the scratch folder.
            EXPECT_EQ(*dir, s / (want == "tmp/uid" ? "tmp/" + uidName : want));
        }
        EXPECT_FALSE(fs::is_symlink(*dir));
        // Exactly 0700, whether the folder was there before or has just been made.
        EXPECT_EQ(permsOf(*dir), fs::perms::owner_all);
    }
}

TEST(TrayIconFile, WritesTheGlyphAsPNG) {
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        testing::ScratchDir s;
        fs::create_directory(s / "run");
        fs::permissions(s / "run", fs::perms::owner_all);
        testing::ScopedEnv runEnv("XDG_RUNTIME_DIR", s / "run");
        // Picks the theme through the environment, so the outcome does not depend on the panel of
        // the machine running the test.
        testing::ScopedEnv iconEnv(trayIconEnv, theme);
        for (int i = 0; i < 2; i++) {  // a second start finds the file there
            auto path = writeTrayIcon();
            ASSERT_TRUE(path) << path.error().msg;
            EXPECT_EQ(*path, s / fmt::format("run/velloquin/tray-{}.png", theme));
            auto data = platform::readFile(*path);
            ASSERT_TRUE(data);
            auto img = testing::decodePNG(*data);
            ASSERT_TRUE(img);
            EXPECT_EQ(img->width, trayIconSize);
            EXPECT_EQ(img->height, trayIconSize);
            const rgba c = std::string(theme) == "light" ? lightTrayColor : darkTrayColor;
            EXPECT_EQ(img->at(9, 19),
                      (testing::Pixel{c.r, c.g, c.b, 255}));  // a tower crosses the deck
            // The corner lies outside the glyph and must stay transparent, or the panel would show
            // a filled square.
            EXPECT_EQ(img->at(0, 0).a, 0);
        }
    }
}

}  // namespace
}  // namespace vq::ui
