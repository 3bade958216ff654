// The Prometheus text format: names checked against the format's character
// sets, help texts and label values escaped as it demands.
#include "relay/metrics_text.h"

#include <fmt/format.h>

#include "util/assert.h"

namespace vq::relay {
namespace {

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool metricName(std::string_view n) {
    if (n.empty() || digit(n[0])) return false;
    for (char c : n) {
        if (!letter(c) && !digit(c) && c != ':') return false;
    }
    return true;
}

// [a-zA-Z_][a-zA-Z0-9_]*, and names beginning with "__" are Prometheus's own.
bool labelName(std::string_view n) {
    if (n.empty() || digit(n[0]) || n.starts_with("__")) return false;
    for (char c : n) {
        if (!letter(c) && !digit(c)) return false;
    }
    return true;
}

// A help text escapes backslashes and line feeds; a label value double
// quotes too.
void escape(std::string& out, std::string_view s, bool quotes) {
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

}  // namespace

void metricsText::family(std::string_view name, metricType type, std::string_view help) {
    VQ_ASSERT(metricName(name), "metric names are [a-zA-Z_:][a-zA-Z0-9_:]*");
    VQ_ASSERT(type != metricType::counter || name.ends_with("_total"),
              "a counter's name ends in _total");
    VQ_ASSERT(families.insert(std::string(name)).second, "a metric family is written once");
    current = name;
    out += "# HELP ";
    out += name;
    out += ' ';
    escape(out, help, false);
    out += "\n# TYPE ";
    out += name;
    out += type == metricType::counter ? " counter\n" : " gauge\n";
}

void metricsText::sample(uint64_t value, std::initializer_list<metricLabel> labels) {
    VQ_ASSERT(!current.empty(), "a sample belongs to a family");
    out += current;
    if (labels.size() > 0) {
        char sep = '{';
        for (const metricLabel& l : labels) {
            VQ_ASSERT(labelName(l.name), "label names are [a-zA-Z_][a-zA-Z0-9_]*");
            out += sep;
            out += l.name;
            out += "=\"";
            escape(out, l.value, true);
            out += '"';
            sep = ',';
        }
        out += '}';
    }
    fmt::format_to(std::back_inserter(out), " {}\n", value);
}

}  // namespace vq::relay
