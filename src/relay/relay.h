// relay: the relay server. Owns its channels for its whole life; a channel
// owns its hosted games (until the host connection ends) and its watchers
// (until the watcher's connection ends).
//
// Threads: the accept loop (serveRelay); one event loop, which reads every
// connection's header and serves every watcher without a thread of its own
// (relay_loop.cpp); per host and per data connection one thread, started
// once its header is read, which serves the connection's role; per host
// connection the multiplexer's threads; per joined data connection the two
// copy threads of pipe.
//
// Locking: relay::mu guards the channel table and is held only inside
// channelFor. channel::mu guards a channel's games, watchers and id counter.
// No thread holds both. A watcher's own mutex is taken under channel::mu
// when a list is offered; offers never wait (a list goes to the socket with
// a write that takes what fits, or into the watcher's queue).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lan/w3gs.h"
#include "platform/net.h"
#include "relayproto/mux/session.h"
#include "relayproto/noise.h"
#include "relayproto/protocol.h"
#include "util/bytes.h"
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

// Whether two passwords are equal (same length, same bytes), in a time that
// does not depend on where they differ.
bool passwordsEqual(std::string_view a, std::string_view b);

// One published channel list. Never changed once built and shared by every
// watcher it goes to; its JSON line is encoded once, by the first watcher
// that writes it, and then only the line is kept.
class channelList {
public:
    explicit channelList(std::vector<relayproto::listEntry> games) : msg{std::move(games)} {}
    // The listMsg line, line feed included.
    const std::string& line() const;

private:
    mutable std::once_flag encoded;
    mutable relayproto::listMsg msg;
    mutable std::string text;
};
using listPtr = std::shared_ptr<const channelList>;

class eventLoop;

// One watcher: its connection and the lists on their way to it. Whoever
// offers a list (a publishing host's thread) writes it to the socket at once
// when nothing waits before it; what the socket does not take waits here,
// the list being written and up to watcherQueueSize more, and the event loop
// writes it as the socket makes room. Each list must be written within the
// write limit from when its writing began.
class watcherQueue {
public:
    // out: what the lists are written through, the connection itself or
    // its encrypted form.
    watcherQueue(platform::TcpConnPtr conn, platform::ConnPtr out, eventLoop& loop, uint64_t key,
                 std::chrono::milliseconds writeLimit);

    // Takes the list and writes what the socket takes of it at once; false
    // (and the list is dropped) when the queue is full or the watcher gone.
    // Never waits. A failed write or a full socket is left to the loop.
    bool offer(listPtr list);

    // For the event loop. What pump left behind:
    enum class state { idle, blocked, failed };
    struct progress {
        state st;
        platform::Deadline limit;  // for the list being written, when blocked
    };
    // Writes what waits, as far as the socket takes it.
    progress pump();
    // Whether a list has been on its way for longer than the write limit.
    bool overdue(platform::Deadline now);
    // The watcher is gone: offers fail and nothing more is written.
    void stop();

    const platform::TcpConnPtr conn;
    const platform::ConnPtr out;
    const uint64_t key;  // the watcher's key in the event loop

private:
    state pumpLocked(platform::Deadline now);

    eventLoop& loop;
    const std::chrono::milliseconds writeLimit;

    // Guarded by mu.
    std::mutex mu;
    listPtr writing;  // the list on its way; only when the socket was full
    size_t written = 0;
    platform::Deadline limit{};
    std::array<listPtr, watcherQueueSize> ring;  // the lists after it
    size_t head = 0, count = 0;
    bool stopped = false, failed = false;
    bool handed = false;  // the loop knows that the socket is full
};
using watcherPtr = std::shared_ptr<watcherQueue>;

// One registered host connection.
struct hostedGame {
    std::string id;  // "g" and the channel's counter
    std::shared_ptr<mux::Session> sess;
    lan::gameInfo info;  // the latest valid record; empty until one came
    size_t joins = 0;    // data connections being served
};

struct channel {
    explicit channel(std::string password) : pass(std::move(password)) {}

