/*
 * Turns arbitrary bytes into quoted text in which invalid bytes and hidden characters become
 * visible escapes. quote walks the input once: decodeRune reads the sequence at the current
 * position, a negative result escapes a single byte, and a valid code point is copied or escaped
 * by what isPrintRune says, quotes and backslashes aside. No state is kept between calls.
 */
#include "util/quote.h"

#include <fmt/format.h>

namespace vq {

int32_t decodeRune(std::string_view s, size_t& len) {
    const auto b0 = static_cast<uint8_t>(s[0]);
    // Set before the checks, so that each return of -1 leaves len at 1.
    len = 1;
    if (b0 < 0x80) return b0;
    int need;
    int32_t r;
    int32_t min;
    // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
    // value that length may encode. C0 AF decodes to 0x2F, below the min of 0x80, and is refused
    // as overlong.
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, r = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Has to precede the loop, which reads s[1] up to s[need].
    if (s.size() < static_cast<size_t>(need) + 1) return -1;
    for (int i = 1; i <= need; i++) {
        const auto b = static_cast<uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return -1;
        // Each continuation byte adds six bits: C2 85 gives 0x02 << 6 | 0x05 = 0x85.
        r = (r << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
    if (r < min || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return -1;
    len = static_cast<size_t>(need) + 1;
    return r;
}

bool isPrintRune(int32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // C0 and C1 controls
    if (r < 0x7F) return true;
    switch (r) {
        case 0x00A0:
        case 0x00AD:
        case 0x061C:
        case 0x06DD:
        case 0x070F:
        case 0x1680:
        case 0x180E:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
        case 0x110BD:
        case 0xE0001:
            return false;
        default:
            break;
    }
    struct Range {
        int32_t lo, hi;
    };
    // Spaces other than U+0020, format characters, private use and
    // noncharacters: the code points that would hide or confuse text.
    static constexpr Range hidden[] = {
        {0x0600, 0x0605},   {0x2000, 0x200F},    {0x202A, 0x202E}, {0x2060, 0x206F},
        {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFFF9, 0xFFFB}, {0x1D173, 0x1D17A},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    for (const Range& g : hidden) {
        if (r >= g.lo && r <= g.hi) return false;
    }
    // The mask drops the plane and the lowest bit, so one test covers the last two code points of
    // each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
    if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
    return true;
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        size_t len;
        const int32_t r = decodeRune(s.substr(i), len);
        if (r < 0) {
            // Only one byte is consumed, so decoding resumes right behind it: C3 followed by A
            // gives \xc3 and then a plain A.
            out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
            i += 1;
            continue;
        }
        // Both characters count as printable, so this test must come before isPrintRune.
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (isPrintRune(r)) {
            out.append(s.substr(i, len));
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x20 || r == 0x7F) {
                        out += fmt::format("\\x{:02x}", r);
                    } else if (r < 0x10000) {
                        out += fmt::format("\\u{:04x}", r);
                    } else {
                        out += fmt::format("\\U{:08x}", r);
                    }
            }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace vq
