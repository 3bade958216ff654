/*
 * Runs the JSON helpers on fixed inputs and compares the results with exact expected text or
 * values. Quoting, base64 and the indented writer are checked as output. The parser is checked
 * both for what it yields and for what it refuses. Most tests walk a list of cases and name the
 * current input with SCOPED_TRACE, so a failure shows which one broke. Results that may hold an
 * error are asserted before they are dereferenced.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vq::json {
namespace {

TEST(Json, QuotedStrings) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"Grüße", "\"Grüße\""},
        {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.in);
        std::string out;
        appendQuoted(out, tc.in);
        EXPECT_EQ(out, tc.want);
    }
}

TEST(Json, Base64RoundTripAndErrors) {
    // Lengths 0 to 7 meet each remainder modulo 3 at least twice, and so each padding form, and
    // include the empty input.
    for (size_t n = 0; n < 8; n++) {
        Bytes b;
        // The bytes fall from 247 to 169 in steps of 13, so they differ from one another and have
        // the top bit set.
        for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(0xF7 - i * 13));
        auto back = base64Decode(base64Encode(b));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, b);
    }
    EXPECT_EQ(base64Encode(toBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(toBytes("fo")), "Zm8=");
    // Line breaks between groups are skipped when decoding.
    EXPECT_EQ(*base64Decode("Zm9v\r\nYmFy"), toBytes("foobar"));
    // In order: missing padding, a character outside the alphabet, too much padding, padding in
    // front, padding after complete groups, and data after padding.
    for (const char* bad : {"Zm8", "Zm8*", "Z===", "=m8=", "Zm9vYmFy=", "Zg=a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decode(bad));
    }
}

TEST(Json, IndentedWriter) {
    Writer w(2);
    w.beginObject();
    w.key("a").string("x");
    w.key("list").beginArray().string("p").string("q").endArray();
    // An empty array stays "[]" on the key's line, with no line break inside.
    w.key("empty").beginArray().endArray();
    w.key("n").null();
    w.endObject();
    EXPECT_EQ(w.text(),
              "{\n  \"a\": \"x\",\n  \"list\": [\n    \"p\",\n    \"q\"\n  ],\n  \"empty\": [],\n  "
              "\"n\": null\n}");
}

TEST(Json, ParseRefusesDeepNestingAndTrailingText) {
    // The brackets balance, so the depth is the only ground for refusing this text.
    EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_FALSE(parse("{} x"));
    EXPECT_TRUE(parse(" {}\n"));
    // Invalid UTF-8 inside a string reads as U+FFFD.
    auto v = parse("\"a\xff\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(Json, NumbersBeyondADoubleAreInfinities) {
    // The parser itself refuses such a number and the whole text with it; a
    // reader must be able to ignore one under an unknown key.
    const double inf = std::numeric_limits<double>::infinity();
    // This is 10^399 written out in 400 digits: beyond a double, which ends near 1.8e308, without
    // any exponent.
    const std::string digits400 = "1" + std::string(399, '0');
    struct Case {
        std::string text;
        std::vector<double> want;  // the array's numbers
    };
    // Size depends on digits and exponent together: 123456.0e304 is about 1.2e309 and overflows,
    // though 1e304 would fit. A zero mantissa stays zero under a huge exponent, and the largest
    // finite double must not turn into an infinity. The row mixing 1, 2 and 4 with huge numbers
    // checks that positions are kept.
    const Case cases[] = {
        {"[1e999999]", {inf}},
        {"[-1e999999]", {-inf}},
        {"[1E+400, 0.5e310, 123456.0e304]", {inf, inf, inf}},
        {"[" + digits400 + ", -" + digits400 + "]", {inf, -inf}},
        {"[" + digits400 + ".5]", {inf}},
        {"[1e-999999, -0.0000e999999, 0e400]", {0, 0, 0}},
        {"[1.7976931348623157e308, 1e308]", {1.7976931348623157e308, 1e308}},
        {"[1, 1e400, 2, 3e400, 4]", {1, inf, 2, inf, 4}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text.substr(0, 40));
        auto v = parse(tc.text);
        ASSERT_TRUE(v) << v.error().msg;
        ASSERT_EQ(v->size(), tc.want.size());
        // The comparison is ==, under which -0.0 equals the expected 0 and infinities of the same
        // sign are equal.
        for (size_t i = 0; i < tc.want.size(); i++)
            EXPECT_EQ((*v)[i].get<double>(), tc.want[i]) << i;
    }

    // Numbers in strings stay text; with a repeated key the later value wins
    // and the huge numbers keep their places.
    auto obj = parse(R"({"a":1e400,"s":"1e400 \"2e999\"","a":3,"b":[-1e999],"c":7})");
    ASSERT_TRUE(obj);
    EXPECT_EQ((*obj)["a"], 3);
    EXPECT_EQ((*obj)["s"], "1e400 \"2e999\"");
    EXPECT_EQ((*obj)["b"][0].get<double>(), -inf);
    EXPECT_EQ((*obj)["c"], 7);
    // Five members were written, but the two "a" count as one key.
    EXPECT_EQ(obj->size(), 4u);

    // What is not JSON stays refused.
    for (const char* bad :
         {"1e999999x", "[01e999]", "[1e999,]", "1e999 2", "[1e]", "[-]", "[1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse(bad));
    }
}

}  // namespace
}  // namespace vq::json
