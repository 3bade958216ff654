// mux_bench: the stream multiplexer against plain TCP over loopback, measured
// side by side in one run: bulk throughput and 64-byte echo round trips, over
// one stream (connection) and over 16 at once.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "platform/net.h"
#include "relayproto/mux/session.h"
#include "util/log.h"
#include "util/options.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::ConnPtr;

[[noreturn]] void die(const Error& e) {
    fatalf("mux_bench: {}", e.msg);
}

// n connection pairs, either plain TCP or streams of one session pair.
struct pairs {
    std::vector<std::pair<ConnPtr, ConnPtr>> conns;
    // Both stay null for plain TCP, hence the checks in the destructor.
    std::shared_ptr<mux::Session> client, server;

    // Closes the streams before the sessions that carry them. After roundTrips this is the second
    // close of each connection, as that function closes them itself to end its echo threads.
    ~pairs() {
        for (auto& [a, b] : conns) {
            a->close();
            b->close();
        }
        if (client) client->close();
        if (server) server->close();
    }
};

std::unique_ptr<pairs> makePairs(bool useMux, int n) {
    auto p = std::make_unique<pairs>();
    if (!useMux) {
        for (int i = 0; i < n; i++) p->conns.push_back(bench::tcpPair());
        return p;
    }
    auto [a, b] = bench::tcpPair();
    auto c = mux::Session::client(a);
    auto s = mux::Session::server(b);
    if (!c) die(c.error());
    if (!s) die(s.error());
    p->client = *c;
    p->server = *s;
    for (int i = 0; i < n; i++) {
        auto x = p->client->open();
        if (!x) die(x.error());
        auto y = p->server->accept();
        if (!y) die(y.error());
        p->conns.emplace_back(*x, *y);
    }
    return p;
}

// MB/s moving `total` bytes, split evenly over the pairs.
double throughput(bool useMux, int n, size_t total, size_t chunk) {
    auto p = makePairs(useMux, n);
    const size_t each = total / n;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& [a, b] : p->conns) {
        threads.emplace_back([&, a = a] {
            std::vector<uint8_t> buf(chunk, 0x5A);
            ready++;
            while (!go) std::this_thread::yield();
            for (size_t sent = 0; sent < each;) {
                const size_t k = std::min(chunk, each - sent);
                if (auto st = a->write(std::span<const uint8_t>(buf.data(), k)); !st)
                    die(st.error());
                sent += k;
            }
        });
        threads.emplace_back([&, b = b] {
            std::vector<uint8_t> buf(chunk);
            ready++;
            while (!go) std::this_thread::yield();
            for (size_t got = 0; got < each;) {
                auto r = b->read(buf);
                if (!r) die(r.error());
                got += *r;
            }
        });
    }
    while (ready < 2 * n) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return double(each * n) / secs / 1e6;
}

struct latency {
    double median, p99;  // microseconds
};

// Round trips of a 64-byte message echoed by the other side.
latency roundTrips(bool useMux, int n, int iterations) {
    constexpr size_t msg = 64;
    constexpr int warmup = 500;
    auto p = makePairs(useMux, n);
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> samples(n);
    for (int i = 0; i < n; i++) {
        auto [a, b] = p->conns[i];
        threads.emplace_back([b = b] {
            uint8_t buf[msg];
            while (platform::readFull(*b, buf) && b->write(std::span<const uint8_t>(buf, msg))) {
            }
        });
        threads.emplace_back([a = a, &out = samples[i], iterations] {
            uint8_t buf[msg] = {};
            out.reserve(iterations);
            for (int k = 0; k < warmup + iterations; k++) {
                const auto t0 = Clock::now();
                if (auto st = a->write(std::span<const uint8_t>(buf, msg)); !st) die(st.error());
                if (auto st = platform::readFull(*a, buf); !st) die(st.error());
                if (k >= warmup) {
                    out.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
            }
        });
    }
    // Clients first (odd indexes), then close so the echo threads end.
    for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
    for (auto& [a, b] : p->conns) {
        a->close();
        b->close();
    }
    for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

void run(int argc, char** argv) {
    FlagSet fs("mux_bench");
    const int64_t* mb = fs.Int("mb", 512, "MiB moved per throughput run");
    const int64_t* chunk = fs.Int("chunk", 64 * 1024, "bytes per write and read call");
    const int64_t* rtts =
        fs.Int("rtt", 20000, "round trips per stream and run (16 streams: a quarter)");
    const int64_t* runs = fs.Int("runs", 3, "runs per measurement; the median is shown");
    const std::string* only =
        fs.String("only", "", "run only \"bulk\" or \"echo\" (for profiling)");
    const std::string* streamList = fs.String("streams", "1,16", "stream counts, comma-separated");
    fs.parse(std::vector<std::string>(argv + 1, argv + argc));
    std::vector<int> counts;
    for (size_t i = 0; i < streamList->size();) {
        size_t j = streamList->find(',', i);
        if (j == std::string::npos) j = streamList->size();
        int v = 0;
        std::from_chars(streamList->data() + i, streamList->data() + j, v);
        if (v <= 0) fatalf("mux_bench: bad -streams {}", *streamList);
        counts.push_back(v);
        i = j + 1;
    }

    struct row {
        std::string name;
        double tcp, mux;
        bool higherIsBetter;
    };
    std::vector<row> rows;
    const size_t total = size_t(*mb) << 20;
    for (int n : counts) {
        if (*only == "echo") break;
        std::vector<double> t[2];
        for (int r = 0; r < *runs; r++) {
            for (int m = 0; m < 2; m++)
                t[m].push_back(throughput(m == 1, n, total, size_t(*chunk)));
        }
        rows.push_back({fmt::format("bulk, {} stream{} (MB/s)", n, n > 1 ? "s" : ""),
                        bench::median(t[0]), bench::median(t[1]), true});
    }
    for (int n : counts) {
        if (*only == "bulk") break;
        const int iters = int(n == 1 ? *rtts : *rtts / 4);
        std::vector<double> med[2], p99[2];
        for (int r = 0; r < *runs; r++) {
            for (int m = 0; m < 2; m++) {
                const latency l = roundTrips(m == 1, n, iters);
                med[m].push_back(l.median);
                p99[m].push_back(l.p99);
            }
        }
        const std::string s = n > 1 ? "s" : "";
        rows.push_back({fmt::format("64 B echo, {} stream{}, median (µs)", n, s),
                        bench::median(med[0]), bench::median(med[1]), false});
        rows.push_back({fmt::format("64 B echo, {} stream{}, p99 (µs)", n, s),
                        bench::median(p99[0]), bench::median(p99[1]), false});
    }

    std::string out = fmt::format(
        "mux_bench: loopback TCP, {} MiB per bulk run, {}-byte writes, {} runs (median shown)\n\n",
        *mb, *chunk, *runs);
    out += fmt::format("| {:<34} | {:>10} | {:>10} | {:>8} |\n", "measurement", "plain TCP", "mux",
                       "mux/TCP");
    out += fmt::format("|{:-<36}|{:->12}|{:->12}|{:->10}|\n", "", ":", ":", ":");
    for (const row& r : rows) {
        out += fmt::format("| {:<34} | {:>10.1f} | {:>10.1f} | {:>8.2f} |\n", r.name, r.tcp, r.mux,
                           r.mux / r.tcp);
    }
    writeStdout(out);
}

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
    vq::run(argc, argv);
    return 0;
}
