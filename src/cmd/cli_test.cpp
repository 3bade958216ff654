// Tests through the real binary: dispatch, exit statuses and the probe and
// fakegame commands end to end.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/clitest.h"
#include "cmd/commands.h"
#include "lan/fakehost.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/png.h"
#include "testing/testing.h"
#include "ui/icon.h"
#include "util/hexdump.h"
#include "util/version.h"
#include "zoom/zoom.h"

namespace vq::cmd {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

struct Ran {
    int status;
    std::string out, err;
};

// Runs the built binary to its end and collects what it wrote. A run that takes longer than 20
// seconds fails the test but still returns what was captured, so the checks of the caller add
// their own messages. Commands that keep running, such as daemon and fakegame once they have
// started, need Process::start instead.
Ran runCli(std::vector<std::string> args) {
    args.insert(args.begin(), VELLOQUIN_BIN);
    auto p = net::Process::start(args);
    EXPECT_TRUE(p) << p.error().msg;
    auto ex = (*p)->wait(20s);
    EXPECT_FALSE(ex.timedOut);
    return {ex.status, (*p)->out(), (*p)->err()};
}

// A command run that fails: its arguments, exit status and standard error;
// standard output stays empty.
struct Failure {
    std::vector<std::string> args;
    int status;
    std::string err;
};

// Runs the command once for each case and compares standard error whole, with no time of day
// stripped. It therefore suits only messages that are printed without one; the tests of logged
// messages use stripTimes. The trace shows just the last argument of a case, so that is the one to
// look for when a case fails.
void expectFailures(const std::string& command, const std::vector<Failure>& cases) {
    for (const Failure& tc : cases) {
        SCOPED_TRACE(command + (tc.args.empty() ? " (no arguments)" : " ... " + tc.args.back()));
        std::vector<std::string> args{command};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        Ran r = runCli(args);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, UsageTextIs577Bytes) {
    // Any edit that changes the length of the usage text has to change this number too.
    EXPECT_EQ(std::string(usageText).size(), 577u);
}

TEST(Cli, Dispatch) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;
    };
    // The command word is matched exactly and with its case. "-help" is refused here with status
    // 2, although the same option after a command word, as in "fakegame -help", is a request for
    // help with status 0. Asked for or not, this usage text goes to standard output and standard
    // error stays empty; the usage of a single command goes to standard error.
    const Case cases[] = {
        {{"help", "more", "args"}, 0, true},
        {{"-h"}, 0, true},
        {{"--help"}, 0, true},
        {{"-help"}, 2, true},
        {{"HELP"}, 2, true},
        {{"-relay", "1.2.3.4:7112"}, 2, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        Ran r = runCli(tc.args);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.out, tc.usage ? usageText : "");
        EXPECT_EQ(r.err, "");
    }
}

// The pattern takes "1.2.3", "1.2.3+abcdef0" and "1.2.3+abcdef0.dirty", but no ".dirty" without a
// commit before it.
TEST(Cli, Version) {
    // The project's version, and the commit where the build had one.
    EXPECT_TRUE(testing::regexMatch(std::string(versionText()),
                                    "[0-9]+\\.[0-9]+\\.[0-9]+(\\+[0-9a-f]{7,}(\\.dirty)?)?"))
        << versionText();
    for (const char* word : {"version", "--version"}) {
        SCOPED_TRACE(word);
        // Words after the version command are ignored, unlike the leftover arguments of the other
        // commands.
        Ran r = runCli({word, "ignored"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, fmt::format("velloquin {}\n", versionText()));
        EXPECT_EQ(r.err, "");
    }
    // Only these two spellings: the usage text, unchanged, lists neither.
    for (const char* word : {"-version", "VERSION", "-v"}) {
        SCOPED_TRACE(word);
        Ran r = runCli({word});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, usageText);
    }
}

