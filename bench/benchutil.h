// benchutil: measurements over any connection, shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "util/log.h"

namespace vq::bench {

// The median of the values (of two in the middle, the upper one).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median of one figure over the runs.
template <class Run, class Figure>
double medianOf(const std::vector<Run>& runs, Figure figure) {
    std::vector<double> v;
    v.reserve(runs.size());
    for (const Run& r : runs) v.push_back(figure(r));
    return median(std::move(v));
}

// A TCP connection over loopback and its accepted other end, both with
// no-delay on as on relay connections; the process ends if the system
// refuses them.
inline std::pair<platform::TcpConnPtr, platform::TcpConnPtr> tcpPair() {
    using namespace std::chrono_literals;
    auto ln = platform::listenTcp("127.0.0.1:0");
    if (!ln) fatalf("listen: {}", ln.error().msg);
    auto c = platform::dialTcp((*ln)->addr().str(), 5s);
    if (!c) fatalf("dial: {}", c.error().msg);
    auto s = (*ln)->accept();
    if (!s) fatalf("accept: {}", s.error().msg);
    (*ln)->close();
    (void)(*c)->setNoDelay(true);
    (void)(*s)->setNoDelay(true);
    return {*c, *s};
}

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
