// relay_server: the relay's state and what its files share; internal to
// src/relay/. The server owns the channel table; a channel owns its hosted
// games and its watchers' registrations.
//
// Threads: server::serve on the caller's thread, which waits for the stop;
// one event loop (relay_loop.cpp), which accepts the connections, reads
// every connection's header, dispatches it by role (server::dispatch),
// opens a join's stream, refuses, and serves every watcher without a thread
// of its own; per host and per data connection one thread, started once its
// header is read, which serves the connection's role; per host connection
// the multiplexer's threads; per joined data connection the two copy
// threads of pipe; one thread of the operator log (relay_log.h), which
// writes the summaries and the refusals' counts.
//
// Files by role: relay.cpp serving, stopping and the dispatch,
// relay_channels.cpp the channel table and its passwords, relay_list.cpp the
// list lines, their shares by source and their publication, relay_host.cpp
// hosts, relay_watch.cpp watchers, relay_data.cpp data connections,
// relay_loop.cpp the event loop (relay_loop_accept.cpp its accepting,
// relay_loop_noise.cpp its encrypted headers), relay_conns.cpp every
// connection by source,
// relay_log.cpp the refusals' lines, the summaries and the last line.
//
// Locking: server::mu guards the channel table (channelFor, release and the
// test hooks take it). channel::mu guards a channel's games, watchers and id
// counter, the listed entries and the publication paces. No thread holds
// both. A publication takes the entries and the watchers under channel::mu
// and builds and offers the list after releasing it, so that a publisher
// that is slow (or starved of CPU) while writing holds up no other; each
// watcher's list numbers keep its lists in order. Offers never wait (a list goes to the
// socket with a write that takes what fits, or into the watcher's queue).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lan/w3gs.h"
#include "relay/relay.h"
#include "relay/relay_log.h"
#include "relay/relay_source.h"
#include "util/bytes.h"

namespace vq::relay {

// Whether two passwords are equal (same length, same bytes), in a time that
// does not depend on where they differ.
bool passwordsEqual(std::string_view a, std::string_view b);

// A pace: a burst at once, then one per interval. Credit is counted in
// time, up to the burst's worth of intervals.
class pace {
public:
    pace(platform::Deadline now, size_t burst, std::chrono::milliseconds interval);
    // Takes one when there is one.
    bool take(platform::Deadline now);
    // How long until there is one; zero when there is.
    std::chrono::milliseconds wait(platform::Deadline now);
    bool full(platform::Deadline now);

private:
    void refill(platform::Deadline now);

    platform::Clock::duration credit, most;
    std::chrono::milliseconds interval;
    platform::Deadline at;  // when credit was counted
};

// One published channel list: its listMsg line, line feed included. Never
// changed once built and shared by every watcher it goes to. seq orders the
// channel's lists: a watcher never takes an older list after a newer one.
struct channelList {
    uint64_t seq = 0;
    std::string line;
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

