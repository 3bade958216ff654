/*
 * Measures one round of each kind of load on a single path and returns plain figures, leaving the
 * medians over rounds to the caller. The ping scenarios time 64-byte round trips on one connection
 * while a bulkPlayer keeps another connection busy from two threads of its own. The lobby runs one
 * thread per player and samples the forwarding processes before and after the measured time. A
 * path that refuses a connection ends the program, except in joinRound, where a failed join is
 * simply missing from the result.
 */
#include "bench/loadrounds.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/net.h"
#include "util/log.h"

namespace vq::bench {

using namespace std::chrono_literals;
namespace net = vq::platform;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

net::TcpConnPtr dial(const std::string& addr) {
    auto c = net::dialTcp(addr, 5s);
    if (!c) fatalf("load_bench: {}", c.error().msg);
    (void)(*c)->setNoDelay(true);
    return *c;
}

// One round trip of a small message; milliseconds, or a negative value when
// the path failed.
double ping(net::Conn& c, size_t size = 64) {
    // The message must fit this buffer, so size may be at most 256. The echo is read into the same
    // bytes and not compared.
    uint8_t buf[256] = {};
    const auto t0 = Clock::now();
    // Set anew for each ping, so a stalled path gives -1 after 10 s instead of blocking the round
    // for good.
    c.setDeadline(net::deadlineIn(10s));
    if (!c.write(std::span<const uint8_t>(buf, size)) ||
        !net::readFull(c, std::span<uint8_t>(buf, size))) {
        return -1;
    }
    return msSince(t0);
}

pingStats statsOf(std::vector<double> ms, size_t failed) {
    pingStats s;
    s.failed = failed;
    s.count = ms.size();
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.median = ms[ms.size() / 2];
    // With 2000 samples this is index 1980; with 10 it is index 9, the largest.
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.max = ms.back();
    for (double v : ms) {
        // Each comparison adds 0 or 1, and a ping of 35 ms counts in both figures.
        s.over10 += v > 10;
        s.over30 += v > 30;
    }
    return s;
}

// Player A: writes bulk bytes and reads them back until stopped, or until
// total bytes are back (0: no end).
class bulkPlayer {
public:
    bulkPlayer(const std::string& addr, size_t total) : c(dial(addr)), total(total) {
        // Writing and reading need separate threads: with one, the echoed bytes would fill the
        // buffers on the way and both ends would wait. Inside the lambdas, this->total names the
        // member, because plain total would be the constructor's parameter, which is not captured.
        writer = std::thread([this] {
            std::vector<uint8_t> buf(64 * 1024, 0xA5);
            for (size_t sent = 0; !stop && (this->total == 0 || sent < this->total);) {
                // The last write is cut to fit: a total of 100000 goes out as 65536 and 34464
                // bytes.
                const size_t n =
                    this->total == 0 ? buf.size() : std::min(buf.size(), this->total - sent);
                if (!c->write(std::span(buf.data(), n))) return;
                sent += n;
            }
        });
        reader = std::thread([this] {
            std::vector<uint8_t> buf(64 * 1024);
            while (this->total == 0 || got < this->total) {
                auto n = c->read(buf);
                // A connection that ends early leaves done false, so finished() never reports an
                // incomplete transfer.
                if (!n) return;
                got += *n;
            }
            // The time is stored before the atomic flag, so finishedAt() may be read from another
            // thread once finished() has returned true, but not earlier.
            doneAt = Clock::now();
            done = true;
        });
    }
    ~bulkPlayer() {
        // Closing the connection releases threads blocked in read or write; only then can the
        // joins return.
        stop = true;
        c->close();
        writer.join();
        reader.join();
    }
    bool finished() const { return done; }
    Clock::time_point finishedAt() const { return doneAt; }

private:
    net::TcpConnPtr c;
    const size_t total;
    std::atomic<bool> stop{false}, done{false};
    std::atomic<size_t> got{0};
    Clock::time_point doneAt{};
    std::thread writer, reader;
};

}  // namespace

// (1): B's pings while A echoes bulk data.
pingStats holRound(const loadPath& p, int pings) {
    // A total of 0 keeps the bulk data flowing until a is destroyed at the end of the function,
    // after the last ping.
    bulkPlayer a(p.addr, 0);
    auto b = dial(p.addr);
    std::this_thread::sleep_for(200ms);  // A's bytes fill the path
    std::vector<double> ms;
    size_t failed = 0;
    for (int i = 0; i < pings; i++) {
        const double v = ping(*b);
        if (v < 0) {
            failed++;
            // The round ends here because a late echo could otherwise be taken for the answer to
            // the next ping.
            break;
        }
        ms.push_back(v);
        std::this_thread::sleep_for(1ms);
    }
    b->close();
    return statsOf(std::move(ms), failed);
}

