/*
 * Runs patching, restoring and reading back of the camera distance on small made-up DLLs in
 * scratch folders. fakeDLL builds the bytes for a given camera and view value, so it supplies both
 * the input of a test and the exact bytes expected after a patch. Dir puts such a file on disk;
 * after the call the tests compare the DLL, the backup beside it and often the folder's list of
 * names. Several tests patch once first, because that patch creates the backup their later steps
 * rely on. Error texts are compared whole, so a changed wording has to be changed here too.
 */
#include "zoom/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/files.h"
#include "testing/testing.h"

namespace vq::zoom {
namespace {

namespace fs = std::filesystem;

// more must not be b itself: insert may not take its range from the vector it grows.
void append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// A stand-in for Game.dll: some filler, the camera instructions, then the
// view instructions, each behind a few other bytes. The filler holds
// C7 45 FC with values that currentZoom must pass over: one out of range,
// one in range but only once.
Bytes fakeDLL(float camera = 1650, float view = 5000, int cameras = 4, int views = 4) {
    // The space ends the escape \x90; a hex digit in its place would be read as part of the
    // number.
    Bytes b = toBytes("MZ\x90 not really a DLL");
    append(b, movFloat(1.0f));
    append(b, movFloat(1700.5f));
    for (int i = 0; i < cameras; i++) {
        append(b, {0x55, 0x8B, 0xEC, uint8_t(i)});
        append(b, movFloat(camera));
    }
    for (int i = 0; i < views; i++) {
        // For i = 0 the bytes run 90 C7 45 C7 45 FC: a broken start of the prefix leads straight
        // into a real one. A search that jumps behind the first C7 45 FC mismatch by a whole
        // prefix would miss this instruction.
        append(b, {0x90, uint8_t(0xC7 + i), 0x45});
        append(b, movFloat(view));
    }
    append(b, toBytes("trailing bytes"));
    return b;
}

// The names in a folder, to see that nothing else (backups, temporary
// files) was left behind.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives the names in no fixed order, so they are sorted before being
    // compared with a literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// The folder of one test with its Game.dll. dir has to stay the first member: dll and backup are
// built from it, and members are initialised in the order of their declaration.
struct Dir {
    testing::ScratchDir dir;
    std::string dll = dir / "Game.dll";
    std::string backup = dir / "Game.dll.velloquin-orig";

