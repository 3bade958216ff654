// json writing: compact and indented text, and base64.
#include "util/json.h"

#include <fmt/format.h>

#include "util/quote.h"

namespace vq::json {

// ---- writing ----

void appendQuoted(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        // Plain ASCII is settled byte by byte here; bytes from 0x80 up go to decodeRune below,
        // which looks at the whole sequence.
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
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
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            i++;
            continue;
        }
        size_t len;
        // The loop advances by len for an invalid sequence too, so it relies on decodeRune setting
        // len to at least 1 in both cases; with 0 it would not end.
        const int32_t r = decodeRune(s.substr(i), len);
        if (r < 0) {
            out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";  // line breaks in some readers
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

void Writer::newline(size_t depth) {
    out_.push_back('\n');
    out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Writes the comma and line break due before a key or value. A key has already done this for its
// member, so the value after it just clears afterKey_; otherwise a comma would land between the
// two.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& l = stack_.back();
    // Keys are counted and their values are not, so an object's count is its number of members.
    // The first one gets no comma.
    if (l.count++ > 0) out_.push_back(',');
    if (indent_ > 0) newline(stack_.size());
}

Writer& Writer::beginObject() {
    beforeValue();
    out_.push_back('{');
    // Pushed after beforeValue, so that the object counts as an element of its parent rather than
    // of itself.
    stack_.push_back({true});
    return *this;
}

// Needs an open level, since back() on an empty stack is undefined. The level is popped before the
// line break so that the brace lines up with the parent's depth; an empty object stays "{}" even
// when indenting.
Writer& Writer::endObject() {
    const bool any = stack_.back().count > 0;
    stack_.pop_back();
    if (indent_ > 0 && any) newline(stack_.size());
    out_.push_back('}');
    return *this;
}

Writer& Writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    stack_.push_back({false});
    return *this;
}

Writer& Writer::endArray() {
    const bool any = stack_.back().count > 0;
    stack_.pop_back();
    if (indent_ > 0 && any) newline(stack_.size());
    out_.push_back(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    beforeValue();
    appendQuoted(out_, k);
    out_ += indent_ > 0 ? ": " : ":";
    afterKey_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s);
    return *this;
}

Writer& Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::number(int64_t n) {
    beforeValue();
    out_ += fmt::format("{}", n);
    return *this;
}

Writer& Writer::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> b) {
    // null() calls beforeValue itself, so this return must come first, or the value would be
    // counted twice.
    if (b.empty()) return null();
    beforeValue();
    out_.push_back('"');
    out_ += base64Encode(b);
    out_.push_back('"');
    return *this;
}

// ---- base64 ----

namespace {
constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(std::span<const uint8_t> b) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((b.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, hence "TWFu".
        const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
        out += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], b64[v & 63]};
    }
    if (const size_t rest = b.size() - i; rest == 1) {
        // A single byte fills 6 bits of the first character and 2 of the second, the rest being
        // zero: "M" gives "TQ==".
        const uint32_t v = uint32_t(b[i]) << 16;
        out += {b64[v >> 18], b64[(v >> 12) & 63], '=', '='};
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
        out += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], '='};
    }
    return out;
}

Result<Bytes> base64Decode(std::string_view s) {
    std::string clean;
    clean.reserve(s.size());
    for (char c : s) {
        if (c != '\n' && c != '\r') clean.push_back(c);
    }
    // Checked after the line breaks are gone, so they don't count towards the length. Empty input
    // passes and decodes to no bytes.
    if (clean.size() % 4 != 0) return errorf("illegal base64 data");
    Bytes out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int pad = 0;
        // Padding is recognised at the very end alone. An '=' elsewhere, as in "T===", reaches
        // b64Value, which returns -1 for it.
        if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; k++) {
            // Padded places add zero bits, which keeps the real ones at the top of the 24, where
            // the shifts below expect them.
            const int d = k >= 4 - pad ? 0 : b64Value(clean[i + k]);
            if (d < 0) return errorf("illegal base64 data at input byte {}", i + k);
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace vq::json