// (2): B's pings every 10 ms while A receives map bytes through the
// shaped upload.
pingStats uploadRound(const loadPath& p, bool fair, size_t mapBytes, double* mapSeconds) {
    // Only shaped paths have a shaper, so p must come from shapedPaths().
    p.shaper->setFair(fair);
    // The first ping's time is dropped, so the samples start on a connection already set up along
    // the whole path.
    auto b = dial(p.addr);
    (void)ping(*b);
    std::vector<double> ms;
    size_t failed = 0;
    const auto t0 = Clock::now();
    {
        bulkPlayer a(p.addr, mapBytes);
        auto next = Clock::now();
        while (!a.finished()) {
            const double v = ping(*b);
            if (v < 0) {
                failed++;
                break;
            }
            ms.push_back(v);
            next += 10ms;
            // Pings follow a fixed 10 ms schedule. After one of 35 ms the next goes out at once,
            // and so on until the schedule has caught up.
            std::this_thread::sleep_until(std::max(next, Clock::now()));
            // Gives up on the map after two minutes.
            if (msSince(t0) > 120000) break;
        }
        *mapSeconds = a.finished() ? std::chrono::duration<double>(a.finishedAt() - t0).count() : 0;
    }
    b->close();
    return statsOf(std::move(ms), failed);
}

// (3): players each sending 64 bytes every 50 ms for the duration.
lobbyResult lobbyRound(const loadPath& p, int players, std::chrono::milliseconds duration) {
    std::vector<net::TcpConnPtr> conns;
    for (int i = 0; i < players; i++) conns.push_back(dial(p.addr));
    std::atomic<bool> stop{false}, measuring{false};
    std::vector<std::vector<double>> samples(players);
    std::vector<size_t> counted(players, 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < players; i++) {
        threads.emplace_back([&, i] {
            // Spreads the players over the 50 ms interval so that they do not all send at once: of
            // 12 players, number 3 starts 150 / 12 = 12 ms after the start.
            auto next = start + i * 50ms / players;
            while (!stop) {
                std::this_thread::sleep_until(next);
                next += 50ms;
                const double v = ping(*conns[i]);
                if (v < 0) return;
                // Round trips from the warm-up are left out. Each thread writes only its own
                // entry, and the entries are read after the joins, so no lock is needed.
                if (measuring) {
                    samples[i].push_back(v);
                    counted[i]++;
                }
            }
        });
    }
    std::this_thread::sleep_for(1s);  // every player joined and sending
    std::vector<procSample> before;
    for (const auto& [name, proc] : p.procs) before.push_back(sampleProcess(proc->pid()));
    measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(duration);
    measuring = false;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    lobbyResult r;
    r.seconds = secs;
    for (size_t i = 0; i < p.procs.size(); i++) {
        // Sampled while the players are still sending, so the processes are under the same load at
        // both ends of the measurement.
        r.procs.push_back(costBetween(before[i], sampleProcess(p.procs[i].second->pid())));
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& c : conns) c->close();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    for (size_t n : counted) r.roundTrips += n;
    r.rtt = statsOf(std::move(all), 0);
    return r;
}

// (4): connect to first echoed byte, joins one after another; in
// microseconds.
std::vector<double> joinRound(const loadPath& p, int joins, loadPaths& lp) {
    std::vector<double> us;
    for (int i = 0; i < joins; i++) {
        // Taken before dialling, so the connection setup is part of the time.
        const auto t0 = Clock::now();
        auto c = net::dialTcp(p.addr, 5s);
        if (!c) continue;
        (void)(*c)->setNoDelay(true);
        uint8_t b = 1;
        (*c)->setDeadline(net::deadlineIn(10s));
        if ((*c)->write(std::span<const uint8_t>(&b, 1)) &&
            net::readFull(**c, std::span<uint8_t>(&b, 1))) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        (*c)->close();
        // Reads the processes' output after every 20th join, outside the timed part, so that a
        // long round does not fill their pipes.
        if (i % 20 == 19) lp.pump();
    }
    return us;
}
}  // namespace vq::bench