    // What became of an offered list: taken; dropped because the queue was
    // full (a slow watcher); passed over because the watcher is gone or took
    // a newer list already.
    enum class offered { taken, full, passed };
    // Takes the list and writes what the socket takes of it at once, unless
    // it is dropped or passed over. Never waits. A failed write or a full
    // socket is left to the loop.
    offered offer(listPtr list);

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
    bool handed = false;   // the loop knows that the socket is full
    uint64_t lastSeq = 0;  // of the newest list taken
};
using watcherPtr = std::shared_ptr<watcherQueue>;

// What one join has carried, each way, as its copies write it; and whether
// it was piped (its stream to the host opened).
struct joinTally {
    relayStats::counter toHost{0}, toPlayer{0};
    std::atomic<bool> piped{false};
};

// The joins of a host so far, for its last log line.
struct joinTotals {
    uint64_t joins = 0, toHost = 0, toPlayer = 0;
    void add(const joinTally& t);
};

// One registered host connection.
struct hostedGame {
    std::string id;    // "g" and the channel's counter
    uint64_t num = 0;  // that counter: the game's key in the channel's line shares
    std::shared_ptr<mux::Session> sess;
    platform::ConnPtr conn;  // the host's connection, closed when it must give way
    std::string from;        // its source
    lan::gameInfo info;      // the latest valid record; empty until one came
    std::shared_ptr<const std::string> entry;  // its list entry; none while not listed
    std::optional<holdings::ticket> share;     // what the entry takes of the line
    bool cut = false;  // gave way for another source's game: listed no more, its host ends
    // The data connections being served, by the channel's join counter.
    struct join {
        platform::ConnPtr conn;
        holdings::ticket place;
        std::shared_ptr<joinTally> tally;
    };
    std::unordered_map<uint64_t, join> joined;
    holdings joins;    // what each source holds of them
    joinTotals ended;  // of the joins that have left joined
};

// What a list is built from: the listed games' entries as taken under the
// channel's lock; the line is put together after the lock is released.
struct listParts {
    uint64_t seq = 0;
    std::vector<std::shared_ptr<const std::string>> entries;
    size_t bytes = 0;  // of the line
};
// Puts the line together: a copy of the entries, no encoding.
listPtr buildList(const listParts& parts);
// A game's list entry, {"id":…,"info":…}, from its record's JSON text.
std::string encodeEntry(const std::string& id, const std::string& record);
// The length of a list line, line feed included, of entries that are
// together this long.
constexpr size_t listLineSize(size_t entries, size_t entryBytes) {
    constexpr size_t frame = sizeof("{\"games\":[]}\n") - 1;
    return frame + entryBytes + (entries > 0 ? entries - 1 : 0);
}
// The most an entry of a record this long adds to a line, its comma included.
constexpr size_t listEntryBound(size_t record) {
    return listLineBound(1, record) - listLineBound(0, record);
}

// A publication: the list's parts and the watchers to offer it to.
struct publication {
    listParts parts;
    std::vector<watcherPtr> to;
    // Builds the list and offers it to every watcher; never waits, and the
    // channel's lock is not held. Counts the list and the offers dropped.
    void offer(relayStats& stats) const;
};

struct channel {
    explicit channel(std::string password) : pass(std::move(password)) {}

    // The current list's parts, with a new sequence number when publish.
    listParts partsLocked(bool publish);
    // A publication to every watcher; empty when there is none.
    publication publishLocked();
    // Whether a host from the source may come: the line has room for one
    // more entry of a record this long within the limit, or another source
    // holds enough more of it to make room.
    bool roomLocked(const std::string& from, size_t record, size_t limit) const;
    // Gives the game a new record and its entry (empty when the record is
    // not listed). When the line would grow past the limit, the source that
    // holds the most of it gives way with its oldest listed games, as long
    // as it holds more than the game's source would; those are cut (taken
    // out of the list) and returned, for the caller to end their hosts.
    // fits is false, and nothing changes, when that cannot make room.
    struct cutGame {
        std::string from;  // its source
        platform::ConnPtr conn;
    };
    struct change {
        bool fits = false;
        std::vector<cutGame> cut;
    };
    change setRecordLocked(hostedGame& g, lan::gameInfo info, std::string entry, size_t limit);
    void removeLocked(const std::string& id);

    // Publications paced per source (see relaySourcePublishInterval). A
    // host from the source arrives or leaves.
    void hostArrivedLocked(const std::string& from, platform::Deadline now, size_t burst,
                           std::chrono::milliseconds interval);
    void hostLeftLocked(const std::string& from, platform::Deadline now);
    // A publication for a change made by a host of the source, when the
    // source may publish now; otherwise none, the change waits for the next
    // publication, and wait says when the source may publish again.
    publication publishPacedLocked(const std::string& from, platform::Deadline now, size_t burst,
                                   std::chrono::milliseconds interval,
                                   std::chrono::milliseconds& wait);

    const std::string pass;  // fixed at creation; empty means none

