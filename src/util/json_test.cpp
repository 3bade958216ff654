#include "util/json.h"

#include <gtest/gtest.h>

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
    for (size_t n = 0; n < 8; n++) {
        Bytes b;
        for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(0xF7 - i * 13));
        auto back = base64Decode(base64Encode(b));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, b);
    }
    EXPECT_EQ(base64Encode(toBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(toBytes("fo")), "Zm8=");
    EXPECT_EQ(*base64Decode("Zm9v\r\nYmFy"), toBytes("foobar"));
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
    w.key("empty").beginArray().endArray();
    w.key("n").null();
    w.endObject();
    EXPECT_EQ(w.text(), "{\n  \"a\": \"x\",\n  \"list\": [\n    \"p\",\n    \"q\"\n  ],\n  \"empty\": [],\n  \"n\": null\n}");
}

TEST(Json, ParseRefusesDeepNestingAndTrailingText) {
    EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_FALSE(parse("{} x"));
    EXPECT_TRUE(parse(" {}\n"));
    // Invalid UTF-8 inside a string reads as U+FFFD.
    auto v = parse("\"a\xff\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get<std::string>(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vq::json
