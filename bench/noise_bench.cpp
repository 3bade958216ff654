// noise_bench: an encrypted connection (noiseConn) against plain TCP over
// loopback, side by side in one run: 64-byte echo round trips (median, p99)
// with the CPU time the process spends on each, and bulk echo throughput.
// The echo side reads and writes as the relay's copy loops do; the CPU
// figure covers both ends, so it is the cost of two hops of a tunnel.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "relayproto/noiseconn.h"
#include "util/log.h"
#include "util/options.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;

[[noreturn]] void die(const Error& e) {
    fatalf("noise_bench: {}", e.msg);
}

// The relay's side of the handshake with blocking reads.
net::ConnPtr respond(const net::TcpConnPtr& tcp, std::shared_ptr<const noise::keyPair> key) {
    rp::noiseResponder r(std::move(key));
    tcp->setReadDeadline(net::deadlineIn(5s));
    uint8_t buf[64];
    for (;;) {
        auto n = tcp->read(buf);
        if (!n) die(n.error());
        switch (r.feed(std::span(buf, *n))) {
            case rp::noiseResponder::step::more:
                continue;
            case rp::noiseResponder::step::failed:
                die(errorf("handshake refused"));
            case rp::noiseResponder::step::reply:
                if (Status st = tcp->write(r.reply()); !st) die(st.error());
                tcp->setReadDeadline(net::noDeadline());
                return std::make_shared<rp::noiseConn>(tcp, r.take(), std::move(r.rest()));
        }
    }
}

std::pair<net::ConnPtr, net::ConnPtr> connPair(bool encrypted) {
    auto [c, s] = bench::tcpPair();
    if (!encrypted) return {c, s};
    auto key = noise::generateKeyPair();
    if (!key) die(key.error());
    auto shared = std::make_shared<const noise::keyPair>(*key);
    net::ConnPtr server;
    std::thread t([&, s = s] { server = respond(s, shared); });
    auto client = rp::noiseClient(c, shared->pub, 5s);
    t.join();
    if (!client) die(client.error());
    return {*client, server};
}

struct result {
    bench::RoundTrips rtt;
    double cpuUsPerTrip = 0;
    double mbps = 0;
};

result measure(bool encrypted, int iterations, size_t bulk) {
    result r;
    {
        auto [c, s] = connPair(encrypted);
        std::thread echo([s = s] { (void)s->copyTo(*s, net::CopyOptions{}); });
        const std::clock_t t0 = std::clock();
        r.rtt = bench::roundTrips(*c, iterations);
        const std::clock_t t1 = std::clock();
        // roundTrips makes a tenth more trips than it keeps.
        r.cpuUsPerTrip = double(t1 - t0) * 1e6 / CLOCKS_PER_SEC / (iterations * 1.1);
        c->close();
        echo.join();
        s->close();
    }
    auto [c, s] = connPair(encrypted);
    std::thread echo([s = s] { (void)s->copyTo(*s, net::CopyOptions{}); });
    r.mbps = bench::echoThroughput(*c, bulk);
    c->close();
    echo.join();
    s->close();
    return r;
}

int run(int argc, char** argv) {
    FlagSet fs("noise_bench");
    const int64_t* roundsFlag = fs.Int("rounds", 5, "rounds, each measuring both forms");
    const int64_t* rttFlag = fs.Int("rtt", 20000, "64-byte round trips per round and form");
    const int64_t* mbFlag = fs.Int("mb", 256, "MiB echoed per round and form");
    fs.parse(std::vector<std::string>(argv + 1, argv + argc));
    const int rounds = int(std::max<int64_t>(1, *roundsFlag));
    const int iterations = int(std::max<int64_t>(10, *rttFlag));
    const int mib = int(*mbFlag);
    const size_t bulk = static_cast<size_t>(mib) << 20;
    std::vector<result> runs[2];
    for (int round = 0; round < rounds; round++)
        for (int enc = 0; enc < 2; enc++) runs[enc].push_back(measure(enc == 1, iterations, bulk));
    fmt::print("{:<22} {:>14} {:>12} {:>16} {:>12}\n", "connection", "rtt median us", "rtt p99 us",
               "CPU us per trip", "bulk MB/s");
    result med[2];
    for (int enc = 0; enc < 2; enc++) {
        const auto& rs = runs[enc];
        med[enc] = {{bench::medianOf(rs, [](const result& r) { return r.rtt.medianUs; }),
                     bench::medianOf(rs, [](const result& r) { return r.rtt.p99Us; })},
                    bench::medianOf(rs, [](const result& r) { return r.cpuUsPerTrip; }),
                    bench::medianOf(rs, [](const result& r) { return r.mbps; })};
        fmt::print("{:<22} {:>14.1f} {:>12.1f} {:>16.2f} {:>12.1f}\n",
                   enc ? "noiseConn" : "plain TCP", med[enc].rtt.medianUs, med[enc].rtt.p99Us,
                   med[enc].cpuUsPerTrip, med[enc].mbps);
    }
    fmt::print(
        "\nmedians of {} rounds; per round and form {} round trips of 64 bytes, {} MiB "
        "echoed\n",
        rounds, iterations, mib);
    if (med[0].rtt.medianUs > 0 && med[0].mbps > 0)
        fmt::print("encrypted / plain: rtt median {:.2f}x, CPU per trip +{:.2f} us, bulk {:.2f}x\n",
                   med[1].rtt.medianUs / med[0].rtt.medianUs,
                   med[1].cpuUsPerTrip - med[0].cpuUsPerTrip, med[1].mbps / med[0].mbps);
    return 0;
}

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
    return vq::run(argc, argv);
}
