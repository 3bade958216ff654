// metrics_text: a writer of the Prometheus text exposition format, version
// 0.0.4 (what a Prometheus server scrapes): metric families, each with its
// HELP and TYPE lines and its samples. Owns only the text it builds.
//
// Names are the program's own constants, so a name that breaks the format's
// rules (or a counter without "_total") is a programmer's mistake and
// asserts; label values and help texts may hold any UTF-8 and are escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace vq::relay {

// The Content-Type of a page in this format.
constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class metricType { counter, gauge };

struct metricLabel {
    std::string_view name;
    std::string_view value;
};

class metricsText {
public:
    // Starts a family: its HELP and TYPE lines. Its samples follow, before
    // the next family starts; a family is written once.
    void family(std::string_view name, metricType type, std::string_view help);
    // One sample of the family started last; the caller gives each set of
    // label values once.
    void sample(uint64_t value, std::initializer_list<metricLabel> labels = {});

    const std::string& text() const { return out; }

private:
    std::string out;
    std::string current;  // the family's name
    std::set<std::string, std::less<>> families;
};

}  // namespace vq::relay
