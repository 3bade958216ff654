// protocol: the relay's JSON lines and the connection operations that the
// relay and the engine share.
//
// Every relay connection opens with one header line from the connecting
// side. A "host" connection then carries a multiplexed session, a "watch"
// connection receives list lines, a "data" connection a game's raw bytes.
// A refused connection gets one error line, then the relay closes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lan/w3gs.h"
#include "platform/net.h"
#include "relayproto/conn.h"

namespace vq::relayproto {

constexpr std::chrono::seconds relayKeepAlive{15};
// Bytes sent on a relay connection and not acknowledged for this long end
// it: a peer that vanished while data was on the way, which keep-alive
// cannot probe, is noticed in a minute instead of the system's many.
constexpr std::chrono::seconds relayAckLimit{60};
constexpr uint16_t defaultRelayPort = 7112;

// The first line of every relay connection. Pass and ID are written only
// when not empty; ID is for role "data" only.
struct header {
    std::string Role;     // "host", "watch" or "data"
    std::string Channel;  // empty stands for "public"
    std::string Pass;
    std::string ID;
    bool operator==(const header&) const = default;
};

struct listEntry {
    std::string ID;  // "g" and a decimal number
    lan::gameInfo Info;
    bool operator==(const listEntry&) const = default;
};

struct listMsg {
    std::vector<listEntry> Games;
};

// The relay's reply to a refused connection.
struct errorMsg {
    std::string Error;
};

// A line on a watch connection: the relay's error line (Error not empty)
// or a list.
struct watchLine {
    std::string Error;
    listMsg List;
};

// Compact JSON text of each message, without the line feed.
std::string toJSON(const header& h);
std::string toJSON(const lan::gameInfo& g);
std::string toJSON(const listEntry& e);
std::string toJSON(const listMsg& m);
std::string toJSON(const errorMsg& e);

// Decodes one line (white space around the value allowed).
Result<header> parseHeader(std::string_view line);
Result<lan::gameInfo> parseGameInfo(std::string_view line);
Result<listMsg> parseListMsg(std::string_view line);
Result<errorMsg> parseErrorMsg(std::string_view line);
// Decodes a watch line once: an object whose "error" member is a non-empty
// text is the relay's error line; anything else must be a list message.
Result<watchLine> parseWatchLine(std::string_view line);

// Writes an already encoded line, which must end in a line feed, in one write.
Status writeLine(platform::Conn& w, std::string_view line);

// Encodes the value, appends a line feed and writes it in one write. Sets no
// deadline.
template <class T>
Status writeJSONLine(platform::Conn& w, const T& v) {
    std::string line = toJSON(v);
    line.push_back('\n');
    return writeLine(w, line);
}

// No-delay, 15-second keep-alive and the acknowledgement limit, for every
// relay protocol connection.
void tuneRelayConn(platform::TcpConn& c);

// No-delay for a connection that carries a game's bytes (proxy ports, the
// host's connections to its game, direct joins): a forwarder often hands a
// message on in two pieces, and with Nagle's algorithm on the second piece
// would wait for the game's delayed acknowledgement of the first, up to
// 40 ms or more.
void tuneGameConn(platform::TcpConn& c);

// Opens a TCP connection to the relay within the timeout and writes the
// header line. Reads nothing. An address with "#KEY" (see parseRelayAddr)
// makes the connection encrypted: the handshake comes first, within the
// same timeout, and its failures say so.
Result<platform::ConnPtr> dialRelay(std::string_view addr, std::chrono::milliseconds timeout,
                                    const std::string& role, const std::string& channel,
                                    const std::string& pass, const std::string& id);

// The longest a tunnel's copy may take to hand one piece to the other side.
// A peer that vanished leaves unacknowledged bytes that keep-alive cannot
// probe and stops taking more; this ends such a join in about a minute
// instead of many.
constexpr std::chrono::seconds tunnelWriteLimit{60};

// What a pipe carried, in bytes that the other side took.
struct piped {
    uint64_t aToB = 0;
    uint64_t bToA = 0;
};

// Counters that a pipe adds to while its bytes flow (each may be null), for
// figures that must not wait for the join's end: up to two each way (the
// relay's and the join's own).
struct pipeCounters {
    std::array<std::atomic<uint64_t>*, 2> aToB{};
    std::array<std::atomic<uint64_t>*, 2> bToA{};
};

// Copies both ways between a and b until either direction ends, then closes
// a and b. Returns once both copies have stopped. Each write must finish
// within writeLimit. started, when given, runs once what a held already has
// gone on to b, before the copies start: for a log line that should not
// hold up a join's first bytes.
piped pipe(const platform::ConnPtr& a, const platform::ConnPtr& b,
           std::chrono::milliseconds writeLimit = tunnelWriteLimit, pipeCounters live = {},
           const std::function<void()>& started = {});

}  // namespace vq::relayproto
