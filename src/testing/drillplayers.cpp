/*
 * Simulated players that push reproducible bytes through a proxy on the loopback address and check
 * what comes back. echoRound sends a fixed amount per player and compares hashes; cutRound keeps
 * players sending until their joins are cut and compares each byte as it arrives. Players run on
 * their own threads while the caller keeps calling pump. For cutRound the order is waitFlowing,
 * then cutNow, then killing the relay, then waitEnded, because an end before the mark counts as a
 * failure.
 */
#include "testing/drillplayers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <latch>

#include "platform/net.h"
#include "platform/thread.h"
#include "testing/sha256.h"

namespace vq::testing::drill {

namespace net = vq::platform;
using testing::sha256;

namespace {

// Upper limit for one write and one read, and the size of the buffers for both.
constexpr size_t chunkSize = 64 * 1024;

std::string proxyAddr(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The next deadline of a player: the patience from now, but never past the
// drill's end.
net::Deadline nextDeadline(const playerLimits& l) {
    return std::min(net::deadlineIn(l.patience), l.end);
}

// With 10 s of patience and 3 s left this gives 3 s. Past the end the remainder is negative and
// becomes 1 ms, so the dial still gets a positive timeout. The patience must be at least 1 ms, as
// clamp needs ordered bounds.
std::chrono::milliseconds dialTimeout(const playerLimits& l) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(l.end - net::Clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), l.patience);
}

// How much a player may send now: nothing until at most half its bytes in
// flight are on the way, so that it writes in large pieces.
size_t room(const playerLimits& l, uint64_t onTheWay) {
    // With 256 KiB in flight allowed, 128 KiB on the way still permits a 64 KiB piece, but one
    // byte more gives 0. This test also keeps the subtraction below from wrapping. The limit must
    // be above 0, or a player would only ever read.
    if (onTheWay > l.inFlight / 2) return 0;
    return std::min<uint64_t>(chunkSize, l.inFlight - onTheWay);
}

// One player of an echo round; returns what went wrong, or nothing.
std::string echoPlayer(int index, const std::string& addr, size_t bytes, uint64_t seed,
                       const playerLimits& lim) {
    auto dialed = net::dialTcp(addr, dialTimeout(lim));
    if (!dialed) return fmt::format("player {}: join {}: {}", index, addr, dialed.error().msg);
    const net::TcpConnPtr conn = *dialed;
    noise gen(seed);
    // Running hashes on both sides avoids keeping the sent bytes, so memory use does not grow with
    // the size of the round.
    sha256 sentHash, backHash;
    std::vector<uint8_t> buf(chunkSize);
    uint64_t sent = 0, got = 0;
    std::string why;
    while (got < bytes) {
        // Writes while there is room, otherwise reads. Once everything is sent the second bound is
        // 0 and only reading remains. One thread does both, so the limit on bytes in flight is
        // what stops it from writing on without draining the echo.
        if (const size_t k = std::min<uint64_t>(room(lim, sent - got), bytes - sent); k > 0) {
            const std::span<uint8_t> part(buf.data(), k);
            gen.fill(part);
            sentHash.update(part);
            conn->setWriteDeadline(nextDeadline(lim));
            if (Status st = conn->write(part); !st) {
                why = fmt::format("after {} of {} bytes sent: {}", sent, bytes, st.error().msg);
                break;
            }
            sent += k;
            continue;
        }
        conn->setReadDeadline(nextDeadline(lim));
        auto n = conn->read(buf);
        if (!n) {
            why = fmt::format("after {} of {} bytes back: {}", got, bytes, n.error().msg);
            break;
        }
        // More bytes than are outstanding can't be an echo. Stopping here also keeps sent - got
        // from wrapping below zero.
        if (*n > sent - got) {
            why = fmt::format("{} bytes came back when {} were sent", got + *n, sent);
            break;
        }
        backHash.update(std::span(buf.data(), *n));
        got += *n;
    }
    conn->close();
    if (!why.empty()) return fmt::format("player {}: {}", index, why);
    const sha256::Digest sentDigest = sentHash.finish(), back = backHash.finish();
    // The counts match by now, so a difference means changed or reordered bytes. For a round of 0
    // bytes both hashes cover nothing and the player succeeds.
    if (back != sentDigest) {
        return fmt::format("player {}: {} bytes came back changed: SHA-256 {} sent, {} received",
                           index, bytes, testing::hex(sentDigest), testing::hex(back));
    }
    return "";
}

}  // namespace

