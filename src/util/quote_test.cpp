/*
 * Checks quote from end to end on a table of inputs and exact outputs, which also exercises
 * decodeRune and isPrintRune through it: named escapes, invalid bytes, hidden code points and text
 * that must pass unchanged.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

namespace vq {

TEST(Quote, Escapes) {
    struct Case {
        std::string in, want;
    };
    // The control byte case passes its length of 3 explicitly; built from the bare literal, the
    // string would end at the leading zero byte and be empty.
    const Case cases[] = {
        {"", R"("")"},
        {"Velloquin Test", R"("Velloquin Test")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"Grüße ß", "\"Grüße ß\""},                    // printable UTF-8 kept
        {"\xff\xfe", R"("\xff\xfe")"},                 // invalid UTF-8
        {"\xc3", R"("\xc3")"},                         // truncated sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
        {"\xc2\x85", R"("\u0085")"},                   // C1 control
        {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
        {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
        {"\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},  // emoji kept
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(quote(tc.in), tc.want);
    }
}

}  // namespace vq
