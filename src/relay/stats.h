// stats: what the relay counts for its operator. relayStats holds the
// counters, which the relay's threads add to as things happen: relaxed
// atomics, no lock and no order, so counting costs a hot path nothing but
// the add. relayFigures is one copy of the counters together with the gauges
// taken at the same time, for a metrics page (metrics.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vq::relay {

// Why a connection was refused, closed before it was served, or closed to
// make room for another source's; the values of the refusals' "reason"
// label. Channel names and passwords never are.
enum class refusal : size_t {
    badHeader,           // the first line is no valid header, or too long
    badEncryption,       // a handshake or encrypted header that fails
    plainRefused,        // a plain connection to a relay that takes only encrypted ones
    unknownRole,         // a header whose role is not host, watch or data
    channelNameTooLong,  //
    passwordTooLong,     //
    wrongPassword,       // the channel has another password
    tooManyGuesses,      // a source's wrong passwords came too fast
    tooManyChannels,     // the channel table is full of channels in use
    tooManyGames,        // a host, or its record, beyond what its channel's list holds
    unknownGame,         // a data connection for a game that is not there
    gameFull,            // a data connection beyond a game's joins
    tooManyUnheaded,     // closed to make room for a newcomer before its header
    noThread,            // no thread could be started to serve it
    tooManyConnections,  // closed to make room for a newcomer at the bound in all
    tooManySilentHosts,  // a host beyond the bounds of hosts that have sent no record,
                         // or closed to make room for a newcomer at the bound in all
    listLineShare,       // a host cut off: its source held the most of its channel's list line
    tooManyOnThreads,    // a host or join beyond the bound of those served on threads, or
                         // closed to make room for a newcomer there
};
constexpr size_t refusalCount = 18;

// The label value: "bad_header", "wrong_password", ...
std::string_view refusalReason(refusal r);

// The counters at one time.
struct relayCounters {
    uint64_t accepted = 0;           // connections taken from the listener
    uint64_t listsPublished = 0;     // channel lists built for the watchers
    uint64_t listOffersDropped = 0;  // lists a watcher's full queue did not take
    uint64_t joins = 0;              // data connections joined to a game
    uint64_t bytesToHost = 0;        // of joined players' game bytes, each way
    uint64_t bytesToPlayer = 0;
    uint64_t headerTimeouts = 0;  // connections closed without a header in time
    std::array<uint64_t, refusalCount> refused{};
};

struct relayStats {
    using counter = std::atomic<uint64_t>;

    static void add(counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
    void refuse(refusal r) { add(refused[static_cast<size_t>(r)]); }
    relayCounters read() const;

    counter accepted{0};
    counter listsPublished{0};
    counter listOffersDropped{0};
    counter joins{0};
    counter headerTimeouts{0};
    std::array<counter, refusalCount> refused{};
    // Added to by every copy of every join: each on a cache line of its own,
    // so that the copy threads of the two directions do not share one.
    alignas(64) counter bytesToHost{0};
    alignas(64) counter bytesToPlayer{0};
};

// What a metrics page shows: the counters and the gauges at one time.
struct relayFigures {
    relayCounters counted;
    size_t channels = 0;  // in the table: in use, or remembered with their password
    size_t games = 0;     // host connections registered in a channel
    size_t watchers = 0;
    size_t unheaded = 0;   // connections whose header has not come yet
    size_t openJoins = 0;  // data connections joined to a game now
    // The process's, where the system tells (platform::ownUsage).
    std::optional<size_t> threads, descriptors, descriptorLimit;
};

}  // namespace vq::relay
