// json: the one place that reads and writes JSON text.
//
// Writing: compact (or indented by a fixed step), keys in the order they are
// written, "<", ">" and "&" as \u003c \u003e \u0026, control characters
// escaped, invalid UTF-8 as \ufffd, byte strings as padded standard base64
// with the empty string written as null.
//
// Reading: one JSON value with nothing but white space around it, mapped onto
// records field by field. A key matches a field exactly first, otherwise
// without regard to ASCII letter case; unknown keys are ignored; a missing
// key or null leaves the field as it was; a wrong type, a number outside the
// field's range or with a fraction, or bad base64 makes the message invalid.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace vq::json {

class Writer {
public:
    // indent 0 writes compact text; otherwise each member and element goes on
    // its own line, indented by that many spaces per level.
    explicit Writer(int indent = 0) : indent_(indent) {}

    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& boolean(bool b);
    Writer& number(int64_t n);
    Writer& null();
    Writer& bytes(std::span<const uint8_t> b);  // base64, or null when empty

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void beforeValue();
    void newline(size_t depth);

    struct Level {
        bool object;
        size_t count = 0;
    };
    int indent_;
    std::string out_;
    std::vector<Level> stack_;
    bool afterKey_ = false;
};

// Appends s as a quoted JSON string.
void appendQuoted(std::string& out, std::string_view s);

std::string base64Encode(std::span<const uint8_t> b);
// Standard alphabet with padding; line feeds and carriage returns are skipped.
Result<Bytes> base64Decode(std::string_view s);

using Value = nlohmann::ordered_json;

// Parses one JSON value. Invalid UTF-8 inside the text is taken as U+FFFD.
Result<Value> parse(std::string_view text);

// Maps the members of a JSON object onto fields.
class Fields {
public:
    // A setter takes the member's non-null value and returns false when it has
    // the wrong type or range.
    using Setter = std::function<bool(const Value&)>;
    Fields& add(std::string name, Setter set);

    // Applies v (an object, or null which changes nothing) to the fields in
    // the members' order. Fails with "invalid <what>" on any mismatch.
    Status apply(const Value& v, std::string_view what) const;

private:
    struct Field {
        std::string name;
        Setter set;
    };
    std::vector<Field> fields_;
};

// Setters for the common field types.
Fields::Setter setString(std::string& out);
Fields::Setter setBool(bool& out);
Fields::Setter setU16(uint16_t& out);
Fields::Setter setI64(int64_t& out);
Fields::Setter setBytes(Bytes& out);
Fields::Setter setStringList(std::vector<std::string>& out, bool& present);

}  // namespace vq::json
