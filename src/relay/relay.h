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
#include "relay/stats.h"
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
// Connections that have not sent their header yet (and refused ones that
// wait for their client to close) are held up to these numbers, from one
// source (an IPv4 address, an IPv6 /64) and in all; together they bound the
// line buffers (up to 256 KiB each) that the relay keeps for them. A
// newcomer is always let in: a source at its bound gives way with its
// oldest such connection, and when the bound in all is reached the source
// that holds the most does. A client sends its header at once, so a
// connection that still waits for it is the one least likely a client's.
constexpr size_t relayMaxUnheadedPerSource = 32;
constexpr size_t relayMaxUnheaded = 1024;
constexpr size_t relayMaxPassword = 1024;  // bytes; people type them
// Wrong passwords per source: relayGuessBurst at once (a typo or two is
// answered at once), then one per interval; attempts beyond that get "too
// many wrong passwords, try again later" without their password being
// looked at, and are logged like other refusals (below). Other sources are
// never slowed. The relay remembers this for up to relayMaxGuessSources
// sources at once.
constexpr size_t relayGuessBurst = 5;
constexpr std::chrono::seconds relayGuessInterval{1};
constexpr size_t relayMaxGuessSources = 4096;
// A game record as the relay writes it, in bytes. A real GAMEINFO is under
// 1 KiB; an engine takes datagrams of up to 4096 bytes (5464 in base64),
// and this leaves room for those with a name of some 600 bytes.
constexpr size_t relayMaxRecord = 6144;
// A channel's list line, line feed included, never grows beyond this.
// What each source's games take of it is counted: when a record does not
// fit, the source that holds the most of the line gives way with its
// oldest listed hosts (they are cut off) if it would still hold more than
// the record's source; otherwise the record's host is ended. A host is
// refused at its header ("too many games in channel %q") when the line has
// no room for one more record of relayMaxRecord bytes and no source holds
// enough more than its own to make room. Engines read lines of up to
// 256 KiB.
constexpr size_t relayMaxListLine = relayproto::maxLineSize;

// The longest list line, line feed included, of so many games whose
// records have at most this many bytes; for sizing maxListLine.
constexpr size_t listLineBound(size_t games, size_t record) {
    constexpr size_t frame = sizeof("{\"games\":[]}\n") - 1;
    // {"id":"g<up to 20 digits>","info":<record>} and a comma
    constexpr size_t entry = sizeof("{\"id\":\"g18446744073709551615\",\"info\":},") - 1;
    return frame + games * (entry + record);
}
// Publications per host: relayPublishBurst at once, then one per interval;
// a faster host's control stream is read no faster. Engines announce every
// 2 s.
constexpr std::chrono::milliseconds relayPublishInterval{1000};
constexpr size_t relayPublishBurst = 3;
// Publications per source in a channel, whatever its number of hosts there:
// relaySourcePublishBurst at once, then one per interval. A record that
// comes beyond that is kept and goes out with the next publication, which
// its host makes once the source may publish again (if nobody has
// published since); so a LAN party's many engines share the pace of one
// source, and their lines are still read as they come. Zero: no pace.
constexpr std::chrono::milliseconds relaySourcePublishInterval{500};
constexpr size_t relaySourcePublishBurst = 4;
// Connections the relay holds at once, in every state: before their header,
// refused and closing, watchers, hosts and data connections; each takes a
// descriptor. When a newcomer would pass the bound, the source that holds
// the most gives way with its oldest connection, so descriptors never run
// out and lock everybody out. The relay command derives the bound from the
// open-file limit in force, leaving relayReservedFiles for the listener,
// the event loop and the log; the default fits the usual soft limit of
// 1024.
constexpr size_t relayReservedFiles = 128;
constexpr size_t connectionsForFileLimit(size_t limit) {
    return limit > 2 * relayReservedFiles ? limit - relayReservedFiles : limit / 2;
}
constexpr size_t relayMaxConnections = connectionsForFileLimit(1024);
// Connections served on threads of their own: hosts (four threads each: its
// own and its multiplexer's three) and data connections (three: its own and
// the two copies). When one more is to be handed to a thread at the bound,
// the source that holds the most of them gives way with its oldest (closed,
// its thread ends), unless that is the newcomer's source, which is refused
// ("too many hosts and joined players, try again later"): so the threads
// the system allows never run out for a newcomer. The relay command derives
// the bound from the limit on threads in force, leaving
// relayReservedThreads for its own threads; the default is for a system
// that tells no limit.
constexpr size_t relayReservedThreads = 64;
constexpr size_t relayThreadsPerConnection = 4;
constexpr size_t relayMinThreaded = 16;
constexpr size_t threadedForThreadLimit(size_t limit) {
    const size_t n = limit > relayReservedThreads
                         ? (limit - relayReservedThreads) / relayThreadsPerConnection
                         : 0;
    return n > relayMinThreaded ? n : relayMinThreaded;
}
constexpr size_t relayMaxThreaded = 4096;
// Hosts registered that have sent no record yet: an engine sends its first
// line at once, so these cost a host's four threads and serve nobody. Held
// up to these numbers from one source and in all (a LAN party's engines
// register at once after a restart of the relay). A host beyond its
// source's bound is refused ("too many hosts that have not announced, try
// again later"), which costs no thread; at the bound in all, the source
// that holds the most gives way with its oldest such host, unless that is
// the newcomer's source, which is refused.
constexpr size_t relayMaxSilentHostsPerSource = 32;
constexpr size_t relayMaxSilentHosts = 1024;
// Data connections joined to one game at once: a game has at most 24
// players, and the fault drill joins 50 to one host. When a game is full, a
// join from a source that holds fewer than relayJoinShare of its joins (a
// LAN party behind one address brings a whole game) is served, and the
// source holding the most gives way with its oldest join.
constexpr size_t relayMaxJoins = 64;
constexpr size_t relayJoinShare = 24;
// What the relay tells its operator besides single events: a summary line
// of what it holds and what it did since the last one, every summary
// interval (zero: none) and when it ends. A refusal is logged at once; the
// same refusal again from the same source within the refusal log interval
// is counted, and the count logged in one line once the interval is over.
// A connection that gives way to another source's (at a bound in all, or a
// host cut off for the list line) is logged and counted as one.
// The relay keeps such counts for up to relayRefusalLogKeys refusals at
// once, and writes refusal lines at a burst of relayRefusalLineBurst, then
// one per pace; those beyond are counted in the summary, like every
// refusal by its reason.
constexpr std::chrono::minutes relaySummaryInterval{10};
constexpr std::chrono::seconds relayRefusalLogInterval{60};
constexpr size_t relayRefusalLogKeys = 1024;
constexpr size_t relayRefusalLineBurst = 100;
constexpr std::chrono::milliseconds relayRefusalLinePace{100};