    // Builds the channel list and offers it to every watcher queue.
    void publishLocked();
    // The list of every game whose record is not empty.
    listPtr listLocked() const;

    const std::string pass;  // fixed at creation; empty means none

    // Guarded by mu.
    std::mutex mu;
    std::map<std::string, hostedGame> games;  // by id
    std::unordered_set<watcherPtr> watchers;
    uint64_t nextID = 0;
    size_t hosts = 0;  // host connections admitted, registered or about to be
};
using channelPtr = std::shared_ptr<channel>;

// The connections a relay is serving, so that tests can close them all.
class connSet {
public:
    void add(const platform::TcpConnPtr& c);
    void remove(const platform::TcpConnPtr& c);
    void closeAll();
    size_t size();

private:
    std::mutex mu;
    std::set<platform::TcpConnPtr> conns;
};

class relay : public std::enable_shared_from_this<relay> {
public:
    static std::shared_ptr<relay> create(relaySettings s = {});

    // Accepts connections and hands them to the event loop until the
    // listener is closed or breaks; failures that pass are logged once per
    // burst and waited out. Returns the error that ended it; the event loop
    // ends with it and closes the connections it holds (those whose header
    // has not come and the watchers).
    Error serve(const platform::ListenerPtr& ln);

    // Serves a host or data connection, or refuses any connection, once the
    // event loop has read its header; on a thread of its own. conn is tcp
    // or its encrypted form; buffered holds the bytes that came after the
    // header line.
    void handle(platform::TcpConnPtr tcp, platform::ConnPtr conn, relayproto::header h,
                Bytes buffered);
    // Finds or creates the channel and checks the password. The channel
    // counts as in use until the returned pointer and its copies are gone.
    Result<channelPtr> channelFor(const std::string& name, const std::string& pass);

    // conn reads through the reader that took the header; tcp is the
    // connection under it.
    void serveHost(platform::ConnPtr conn, const platform::TcpConnPtr& tcp, const channelPtr& ch,
                   const std::string& name);
    void serveData(platform::ConnPtr conn, const channelPtr& ch, const std::string& id);
    // Starts a thread that runs handle; fails (and closes the connection)
    // when no thread can be started.
    Status handOff(platform::TcpConnPtr tcp, platform::ConnPtr conn, relayproto::header h,
                   Bytes buffered);

    const relaySettings& settings() const { return cfg; }

    // Writes one log line through the settings' log.
    template <class... A>
    void logf(fmt::format_string<A...> f, A&&... a) {
        say(fmt::format(f, std::forward<A>(a)...));
    }
    void say(const std::string& line);

    // Test hooks: close every connection the relay serves (the listener
    // stays), count them, and look into a channel.
    void closeConnectionsForTest();
    size_t connectionsForTest();
    size_t watchersForTest(const std::string& name);
    size_t gamesForTest(const std::string& name);
    size_t plainRefusedForTest() const;

private:
    explicit relay(relaySettings s);
    channelPtr findForTest(const std::string& name);

    const relaySettings cfg;
    const std::shared_ptr<eventLoop> loop;

    // Opens a stream on the game's session and pipes the connection to it.
    void joinData(platform::ConnPtr conn, std::shared_ptr<mux::Session> sess,
                  const std::string& id);
    // A holder of a channel that channelFor handed out has gone.
    void release(const std::string& name);

    struct tableEntry {
        channelPtr ch;
        size_t users = 0;                            // holders handed out by channelFor
        std::list<const std::string*>::iterator at;  // in idle while users is 0
    };

    // Guarded by mu.
    std::mutex mu;
    std::unordered_map<std::string, tableEntry> channels;
    // Names (the table's own keys) of the unused channels, the longest
    // unused first.
    std::list<const std::string*> idle;

    connSet live;
};

// Runs a new relay on the listener until accepting fails for good (see
// relay::serve). The caller owns the listener; closing it ends serveRelay.
Error serveRelay(const platform::ListenerPtr& ln, relaySettings s = {});

}  // namespace vq::relay
