/*
 * Checks the packet functions against bytes written out by hand, and the fake host's announcement
 * against the same parsers. Most packets come from announcement, whose correct header lets each
 * case spoil one thing at a time.
 */
#include "lan/w3gs.h"

#include <gtest/gtest.h>

#include "lan/fakehost.h"

namespace vq::lan {
namespace {

// A GAMEINFO of n bytes with a correct length field and the given ending.
Bytes announcement(size_t n, uint8_t last0, uint8_t last1) {
    // The filler is 'A', never zero, so a name read from offset 20 runs on until a test puts a
    // zero there.
    Bytes p(n, 0x41);
    p[0] = 0xF7, p[1] = 0x30, p[2] = static_cast<uint8_t>(n), p[3] = static_cast<uint8_t>(n >> 8);
    p[n - 2] = last0, p[n - 1] = last1;
    return p;
}

TEST(W3gs, BuildSearchGame) {
    // Version 26 is 0x1A; the next case uses four different bytes to show the low byte going
    // first, and a two-letter product to show the zero padding.
    EXPECT_EQ(buildSearchGame("PX3W", 26),
              (Bytes{0xF7, 0x2F, 0x10, 0x00, 'P', 'X', '3', 'W', 0x1A, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buildSearchGame("3R", 0x01020304),
              (Bytes{0xF7, 0x2F, 0x10, 0x00, '3', 'R', 0, 0, 4, 3, 2, 1, 0, 0, 0, 0}));
}

TEST(W3gs, IsGameInfo) {
    Bytes wrongType = announcement(30, 0, 0);
    wrongType[1] = 0x2F;
    Bytes len39 = announcement(40, 0, 0), len41 = announcement(40, 0, 0);
    // One below and one above the real 40 bytes: the length must match exactly, not merely fit.
    len39[2] = 39, len41[2] = 41;
    // 300 is 0x012C, so a reader that took only the low byte would see 44.
    Bytes big = announcement(300, 0, 0);  // length field needs both bytes
    struct Case {
        const char* name;
        Bytes pkt;
        bool want;
    };
    const Case cases[] = {
        {"minimum 24", announcement(24, 0, 0), true},
        {"23 bytes", announcement(23, 0, 0), false},
        {"length 39 in 40", len39, false},
        {"length 41 in 40", len41, false},
        {"wrong type", wrongType, false},
        {"300 bytes", big, true},
        {"empty", {}, false},
        {"fake", fakeGameInfo("Velloquin Test", 40000), true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(isGameInfo(tc.pkt), tc.want);
    }
}

TEST(W3gs, IsSearchGame) {
    Bytes s = buildSearchGame("PX3W", 28);
    EXPECT_TRUE(isSearchGame(s));
    // One byte under the minimum of 16, with magic and type still right.
    s.resize(15);
    EXPECT_FALSE(isSearchGame(s));
    s = buildSearchGame("", 0);
    s[2] = 99;  // length, product and version are not looked at
    EXPECT_TRUE(isSearchGame(s));
}

TEST(W3gs, GameName) {
    Bytes noZero = announcement(26, 0x17, 0xE0);  // name runs to the end, port bytes included
    Bytes zeroAt20 = announcement(30, 0, 0);
    zeroAt20[20] = 0;
    Bytes named = announcement(40, 0, 0);
    const std::string n = "My Game";
    std::copy(n.begin(), n.end(), named.begin() + 20);
    // The seven letters fill offsets 20 to 26, so the zero at 27 ends the name before the filler.
    named[27] = 0;
    EXPECT_EQ(gameName(noZero), std::string("AAAA\x17\xE0"));
    EXPECT_EQ(gameName(zeroAt20), "");
    EXPECT_EQ(gameName(named), "My Game");
    // Twenty bytes end just where the name would start, so the result is empty although no zero
    // was found.
    EXPECT_EQ(gameName(Bytes(20, 1)), "");
}

TEST(W3gs, Ports) {
    auto a = gameInfoPorts(announcement(24, 0x17, 0xE0));
    EXPECT_EQ(a.le, 0xE017);
    EXPECT_EQ(a.be, 6112);
    auto b = gameInfoPorts(announcement(24, 0xE0, 0x17));
    EXPECT_EQ(b.le, 6112);
    EXPECT_EQ(b.be, 0xE017);

    const Bytes orig = announcement(24, 0xE0, 0x17);
    // 6113 is 0x17E1: E1 17 with the low byte first, 17 E1 with the high byte first.
    const Bytes le = setGameInfoPort(orig, 6113, false), be = setGameInfoPort(orig, 6113, true);
    EXPECT_EQ(Bytes(le.end() - 2, le.end()), (Bytes{0xE1, 0x17}));
    EXPECT_EQ(Bytes(be.end() - 2, be.end()), (Bytes{0x17, 0xE1}));
    EXPECT_TRUE(std::equal(orig.begin(), orig.end() - 2, le.begin()));
    EXPECT_EQ(orig[22], 0xE0);  // the packet passed in is unchanged
    // A single byte has no room for a port and comes back as it was.
    EXPECT_EQ(setGameInfoPort(Bytes{7}, 6113, false), Bytes{7});
}

TEST(W3gs, Valid) {
    gameInfo g;
    g.Port = 6112, g.Name = "x", g.TS = 5;
    // Port, name and time are filled in, yet only a non-empty Raw makes the record valid.
    EXPECT_FALSE(g.valid());
    EXPECT_FALSE(valid(std::optional<gameInfo>{}));
    g.Raw = {1};
    EXPECT_TRUE(valid(std::optional<gameInfo>{g}));
}

TEST(FakeGameInfo, Layout) {
    const Bytes p = fakeGameInfo("Velloquin Te", 0x1234);  // 12-byte name
    // 53 + 12. The name takes offsets 20 to 31, which fixes the offsets below: its zero at 32, the
    // numbers from 43, the port at 63.
    ASSERT_EQ(p.size(), 65u);
    EXPECT_TRUE(isGameInfo(p));
    EXPECT_EQ(gameName(p), "Velloquin Te");
    EXPECT_EQ(gameInfoPorts(p).le, 0x1234);
    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 20),
              (Bytes{'P', 'X', '3', 'W', 28, 0, 0, 0, 1, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}));
    EXPECT_EQ(Bytes(p.begin() + 32, p.begin() + 43),
              (Bytes{0, 0, 's', 'e', 'l', 'f', 't', 'e', 's', 't', 0}));
    EXPECT_EQ(Bytes(p.begin() + 43, p.end() - 2),
              (Bytes{4, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0xD2, 0x04, 0, 0}));
    EXPECT_EQ(fakeGameInfo("Eleven byte", 1).size(), 64u);
}

}  // namespace
}  // namespace vq::lan
