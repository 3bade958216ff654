// json reading: JSON text into a document, and documents onto records.
#include <algorithm>
#include <charconv>
#include <limits>

#include "util/json.h"
#include "util/quote.h"
#include "util/strings.h"

namespace vq::json {

namespace {

// Nesting beyond this is refused before parsing; the program's messages
// need four levels.
constexpr int maxDepth = 64;

// Counts open brackets outside strings without checking that they match, which is left to the
// parser. 64 open levels pass and the 65th is refused.
bool tooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are not miscounted.
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        size_t len;
        if (decodeRune(s.substr(i), len) < 0) {
            // These are the UTF-8 bytes of U+FFFD. The parser would refuse the whole text for an
            // invalid sequence, so the replacement has to come before parsing.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Folding works byte by byte and keeps the length, so strings of different sizes can be told apart
// at once.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberToken(std::string_view t) {
    // The digits helper moves i past a run of digits and reports whether there was at least one,
    // so "1." and "1e" fail.
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') i++;
    // After a leading zero no further digit is consumed, so "01" stops at i = 1 and fails the
    // final length test.
    if (i < t.size() && t[i] == '0') {
        i++;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        i++;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
        if (!digits()) return false;
    }
    return i == t.size();
}

// Whether a number token's magnitude is beyond the largest double (tokens
// too close to zero merely become zero).
bool beyondDouble(std::string_view t) {
    double d;
    // from_chars reports the same error for numbers too large and too close to zero, leaving d
    // unset, so the text itself has to decide.
    if (std::from_chars(t.data(), t.data() + t.size(), d).ec != std::errc::result_out_of_range) {
        return false;
    }
    // Out of range one way or the other: the decimal exponent tells which.
    if (t.front() == '-') t.remove_prefix(1);
    // Finds the decimal place of the first non-zero digit. "1e400" has intDigits 1, firstNonZero 0
    // and exp 400, so 401 > 0 means too large; "0.001e-400" gives 1 - 3 - 400 = -402, too small.
    int64_t intDigits = 0, firstNonZero = -1, pos = 0, exp = 0;
    size_t i = 0;
    bool fraction = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; i++) {
        if (t[i] == '.') {
            fraction = true;
            continue;
        }
        if (!fraction) intDigits++;
        if (t[i] != '0' && firstNonZero < 0) firstNonZero = pos;
        pos++;
    }
    if (firstNonZero < 0) return false;
    if (i < t.size()) {
        i++;
        const bool neg = t[i] == '-';
        if (t[i] == '+' || t[i] == '-') i++;
        // The cap keeps an exponent of many digits from overflowing exp: one more step from
        // 1'000'000'000 still fits easily in 64 bits.
        for (; i < t.size(); i++) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), 1'000'000'000);
        if (neg) exp = -exp;
    }
    return intDigits - firstNonZero + exp > 0;
}

// A number beyond the range of a double, by its place among the text's
// numbers.
struct HugeNumber {
    // Counted from 0 over the valid number tokens outside strings. It must agree with the
    // builder's count_, or an infinity would land on the wrong number.
    size_t index;
    bool negative;
};

// Replaces every number beyond the range of a double by 0 and lists them.
// The parser refuses the whole text for such a number, but one under a key
// that the reader ignores must not make the message invalid.
std::string replaceHugeNumbers(std::string text, std::vector<HugeNumber>& huge) {
    // Text is copied over in pieces, just when a huge number is found; with none, out stays empty
    // and the input is returned as it is.
    std::string out;
    size_t copied = 0;  // text before this is in out
    size_t count = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        size_t end = i;
        // Takes the whole run of number-like characters. Something like "1.2.3" then fails
        // isNumberToken and stays in the text for the parser to refuse.
        while (end < text.size() &&
               std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
            end++;
        }
        const std::string_view tok(text.data() + i, end - i);
        if (isNumberToken(tok)) {
            if (beyondDouble(tok)) {
                huge.push_back({count, c == '-'});
                out.append(text, copied, i - copied);
                // The sign goes too, since the record in huge keeps it.
                out += '0';
                copied = end;
            }
            // Ordinary numbers count as well, because the parser reports them to the builder in
            // the same sequence.
            count++;
        }
        // The loop's own i++ then continues at end, the first character after the token.
        i = end - 1;
    }
    if (huge.empty()) return text;
    out.append(text, copied);
    return out;
}

// Builds the document from the parser's events, as the parser's own builder
// does, but stores the numbers listed as huge as infinities: no field takes
// them, and unknown keys are ignored whatever they hold.
class DocumentBuilder {
public:
    // Keeps a reference, so the list must outlive the builder.
    explicit DocumentBuilder(const std::vector<HugeNumber>& huge) : huge_(huge) {}

    Value& root() { return root_; }
    bool failed() const { return failed_; }

