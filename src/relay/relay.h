// relay: the relay server. Owns its channels for its whole life; a channel
// owns its hosted games (until the host connection ends) and its watcher
// queues (until the watcher's connection ends).
//
// Threads: the accept loop (serveRelay); one thread per accepted connection,
// which reads the header and then serves the connection's role; per watcher
// a reader thread; per host connection the multiplexer's threads; per joined
// data connection the two copy threads of pipe.
//
// Locking: relay::mu guards the channel table and is held only inside
// channelFor. channel::mu guards a channel's games, watchers and id counter.
// No thread holds both. A watcher queue's own mutex is taken under
// channel::mu when a list is offered; offers never wait.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// Bounds on what clients can make the relay keep: channels are kept for the
// relay's life, so their number and name length are capped. When the table
// is full, channels without a password that no connection uses are
// forgotten to make room.
constexpr size_t relayMaxChannels = 100000;
constexpr size_t relayMaxChannelName = 256;

// Every duration of the relay; tests shorten them.
struct relaySettings {
    std::chrono::milliseconds headerWait = relayHeaderWait;
    std::chrono::milliseconds watchWriteLimit = relayWatchWriteLimit;
    // Each write of a data connection's copies.
    std::chrono::milliseconds dataWriteLimit = relayproto::tunnelWriteLimit;
    std::chrono::milliseconds acceptBackoffFirst = relayAcceptBackoffFirst;
    std::chrono::milliseconds acceptBackoffMax = relayAcceptBackoffMax;
    mux::muxConfig mux = mux::defaultConfig();
    size_t maxChannels = relayMaxChannels;
    size_t maxChannelName = relayMaxChannelName;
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

// The lists waiting for one watcher: room for watcherQueueSize, offers never
// wait, and only the watcher's own thread takes lists out.
class watcherQueue {
public:
    // Adds the list; false (and the list is dropped) when the queue is full.
    bool offer(listPtr list);
    // The oldest list, waiting for one; nullptr once the watcher is gone.
    listPtr take();
    // The watcher's connection has ended: take() returns nullptr from now on.
    void stop();

private:
    std::mutex mu;
    std::condition_variable ready;
    std::array<listPtr, watcherQueueSize> ring;
    size_t head = 0, count = 0;
    bool stopped = false;
};
using watcherPtr = std::shared_ptr<watcherQueue>;

// One registered host connection.
struct hostedGame {
    std::string id;  // "g" and the channel's counter
    std::shared_ptr<mux::Session> sess;
    lan::gameInfo info;  // the latest valid record; empty until one came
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

    // Accepts connections and serves each on a thread of its own until the
    // listener is closed or breaks; failures that pass are logged once per
    // burst and waited out. Returns the error that ended it.
    Error serve(const platform::ListenerPtr& ln);

    // Reads one connection's header and serves the connection's role.
    void handle(platform::TcpConnPtr conn);
    // Finds or creates the channel and checks the password.
    Result<channelPtr> channelFor(const std::string& name, const std::string& pass);

    void serveHost(platform::ConnPtr conn, const channelPtr& ch, const std::string& name);
    void serveWatch(platform::ConnPtr conn, const channelPtr& ch);
    void serveData(platform::ConnPtr conn, const channelPtr& ch, const std::string& id);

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

private:
    explicit relay(relaySettings s);
    channelPtr findForTest(const std::string& name);

    const relaySettings cfg;

    // Guarded by mu.
    std::mutex mu;
    std::unordered_map<std::string, channelPtr> channels;

    connSet live;
};

// Runs a new relay on the listener until accepting fails for good (see
// relay::serve). The caller owns the listener; closing it ends serveRelay.
Error serveRelay(const platform::ListenerPtr& ln, relaySettings s = {});

}  // namespace vq::relay