    explicit Dir(const Bytes& contents = fakeDLL()) {
        // Written with 0644, so the 0755 expected after a first patch can only come from the
        // patch. EXPECT is used because ASSERT cannot return from a constructor.
        EXPECT_TRUE(platform::writeFile(dll, contents, 0644));
    }
    Bytes read(const std::string& path) const {
        auto b = platform::readFile(path);
        EXPECT_TRUE(b) << b.error().msg;
        // A failed read is already recorded as a test failure; empty bytes let the test run on to
        // its other checks.
        return b ? *b : Bytes{};
    }
};

TEST(Zoom, MovFloatBytes) {
    struct Case {
        float v;
        Bytes want;
    };
    // 1650 is 0x44CE4000 as a single; stored low byte first that is 00 40 CE 44 behind the three
    // opcode bytes.
    const Case cases[] = {
        {1650, {0xC7, 0x45, 0xFC, 0x00, 0x40, 0xCE, 0x44}},
        {5000, {0xC7, 0x45, 0xFC, 0x00, 0x40, 0x9C, 0x45}},
        {10000, {0xC7, 0x45, 0xFC, 0x00, 0x40, 0x1C, 0x46}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.v);
        EXPECT_EQ(movFloat(tc.v), tc.want);
    }
}

TEST(Zoom, FindAll) {
    struct Case {
        const char* name;
        std::string data, pattern;
        std::vector<size_t> want;
    };
    // After the hit at 0 the search goes on at 1, not behind the hit, which gives 0, 1, 2 for "aa"
    // in "aaaa". The pattern longer than the data guards the end of the loop: 2 - 3 in size_t
    // wraps to a huge number.
    const Case cases[] = {
        {"overlapping", "aaaa", "aa", {0, 1, 2}},
        {"at both ends", "abxab", "ab", {0, 3}},
        {"longer than data", "ab", "abc", {}},
        {"empty pattern", "abc", "", {}},
        {"none", "abc", "d", {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(findAll(toBytes(tc.data), toBytes(tc.pattern)), tc.want);
    }
}

TEST(Zoom, BackupSitsBesideTheDLL) {
    // The DLL has another name here on purpose: only its folder may reach the result.
    EXPECT_EQ(backupPath(testing::nativePath("/games/Warcraft III/game-copy.dll")),
              testing::nativePath("/games/Warcraft III/Game.dll.velloquin-orig"));
    // A bare file name has no folder, and the result must stay bare too, with no separator in
    // front.
    EXPECT_EQ(backupPath("Game.dll"), "Game.dll.velloquin-orig");
}

TEST(Zoom, PatchWritesCameraAndViewDistances) {
    struct Case {
        double distance;
        float camera, view;
    };
    // 3 × 1666.6 is 4999.8, still under the floor of 5000. For 3000.1 the view must be computed in
    // double: 9000.3 rounds to 9000.2998046875, while tripling the already rounded
    // 3000.10009765625 gives 9000.30029296875, halfway between two singles, and rounds to
    // 9000.30078125.
    const Case cases[] = {
        {3000, 3000, 9000},
        {1650, 1650, 5000},  // max(5000, 4950): the file equals the backup
        {1666.6, 1666.6f, 5000},
        {10000, 10000, 30000},
        {3000.1, 3000.1f, float(3 * 3000.1)},  // each rounded once, from the double
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.distance);
        Dir d;
        Status st = patchZoom(d.dll, tc.distance);
        ASSERT_TRUE(st) << st.error().msg;
        EXPECT_EQ(d.read(d.dll), fakeDLL(tc.camera, tc.view));
        EXPECT_EQ(d.read(d.backup), fakeDLL());
        EXPECT_TRUE(testing::hasMode(d.dll, fs::perms(0755)));
        EXPECT_TRUE(testing::hasMode(d.backup, fs::perms(0644)));
        EXPECT_EQ(names(d.dir.path()),
                  (std::vector<std::string>{"Game.dll", "Game.dll.velloquin-orig"}));
        auto now = currentZoom(d.dll);
        ASSERT_TRUE(now) << now.error().msg;
        // The file holds a single, so the value read back is the rounded camera value widened to
        // double, not the distance that was asked for.
        EXPECT_EQ(*now, double(tc.camera));
    }
    EXPECT_EQ(double(3000.1f), 3000.10009765625);
}

TEST(Zoom, RefusedDistancesWriteNothing) {
    // NaN compares false with everything, so a check written as "below the minimum or above the
    // maximum" would let it through. 10000.5 and 1649.9 lie just outside the two bounds.
    const double cases[] = {10000.5,
                            1649.9,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -3000,
                            0};
    for (double distance : cases) {
        SCOPED_TRACE(distance);
        Dir d;
        Status st = patchZoom(d.dll, distance);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg, "Zoom muss zwischen 1650 und 10000 liegen");
        EXPECT_EQ(d.read(d.dll), fakeDLL());
        // No backup either: the range check has to come before the step that writes it.
        EXPECT_EQ(names(d.dir.path()), std::vector<std::string>{"Game.dll"});
    }
}

TEST(Zoom, SecondPatchStartsFromTheBackup) {
    Dir d;
    ASSERT_TRUE(patchZoom(d.dll, 3000));
    // Whatever the DLL holds now, the backup is the starting point.
    ASSERT_TRUE(platform::writeFile(d.dll, fakeDLL(4000, 12000), 0755));
    // The DLL now holds 4000 and 12000, which is still a patch of the backup, so it is accepted;
    // its own values play no part in the result.
    ASSERT_TRUE(patchZoom(d.dll, 5000));
    EXPECT_EQ(d.read(d.dll), fakeDLL(5000, 15000));
    EXPECT_EQ(d.read(d.backup), fakeDLL());
}

TEST(Zoom, PatchedDLLWithoutBackupIsRefused) {
    Dir d;
    ASSERT_TRUE(patchZoom(d.dll, 3000));
    fs::remove(d.backup);
    // With the camera at 3000 the four 1650 instructions are gone, so the DLL cannot pass as the
    // original. If it did, its patched bytes would become the backup and a later restore would
    // bring back 3000.
    Status st = patchZoom(d.dll, 4000);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "Game.dll ist schon verändert und es gibt keine Sicherung; bitte das Original "
              "wiederherstellen");
    EXPECT_EQ(d.read(d.dll), fakeDLL(3000, 9000));
    EXPECT_EQ(names(d.dir.path()), std::vector<std::string>{"Game.dll"});
}

TEST(Zoom, UnexpectedInstructionCounts) {
    struct Case {
        const char* name;
        Bytes dll;
        std::optional<Bytes> backup;  // present before the patch
        std::string err;
        bool backupAfter;
    };
    // Without a backup, the camera count alone decides whether a DLL passes as unpatched: three
    // cameras stop it before anything is written, five views do not. With a backup equal to the
    // DLL that question is skipped, and the count made for the patch reports the three cameras.
    const Case cases[] = {
        {"three cameras, no backup", fakeDLL(1650, 5000, 3, 4), std::nullopt,
         "Game.dll ist schon verändert und es gibt keine Sicherung; bitte das Original "
         "wiederherstellen",
         false},
        {"backup with three cameras", fakeDLL(1650, 5000, 3, 4), fakeDLL(1650, 5000, 3, 4),
         "unerwartete Game.dll: 3 Kamera-Distanzen, 4 Sichtweiten gefunden", true},
        // The backup is written before the view instructions are counted.
        {"five views, no backup", fakeDLL(1650, 5000, 4, 5), std::nullopt,
         "unerwartete Game.dll: 4 Kamera-Distanzen, 5 Sichtweiten gefunden", true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Dir d(tc.dll);
        if (tc.backup) {
            ASSERT_TRUE(platform::writeFile(d.backup, *tc.backup, 0644));
        }
        Status st = patchZoom(d.dll, 3000);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg, tc.err);
        // Whatever the step that failed, the DLL keeps its bytes; only the backup may be new.
        EXPECT_EQ(d.read(d.dll), tc.dll);
        EXPECT_EQ(fs::exists(d.backup), tc.backupAfter);
    }
}

TEST(Zoom, IsPatchOf) {
    const Bytes orig = fakeDLL();
    auto with = [&](size_t at, uint8_t byte) {
        Bytes b = orig;
        b[at] = byte;
        return b;
    };
    // The instruction is seven bytes: C7 45 FC, then the value. Adding 3 to its offset gives the
    // value's lowest byte.
    const size_t firstValue = findAll(orig, movFloat(1650))[0] + 3;
    const size_t lastView = findAll(orig, movFloat(5000))[3];
    const size_t otherValue = findAll(orig, movFloat(1700.5f))[0] + 3;
    struct Case {
        const char* name;
        Bytes dll;
        bool want;
    };
    // firstValue + 3 is the highest value byte (0x44 for 1650), so changing it is only another
    // distance. lastView + 7 is the first byte behind the last value and must match. The 1700.5
    // instruction has the same prefix, but its value is neither 1650 nor 5000 in orig, so it may
    // not differ. With one view instruction fewer the file is already ten bytes shorter.
    const Case cases[] = {
        {"the same bytes", orig, true},
        {"patched", fakeDLL(3000, 9000), true},
        {"only the camera values", fakeDLL(2000, 5000), true},
        {"a value byte", with(firstValue + 3, 0x47), true},
        {"a filler byte", with(0, 'N'), false},
        {"an instruction prefix", with(lastView, 0xC6), false},
        {"the byte after a value", with(lastView + 7, 'X'), false},
        {"the last byte", with(orig.size() - 1, 'X'), false},
        {"longer",
         [&] {
             Bytes b = orig;
             b.push_back(0);
             return b;
         }(),
         false},
        {"shorter", Bytes(orig.begin(), orig.end() - 1), false},
        {"the value of another instruction", with(otherValue, 0x45), false},
        {"a view instruction fewer", fakeDLL(1650, 5000, 4, 3), false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(isPatchOf(tc.dll, orig), tc.want);
    }
}

// A game update: a new, unpatched Game.dll in place of a patched one, the old
// backup still beside it.
Bytes updatedDLL(int version) {
    // Any version differs from fakeDLL in length. Versions 2 and 3 have the same length and differ
    // in one byte at the end, outside the camera and view values, so telling them apart takes a
    // comparison of the contents.
    Bytes b = fakeDLL();
    append(b, toBytes("version " + std::to_string(version)));
    return b;
}

TEST(Zoom, GameUpdateBecomesTheNewOriginal) {
    Dir d;
    ASSERT_TRUE(patchZoom(d.dll, 3000));
    // The second round starts from the state the first one left: version 2 is the backup and the
    // DLL is a patch of it.
    for (int version = 2; version <= 3; version++) {
        SCOPED_TRACE(version);
        const Bytes before = d.read(d.backup);
        ASSERT_TRUE(platform::writeFile(d.dll, updatedDLL(version), 0755));
        std::string note;
        Status st = patchZoom(d.dll, 4000, &note);
        ASSERT_TRUE(st) << st.error().msg;
        // The patch starts from the new DLL, never from the old backup.
        Bytes want = updatedDLL(version);
        // Old and new instructions are both seven bytes, so overwriting in place keeps the other
        // offsets valid.
        for (size_t off : findAll(want, movFloat(1650))) {
            const Bytes mov = movFloat(4000);
            std::copy(mov.begin(), mov.end(), want.begin() + off);
        }
        for (size_t off : findAll(want, movFloat(5000))) {
            const Bytes mov = movFloat(12000);
            std::copy(mov.begin(), mov.end(), want.begin() + off);
        }
        EXPECT_EQ(d.read(d.dll), want);
        EXPECT_EQ(d.read(d.backup), updatedDLL(version));
        // Version 2 pushes the first backup to ".1"; version 3 finds that taken and moves version
        // 2 to ".2".
        const std::string kept = d.backup + "." + std::to_string(version - 1);
        EXPECT_EQ(d.read(kept), before);  // never overwritten by a later update
        EXPECT_TRUE(testing::hasMode(kept, fs::perms(0644)));
        EXPECT_EQ(note,
                  "Game.dll wurde ersetzt (Spiel aktualisiert?): neue Sicherung angelegt, "
                  "die alte liegt jetzt unter " +
                      kept);
        // A further patch of the new DLL is an ordinary one.
        note.clear();
        // The DLL is now a patch of the new backup, so nothing more is set aside and the note
        // stays empty.
        ASSERT_TRUE(patchZoom(d.dll, 5000, &note));
        EXPECT_EQ(note, "");
    }
    EXPECT_EQ(d.read(d.backup + ".1"), fakeDLL());
    EXPECT_EQ(d.read(d.backup + ".2"), updatedDLL(2));
    // Restoring takes the current backup, version 3; the numbered ones are not used.
    ASSERT_TRUE(restoreZoom(d.dll));
    EXPECT_EQ(d.read(d.dll), updatedDLL(3));
    EXPECT_EQ(names(d.dir.path()),
              (std::vector<std::string>{"Game.dll", "Game.dll.velloquin-orig",
                                        "Game.dll.velloquin-orig.1", "Game.dll.velloquin-orig.2"}));
}

TEST(Zoom, ReplacedDLLThatIsChangedIsRefused) {
    struct Case {
        const char* name;
        Bytes dll;
    };
    // Neither a patch of the backup, since "v2" makes it longer, nor unpatched, since the camera
    // is 2500.
    Bytes otherPatch = fakeDLL(2500, 7500);
    append(otherPatch, toBytes("v2"));
    const Case cases[] = {
        {"patched by something else", otherPatch},
        {"three camera instructions", fakeDLL(1650, 5000, 3, 4)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Dir d;
        ASSERT_TRUE(patchZoom(d.dll, 3000));
        ASSERT_TRUE(platform::writeFile(d.dll, tc.dll, 0755));
        Status st = patchZoom(d.dll, 4000);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg, "Game.dll passt nicht zur Sicherung " + d.backup +
                                      " und ist selbst schon verändert; bitte das Original "
                                      "wiederherstellen");
        EXPECT_EQ(d.read(d.dll), tc.dll);
        // The backup is checked as well: taking this DLL as a new original would have moved the
        // good backup aside.
        EXPECT_EQ(d.read(d.backup), fakeDLL());
        EXPECT_EQ(names(d.dir.path()),
                  (std::vector<std::string>{"Game.dll", "Game.dll.velloquin-orig"}));
    }
}

TEST(Zoom, RestoreLeavesANewerDLLAlone) {
    struct Case {
        const char* name;
        std::optional<Bytes> dll;  // in place before the restore; none: removed
        Bytes want;                // the DLL afterwards
        std::string err, note;
    };
    // An empty err means the restore succeeds. The updated DLL is a success that writes nothing,
    // told apart from a real restore only by the note. With three cameras the DLL is neither a
    // patch of the backup nor unpatched, so the restore is refused.
    const Case cases[] = {
        {"patched", fakeDLL(3000, 9000), fakeDLL(), "", ""},
        {"removed", std::nullopt, fakeDLL(), "", ""},
        {"updated", updatedDLL(2), updatedDLL(2), "",
         "Game.dll ist unverändert und passt nicht zur Sicherung {} (Spiel aktualisiert?); "
         "nichts zurückgeschrieben"},
        {"updated and changed", fakeDLL(1650, 5000, 3, 4), fakeDLL(1650, 5000, 3, 4),
         "Game.dll passt nicht zur Sicherung {}; nichts zurückgeschrieben", ""},
    };
    // The messages contain the backup's path, which is known only once the scratch folder exists;
    // "{}" holds its place in the table. Text without "{}" comes back unchanged.
    auto withBackup = [](std::string text, const std::string& backup) {
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, backup);
        return text;
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Dir d;
        ASSERT_TRUE(patchZoom(d.dll, 3000));
        if (tc.dll) {
            ASSERT_TRUE(platform::writeFile(d.dll, *tc.dll, 0755));
        } else {
            // A missing DLL counts as restorable: there are no newer bytes that could be lost.
            fs::remove(d.dll);
        }
        std::string note;
        Status st = restoreZoom(d.dll, &note);
        EXPECT_EQ(st ? "" : st.error().msg, withBackup(tc.err, d.backup));
        EXPECT_EQ(note, withBackup(tc.note, d.backup));
        EXPECT_EQ(d.read(d.dll), tc.want);
        EXPECT_EQ(d.read(d.backup), fakeDLL());
        EXPECT_EQ(names(d.dir.path()),
                  (std::vector<std::string>{"Game.dll", "Game.dll.velloquin-orig"}));
    }
}

TEST(Zoom, RestoreBringsBackTheOriginal) {
    Dir d;
    ASSERT_TRUE(patchZoom(d.dll, 3000));
    Status st = restoreZoom(d.dll);
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(d.read(d.dll), fakeDLL());
    // The restored DLL gets the mode of a patched one, not the 0644 of the backup its bytes come
    // from.
    EXPECT_TRUE(testing::hasMode(d.dll, fs::perms(0755)));
    EXPECT_EQ(d.read(d.backup), fakeDLL());
    auto now = currentZoom(d.dll);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, 1650.0);
}