    bool null() { return add(nullptr); }
    bool boolean(bool b) { return add(b); }
    bool number_integer(Value::number_integer_t n) { return number(n); }
    bool number_unsigned(Value::number_unsigned_t n) { return number(n); }
    bool number_float(Value::number_float_t n, const std::string&) { return number(n); }
    bool string(std::string& s) { return add(std::move(s)); }
    bool binary(Value::binary_t& b) { return add(Value::binary(std::move(b))); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(std::string& k) {
        // operator[] creates the member or finds the one already there, so with a duplicate key
        // the later value replaces the earlier and keeps its position. The pointer is used by the
        // very next value, before another insertion into this object could move it.
        member_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Returning false makes the parser stop.
        failed_ = true;
        return false;
    }

private:
    template <class N>
    bool number(N n) {
        // Integer, unsigned and float events all pass through here, so index follows the order of
        // numbers in the text. The list is in ascending order, so comparing with its next entry is
        // enough.
        const size_t index = count_++;
        if (next_ < huge_.size() && huge_[next_].index == index) {
            const double inf = std::numeric_limits<double>::infinity();
            // Stored as a float, which the integer setters below refuse.
            return add(huge_[next_++].negative ? -inf : inf);
        }
        return add(n);
    }
    // Stores a value where it belongs, as the root, the array's next element or the member named
    // by the last key, and returns its address so that open can go on filling it.
    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            return &stack_.back()->back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool add(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value v) {
        // The pointers on the stack stay valid because a parent gets no new elements while its
        // child is open; growing it could move the child.
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        // The finished container already sits in its parent, so dropping the pointer is all there
        // is to do.
        stack_.pop_back();
        return true;
    }

    const std::vector<HugeNumber>& huge_;
    size_t next_ = 0, count_ = 0;
    Value root_;
    std::vector<Value*> stack_;
    Value* member_ = nullptr;
    bool failed_ = false;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    if (tooDeep(text)) return errorf("invalid JSON: nested too deeply");
    std::vector<HugeNumber> huge;
    // huge must be filled before parsing starts, as the builder looks numbers up in it while the
    // parser runs.
    const std::string clean = replaceHugeNumbers(sanitizeUtf8(text), huge);
    DocumentBuilder doc(huge);
    // sax_parse is strict by default, so text other than white space after the value fails too.
    if (!Value::sax_parse(clean, &doc) || doc.failed()) return errorf("invalid JSON");
    return std::move(doc.root());
}

// Order matters when names differ in case alone: in the search without regard to case, the field
// added first wins.
Fields& Fields::add(std::string name, Setter set) {
    fields_.push_back({std::move(name), std::move(set)});
    return *this;
}

Status Fields::apply(const Value& v, std::string_view what) const {
    if (v.is_null()) return ok();
    if (!v.is_object()) return errorf("invalid {}: not an object", what);
    // Members are applied one by one, so after a failure the fields set before it keep their new
    // values. If two keys match the same field, the later one wins.
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const Field* match = nullptr;
        for (const Field& f : fields_) {
            if (f.name == k) {
                match = &f;
                break;
            }
        }
        // A separate second pass, so that an exact name further down the list beats an earlier one
        // that differs in case.
        if (match == nullptr) {
            for (const Field& f : fields_) {
                if (equalFold(f.name, k)) {
                    match = &f;
                    break;
                }
            }
        }
        if (match == nullptr || it.value().is_null()) continue;
        if (!match->set(it.value())) return errorf("invalid {}: bad value for {}", what, quote(k));
    }
    return ok();
}

// The setter holds a reference to the field, as do those below, so the record must outlive the
// Fields object that uses it.
Fields::Setter setString(std::string& out) {
    return [&out](const Value& v) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
}

Fields::Setter setBool(bool& out) {
    return [&out](const Value& v) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
}

Fields::Setter setU16(uint16_t& out) {
    return [&out](const Value& v) {
        // The parser reports integers without a minus sign as unsigned and negative ones as
        // signed. Anything with a point or exponent is a float, so 3.0 and 1e2 are refused along
        // with 70000.
        if (v.is_number_unsigned()) {
            const auto n = v.get<uint64_t>();
            if (n > 65535) return false;
            out = static_cast<uint16_t>(n);
            return true;
        }
        if (v.is_number_integer()) {
            const auto n = v.get<int64_t>();
            if (n < 0 || n > 65535) return false;
            out = static_cast<uint16_t>(n);
            return true;
        }
        return false;
    };
}

Fields::Setter setI64(int64_t& out) {
    return [&out](const Value& v) {
        if (v.is_number_unsigned()) {
            const auto n = v.get<uint64_t>();
            // Larger values would turn negative in the cast: 9223372036854775807 passes,
            // 9223372036854775808 does not.
            if (n > uint64_t(INT64_MAX)) return false;
            out = static_cast<int64_t>(n);
            return true;
        }
        if (v.is_number_integer()) {
            out = v.get<int64_t>();
            return true;
        }
        return false;
    };
}

Fields::Setter setBytes(Bytes& out) {
    return [&out](const Value& v) {
        if (!v.is_string()) return false;
        auto b = base64Decode(v.get_ref<const std::string&>());
        if (!b) return false;
        // Assigned after decoding has succeeded, so bad base64 leaves the field as it was. An
        // empty string gives an empty value.
        out = std::move(*b);
        return true;
    };
}

// present tells a list that was given, even an empty one, from a missing key or null. It is set to
// true here and not cleared, so the caller must start it at false.
Fields::Setter setStringList(std::vector<std::string>& out, bool& present) {
    return [&out, &present](const Value& v) {
        if (!v.is_array()) return false;
        // Collected aside, so that a wrong element further on leaves both out and present
        // untouched.
        std::vector<std::string> list;
        for (const Value& e : v) {
            if (e.is_null()) {
                // A null element becomes an empty string, so the list keeps its length and
                // positions.
                list.emplace_back();
                continue;
            }
            if (!e.is_string()) return false;
            list.push_back(e.get<std::string>());
        }
        out = std::move(list);
        present = true;
        return true;
    };
}

}  // namespace vq::json