    // Guarded by mu.
    std::mutex mu;
    std::map<std::string, hostedGame> games;  // by id
    std::unordered_set<watcherPtr> watchers;
    uint64_t nextID = 0;
    uint64_t nextJoin = 0;  // counts data connections, for their keys
    uint64_t listSeq = 0;   // counts publications
    // The listed games' entries: how many and how long together, and what
    // each source's take of them.
    size_t listed = 0, entryBytes = 0;
    holdings lineShares;
    // A change that no publication has carried yet.
    bool unpublished = false;
    // Publications by source: while it has hosts here, and after that until
    // its credit is full again.
    struct sourcePace {
        pace credit;
        size_t hosts = 0;
    };
    std::unordered_map<std::string, sourcePace> paces;

private:
    sourcePace& paceLocked(const std::string& from, platform::Deadline now, size_t burst,
                           std::chrono::milliseconds interval);
    // Takes the game's entry out of the line.
    void unlistLocked(hostedGame& g);
};
using channelPtr = std::shared_ptr<channel>;

// What the connections the relay holds take, by source, from their
// adoption by the event loop to their end: for the bound in all (each takes
// a descriptor), and the hosts among them that have sent no record yet
// (each takes a host's threads). Owned by the event loop's thread: the
// connections it holds keep their tickets with them, those served on
// threads of their own are kept here, and the ends and first records of
// those reach the loop through its inbox.
class connTable {
public:
    holdings::ticket add(const std::string& from, uint64_t key) { return all.add(from, key); }
    void remove(const holdings::ticket& place) { all.remove(place); }
    // The connection is served on a thread of its own from now on; silent:
    // its place among the hosts without a record.
    void handOff(uint64_t key, holdings::ticket place, platform::TcpConnPtr conn,
                 std::optional<holdings::ticket> silent);
    // A connection served on a thread of its own has ended; nothing when it
    // was taken out already.
    void ended(uint64_t key);
    // A connection that gives way, and its source.
    struct givingWay {
        uint64_t key = 0;
        std::string from;
    };
    // Who gives way so that one more connection can be held within the
    // bound: the oldest connection of the source that holds the most; none
    // while there is room.
    std::optional<givingWay> victim(size_t bound) const;
    // A connection served on a thread of its own, taken out for the caller
    // to close, and its source.
    struct taken {
        platform::TcpConnPtr conn;  // none when the key was not one
        std::string from;
    };
    taken takeThreaded(uint64_t key);

    // A host from the source, which has sent no record yet. Refused (none)
    // when its source already holds perSource such hosts, or inAll are held
    // and its source holds the most; when inAll are held and another source
    // holds more, that one's oldest gives way: it is taken out and handed
    // back in gone, for the caller to close.
    std::optional<holdings::ticket> silentHost(const std::string& from, uint64_t key,
                                               size_t perSource, size_t inAll, taken& gone);
    // The host's first record came.
    void spoke(uint64_t key);
    // A place silentHost gave out, for a host that is not served after all.
    void unsilent(const holdings::ticket& place) { silent.remove(place); }

    // Whether a connection from the source may be served on a thread of
    // its own: not when bound are served on threads and its source holds
    // the most of them.
    bool mayThread(const std::string& from, size_t bound) const;
    // Who gives way so that one more can be served on a thread within the
    // bound: the oldest of the source that holds the most; none while there
    // is room.
    std::optional<givingWay> threadVictim(size_t bound) const;

    size_t threadedCount() const { return threaded.size(); }
    std::vector<platform::TcpConnPtr> threadedConns() const;

private:
    struct served {
        platform::TcpConnPtr conn;
        holdings::ticket place, onThread;
        std::optional<holdings::ticket> silent;
    };
    std::unordered_map<uint64_t, served> threaded;
    // What each source holds: of all connections, of those served on
    // threads, of the hosts that have sent no record.
    holdings all, onThreads, silent;
};

class server : public std::enable_shared_from_this<server> {
public:
    explicit server(relaySettings s);
    ~server();

    // Serves ln until the stop or the listener's end (relay::serve); the
    // event loop accepts.
    Error serve(const platform::ListenerPtr& ln);

    // On the event loop's thread, once a connection's header is read: finds
    // the channel and serves the connection by its role, or refuses it.
    // key is the connection's key in the loop; through is the connection's
    // encrypted form, or none; rest holds the bytes that came after the
    // header line; from is the connection's source.
    void dispatch(uint64_t key, platform::TcpConnPtr conn, platform::ConnPtr through,
                  relayproto::header h, Bytes rest, const std::string& from);

    // Finds or creates the channel and checks the password, for a
    // connection from the source. The channel counts as in use until the
    // returned pointer and its copies are gone. A source that has guessed
    // too often is refused without its password being looked at.
    Result<channelPtr> channelFor(const std::string& name, const std::string& pass,
                                  const std::string& from);

