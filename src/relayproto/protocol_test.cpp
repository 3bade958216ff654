/*
 * Pins the relay protocol's JSON in both directions: the exact text toJSON writes, and which lines
 * the parse functions take or refuse. Most tests walk a table under SCOPED_TRACE, so a failure
 * names its row. Parse results are tested for success before they are dereferenced, since a
 * refused line holds no value. Numbers too large for a double come up again and again: they must
 * fail in a known field and be skipped under an unknown key.
 */
#include "relayproto/protocol.h"

#include <gtest/gtest.h>

#include "lan/fakehost.h"
#include "util/json.h"

namespace vq::relayproto {
namespace {

// Compares text rather than parsed values, so member order, omitted members and escapes are all
// part of what is held fixed.
TEST(Protocol, WritesExactLines) {
    lan::gameInfo g;
    g.Raw = lan::fakeGameInfo("SelfTest Game", 6112);
    g.Port = 6112;
    g.Name = "SelfTest Game";
    g.TS = 1718000000;
    struct Case {
        const char* name;
        std::string got, want;
    };
    const Case cases[] = {
        {"host header", toJSON(header{"host", "selftest", "", ""}),
         R"({"role":"host","channel":"selftest"})"},
        {"watch header", toJSON(header{"watch", "", "", ""}), R"({"role":"watch","channel":""})"},
        {"data header", toJSON(header{"data", "selftest", "", "g1"}),
         R"({"role":"data","channel":"selftest","id":"g1"})"},
        {"password", toJSON(header{"host", "c", "<p&>", ""}),
         R"({"role":"host","channel":"c","pass":"\u003cp\u0026\u003e"})"},
        {"error", toJSON(errorMsg{"wrong password for channel \"selftest\""}),
         R"({"error":"wrong password for channel \"selftest\""})"},
        {"empty record", toJSON(lan::gameInfo{}), R"({"raw":null,"port":0,"be":false,"ts":0})"},
        {"empty list", toJSON(listMsg{}), R"({"games":[]})"},
        {"list", toJSON(listMsg{{listEntry{"g1", g}}}),
         R"({"games":[{"id":"g1","info":{"raw":")" + json::base64Encode(g.Raw) +
             R"(","port":6112,"be":false,"name":"SelfTest Game","ts":1718000000}}]})"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.got, tc.want);
    }
}

TEST(Protocol, GameInfoRoundTrip) {
    lan::gameInfo g;
    // Contains a zero byte, 0xFF and two characters that JSON text would escape, so the round trip
    // shows that base64 carries the bytes unchanged.
    g.Raw = {0xF7, 0x30, 0x00, 0xFF, '<', '&'};
    // The highest port the reader takes; InvalidGameRecords refuses 65536.
    g.Port = 65535;
    g.BE = true;
    g.Name = "Grüße \xff";
    g.TS = -5;
    // The added line feed stands for the end of a protocol line, which the parser must tolerate.
    auto back = parseGameInfo(toJSON(g) + "\n");
    ASSERT_TRUE(back) << back.error().msg;
    g.Name = "Grüße \xEF\xBF\xBD";  // invalid UTF-8 travels as U+FFFD
    EXPECT_EQ(*back, g);
    auto empty = parseGameInfo(R"({"raw":null,"port":0,"be":false,"ts":0})");
    ASSERT_TRUE(empty);
    // Parsing and validity are separate: a record with null raw bytes parses without error, and
    // valid() then tells that it describes no game.
    EXPECT_FALSE(empty->valid());
}

// Sets how lenient the header reader is: key case, unknown keys, null members and surrounding
// whitespace are accepted, while a wrong type or anything after the first value is refused.
TEST(Protocol, ReaderRules) {
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        header want;
    };
    // Header members are given in the order role, channel, pass, id. Members absent from the line
    // stay empty, so a top-level null equals a default header. The 400 nines exceed the largest
    // double, about 1.8e308, yet pass because their key is unknown.
    const Case cases[] = {
        {"exact", R"({"role":"watch","channel":"x"})", true, {"watch", "x", "", ""}},
        {"any case and unknown keys",
         R"({"ROLE":"host","Channel":"c","extra":[1,{"a":2}]})",
         true,
         {"host", "c", "", ""}},
        {"null leaves empty",
         R"({"role":null,"channel":"c","pass":null})",
         true,
         {"", "c", "", ""}},
        {"escapes", R"({"role":"\u0064ata","channel":"\u003c"})", true, {"data", "<", "", ""}},
        {"later duplicate wins", R"({"role":"host","Role":"watch"})", true, {"watch", "", "", ""}},
        {"whitespace around", " \t{\"role\":\"host\"}\r\n", true, {"host", "", "", ""}},
        {"top-level null", "null", true, {}},
        {"numbers beyond a double under unknown keys",
         R"({"role":"host","big":1e999999,"neg":-1e999999,"deep":[{"x":1e400}],"channel":"c","long":)" +
             std::string(400, '9') + "}",
         true,
         {"host", "c", "", ""}},
        {"a number beyond a double in a known field",
         R"({"role":1e999999,"channel":"c"})",
         false,
         {}},
        {"numeric role", R"({"role":1,"channel":""})", false, {}},
        {"trailing text", R"({"role":"host"} x)", false, {}},
        {"second value", R"({"role":"host"}{})", false, {}},
        {"array", R"(["host"])", false, {}},
        {"not json", "hello", false, {}},
        {"empty line", "\n", false, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto h = parseHeader(tc.line);
        ASSERT_EQ(bool(h), tc.ok);
        if (h) {
            EXPECT_EQ(*h, tc.want);
        }
    }
}

