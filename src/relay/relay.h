// relay: the relay server. Owns its channels for its whole life; a channel
// owns its hosted games (until the host connection ends) and its watchers
// (until the watcher's connection ends).
//
// This header is what other folders use: the relay's settings with their
// limits, the relay object and serveRelay. How it is built (threads, locks,
// the event loop) is said in relay_server.h, which only the relay's own
// files include.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/net.h"
#include "relayproto/conn.h"
#include "relayproto/mux/session.h"
#include "relayproto/noise.h"
#include "relayproto/protocol.h"
#include "util/result.h"

namespace vq::relay {

constexpr std::chrono::seconds relayHeaderWait{15};       // for a complete header line
constexpr std::chrono::seconds relayWatchWriteLimit{10};  // for each list after the first
constexpr size_t watcherQueueSize = 4;
// Pause after an accept failure that passes: doubles from the first value
// up to the last while failures go on.
constexpr std::chrono::milliseconds relayAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds relayAcceptBackoffMax{1000};
// How long a refused host or data connection is kept after its error line
// while the client reads it and closes (see relayproto::closeAfterReply).
constexpr std::chrono::milliseconds relayRefusalLinger{2000};
// Bounds on what clients can make the relay keep. The channel table holds
// at most relayMaxChannels channels with names and passwords of bounded
// length; when it is full, the channel unused for longest (no host, watcher
// or data connection holds it) is forgotten to make room, so a channel's
// name never passes to someone else while it is in use.
constexpr size_t relayMaxChannels = 100000;
// A channel that nobody has used for this long is forgotten with its
// password, so that a mistyped password does not keep a name for good; zero
// forgets channels only to make room in a full table.
constexpr std::chrono::minutes relayChannelIdle{10};
constexpr size_t relayMaxChannelName = 256;
// Connections that have not sent their header yet are admitted up to these
// numbers, from one address and in all; the ones beyond are closed without
// reply. A client sends its header at once, so few wait at any time; one
// address cannot take every place, and together they bound the line
// buffers (up to 256 KiB each) that the relay keeps for them.
constexpr size_t relayMaxUnheadedPerAddr = 32;
constexpr size_t relayMaxUnheaded = 1024;
constexpr size_t relayMaxPassword = 1024;  // bytes; people type them
// A game record as the relay writes it, in bytes. A real GAMEINFO is under
// 1 KiB; an engine takes datagrams of up to 4096 bytes (5464 in base64),
// and this leaves room for those with a name of some 600 bytes.
constexpr size_t relayMaxRecord = 6144;
// Games per channel, so that a list line of relayMaxGames records of
// relayMaxRecord bytes stays within a reader's line limit.
constexpr size_t relayMaxGames = 40;
// Publications per host: relayPublishBurst at once, then one per interval;
// a faster host's control stream is read no faster. Engines announce every
// 2 s.
constexpr std::chrono::milliseconds relayPublishInterval{1000};
constexpr size_t relayPublishBurst = 3;
// Data connections joined to one game at once: a game has at most 24
// players, and the fault drill joins 50 to one host.
constexpr size_t relayMaxJoins = 64;

// The longest list line, line feed included, for so many games whose
// records have at most this many bytes.
constexpr size_t listLineBound(size_t games, size_t record) {
    constexpr size_t frame = sizeof("{\"games\":[]}\n") - 1;
    // {"id":"g<up to 20 digits>","info":<record>} and a comma
    constexpr size_t entry = sizeof("{\"id\":\"g18446744073709551615\",\"info\":},") - 1;
    return frame + games * (entry + record);
}
static_assert(listLineBound(relayMaxGames, relayMaxRecord) <= relayproto::maxLineSize);

// Every duration of the relay; tests shorten them.
struct relaySettings {
    std::chrono::milliseconds headerWait = relayHeaderWait;
    std::chrono::milliseconds watchWriteLimit = relayWatchWriteLimit;
    // Each write of a data connection's copies.
    std::chrono::milliseconds dataWriteLimit = relayproto::tunnelWriteLimit;
    std::chrono::milliseconds acceptBackoffFirst = relayAcceptBackoffFirst;
    std::chrono::milliseconds acceptBackoffMax = relayAcceptBackoffMax;
    std::chrono::milliseconds refusalLinger = relayRefusalLinger;
    mux::muxConfig mux = mux::defaultConfig();
    size_t maxChannels = relayMaxChannels;
    std::chrono::milliseconds channelIdle = relayChannelIdle;
    size_t maxChannelName = relayMaxChannelName;
    size_t maxUnheadedPerAddr = relayMaxUnheadedPerAddr;
    size_t maxUnheaded = relayMaxUnheaded;
    size_t maxPassword = relayMaxPassword;
    size_t maxRecord = relayMaxRecord;
    size_t maxGames = relayMaxGames;
    std::chrono::milliseconds publishInterval = relayPublishInterval;
    size_t publishBurst = relayPublishBurst;
    size_t maxJoins = relayMaxJoins;
    // The relay's static key: with one, a connection whose first byte is
    // 0x00 is encrypted (relayproto/noiseconn.h). plain: whether the other
    // connections are served too; refused ones are closed without reply.
    std::shared_ptr<const noise::keyPair> key;
    bool plain = true;
    // Where the relay's log lines go, its multiplexers' diagnostics too
    // unless mux.log is set; none: the process logger. The self-test runs a
    // relay in its own process and keeps its lines out.
    std::function<void(const std::string&)> log;
};

class server;

class relay {
public:
    static std::shared_ptr<relay> create(relaySettings s = {});
    ~relay();
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    // Accepts connections and serves them until the listener is closed or
    // breaks; failures that pass are logged once per burst and waited out.
    // Returns the error that ended it, after closing the connections that
    // cost no thread (those whose header has not come and the watchers).
    Error serve(const platform::ListenerPtr& ln);

    const relaySettings& settings() const;

    // Test hooks: close every connection the relay serves (the listener
    // stays), count them, and look into a channel.
    void closeConnectionsForTest();
    size_t connectionsForTest();
    size_t watchersForTest(const std::string& name);
    size_t gamesForTest(const std::string& name);
    size_t plainRefusedForTest() const;

private:
    explicit relay(std::shared_ptr<server> s);
    const std::shared_ptr<server> s;
};

// Runs a new relay on the listener until accepting fails for good (see
// relay::serve). The caller owns the listener; closing it ends serveRelay.
Error serveRelay(const platform::ListenerPtr& ln, relaySettings s = {});

}  // namespace vq::relay