    // The serving operations by role. A host's or data connection's conn
    // reads through the reader that took the header; name is the channel's
    // name as the header gave it (for log lines).
    // key: the host's connection in conns; from: its source.
    void serveHost(uint64_t key, platform::ConnPtr conn, const channelPtr& ch,
                   const std::string& name, const std::string& from);
    void serveWatch(uint64_t key, platform::TcpConnPtr conn, platform::ConnPtr through,
                    const channelPtr& ch);
    // A data connection: admitted to its game on the event loop (admitData),
    // which opens its stream there when that needs no wait, then served on
    // a thread of its own (serveData).
    struct admittedJoin {
        std::shared_ptr<mux::Session> sess;
        uint64_t key = 0;  // in the game's joined
        std::shared_ptr<joinTally> tally;
    };
    // Admits conn to game id, or refuses it (logged and counted; the caller
    // closes it) and gives none. Never waits.
    std::optional<admittedJoin> admitData(const platform::ConnPtr& conn, const channelPtr& ch,
                                          const std::string& id, const std::string& from);
    // Pipes the admitted join over opened (or a stream opened here when
    // none), then takes it out of its game.
    void serveData(platform::ConnPtr conn, const channelPtr& ch, const std::string& name,
                   const std::string& id, admittedJoin join, mux::StreamPtr opened);

    const relaySettings& settings() const { return cfg; }

    // The counters, added to where things happen, and with them the gauges
    // as they are now (relay_figures.cpp).
    relayStats stats;
    relayFigures figures();

    // Writes one log line through the settings' log.
    template <class... A>
    void logf(fmt::format_string<A...> f, A&&... a) {
        say(fmt::format(f, std::forward<A>(a)...));
    }
    void say(const std::string& line);
    // A connection refused, or closed before it was served, from the source
    // at the remote address: its line is before + addr + after, logged at
    // once or counted with its like (relay_log.h); why alone makes the line
    // "<addr>: <why>".
    void refused(const std::string& from, const std::string& addr, const std::string& before,
                 const std::string& after);
    void refused(const std::string& from, const std::string& addr, const std::string& why) {
        refused(from, addr, "", ": " + why);
    }

    // relay::stop.
    void stop(const std::string& why);
    bool stopped();

    void closeConnectionsForTest();
    size_t connectionsForTest();
    channelPtr findForTest(const std::string& name);

private:
    // Refuses a host that would be one host without a record too many.
    void refuseSilent(uint64_t key, platform::TcpConnPtr tcp, platform::ConnPtr through,
                      const std::string& from);
    // Takes the connection out of the event loop and runs fn on a thread of
    // its own; closes the connection and gives false when no thread can be
    // started.
    bool handOff(uint64_t key, const platform::TcpConnPtr& conn, std::function<void()> fn);
    // Pipes the connection to the stream (opened on the game's session
    // when none), counting what it carries in the tally; name is the
    // channel's as the header gave it (for log lines).
    void joinData(platform::ConnPtr conn, std::shared_ptr<mux::Session> sess, mux::StreamPtr stream,
                  const std::string& name, const std::string& id, joinTally& tally);
    // Takes an admitted join out of its game, if it is still there.
    void leaveGame(const channelPtr& ch, const std::string& id, const admittedJoin& join);
    // A holder of a channel that channelFor handed out has gone.
    void release(const std::string& name);

    const relaySettings cfg;
    const std::shared_ptr<eventLoop> loop;

    // Forgets the channels unused for the idle time. Under mu.
    void forgetIdleLocked(platform::Deadline now);
    // Whether the source may have a password looked at now. Under mu.
    bool mayGuessLocked(const std::string& from, platform::Deadline now);
    // The source's password was wrong. Under mu.
    void wrongGuessLocked(const std::string& from, platform::Deadline now);

    struct tableEntry {
        channelPtr ch;
        size_t users = 0;                            // holders handed out by channelFor
        std::list<const std::string*>::iterator at;  // in idle while users is 0
        platform::Deadline unusedSince{};            // while users is 0
    };

    // Guarded by mu.
    std::mutex mu;
    std::unordered_map<std::string, tableEntry> channels;
    // Names (the table's own keys) of the unused channels, the longest
    // unused first.
    std::list<const std::string*> idle;
    // Wrong passwords by source: what each may still try at once.
    struct guesses {
        platform::Clock::duration credit{};  // in guess intervals
        platform::Deadline at{};             // when credit was counted
    };
    std::unordered_map<std::string, guesses> guessing;

    // Owned by the event loop's thread.
    platform::Deadline lastHandOffFailure{};

    // Guarded by stopMu: the listener serve serves, the reason stop was
    // asked for, and whether serve has ended.
    std::mutex stopMu;
    std::condition_variable stopCv;
    platform::ListenerPtr serving;
    std::optional<std::string> stopWhy;
    std::optional<Error> listenError;  // the listener failed for good
    bool ended = false;

    // Last: its thread reads the figures of everything above, so it ends
    // first.
    opsLog ops;
};

}  // namespace vq::relay
