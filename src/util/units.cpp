/*
 * Formats durations and byte counts as short text. formatSpan only chooses the precision and
 * leaves the text to formatDuration, while formatBytes works on its own.
 */
#include "util/units.h"

#include <fmt/format.h>

namespace vq {

// 10m -> "10m0s", 90s -> "1m30s", 250ms -> "250ms", 0 -> "0s".
std::string formatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    std::string sign = ns < 0 ? "-" : "";
    // Adding 1 before negating keeps the most negative int64_t from overflowing; the 1 is added
    // back once the value is unsigned.
    const uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
    const auto small = [&](uint64_t per, const char* unit) {
        std::string whole = fmt::format("{}", u / per);
        // Zero padding keeps the place value: 1050 ns leaves 50, padded to "050" and trimmed to
        // "05", giving 1.05 before the unit.
        std::string frac = fmt::format("{:0{}}", u % per, per == 1000 ? 3 : 6);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        return sign + whole + (frac.empty() ? "" : "." + frac) + unit;
    };
    if (u < 1000) return sign + fmt::format("{}ns", u);
    if (u < 1000000) return small(1000, "\u00b5s");
    if (u < 1000000000) return small(1000000, "ms");
    const uint64_t secs = u / 1000000000, rest = u % 1000000000;
    std::string s = fmt::format("{}", secs % 60);
    if (rest != 0) {
        std::string frac = fmt::format("{:09}", rest);
        while (frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    s += "s";
    // Larger units are put in front, and zero minutes or seconds stay: 3723 s grows from "3s" to
    // "2m3s" to "1h2m3s".
    if (secs >= 60) s = fmt::format("{}m", (secs / 60) % 60) + s;
    if (secs >= 3600) s = fmt::format("{}h", secs / 3600) + s;
    return sign + s;
}

std::string formatSpan(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // The limit is tested before rounding, so 999.6 ms becomes 1000 ms here and still prints as
    // "1s". Exact halves round to the even neighbour: 4.5 s gives "4s".
    if (d < 1s && d > -1s) return formatDuration(round<milliseconds>(d));
    return formatDuration(round<seconds>(d));
}

std::string formatBytes(uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(n) / 1024;
    // Index 0 is KiB because v has already been divided once.
    size_t u = 0;
    // 1023.96 KiB would print as "1024.0 KiB": such a value takes the next unit.
    while (v >= 1023.95 && u + 1 < std::size(units)) {
        v /= 1024;
        u++;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

}  // namespace vq
