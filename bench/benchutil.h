// benchutil: measurements over any connection, shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace vq::bench {

struct RoundTrips {
    double medianUs = 0;
    double p99Us = 0;
};

// Sends size-byte messages to an echo and waits for each to come back.
inline RoundTrips roundTrips(platform::Conn& c, int iterations, size_t size = 64) {
    std::vector<uint8_t> msg(size, 0x5A), back(size);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations + iterations / 10; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!c.write(msg) || !platform::readFull(c, back)) return {};
        const auto t1 = std::chrono::steady_clock::now();
        if (i >= iterations / 10)
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Pushes total bytes through an echo in chunk-sized writes while reading
// them back on another thread; returns MB/s of payload (10^6 bytes).
inline double echoThroughput(platform::Conn& c, size_t total, size_t chunk = 64 * 1024) {
    std::vector<uint8_t> out(chunk, 0xA5);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (size_t sent = 0; sent < total; sent += chunk) {
            if (!c.write(std::span(out.data(), std::min(chunk, total - sent)))) return;
        }
    });
    std::vector<uint8_t> in(chunk);
    size_t got = 0;
    while (got < total) {
        auto n = c.read(in);
        if (!n) break;
        got += *n;
    }
    writer.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return got < total ? 0 : static_cast<double>(total) / s / 1e6;
}

}  // namespace vq::bench
