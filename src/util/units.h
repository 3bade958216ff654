// units: durations and byte counts as people read them, in option lists and
// log lines. Owns nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vq {

// The duration as an option list shows it, exact: 10m -> "10m0s",
// 90s -> "1m30s", 250ms -> "250ms", 1.5s -> "1.5s", 0 -> "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// The duration as a log line shows it: to the millisecond below a second,
// to the nearest second from there on: "250ms", "5s" (for 4.6 s), "1h2m3s".
std::string formatSpan(std::chrono::nanoseconds d);

// A byte count: "0 B", "512 B", then one decimal in binary units: "1.5 KiB",
// "12.3 MiB", "2.0 GiB", "1.1 TiB".
std::string formatBytes(uint64_t n);

}  // namespace vq
