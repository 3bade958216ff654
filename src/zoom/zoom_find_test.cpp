/*
 * Runs the search for Game.dll over small trees of real files in scratch folders. makeFiles lays
 * out a tree, findGameDLLIn or findGameDLL walks it, and the path that comes back is compared as
 * text. Where order matters a tree holds several matching files, so the expected path shows which
 * one the walk reached first. The last test touches no files and checks the list of roots alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "testing/testing.h"
#include "zoom/zoom.h"

namespace vq::zoom {
namespace {

namespace fs = std::filesystem;

// Creates the files (with their folders) under root.
void makeFiles(const std::string& root, std::initializer_list<std::string> files) {
    for (const std::string& f : files) {
        const fs::path p = platform::fsPath(root) / platform::fsPath(f);
        fs::create_directories(p.parent_path());
        // A failed ASSERT_TRUE leaves makeFiles only; the calling test goes on.
        ASSERT_TRUE(platform::writeFile(platform::pathText(p), toBytes("dll"), 0644));
    }
}

// Whether the folder's file system takes "x" and "X" for one name.
bool caseInsensitive(const testing::ScratchDir& dir) {
    makeFiles(dir / "case", {"x"});
    const bool one = fs::exists(platform::fsPath(dir / "case/X"));
    // The probe file must be gone before the test lays out its own tree in the same folder.
    fs::remove_all(platform::fsPath(dir / "case"));
    return one;
}

TEST(FindGameDLL, Walk) {
    struct Case {
        const char* name;
        // Holds no copies of the strings: the array behind it lives as long as cases because Case
        // is an aggregate initialised in place. A constructor would leave it dangling.
        std::initializer_list<std::string> files;
        std::string want;            // relative to the root; empty for no hit
        bool caseSensitive = false;  // needs "b" and "B" to be two folders
    };
    // Names sort by character code: B (0x42) before a (0x61), a before a0, Game.dll before x. So
    // a/z/z is searched to its end before a0 is entered.
    const Case cases[] = {
        {"upper case name under Warcraft III",
         {"Blizzard/Warcraft III/GAME.DLL"},
         "Blizzard/Warcraft III/GAME.DLL"},
        {"no warcraft in the path", {"Other Game/Game.dll", "Warcraft III/Game.exe"}, ""},
        {"a folder called Game.dll is no hit", {"warcraft/Game.dll/readme.txt"}, ""},
        {"lexical order, upper case first",
         {"b/warcraft/Game.dll", "a/warcraft/Game.dll", "B/WARCRAFT/Game.dll"},
         "B/WARCRAFT/Game.dll",
         true},
        {"depth first",
         {"a/z/z/warcraft/Game.dll", "a0/warcraft/Game.dll"},
         "a/z/z/warcraft/Game.dll"},
        {"files and folders in one order",
         {"a/warcraft/x/Game.dll", "a/warcraft/Game.dll"},
         "a/warcraft/Game.dll"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::ScratchDir dir;
        if (tc.caseSensitive && caseInsensitive(dir)) continue;  // as on Windows
        makeFiles(dir.path(), tc.files);
        EXPECT_EQ(findGameDLLIn({dir.path()}), tc.want.empty() ? "" : dir / tc.want);
    }
}

TEST(FindGameDLL, RootIsPartOfThePath) {
    testing::ScratchDir dir;
    // The file's own folder adds nothing to match; "warcraft" comes from the root's name alone.
    const std::string root = dir / "WarCraft Install";
    makeFiles(root, {"Game.dll"});
    EXPECT_EQ(findGameDLLIn({root}), dir / "WarCraft Install/Game.dll");
}

TEST(FindGameDLL, RootsInOrderMissingOnesSkipped) {
    testing::ScratchDir dir;
    makeFiles(dir / "empty", {"Warcraft/Game.exe"});
    makeFiles(dir / "first", {"Warcraft/Game.dll"});
    makeFiles(dir / "second", {"Warcraft/Game.dll"});
    EXPECT_EQ(findGameDLLIn({dir / "missing", dir / "empty", dir / "first", dir / "second"}),
              dir / "first/Warcraft/Game.dll");
    EXPECT_EQ(findGameDLLIn({dir / "missing"}), "");
    EXPECT_EQ(findGameDLLIn({}), "");
}

TEST(FindGameDLL, SymbolicLinksAreNotFollowed) {
    testing::ScratchDir dir;
    makeFiles(dir / "outside", {"Warcraft/Game.dll"});
    makeFiles(dir / "root", {"z/Warcraft/Game.dll"});
    std::error_code ec;
    // The link sorts before z, so a walk that followed it would return the file behind a-link
    // first.
    fs::create_directory_symlink(dir / "outside", dir / "root/a-link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_EQ(findGameDLLIn({dir / "root"}), dir / "root/z/Warcraft/Game.dll");
    // A root that is itself a link is not entered either.
    fs::create_directory_symlink(dir / "outside", dir / "link-root");
    EXPECT_EQ(findGameDLLIn({dir / "link-root"}), "");
}

TEST(FindGameDLL, UnreadableFolderIsSkipped) {
    testing::ScratchDir dir;
    makeFiles(dir.path(), {"a/Warcraft/Game.dll", "b/Warcraft/Game.dll"});
    fs::permissions(dir / "a", fs::perms::none);
    std::error_code ec;
    // Mode none does not stop every user, so the expected path depends on whether this open
    // failed.
    fs::directory_iterator probe(dir / "a", ec);  // a privileged user can still read it
    const std::string want = ec ? dir / "b/Warcraft/Game.dll" : dir / "a/Warcraft/Game.dll";
    EXPECT_EQ(findGameDLLIn({dir.path()}), want);
    // Without its permissions back, the folder's contents could not be deleted.
    fs::permissions(dir / "a", fs::perms::owner_all);
}

TEST(FindGameDLL, SearchesUnderHome) {
    testing::ScratchDir dir;
    makeFiles(dir / ".wine/drive_c", {"Program Files/Warcraft III/Game.dll"});
    // A real install cannot disturb the result: the system folders come after both home folders,
    // and each search here has a hit under home.
    testing::ScopedEnv home("HOME", dir.path());
    testing::ScopedEnv profile("USERPROFILE", dir.path());  // Windows' home
    EXPECT_EQ(findGameDLL(), dir / ".wine/drive_c/Program Files/Warcraft III/Game.dll");
    makeFiles(dir / "Games", {"Warcraft III/Game.dll"});
    EXPECT_EQ(findGameDLL(), dir / "Games/Warcraft III/Game.dll");
}

TEST(FindGameDLL, Roots) {
    using testing::nativePath;
    EXPECT_EQ(gameDLLRoots(nativePath("/home/p")),
              (std::vector<std::string>{
                  nativePath("/home/p/Games"), nativePath("/home/p/.wine/drive_c"),
                  "C:\\Program Files (x86)", "C:\\Program Files", "/Applications"}));
    // An empty home must give "Games", not "/Games".
    EXPECT_EQ(gameDLLRoots("")[0], "Games");
    EXPECT_EQ(gameDLLRoots("")[1], nativePath(".wine/drive_c"));
}

}  // namespace
}  // namespace vq::zoom
