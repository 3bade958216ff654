// The JSON codec under every line and file the program reads: parsing into
// records with each field type, base64 and string quoting.
#include "fuzzutil.h"
#include "util/json.h"
#include "util/quote.h"

using namespace vq;

namespace {

void roundTripBase64(std::string_view in) {
    // Text that does not decode is left alone. For the rest the check compares decoded bytes, not
    // text, so the encoder may spell the same bytes differently from the input.
    auto b = json::base64Decode(in);
    if (!b) return;
    const std::string enc = json::base64Encode(*b);
    auto again = json::base64Decode(enc);
    fuzz::check(again.ok() && *again == *b, "decoded base64 encodes and decodes to itself");
}

bool validUtf8(std::string_view s) {
    // decodeRune reports in len how many bytes it read, and the loop steps on by that many. A
    // negative result marks a bad sequence; empty text counts as valid.
    for (size_t i = 0, len = 0; i < s.size(); i += len) {
        if (decodeRune(s.substr(i), len) < 0) return false;
    }
    return true;
}

void roundTripString(std::string_view in) {
    std::string quoted;
    json::appendQuoted(quoted, in);
    for (char c : quoted) {
        // The cast matters where char is signed: byte 0xC3 would compare as -61 and wrongly count
        // as a control character.
        fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&',
                    "a written string holds no control character and no < > &");
    }
    auto v = json::parse(quoted);
    fuzz::check(v.ok() && v->is_string(), "a written string parses as a string");
    // A reference into v, which therefore has to outlive the last use of read below.
    const std::string& read = v->get_ref<const std::string&>();
    fuzz::check(validUtf8(read), "a string read is valid UTF-8");
    if (validUtf8(in)) fuzz::check(read == in, "a written string reads back as the same text");
    // Invalid UTF-8 reads back as U+FFFD, which then stays as it is.
    std::string again;
    json::appendQuoted(again, read);
    auto v2 = json::parse(again);
    fuzz::check(v2.ok() && v2->is_string() && v2->get_ref<const std::string&>() == read,
                "a string read back writes and reads as itself");
}

void readRecord(std::string_view in) {
    auto v = json::parse(in);
    // Any JSON value goes on to the field setters, not only objects. Their result is dropped
    // because a refusal is a proper answer here; the run looks for crashes and sanitizer reports.
    if (!v) return;
    struct {
        std::string s;
        bool b = false;
        uint16_t u = 0;
        int64_t i = 0;
        Bytes raw;
        std::vector<std::string> list;
        bool listPresent = false;
    } r;
    (void)json::Fields()
        .add("s", json::setString(r.s))
        .add("b", json::setBool(r.b))
        .add("u", json::setU16(r.u))
        .add("i", json::setI64(r.i))
        .add("raw", json::setBytes(r.raw))
        .add("list", json::setStringList(r.list, r.listPresent))
        .apply(*v, "record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::text(data, size);
    readRecord(in);
    roundTripBase64(in);
    roundTripString(in);
    return 0;
}
