// faultdrill: a relay failure rehearsed with real processes. A relay, a fake
// game and two daemons (one hosting the fake game, one watching the channel)
// run as separate velloquin processes. Players join the watching daemon's
// proxy port all at once and send random bytes that the fake game echoes
// back through host and relay; then the relay is killed with SIGKILL in the
// middle of traffic and started again on the same port, and the engines
// must reconnect by themselves, list the game again, take new joins, and
// end with the threads and descriptors they had before. Used by the fault
// test (small volumes) and by its benchmark (the full volume, with figures).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vq::testing::drill {

struct Settings {
    std::string bin;  // the velloquin binary
    int players = 50;
    size_t bytesPerPlayer = 4 << 20;
    // The limit of every wait: for a state to come about, and for a player's
    // bytes to make progress.
    std::chrono::milliseconds patience{60000};
    // The limit of the whole drill: once it has passed, every wait gives up.
    std::chrono::milliseconds limit{480000};
    // Bytes a player has sent and not yet had back, at most.
    size_t inFlight = 64 * 1024;
    // Progress lines for a person watching; may be empty.
    std::function<void(const std::string&)> note;
};

// One round of players that each sent their bytes and got them back.
struct Round {
    int players = 0;
    uint64_t bytesEach = 0;
    double seconds = 0;  // from the first join to the last verified echo
};

// A daemon's threads and descriptors before the drill and at its end.
struct Holdings {
    platform::Holdings before, after;
};

struct Report {
    std::vector<std::string> failures;  // empty when every check held
    uint64_t seed = 0;                  // of the players' bytes
    Round first, afterRestart;
    int interrupted = 0;             // players whose joins the kill cut
    uint64_t interruptedEchoed = 0;  // bytes they had back by then, all together
    double killToJoinsEnded = 0;     // until the last cut join had ended
    double restartToListed = 0;      // until the relay listed the game again
    double restartToAnnounced = 0;   // until the watching daemon announced it again
    double settleSeconds = 0;        // from the last round until holdings were back
    Holdings host, watcher;
    std::string logs;  // every process's output, for a failure's diagnosis
};

Report run(const Settings& s);

}  // namespace vq::testing::drill