// Every duration, bound and pace of the relay; tests shorten them.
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
    size_t maxUnheadedPerSource = relayMaxUnheadedPerSource;
    size_t maxUnheaded = relayMaxUnheaded;
    size_t maxPassword = relayMaxPassword;
    size_t guessBurst = relayGuessBurst;
    std::chrono::milliseconds guessInterval = relayGuessInterval;
    size_t maxGuessSources = relayMaxGuessSources;
    size_t maxRecord = relayMaxRecord;
    size_t maxListLine = relayMaxListLine;
    std::chrono::milliseconds publishInterval = relayPublishInterval;
    size_t publishBurst = relayPublishBurst;
    std::chrono::milliseconds sourcePublishInterval = relaySourcePublishInterval;
    size_t sourcePublishBurst = relaySourcePublishBurst;
    size_t maxConnections = relayMaxConnections;
    size_t maxThreaded = relayMaxThreaded;
    size_t maxSilentHostsPerSource = relayMaxSilentHostsPerSource;
    size_t maxSilentHosts = relayMaxSilentHosts;
    size_t maxJoins = relayMaxJoins;
    size_t joinShare = relayJoinShare;
    std::chrono::milliseconds summaryInterval = relaySummaryInterval;
    std::chrono::milliseconds refusalLogInterval = relayRefusalLogInterval;
    size_t refusalLogKeys = relayRefusalLogKeys;
    size_t refusalLineBurst = relayRefusalLineBurst;
    std::chrono::milliseconds refusalLinePace = relayRefusalLinePace;
    // The relay's static key: with one, a connection whose first byte is
    // 0x00 is encrypted (relayproto/noiseconn.h). plain: whether the other
    // connections are served too; refused ones are closed without reply.
    std::shared_ptr<const noise::keyPair> key;
    bool plain = true;
    // Groups connections into sources; none: by remote address (an IPv4
    // address, an IPv6 /64). Tests on one machine, whose connections all
    // come from the loopback address, group them by the loopback address
    // they dialled instead.
    std::function<std::string(const platform::TcpConn&)> sourceForTest;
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
    // breaks, or stop is called; failures that pass are logged once per
    // burst and waited out. Logs a summary every summary interval. Returns
    // the error that ended it, after a last line with what the relay held
    // and did since the last summary, and after closing the connections
    // that cost no thread (those whose header has not come and the
    // watchers).
    Error serve(const platform::ListenerPtr& ln);
    // Ends serve for the reason (the request's name, "SIGTERM"): it accepts
    // no more, says so in its last line and returns. Returns once serve has
    // logged that line; at once when serve does not run (a later serve then
    // ends at once). Any thread but serve's.
    void stop(const std::string& why);
    bool stopped() const;  // whether stop was called

    const relaySettings& settings() const;
    // What the relay has counted, with its gauges as they are now; for the
    // metrics page (metrics.h).
    relayFigures figures();

    // Test hooks: close every connection the relay serves (the listener
    // stays), count them, and look into a channel.
    void closeConnectionsForTest();
    size_t connectionsForTest();
    size_t watchersForTest(const std::string& name);
    size_t gamesForTest(const std::string& name);
    size_t listedForTest(const std::string& name);  // games in its list

private:
    explicit relay(std::shared_ptr<server> s);
    const std::shared_ptr<server> s;
};

// The relay's main limits, for its start line: "limits: 896 connections;
// 4096 connections on threads (hosts and joins); 32 connections before
// their header per source, ...".
std::string limitsText(const relaySettings& s);

// Runs a new relay on the listener until accepting fails for good (see
// relay::serve). The caller owns the listener; closing it ends serveRelay.
Error serveRelay(const platform::ListenerPtr& ln, relaySettings s = {});

}  // namespace vq::relay