TEST(Cli, OptionErrorsAndHelp) {
    Ran bad = runCli({"probe", "-nope"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(
        bad.err,
        "flag provided but not defined: -nope\n"
        "Usage of probe:\n"
        "  -game string\n    \tlocal Warcraft III discovery address (default \"127.0.0.1:6112\")\n"
        "  -out string\n    \twrite the raw GAMEINFO packet to this file\n");
    Ran help = runCli({"fakegame", "-help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the usage heading.
    EXPECT_EQ(help.err.rfind("Usage of fakegame:\n", 0), 0u);
    EXPECT_EQ(help.out, "");
}

TEST(Cli, BadInputIsFatal) {
    // The probe options do not check the address, so the fault shows only when the command dials:
    // status 1 for a command that failed, not 2 for a command line that was refused. The daemon
    // checks its addresses earlier and gives 2 for the same kind of mistake.
    Ran addr = runCli({"probe", "-game", "no-port"});
    EXPECT_EQ(addr.status, 1);
    EXPECT_EQ(testing::stripTimes(addr.err),
              "probe: dial udp: address no-port: missing port in address (is a LAN game open in "
              "Warcraft III?)\n");

    const std::string dir = ::testing::TempDir();
    Ran missing = runCli({"fakegame", "-from", dir + "/does-not-exist"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(testing::stripTimes(missing.err),
              "open " + dir + "/does-not-exist: no such file or directory\n");

    const std::string junk = dir + "/junk.bin";
    // The file exists and can be read, so this run gets past the open error above and fails on the
    // contents.
    ASSERT_TRUE(net::writeFile(junk, toBytes("not a packet"), 0644));
    Ran notPacket = runCli({"fakegame", "-from", junk});
    EXPECT_EQ(notPacket.status, 1);
    EXPECT_EQ(testing::stripTimes(notPacket.err), junk + " is not a W3GS_GAMEINFO packet\n");

    Ran badListen = runCli({"fakegame", "-listen", "127.0.0.1"});
    EXPECT_EQ(badListen.status, 1);
    EXPECT_NE(badListen.err.find("missing port in address"), std::string::npos);
}

// The first line of standard error.
std::string firstLine(const std::string& s) {
    // Without a newline, find gives npos and the whole text is returned.
    return s.substr(0, s.find('\n'));
}

TEST(Cli, DaemonChecksItsAddressesAtStart) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The port 72648 is 65536 + 7112: cut to 16 bits it would pass as 7112, so the range has to be
    // checked on the full number. In the list of peers the first entry has no port and is
    // accepted, and the message quotes only the second, without the space before it.
    const Case cases[] = {
        {{"-relay", "127.0.0.1:"},
         "invalid value \"127.0.0.1:\" for flag -relay: missing port in address"},
        {{"-relay", "127.0.0.1:7112#abc"},
         "invalid value \"127.0.0.1:7112#abc\" for flag -relay: Relay-Schlüssel ungültig: 3 "
         "Zeichen nach '#', erwartet 44 (Base64)"},
        {{"-game", "127.0.0.1:72648"},
         "invalid value \"127.0.0.1:72648\" for flag -game: invalid port"},
        {{"-to", "::1"}, "invalid value \"::1\" for flag -to: too many colons in address"},
        {{"-peers", "127.0.0.1, 127.0.0.1:99999"},
         "invalid value \"127.0.0.1:99999\" for flag -peers: invalid port"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.err);
        std::vector<std::string> args{"daemon"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        Ran r = runCli(args);
        EXPECT_EQ(r.status, 2);
        // The usage text follows the complaint, so only the first line is compared whole.
        EXPECT_EQ(firstLine(r.err), tc.err);
        EXPECT_NE(r.err.find("\nUsage of daemon:\n"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    Ran help = runCli({"daemon", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("from the environment variable VELLOQUIN_PASS"), std::string::npos)
        << help.err;
}

// Once a daemon whose relay could not be reached printed nothing, ever;
// and each engine line once came with two times of day.
TEST(Cli, DaemonShowsTheRelayState) {
    // Port 0 lets the system pick a free port. Closing the listener again leaves an address that
    // refuses connections at once, so the test need not wait for a timeout.
    auto ln = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    const std::string relay = (*ln)->addr().str();
    (*ln)->close();  // nothing listens there now
    // The empty -game and -to switch off the local game watch and the announcements, so the test
    // does not depend on a game on this machine.
    auto p =
        net::Process::start({VELLOQUIN_BIN, "daemon", "-relay", relay, "-game", "", "-to", ""});
    ASSERT_TRUE(p) << p.error().msg;
    const std::string refused = "dial tcp " + relay + ": connection refused\n";
    // Each try reads for 10 ms more and then searches all the output so far. The two messages may
    // come in either order, and both have to name the reason.
    ASSERT_TRUE(testing::eventually(
        [&] {
            (*p)->readFor(10ms);
            const std::string& err = (*p)->err();
            return err.find("Relay: Getrennt: " + refused) != std::string::npos &&
                   err.find("Anbieten fehlgeschlagen: " + refused) != std::string::npos;
        },
        20s))
        << (*p)->err();
    // The time must stand at the start of a line with the message right behind it. A line with two
    // times does not match, as the second time would stand where the message is expected.
    const std::string stamp = "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_TRUE(testing::regexSearch((*p)->err(), stamp + "Relay: Getrennt: dial tcp"));
    EXPECT_TRUE(testing::regexSearch((*p)->err(), stamp + "Anbieten fehlgeschlagen: dial tcp"))
        << (*p)->err();
}

TEST(Cli, FakegameThenProbeThenReplay) {
    clitest::Fakegame fg = clitest::startFakegame();
    // The port stays 0 when the ready line could not be read, and all that follows needs the real
    // one.
    ASSERT_NE(fg.tcpPort, 0);
    const std::string udpAddr = fg.udpAddr;
    const uint16_t tcpPort = fg.tcpPort;
    auto& fake = fg.proc;
    EXPECT_EQ(testing::stripTimes(fake->err()), "fake game \"Velloquin Test\" on " + udpAddr +
                                                    ", tcp port " + std::to_string(tcpPort) + "\n");

    testing::ScratchDir dir;
    const std::string outFile = dir / "probe-out.bin";
    Ran probe = runCli({"probe", "-game", udpAddr, "-out", outFile});
    ASSERT_EQ(probe.status, 0) << probe.err;
    // The announcement depends only on the name and the TCP port, so the test can build the packet
    // that the other process sends and compare it byte for byte.
    const Bytes pkt = lan::fakeGameInfo("Velloquin Test", tcpPort);
    // The big endian number is the port with its two bytes swapped. Port 6112 is 0x17E0: the
    // shifts give 0x17E017, the cast to 16 bits keeps 0xE017, and the text says 57367.
    const std::string want =
        "name:    \"Velloquin Test\"\n"
        "product: \"PX3W\" version 28\n"
        "port:    " +
        std::to_string(tcpPort) + " (little endian " + std::to_string(tcpPort) + ", big endian " +
        std::to_string(uint16_t((tcpPort >> 8) | (tcpPort << 8))) +
        ")\n"
        "length:  67 bytes\n" +
        hexDump(pkt) + "\n" + "written to " + outFile + "\n";
    EXPECT_EQ(probe.out, want);
    EXPECT_EQ(probe.err, "");
    EXPECT_EQ(*net::readFile(outFile), pkt);
    EXPECT_TRUE(testing::hasMode(outFile, std::filesystem::perms(0644)));
    // This releases the first process before the second one starts, so that what the next probe
    // finds can come only from the replay of the saved file. The variable fake is a reference to
    // fg.proc, which is empty from here on.
    fake.reset();

    // The saved packet is replayed with the new listener's port.
    clitest::Fakegame rg = clitest::startFakegame({"-from", outFile, "-name", "ignored"});
    ASSERT_NE(rg.tcpPort, 0);
    const std::string udp2 = rg.udpAddr;
    const uint16_t tcp2 = rg.tcpPort;
    auto& replay = rg.proc;
    // The name comes from the captured packet, and the -name given above has no effect on it.
    EXPECT_EQ(testing::stripTimes(replay->err())
                  .rfind("replaying captured announcement for \"Velloquin Test\"\n", 0),
              0u);
    Ran probe2 = runCli({"probe", "-game", udp2});
    ASSERT_EQ(probe2.status, 0) << probe2.err;
    EXPECT_NE(probe2.out.find("name:    \"Velloquin Test\"\n"), std::string::npos);
    // The space after the number ends it: without it port 611 would also be found in "6112".
    EXPECT_NE(probe2.out.find("port:    " + std::to_string(tcp2) + " "), std::string::npos);
    // Without -out the hex dump is the end of the output: the bar that closes its last row, the
    // newline of that row and the one printed after the dump. No "written to" line follows.
    EXPECT_EQ(probe2.out.substr(probe2.out.size() - 3), "|\n\n");
}

TEST(Cli, ProbeSilenceIsFatal) {
    // This socket takes the requests and never answers, so the probe has to give up by itself. It
    // must stay open during the loop, or its address would become a second one where nothing
    // listens.
    auto silent = net::listenUdp("127.0.0.1:0");
    ASSERT_TRUE(silent);
    // Where nothing listens the requests are refused: once that read
    // "write udp ...: connection refused".
    const std::string nobody = "127.0.0.1:" + std::to_string(testing::freeUdpPort());
    // Silence and refusal must read the same to the user: no LAN game at that address.
    for (const std::string& addr : {(*silent)->localAddr().str(), nobody}) {
        SCOPED_TRACE(addr);
        Ran r = runCli({"probe", "-game", addr});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(testing::stripTimes(r.err),
                  "probe: no LAN game at " + addr + " (is a LAN game open in Warcraft III?)\n");
        EXPECT_EQ(r.out, "");
    }
}

// Four camera instructions ahead of four view instructions, with filler.
Bytes fakeGameDLL() {
    // Each instruction has one filler byte ahead of it, so none directly follows another. The
    // first four hold 1650, the distance that the zoom tests expect to read back after a restore.
    Bytes b = toBytes("MZ");
    for (float v : {1650.0f, 1650.0f, 1650.0f, 1650.0f, 5000.0f, 5000.0f, 5000.0f, 5000.0f}) {
        b.push_back(0x90);
        const Bytes mov = zoom::movFloat(v);
        b.insert(b.end(), mov.begin(), mov.end());
    }
    return b;
}

TEST(Cli, ZoomPatchesAndRestores) {
    testing::ScratchDir dir;
    const std::string dll = dir / "Game.dll";
    ASSERT_TRUE(net::writeFile(dll, fakeGameDLL(), 0600));
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    // The steps build on each other. The first has no -distance and uses the default of 3000. The
    // second patches a DLL that is already patched. Its 3000.1 is stored as a float, and between
    // 2048 and 4096 floats are 1/4096 apart: 0.1 is 409.6 such steps, rounded to 410, which gives
    // 3000.10009765625. The output shows the value read back from the file, not the one typed.
    const Step steps[] = {
        {{"zoom", "-dll", dll}, dll + ": Kameraabstand 3000\n"},
        {{"zoom", "--dll=" + dll, "-distance=3000.1"}, dll + ": Kameraabstand 3000.10009765625\n"},
        {{"zoom", "-restore", "-dll", dll}, dll + ": Kameraabstand 1650\n"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.args.back());
        Ran r = runCli(st.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, st.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(*net::readFile(dll), fakeGameDLL());
    // The backup outlives the restore and holds the first contents, so the second patch did not
    // overwrite it with the DLL as patched by the first.
    EXPECT_EQ(*net::readFile(dir / "Game.dll.velloquin-orig"), fakeGameDLL());
    // The DLL was created with 0600, so this mode was set by the command. The backup gets its own,
    // without the execute bits.
    EXPECT_TRUE(testing::hasMode(dll, std::filesystem::perms(0755)));
    EXPECT_TRUE(testing::hasMode(dir / "Game.dll.velloquin-orig", std::filesystem::perms(0644)));
}

// gui takes options like every command; they are read before the window
// system is, so these need no display.
TEST(Cli, GuiOptions) {
    const std::string usage =
        "Usage of gui:\n"
        "  -relay string\n    \trelay address for this run (saved with the next change)\n";
    // Help and mistakes print the same usage on standard error. Only the status and the line of
    // complaint ahead of it tell them apart.
    expectFailures("gui",
                   {
                       {{"-h"}, 0, usage},
                       {{"-relai", "x"}, 2, "flag provided but not defined: -relai\n" + usage},
                       {{"-relay", "x", "extra"}, 2, "unexpected argument \"extra\"\n" + usage},
                       {{"-relay"}, 2, "flag needs an argument: -relay\n" + usage},
                   });
}

TEST(Cli, ZoomFailures) {
    testing::ScratchDir dir;
    const std::string dll = dir / "Game.dll";
    ASSERT_TRUE(net::writeFile(dll, fakeGameDLL(), 0644));
    // With an empty home and no install folders the search finds nothing.
    testing::ScopedEnv home("HOME", dir / "home");
    testing::ScopedEnv profile("USERPROFILE", dir / "home");  // Windows' home
    // NaN is the case to keep in mind when changing the range check: it is neither below 1650 nor
    // above 10000, so a check for those two alone would let it through. A number out of range ends
    // with status 1, while text that is no number, or a DLL that cannot be found without -dll,
    // ends with 2 as a mistake on the command line.
    expectFailures(
        "zoom",
        {
            {{"-dll", dll, "-distance", "20000"}, 1, "Zoom muss zwischen 1650 und 10000 liegen\n"},
            {{"-dll", dll, "-distance", "NaN"}, 1, "Zoom muss zwischen 1650 und 10000 liegen\n"},
            {{"-dll", dir / "none.dll"},
             1,
             "open " + dir / "none.dll" + ": no such file or directory\n"},
            {{"-dll", dll, "-restore"},
             1,
             "open " + dir / "Game.dll.velloquin-orig" + ": no such file or directory\n"},
            {{"-distance", "4000"}, 2, "Game.dll nicht gefunden, bitte mit -dll angeben\n"},
            {{"-distance", "far"},
             2,
             "invalid value \"far\" for flag -distance: parse error\n"
             "Usage of zoom:\n"
             "  -distance float\n    \tKameraabstand, 1650 ist der Originalwert (default 3000)\n"
             "  -dll string\n    \tPfad zu Game.dll (leer: suchen)\n"
             "  -restore\n    \tOriginaldatei zurückschreiben\n"},
        });
    // Several cases name this real DLL, so a refused command must neither have touched it nor have
    // left a backup behind.
    EXPECT_EQ(*net::readFile(dll), fakeGameDLL());
    EXPECT_FALSE(std::filesystem::exists(dir / "Game.dll.velloquin-orig"));
}

// The game replaces a patched Game.dll with a new version while the old
// backup is still beside it: the next patch works on the new DLL and keeps
// the old backup aside; a restore gives back the new DLL.
TEST(Cli, ZoomAfterAGameUpdate) {
    testing::ScratchDir dir;
    const std::string dll = dir / "Game.dll";
    const std::string backup = dir / "Game.dll.velloquin-orig";
    ASSERT_TRUE(net::writeFile(dll, fakeGameDLL(), 0644));
    ASSERT_EQ(runCli({"zoom", "-dll", dll}).status, 0);
    // One byte at the end makes the new DLL differ from the old backup and leaves the camera
    // instructions where they were, so the patch still finds them.
    Bytes updated = fakeGameDLL();
    updated.push_back('2');
    // This overwrites the patched DLL and leaves the backup alone, which is the state after a game
    // update.
    ASSERT_TRUE(net::writeFile(dll, updated, 0755));

    Ran patch = runCli({"zoom", "-dll", dll, "-distance", "4000"});
    EXPECT_EQ(patch.status, 0);
    EXPECT_EQ(patch.out, dll + ": Kameraabstand 4000\n");
    // The notice goes to standard error and the status stays 0, so standard output still holds
    // just the distance.
    EXPECT_EQ(patch.err,
              "Game.dll wurde ersetzt (Spiel aktualisiert?): neue Sicherung angelegt, "
              "die alte liegt jetzt unter " +
                  backup + ".1\n");
    // The old backup must have been moved aside before the new one was written, or one of these
    // two files would have the wrong contents.
    EXPECT_EQ(*net::readFile(backup), updated);
    EXPECT_EQ(*net::readFile(backup + ".1"), fakeGameDLL());

    Ran restore = runCli({"zoom", "-restore", "-dll", dll});
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(restore.out, dll + ": Kameraabstand 1650\n");
    EXPECT_EQ(restore.err, "");
    // Had the old backup been used, the extra byte would be missing here.
    EXPECT_EQ(*net::readFile(dll), updated);
}

// The command succeeded but the distance cannot be read back: an error, not
// "Kameraabstand 0".
TEST(Cli, ZoomReadBackFailure) {
    testing::ScratchDir dir;
    const std::string dll = dir / "Game.dll";
    // Only the backup exists, and it has no camera instruction. The restore can therefore create
    // Game.dll from it, but reading the distance afterwards has to fail.
    ASSERT_TRUE(net::writeFile(dir / "Game.dll.velloquin-orig", toBytes("MZ no camera"), 0644));
    expectFailures("zoom",
                   {
                       {{"-restore", "-dll", dll},
                        1,
                        dll + ": Kameraabstand nicht lesbar: Kamera-Distanz nicht gefunden\n"},
                   });
    // Status 1 does not mean that nothing was done: the DLL has been restored by then.
    EXPECT_EQ(*net::readFile(dll), toBytes("MZ no camera"));
}

const char iconUsage[] =
    "Usage of icon:\n"
    "  -mono\n    \tmonochrome tray glyph instead of the app icon\n"
    "  -out string\n    \tfile to write (.png or .ico)\n"
    "  -size int\n    \tpixel size (default 256)\n";

TEST(Cli, IconWritesPngAndIco) {
    testing::ScratchDir dir;
    testing::ScopedEnv env(ui::trayIconEnv, "dark");  // inherited by the command
    struct Case {
        std::vector<std::string> args;
        std::string file;
        int size;
        bool ico;
        Bytes png;  // the pixels the file must hold
    };
    // The ending of the file name picks the format whatever its case, as "APP.ICO" and "big.Ico"
    // show. Without -size the icon has 256 pixels. The monochrome case expects the dark tray
    // colour because of the environment variable set above.
    const Case cases[] = {
        {{"-out", dir / "app.png"}, "app.png", 256, false, ui::appIconPNG(256)},
        {{"-out", dir / "tray.ico", "-size", "32", "-mono"},
         "tray.ico",
         32,
         true,
         ui::iconPNG(32, ui::darkTrayColor)},
        {{"-size=48", "-out=" + dir / "APP.ICO"}, "APP.ICO", 48, true, ui::appIconPNG(48)},
        {{"-out", dir / "big.Ico"}, "big.Ico", 256, true, ui::appIconPNG(256)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.file);
        std::vector<std::string> args{"icon"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        Ran r = runCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto file = net::readFile(dir / tc.file);
        ASSERT_TRUE(file);
        EXPECT_TRUE(testing::hasMode(dir / tc.file, std::filesystem::perms(0644)));
        Bytes png = *file;
        if (tc.ico) {
            // An icon file with one image starts with a header of 6 bytes and a directory entry of
            // 16, so the image begins at byte 22.
            ASSERT_GT(file->size(), 22u);
            // The format has one byte each for width and height, and 0 stands for 256: a size of
            // 48 is stored as 48, a size of 256 as 0.
            const uint8_t dim = tc.size < 256 ? uint8_t(tc.size) : 0;
            // These are the header (type 1, one image) and the start of the entry: width, height,
            // no palette, one plane and 32 bits per pixel, with the low byte first. The last 8
            // bytes of the entry, the length and offset of the image, are not compared.
            EXPECT_EQ(Bytes(file->begin(), file->begin() + 14),
                      (Bytes{0, 0, 1, 0, 1, 0, dim, dim, 0, 0, 1, 0, 32, 0}));
            // What remains is a complete PNG, so both formats go through the same check below.
            png.erase(png.begin(), png.begin() + 22);
        }
        auto got = testing::decodePNG(png);
        auto want = testing::decodePNG(tc.png);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(got->width, tc.size);
        // Comparing decoded pixels leaves the PNG encoding free to differ.
        EXPECT_TRUE(got->pixels == want->pixels);
    }
}

TEST(Cli, IconFailures) {
    testing::ScratchDir dir;
    // Without -out there is nothing to complain about by name, so only the usage is printed. A
    // size outside the range is a mistake on the command line with status 2, while a missing
    // folder shows only on opening the file and gives 1.
    expectFailures(
        "icon",
        {
            {{}, 2, iconUsage},
            {{"-size", "32", "-mono"}, 2, iconUsage},
            {{"-out", dir / "x.png", "-size", "0"},
             2,
             std::string("invalid value \"0\" for flag -size: not between 1 and 4096\n") +
                 iconUsage},
            {{"-out", dir / "x.png", "-size", "100000"},
             2,
             std::string("invalid value \"100000\" for flag -size: not between 1 and 4096\n") +
                 iconUsage},
            {{"-out", dir / "no/x.png"},
             1,
             "open " + dir / "no/x.png" + ": no such file or directory\n"},
        });
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

// An ICO header cannot describe an image above 256 pixels; a PNG can.
TEST(Cli, IconSizeLimits) {
    testing::ScratchDir dir;
    const std::string tooBig = ": an .ico image is at most 256 pixels\n";
    // The general range comes first: -1 gets the message about 1 to 4096 even for an .ico file.
    // The size 4096 is within that range and is refused only because of the file name, again
    // whatever its case.
    expectFailures(
        "icon", {
                    {{"-out", dir / "x.ico", "-size", "257"},
                     2,
                     "invalid value \"257\" for flag -size" + tooBig + iconUsage},
                    {{"-out", dir / "x.ICO", "-size=4096", "-mono"},
                     2,
                     "invalid value \"4096\" for flag -size" + tooBig + iconUsage},
                    {{"-out", dir / "x.ico", "-size=-1"},
                     2,
                     std::string("invalid value \"-1\" for flag -size: not between 1 and 4096\n") +
                         iconUsage},
                });
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ico"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.ICO"));

    // 257 is the smallest size that an .ico file refuses, so this shows that the limit does not
    // reach PNG files.
    Ran png = runCli({"icon", "-out", dir / "big.png", "-size", "257"});
    EXPECT_EQ(png.status, 0) << png.err;
    auto file = net::readFile(dir / "big.png");
    ASSERT_TRUE(file);
    auto got = testing::decodePNG(*file);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 257);
}

TEST(Cli, LeftoverArgumentsAreRefused) {
    // Nothing runs. Once "daemon -offer true -channel friends -pass secret"
    // stopped reading at "true" and published the game on the public channel
    // without a password.
    testing::ScratchDir dir;
    const std::string dll = dir / "Game.dll";
    ASSERT_TRUE(net::writeFile(dll, fakeGameDLL(), 0644));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string boolHint = ": a boolean option takes its value only after \"=\", as in ";
    // The hint about "=" appears only where the leftover word directly follows a boolean option.
    // After an option that took its value, as in "-channel friends secret", the word alone is
    // named. A "--" ends the options, so the "x" behind it is a leftover as well.
    const Case cases[] = {
        {{"daemon", "-offer", "true", "-channel", "friends", "-pass", "secret"},
         "unexpected argument \"true\" after -offer" + boolHint + "-offer=true"},
        {{"daemon", "-channel", "friends", "secret"}, "unexpected argument \"secret\""},
        {{"probe", "-game", "127.0.0.1:1", "extra"}, "unexpected argument \"extra\""},
        {{"fakegame", "-listen", "127.0.0.1:0", "--", "x"}, "unexpected argument \"x\""},
        {{"selftest", "now"}, "unexpected argument \"now\""},
        {{"icon", "-out", dir / "x.png", "-mono", "false"},
         "unexpected argument \"false\" after -mono" + boolHint + "-mono=false"},
        {{"zoom", "-dll", dll, "-restore", "true"},
         "unexpected argument \"true\" after -restore" + boolHint + "-restore=true"},
        {{"zoom", "-dll", dll, "4000"}, "unexpected argument \"4000\""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.args[0] + " ... " + tc.args.back());
        Ran r = runCli(tc.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(firstLine(r.err), tc.err);
        EXPECT_NE(r.err.find("\nUsage of " + tc.args[0] + ":\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The icon and zoom cases name real paths, so a command that ran in spite of the leftover word
    // would show here as a new or changed file.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
    EXPECT_EQ(*net::readFile(dll), fakeGameDLL());
    EXPECT_FALSE(std::filesystem::exists(dir / "Game.dll.velloquin-orig"));
}

}  // namespace
}  // namespace vq::cmd
