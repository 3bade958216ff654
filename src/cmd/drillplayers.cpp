/*
 * Plays many clients against an echo behind a local port and checks that their bytes come back
 * unchanged. Each player writes a seeded pseudo-random stream on one thread and reads the echo on
 * another. echoRound moves a fixed amount and compares digests; cutRound streams without end,
 * compares block by block, and times how long the connections take to end after a cut. The calling
 * thread waits by running the pump in a loop, and shares state with the players through atomics
 * and mutexes. A cutRound goes through waitFlowing, cutNow and waitEnded in that order.
 */
#include "cmd/drillplayers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <latch>

#include "platform/net.h"
#include "platform/thread.h"
#include "testing/sha256.h"

namespace vq::cmd::drill {

namespace net = vq::platform;
using testing::sha256;

namespace {

constexpr size_t chunkSize = 64 * 1024;

std::string proxyAddr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One player of an echo round; returns what went wrong, or nothing.
std::string echoPlayer(int index, const std::string& addr, size_t bytes, uint64_t seed,
                       std::chrono::milliseconds patience) {
    auto dialed = net::dialTcp(addr, patience);
    if (!dialed) return fmt::format("player {}: join {}: {}", index, addr, dialed.error().msg);
    const net::TcpConnPtr conn = *dialed;
    std::string writeErr;
    sha256::Digest sent{};
    // Sending and receiving overlap, since an echo whose replies go unread can stop taking input
    // once the buffers are full. The thread uses locals by reference, so it must be joined before
    // they go away and before `sent` or `writeErr` is read.
    auto writer = net::Thread::start([&] {
        noise gen(seed);
        sha256 h;
        std::vector<uint8_t> buf(chunkSize);
        for (size_t done = 0; done < bytes;) {
            // The last piece may be short: 100000 bytes go out as 65536 and then 34464.
            const std::span<uint8_t> part(buf.data(), std::min(buf.size(), bytes - done));
            gen.fill(part);
            h.update(part);
            // Renewed for each piece, so patience limits a single stalled write and not the whole
            // transfer.
            conn->setWriteDeadline(net::deadlineIn(patience));
            if (Status st = conn->write(part); !st) {
                writeErr = fmt::format("after {} of {} bytes sent: {}", done, bytes, st.error().msg);
                conn->close();
                return;
            }
            done += part.size();
        }
        sent = h.finish();
    });
    if (!writer) {
        conn->close();
        return fmt::format("player {}: {}", index, writer.error().msg);
    }
    sha256 h;
    uint64_t got = 0;
    std::string readErr;
    std::vector<uint8_t> buf(chunkSize);
    while (got < bytes) {
        conn->setReadDeadline(net::deadlineIn(patience));
        // Asks for no more than is still missing, so `got` stops exactly at `bytes`.
        auto n = conn->read(std::span(buf.data(), std::min<uint64_t>(buf.size(), bytes - got)));
        if (!n) {
            readErr = fmt::format("after {} of {} bytes back: {}", got, bytes, n.error().msg);
            conn->close();
            break;
        }
        h.update(std::span(buf.data(), *n));
        got += *n;
    }
    writer->join();
    conn->close();
    // A failing writer closes the connection, which can make the reader fail too, so the write
    // error is reported first.
    if (!writeErr.empty()) return fmt::format("player {}: {}", index, writeErr);
    if (!readErr.empty()) return fmt::format("player {}: {}", index, readErr);
    const sha256::Digest back = h.finish();
    if (back != sent) {
        return fmt::format("player {}: {} bytes came back changed: SHA-256 {} sent, {} received",
                           index, bytes, testing::hex(sent), testing::hex(back));
    }
    return "";
}

}  // namespace

uint64_t noise::next() {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// Bytes leave each word lowest first, and unused ones wait in `word` for the next call, so the
// stream does not depend on how it is cut up. After a first fill of 3 bytes, 5 are left; a
// following fill of 13 takes those 5 and then one whole word.
void noise::fill(std::span<uint8_t> out) {
    size_t i = 0;
    while (i < out.size()) {
        // Whole words may be copied only when no bytes are left over, or the leftovers would come
        // out too late.
        if (left == 0 && out.size() - i >= 8) {
            const uint64_t w = next();
            for (int k = 0; k < 8; k++) out[i + k] = uint8_t(w >> (8 * k));
            i += 8;
            continue;
        }
        if (left == 0) {
            word = next();
            left = 8;
        }
        out[i++] = uint8_t(word);
        word >>= 8;
        left--;
    }
}

RoundResult echoRound(uint16_t port, int players, size_t bytes, uint64_t seed,
                      std::chrono::milliseconds patience, const Pump& pump) {
    RoundResult r;
    std::mutex mu;
    std::atomic<int> done{0};
    // Holds the players back until all threads have been started, so they join together and thread
    // creation is not timed.
    std::latch go(1);
    const std::string addr = proxyAddr(port);
    std::vector<net::Thread> threads;
    for (int i = 0; i < players; i++) {
        auto t = net::Thread::start([&, i] {
            go.wait();
            // Each player has its own seed, so data delivered to the wrong player shows up as
            // changed.
            std::string why = echoPlayer(i + 1, addr, bytes, seed + uint64_t(i), patience);
            if (!why.empty()) {
                std::lock_guard lock(mu);
                r.failures.push_back(std::move(why));
            }
            // Counted only after a failure is stored, so the list is complete once all players are
            // done.
            done++;
        });
        if (!t) {
            std::lock_guard lock(mu);
            r.failures.push_back(fmt::format("player {}: {}", i + 1, t.error().msg));
            // A player that never started still counts as done; otherwise the wait below would not
            // end.
            done++;
            continue;
        }
        threads.push_back(std::move(*t));
    }
    const auto start = net::Clock::now();
    go.count_down();
    // Every player's dial, read and write has a deadline, so each ends.
    while (done.load() < players) pump();
    r.seconds = std::chrono::duration<double>(net::Clock::now() - start).count();
    threads.clear();
    // Players finish in any order; sorting as text makes the list stable, though player 10 comes
    // before player 2.
    std::sort(r.failures.begin(), r.failures.end());
    return r;
}

struct cutRound::player {
    int index = 0;
    uint64_t seed = 0;
    // Bytes that came back and matched, not merely bytes received.
    std::atomic<uint64_t> echoed{0};
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards the fields below
    net::TcpConnPtr conn;
    std::string failure;
    bool ended = false;
    bool cut = false;  // the cut was marked
    net::Clock::time_point cutAt, endedAt;
    net::Thread thread;

    // Takes `mu` itself, so callers must not hold it. The first failure is kept, and closing the
    // connection also gets the writer out of its loop.
    void end(const std::string& why) {
        std::lock_guard lock(mu);
        if (!why.empty() && failure.empty()) failure = fmt::format("player {}: {}", index, why);
        ended = true;
        endedAt = net::Clock::now();
        if (conn) conn->close();
    }
    void run(const std::string& addr, std::chrono::milliseconds patience);
};

void cutRound::player::run(const std::string& addr, std::chrono::milliseconds patience) {
    auto dialed = net::dialTcp(addr, patience);
    if (!dialed) return end(fmt::format("join {}: {}", addr, dialed.error().msg));
    {
        std::lock_guard lock(mu);
        conn = *dialed;
        // The destructor may have set `stop` before there was a connection for it to close;
        // checking under `mu` covers that case.
        if (stop) conn->close();
    }
    const net::TcpConnPtr c = *dialed;
    // The writer sends until its connection fails: the cut ends it.
    auto writer = net::Thread::start([this, c, patience] {
        noise gen(seed);
        std::vector<uint8_t> buf(chunkSize);
        while (!stop) {
            gen.fill(buf);
            c->setWriteDeadline(net::deadlineIn(patience));
            // Not reported here: a failed write is the expected end, and the reader decides
            // whether it came too early.
            if (!c->write(buf)) return;
        }
    });
    if (!writer) return end(writer.error().msg);
    // The same seed as the writer's, so the expected bytes are generated again instead of being
    // stored.
    noise want(seed);
    std::vector<uint8_t> buf(chunkSize), expected(chunkSize);
    for (;;) {
        c->setReadDeadline(net::deadlineIn(patience));
        auto n = c->read(buf);
        if (!n) {
            std::string why;
            bool early;
            {
                std::lock_guard lock(mu);
                // After the cut, or while the round is being torn down, a lost connection is no
                // failure. A timeout is one even then.
                early = !cut && !stop;
            }
            if (n.error().code == Error::Timeout) {
                why = fmt::format("after {} bytes back, the join neither carried bytes nor ended "
                                  "within {} ms",
                                  echoed.load(), patience.count());
            } else if (early) {
                why = fmt::format("the join ended before the relay was killed, after {} bytes "
                                  "back: {}",
                                  echoed.load(), n.error().msg);
            }
            end(why);
            break;
        }
        want.fill(std::span(expected.data(), *n));
        if (std::memcmp(buf.data(), expected.data(), *n) != 0) {
            const auto at = std::mismatch(buf.begin(), buf.begin() + std::ptrdiff_t(*n),
                                          expected.begin());
            // `echoed` still counts only earlier blocks: with 65536 there and a difference at
            // index 10, the offset is 65546.
            end(fmt::format("the byte at offset {} came back changed",
                            echoed.load() + uint64_t(at.first - buf.begin())));
            break;
        }
        echoed += *n;
    }
    writer->join();
}

cutRound::cutRound(uint16_t port, int count, uint64_t seed, std::chrono::milliseconds patience_)
    : patience(patience_) {
    const std::string addr = proxyAddr(port);
    for (int i = 0; i < count; i++) {
        auto p = std::make_shared<player>();
        p->index = i + 1;
        p->seed = seed + uint64_t(i);
        players.push_back(p);
    }
    for (const auto& p : players) {
        auto t = net::Thread::start([p, addr, patience_] { p->run(addr, patience_); });
        if (!t) {
            // Marks the player as ended, so that the waits see it and do not run out their
            // patience.
            p->end(t.error().msg);
            continue;
        }
        p->thread = std::move(*t);
    }
}

cutRound::~cutRound() {
    // All players are told to stop before any is joined, so they wind down side by side. The lock
    // is released before joining because the player's thread needs it in end().
    for (const auto& p : players) {
        p->stop = true;
        std::lock_guard lock(p->mu);
        if (p->conn) p->conn->close();
    }
    for (const auto& p : players) {
        if (p->thread.joinable()) p->thread.join();
    }
}

bool cutRound::waitFlowing(uint64_t n, const Pump& pump) {
    const auto end = net::Clock::now() + patience;
    while (net::Clock::now() < end) {
        bool all = true;
        for (const auto& p : players) {
            std::lock_guard lock(p->mu);
            // One ended player settles it: not all of them can be flowing any more.
            if (p->ended) return false;
            if (p->echoed < n) all = false;
        }
        if (all) return true;
        pump();
    }
    return false;
}

// Only marks the moment and closes nothing. It must come before the relay is killed, or joins that
// end in between are reported as ended too early.
void cutRound::cutNow() {
    const auto now = net::Clock::now();
    for (const auto& p : players) {
        std::lock_guard lock(p->mu);
        p->cut = true;
        p->cutAt = now;
    }
}

// Gives the slowest player's time: ends 0.2 and 1.5 seconds after the cut give 1.5. Needs cutNow
// first, as the times count from `cutAt`; on false, `took` is left untouched.
bool cutRound::waitEnded(const Pump& pump, double* took) {
    const auto end = net::Clock::now() + patience;
    for (;;) {
        bool all = true;
        double last = 0;
        for (const auto& p : players) {
            std::lock_guard lock(p->mu);
            if (!p->ended) {
                all = false;
                break;
            }
            last = std::max(last, std::chrono::duration<double>(p->endedAt - p->cutAt).count());
        }
        if (all) {
            *took = last;
            return true;
        }
        if (net::Clock::now() >= end) return false;
        pump();
    }
}

// Reads the counters without locks, so during traffic the sum is a running figure and not one
// instant's.
uint64_t cutRound::echoed() const {
    uint64_t sum = 0;
    for (const auto& p : players) sum += p->echoed.load();
    return sum;
}

std::vector<std::string> cutRound::failures() const {
    std::vector<std::string> out;
    for (const auto& p : players) {
        std::lock_guard lock(p->mu);
        if (!p->failure.empty()) out.push_back(p->failure);
    }
    return out;
}

}  // namespace vq::cmd::drill