TEST(Zoom, ReadErrorsComeBackUnchanged) {
    Dir d;
    // Nothing has been patched yet, so there is no backup. The error must name the backup, the
    // file that could not be read, and not the DLL.
    Status restore = restoreZoom(d.dll);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().msg, "open " + d.backup + ": no such file or directory");
    EXPECT_EQ(d.read(d.dll), fakeDLL());

    const std::string missing = d.dir / "none/Game.dll";
    // Here the DLL and the backup are both missing; the message has to name the DLL.
    Status patch = patchZoom(missing, 3000);
    ASSERT_FALSE(patch);
    EXPECT_EQ(patch.error().msg, "open " + missing + ": no such file or directory");
    auto now = currentZoom(missing);
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error().msg, "open " + missing + ": no such file or directory");
}

TEST(Zoom, CurrentZoomPicksFirstValueFoundFourTimes) {
    auto times = [](float v, int n) {
        Bytes b;
        // The comma keeps both calls in the loop body, so every instruction is followed by one
        // 0x90.
        for (int i = 0; i < n; i++) append(b, movFloat(v)), b.push_back(0x90);
        return b;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) append(b, p);
        return b;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Bytes file;
        std::optional<double> want;
    };
    // In fakeDLL both 1650 and 5000 are in range and occur four times, so only the file order
    // picks the camera. 2000 fails with five hits and 2500 with one: the count must be exactly
    // four. Of the bounds, 1649.99 is out and 10000 is still in. The short prefix at the end lacks
    // only the last byte of a fifth 1650; it must neither be counted nor make the search read past
    // the end.
    const Case cases[] = {
        {"camera before view", fakeDLL(), 1650},
        {"view above range is passed over", cat({times(15000, 4), times(3000, 4)}), 3000},
        {"value not four times", cat({times(2000, 5), times(2500, 1), times(3000, 4)}), 3000},
        {"not a number", cat({times(nan, 4), times(3000, 4)}), 3000},
        {"bounds", cat({times(1649.99f, 4), times(10000, 4)}), 10000},
        {"short prefix at the end", cat({fakeDLL(), {0xC7, 0x45, 0xFC, 0x00, 0x40, 0xCE}}), 1650},
        {"only a short prefix", {0xC7, 0x45, 0xFC, 0x00, 0x40}, std::nullopt},
        {"nothing", toBytes("MZ"), std::nullopt},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Dir d(tc.file);
        auto got = currentZoom(d.dll);
        if (tc.want) {
            ASSERT_TRUE(got) << got.error().msg;
            EXPECT_EQ(*got, *tc.want);
        } else {
            // With too few bytes for a value, or no prefix at all, the result is an error and not
            // a distance of 0.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().msg, "Kamera-Distanz nicht gefunden");
        }
    }
}

}  // namespace
}  // namespace vq::zoom
