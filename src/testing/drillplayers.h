// drillplayers: the players of the fault drill. Each player is one TCP
// connection to a proxy port served by one thread, which sends a seeded
// random stream and reads it back, so it can tell exactly what must come
// back. A player keeps only a bounded number of bytes on their way: fifty
// players sending without pause would otherwise fill every buffer on the
// path, and on a starved machine the multiplexer's keep-alive replies, which
// queue behind those bytes, would then miss their 10 seconds. Internal to
// faultdrill.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vq::testing::drill {

// Random-looking bytes, the same for a seed however they are taken.
class noise {
public:
    explicit noise(uint64_t seed) : state(seed) {}
    void fill(std::span<uint8_t> out);

private:
    uint64_t next();
    uint64_t state;
    uint64_t word = 0;
    int left = 0;  // bytes of word not handed out yet
};

// How long players wait, and how much they keep on the way.
struct playerLimits {
    std::chrono::milliseconds patience{60000};  // for one join, read or write
    std::chrono::steady_clock::time_point end;  // of the whole drill: no wait goes beyond
    size_t inFlight = 64 * 1024;                // sent and not yet back, at most
};

// Called while the drill waits for its players, so that the processes'
// output keeps flowing; may wait a little itself.
using Pump = std::function<void()>;

struct RoundResult {
    std::vector<std::string> failures;
    double seconds = 0;
};

// Players that join port all at once, each sending bytes and reading them
// back; their SHA-256 digests must match. Returns when every player is done.
RoundResult echoRound(uint16_t port, int players, size_t bytes, uint64_t seed,
                      const playerLimits& limits, const Pump& pump);

// Players that send without end until their joins are cut. What comes back
// must be exactly what they sent, up to the cut.
class cutRound {
public:
    cutRound(uint16_t port, int players, uint64_t seed, const playerLimits& limits);
    ~cutRound();  // closes every join and waits for the players' threads
    cutRound(const cutRound&) = delete;
    cutRound& operator=(const cutRound&) = delete;

    // Waits until every player has had at least n bytes back; false when a
    // player failed or the patience ran out first.
    bool waitFlowing(uint64_t n, const Pump& pump);
    // Marks the moment of the cut: a join that ends before it is a failure.
    void cutNow();
    // Waits until every join has ended; false when one still runs after the
    // patience. Returns the seconds from the cut to the last end in *took.
    bool waitEnded(const Pump& pump, double* took);
    // Bytes that came back, all players together.
    uint64_t echoed() const;
    std::vector<std::string> failures() const;

    struct player;

private:
    std::vector<std::shared_ptr<player>> players;
    playerLimits limits;
};

}  // namespace vq::testing::drill