TEST(Protocol, InvalidGameRecords) {
    // Each record breaks one rule. Ports must be whole numbers from 0 to 65535 in plain digits, so
    // 1e3 fails although its value is 1000. "Zm8" lacks the padding of "Zm8=", and
    // 9223372036854775808 is one more than an int64 can hold.
    const char* bad[] = {
        R"({"port":65536})",     R"({"port":-1})",     R"({"port":1.5})",
        R"({"port":1e3})",       R"({"port":"1"})",    R"({"raw":"not base64!"})",
        R"({"raw":"Zm8"})",      R"({"be":1})",        R"({"ts":9223372036854775808})",
        R"({"name":5})",         R"({"raw":[1,2]})",   R"({"port":1e999999})",
        R"({"port":-1e999999})", R"({"be":1e999999})",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parseGameInfo(line));
    }
    // The same 400 digits are refused in ts and ignored in a member the reader does not know.
    EXPECT_FALSE(parseGameInfo("{\"ts\":" + std::string(400, '9') + "}"));
    EXPECT_TRUE(parseGameInfo("{\"port\":6112,\"other\":" + std::string(400, '9') + "}"));
    // Both values sit exactly on the edge of their range and must arrive unclamped.
    auto max = parseGameInfo(R"({"port":65535,"ts":-9223372036854775808})");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->Port, 65535);
    EXPECT_EQ(max->TS, INT64_MIN);
}

TEST(Protocol, ListMessages) {
    // A missing games member counts as an empty list, not as an error.
    auto none = parseListMsg("{}");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Games.empty());
    auto two = parseListMsg(
        R"({"games":[{"id":"g1","info":{"raw":"9zA=","port":6112}},{"ID":"g2","INFO":null}]})");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->Games.size(), 2u);
    EXPECT_EQ(two->Games[0].ID, "g1");
    // "9zA=" decodes to the two bytes F7 30.
    EXPECT_EQ(two->Games[0].Info.Raw, (Bytes{0xF7, 0x30}));
    EXPECT_EQ(two->Games[1].ID, "g2");
    // A null info keeps the entry in the list with a default record, so users of the list must
    // still ask valid().
    EXPECT_FALSE(two->Games[1].Info.valid());
    // From here on, one bad value at any of the tested depths fails the whole message; no partial
    // list is returned.
    EXPECT_FALSE(parseListMsg(R"({"games":{}})"));
    EXPECT_FALSE(parseListMsg(R"({"games":[{"id":"g1","info":{"port":"x"}}]})"));
    EXPECT_FALSE(parseListMsg(R"({"games":[5]})"));
    EXPECT_FALSE(parseListMsg(R"({"games":[{"id":"g1","info":1e999999}]})"));
    EXPECT_FALSE(parseListMsg(R"({"games":1e999999})"));
    // Out-of-range numbers under unknown keys are skipped inside an entry as well as beside the
    // list.
    EXPECT_TRUE(parseListMsg(R"({"games":[{"id":"g1","x":1e999999}],"y":-1e999999})"));

    auto err = parseErrorMsg(R"({"error":"wrong password for channel \"x\""})");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Error, "wrong password for channel \"x\"");
}

// A watch line is the relay's error line when its "error" member is a
// non-empty text, and a list otherwise.
TEST(Protocol, WatchLines) {
    struct Case {
        const char* name;
        const char* line;
        bool valid;
        const char* error;
        size_t games;
    };
    // With a non-empty error the games are not reported: the second row has one game but expects
    // 0. An error of another type is passed over instead of failing the line, unlike a numeric
    // role in a header, whereas games of a wrong type still make it invalid.
    const Case cases[] = {
        {"error line", R"({"error":"wrong password for channel \"x\""})", true,
         "wrong password for channel \"x\"", 0},
        {"error wins over games", R"({"error":"nein","games":[{"id":"g1"}]})", true, "nein", 0},
        {"empty error is a list", R"({"error":"","games":[{"id":"g1"}]})", true, "", 1},
        {"error of another type is a list", R"({"error":5,"games":[]})", true, "", 0},
        {"list", R"({"games":[{"id":"g1"},{"id":"g2"}]})", true, "", 2},
        {"no games", "{}", true, "", 0},
        {"not JSON", "hello", false, "", 0},
        {"games not an array", R"({"games":{}})", false, "", 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto w = parseWatchLine(tc.line);
        ASSERT_EQ(bool(w), tc.valid);
        if (!w) continue;
        EXPECT_EQ(w->Error, tc.error);
        EXPECT_EQ(w->List.Games.size(), tc.games);
    }
}

}  // namespace
}  // namespace vq::relayproto