// The output depends on state alone, so two generators with the same seed produce the same stream.
uint64_t noise::next() {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// The stream does not depend on how it is cut into calls, because unused bytes of a word stay in
// word and left. Filling 3 and then 13 bytes gives the same 16 bytes as one call: the second call
// first drains the 5 left over, then takes a whole word.
void noise::fill(std::span<uint8_t> out) {
    size_t i = 0;
    while (i < out.size()) {
        // The shortcut is allowed only with no leftover bytes, otherwise they would come out after
        // newer ones. It writes the low byte first, as the slow path does.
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
                      const playerLimits& limits, const Pump& pump) {
    RoundResult r;
    std::mutex mu;
    std::atomic<int> done{0};
    // Holds the players back until all threads exist, so that they dial together.
    std::latch go(1);
    const std::string addr = proxyAddr(port);
    std::vector<net::Thread> threads;
    for (int i = 0; i < players; i++) {
        auto t = net::Thread::start([&, i] {
            go.wait();
            // Consecutive seeds give each player its own stream, so bytes delivered to the wrong
            // player show up as a changed hash.
            std::string why = echoPlayer(i + 1, addr, bytes, seed + uint64_t(i), limits);
            if (!why.empty()) {
                std::lock_guard lock(mu);
                r.failures.push_back(std::move(why));
            }
            // Counted only after the failure is stored, so once the count is full no player has
            // anything left to add.
            done++;
        });
        if (!t) {
            std::lock_guard lock(mu);
            r.failures.push_back(fmt::format("player {}: {}", i + 1, t.error().msg));
            // A player whose thread did not start must be counted too, or the loop below would
            // wait for it forever.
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
    // Makes the order independent of which player ended first. It is the order of text, so "player
    // 10" comes before "player 2".
    std::sort(r.failures.begin(), r.failures.end());
    return r;
}

// State shared between one player's thread and the round's owner. The thread holds its own shared
// pointer to it.
struct cutRound::player {
    int index = 0;
    uint64_t seed = 0;
    // Atomic, so the owner can watch progress without taking the lock for each chunk.
    std::atomic<uint64_t> echoed{0};
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards the fields below
    net::TcpConnPtr conn;
    std::string failure;
    bool ended = false;
    bool cut = false;  // the cut was marked
    net::Clock::time_point cutAt, endedAt;
    net::Thread thread;

    // Ends the player with or without a failure; an empty reason is the expected end after a cut.
    // The first failure is kept. The flag and its time are set under one lock, so waitEnded does
    // not see one without the other. conn is null when the dial failed.
    void end(const std::string& why) {
        std::lock_guard lock(mu);
        if (!why.empty() && failure.empty()) failure = fmt::format("player {}: {}", index, why);
        ended = true;
        endedAt = net::Clock::now();
        if (conn) conn->close();
    }
    void run(const std::string& addr, const playerLimits& lim);
};

// Sends until the join is cut, and checks every byte that comes back. What
// ends the join is a failure unless the cut was marked first.
void cutRound::player::run(const std::string& addr, const playerLimits& lim) {
    auto dialed = net::dialTcp(addr, dialTimeout(lim));
    if (!dialed) return end(fmt::format("join {}: {}", addr, dialed.error().msg));
    {
        std::lock_guard lock(mu);
        conn = *dialed;
        // The destructor sets stop before it takes the lock. If it got here first it found no
        // connection, and this line closes it; if it comes later it finds conn and closes it
        // itself.
        if (stop) conn->close();
    }
    const net::TcpConnPtr c = *dialed;
    // Turns a connection error into a failure text. A timeout counts even after the cut, since the
    // join should have ended by then; another error counts only before the cut or stop.
    const auto why = [&](const Error& err) -> std::string {
        bool early;
        {
            std::lock_guard lock(mu);
            early = !cut && !stop;
        }
        if (err.code == Error::Timeout) {
            return fmt::format(
                "after {} bytes back, the join neither carried bytes nor ended "
                "within {} ms",
                echoed.load(), lim.patience.count());
        }
        if (early) {
            return fmt::format(
                "the join ended before the relay was killed, after {} bytes "
                "back: {}",
                echoed.load(), err.msg);
        }
        return "";
    };
    // want replays the stream that gen sends, from the same seed, so the echo is checked without
    // storing what was sent.
    noise gen(seed), want(seed);
    std::vector<uint8_t> buf(chunkSize), expected(chunkSize);
    uint64_t sent = 0;
    for (;;) {
        // After stop nothing more is sent and the loop goes on to the read, whose error then ends
        // the player.
        if (const size_t k = stop ? 0 : room(lim, sent - echoed); k > 0) {
            gen.fill(std::span(buf.data(), k));
            c->setWriteDeadline(nextDeadline(lim));
            if (Status st = c->write(std::span(buf.data(), k)); !st) return end(why(st.error()));
            sent += k;
            continue;
        }
        c->setReadDeadline(nextDeadline(lim));
        auto n = c->read(buf);
        if (!n) return end(why(n.error()));
        // Advances by exactly the bytes received; the echo may arrive in other pieces than were
        // written, which fill allows for.
        want.fill(std::span(expected.data(), *n));
        if (std::memcmp(buf.data(), expected.data(), *n) != 0) {
            // Finds the position only after a difference is known. With 1000 bytes checked before
            // and the first difference at index 24, the reported offset is 1024.
            const auto at =
                std::mismatch(buf.begin(), buf.begin() + std::ptrdiff_t(*n), expected.begin());
            return end(fmt::format("the byte at offset {} came back changed",
                                   echoed.load() + uint64_t(at.first - buf.begin())));
        }
        // Raised only after the comparison, so waitFlowing and echoed() count verified bytes.
        echoed += *n;
    }
}

cutRound::cutRound(uint16_t port, int count, uint64_t seed, const playerLimits& limits_)
    : limits(limits_) {
    const std::string addr = proxyAddr(port);
    for (int i = 0; i < count; i++) {
        auto p = std::make_shared<player>();
        p->index = i + 1;
        p->seed = seed + uint64_t(i);
        players.push_back(p);
    }
    for (const auto& p : players) {
        // Captures copies, because the threads run on after the constructor's own variables are
        // gone.
        auto t = net::Thread::start([p, addr, limits_] { p->run(addr, limits_); });
        if (!t) {
            // Marks the player as ended, so waitFlowing fails at once and waitEnded does not wait
            // for a thread that never ran.
            p->end(t.error().msg);
            continue;
        }
        p->thread = std::move(*t);
    }
}

cutRound::~cutRound() {
    // Stops and closes all players before joining any, so they wind down side by side. One that is
    // still dialing has no connection to close and is waited for until its dial returns.
    for (const auto& p : players) {
        p->stop = true;
        std::lock_guard lock(p->mu);
        if (p->conn) p->conn->close();
    }
    for (const auto& p : players) {
        if (p->thread.joinable()) p->thread.join();
    }
}

// Waits until each player has n bytes back, not the group in total. One ended player makes that
// impossible, so it gives up without using the remaining time.
bool cutRound::waitFlowing(uint64_t n, const Pump& pump) {
    const auto end = std::min(net::Clock::now() + limits.patience, limits.end);
    while (net::Clock::now() < end) {
        bool all = true;
        for (const auto& p : players) {
            std::lock_guard lock(p->mu);
            if (p->ended) return false;
            if (p->echoed < n) all = false;
        }
        if (all) return true;
        pump();
    }
    return false;
}

// Has to run before the relay is killed, or the players' errors would be taken for an early end.
// All players get the same moment, which makes their times comparable.
void cutRound::cutNow() {
    const auto now = net::Clock::now();
    for (const auto& p : players) {
        std::lock_guard lock(p->mu);
        p->cut = true;
        p->cutAt = now;
    }
}

// Needs cutNow first, since the times are measured from cutAt. took is written only when the
// result is true and must not be null.
bool cutRound::waitEnded(const Pump& pump, double* took) {
    const auto end = std::min(net::Clock::now() + limits.patience, limits.end);
    for (;;) {
        bool all = true;
        double last = 0;
        for (const auto& p : players) {
            std::lock_guard lock(p->mu);
            if (!p->ended) {
                all = false;
                break;
            }
            // The slowest player decides: ends 0.2 s and 0.5 s after the cut give 0.5. Starting
            // from 0 keeps a player that ended before the cut from making the result negative.
            last = std::max(last, std::chrono::duration<double>(p->endedAt - p->cutAt).count());
        }
        if (all) {
            *took = last;
            return true;
        }
        // Tested after the scan, so players that have all ended are still recognised when the time
        // is already up.
        if (net::Clock::now() >= end) return false;
        pump();
    }
}

// The counters are read one after another while players may still be running, so the sum is exact
// only once they have ended.
uint64_t cutRound::echoed() const {
    uint64_t sum = 0;
    for (const auto& p : players) sum += p->echoed.load();
    return sum;
}

// At most one entry per player, in player order; those still running simply have none yet.
std::vector<std::string> cutRound::failures() const {
    std::vector<std::string> out;
    for (const auto& p : players) {
        std::lock_guard lock(p->mu);
        if (!p->failure.empty()) out.push_back(p->failure);
    }
    return out;
}

}  // namespace vq::testing::drill
