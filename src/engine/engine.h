// engine: the one shared object of a running instance. Owns its Config, the
// own game as last seen, the relay state text, the adverts (remote games
// re-announced here) and a German in-memory log of at most 200 lines.
// Start runs four loops, each on a thread of its own: local game watch,
// hosting through the relay, watching the channel, direct peers. The loops
// run until the process ends (the local game watch and the direct peers end
// at once without a game address or an address to announce to); there is no
// stop operation (tests have one, see engine_testaccess.h).
//
// Locking: mu guards the configuration, the own game, the relay state, the
// adverts, the log and the change callback; stopMu guards what stopping
// needs. mu is never held across network I/O or while onChange runs, with
// one exception: opening a new advert's proxy port. Lock order: Engine::mu,
// then advert::mu; never the reverse. stopMu is never held with mu.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/config.h"
#include "lan/w3gs.h"
#include "platform/net.h"
#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"

namespace vq::engine {

class advert;

constexpr size_t maxLogLines = 200;
// The source of the channel's games (Entry::Source); direct peers' games
// have the peer as entered.
constexpr char relaySource[] = "Relay";
// Players joined to the hosted game at once; further streams the relay
// opens are closed at once, like those that come while no game runs.
constexpr size_t maxHostedJoins = 64;
// Records of the own game kept to find it in the channel's list: the
// relay lists the one it got last, which may lag a line or two behind.
constexpr size_t publishedKept = 4;

// Every pause and limit of the engine; tests shorten them.
struct engineTimings {
    std::chrono::milliseconds localProbePause{2000};    // after each probe of the own game
    std::chrono::milliseconds hostLineInterval{2000};   // between control lines
    std::chrono::milliseconds retryPause{3000};         // after a failed session
    std::chrono::milliseconds announceInterval{1500};   // LAN re-announcements
    std::chrono::milliseconds peersPause{3000};         // between direct-peer passes
    std::chrono::milliseconds relayDialTimeout{10000};  // all three relay roles
    std::chrono::milliseconds gameDialTimeout{5000};    // a relayed player to the own game
    std::chrono::milliseconds peerDialTimeout{10000};   // a player to a direct peer's game
    std::chrono::milliseconds probeAnswerWait{900};     // discovery answer wait
    std::chrono::milliseconds brokenSessionWait{500};  // a host write failed: the session's own end
    // Each write of a joined player's copies (proxy port and relayed).
    std::chrono::milliseconds tunnelWriteLimit = relayproto::tunnelWriteLimit;
    mux::muxConfig mux = mux::defaultConfig();
    uint16_t firstProxyPort = 6113;
    uint16_t lastProxyPort = 6199;
    size_t maxJoins = maxHostedJoins;
};

// The end of the relay state of a connected watch session that is
// encrypted ("Verbunden mit relay.example:7112, Kanal "x", verschlüsselt").
constexpr std::string_view relayEncryptedMark = ", verschlüsselt";

// One row of Snapshot::Games.
struct Entry {
    std::string Key;     // "Relay:g1" or "Direkt:10.0.0.5:6112"
    std::string Name;    // the game name the advert carries now
    std::string Source;  // relaySource or the peer as entered
    int Port = 0;        // the local proxy port
    bool operator==(const Entry&) const = default;
};

// A copy of the engine's visible state; shares nothing with the engine.
struct Snapshot {
    std::string LocalGame;  // name of the own game, empty when none
    std::string RelayState;
    std::vector<Entry> Games;        // sorted by Key, bytewise
    std::vector<std::string> Peers;  // copy of the configured peers
    std::vector<std::string> Logs;   // oldest first, at most 200
    uint64_t LogCount = 0;           // lines ever logged; Logs ends with line LogCount
};

using DialFunc = std::function<Result<platform::ConnPtr>()>;

// The end of a join line's text: how long it lasted and the bytes each way,
// "nach 12,3 s: 5678 Bytes gesendet, 1234 Bytes empfangen".
std::string joinSummary(std::chrono::milliseconds took, uint64_t sent, uint64_t received);
// Which adverts Engine::removeAdverts removes (see advert.h for the rules).
using AdvertRule = std::function<bool(const advert&)>;

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static std::shared_ptr<Engine> create(engine::Config c, engineTimings t = {});

    engine::Config Config();
    // Takes Relay, Channel, Pass, Offer, Peers and GameDLL of c; GameAddr and
    // AdvertiseTo stay. Logs and notifies; does not save.
    void SetConfig(const engine::Config& c);
    // Read, change and store in one step under the lock, so that two callers
    // changing different fields at once never undo each other. change must
    // not call into the engine. Logs and notifies like SetConfig; returns the
    // configuration it stored.
    engine::Config UpdateConfig(const std::function<void(engine::Config&)>& change);
    void OnChange(std::function<void()> f);
    Snapshot State();
    // For a printer of the log: only RelayState, LogCount and the log lines
    // after the first `after` ever logged (those still held) are filled.
    // Copies none of the rest, so a line costs what it adds.
    Snapshot LogSince(uint64_t after);
    // Starts the four loops; call once.
    void Start();
    void AddPeer(const std::string& text);
    void RemovePeer(const std::string& text);

    // Appends one time-stamped line to the log and notifies.
    template <class... A>
    void logf(fmt::format_string<A...> f, A&&... a) {
        logLine(fmt::format(f, std::forward<A>(a)...));
    }
    void logLine(const std::string& msg);

    const engineTimings& timings() const { return t_; }

private:
    // Tests reach the loops' operations through engine/engine_testaccess.h.
    friend struct engineForTest;

    Engine(engine::Config c, engineTimings t);

    // The notification: calls onChange, with no lock held.
    void changed();
    // Sets relayState; notifies when the text changed.
    void setRelayState(const std::string& text);
    // Makes the advert for a new key (proxy port, announcements, accepting)
    // or refreshes the record and dial function of a known one.
    void ensureAdvert(const std::string& key, const std::string& source, const lan::gameInfo& info,
                      DialFunc dial);
    void removeAdverts(const AdvertRule& rule);
    // Logs why an advert could not be made, unless that was the last such
    // line and no advert was made since.
    void advertFailed(const std::string& line);

    // Ends a relay session when a change of the settings ends it
    // (endsSession); registered for the session's life. end runs once, on
    // the thread that changed the settings, with no engine lock held.
    class sessionEndGuard {
    public:
        sessionEndGuard(Engine& e, relaySession kind, const engine::Config& opened,
                        std::function<void()> end);
        ~sessionEndGuard();
        sessionEndGuard(const sessionEndGuard&) = delete;
        sessionEndGuard& operator=(const sessionEndGuard&) = delete;
        // Whether a change of the settings ended the session.
        bool fired() const { return fired_->load(); }

    private:
        Engine& e_;
        uint64_t id_;
        std::shared_ptr<std::atomic<bool>> fired_;
    };
    struct sessionEndHook {
        relaySession kind;
        engine::Config opened;
        std::function<void()> end;
        std::shared_ptr<std::atomic<bool>> fired;
    };

    // Replaces cfg with next (mu held): bumps the generation, wakes the
    // loops that wait for a change, and hands back the ends of the sessions
    // that the change ends, for the caller to run once mu is released.
    std::vector<std::function<void()>> storeConfigLocked(engine::Config next);
    // The generation of the settings now.
    uint64_t configGen();
    // Waits until the settings change from generation gen (or, with d, for
    // at most d); false when stopping.
    bool waitConfigChange(uint64_t gen, std::optional<std::chrono::milliseconds> d = {});

    // Says a failure that repeats once: it is news when it first happens
    // and when its text changes, and no longer while the same text comes
    // again, until it is over. Any thread.
    class failureNote {
    public:
        bool news(const std::string& text);
        // The failure is over: the next one is news.
        void over();

    private:
        std::mutex mu;
        std::optional<std::string> last;  // guarded by mu
    };

    void localLoop();
    void hostLoop();
    // One relay session each, from dial to end: why it ended, or none when
    // a change of the settings ended it. A host session tells failures that
    // it is over once the relay has taken it.
    std::optional<Error> hostSession(const engine::Config& c, failureNote& failures);
    void serveIncoming(platform::ConnPtr conn);
    // Remembers a record that a host session has published.
    void notePublished(const lan::gameInfo& record);
    // Whether a list entry is this engine's own game (mu held): the own game
    // as the local watch sees it (same name and port), or a record that a
    // host session of this engine published.
    bool ownGameLocked(const relayproto::listEntry& entry);
    void watchLoop();
    std::optional<Error> watchSession(const engine::Config& c);
    void applyList(const std::vector<relayproto::listEntry>& games, const engine::Config& c);
    void peersLoop();

    // Waits for d, or less when stopping; false when stopping.
    bool sleepFor(std::chrono::milliseconds d);
    bool stopping() const { return stopping_.load(); }
    // Ends the loops, closes the relay connections and removes every advert;
    // returns when the loops have ended. Only tests stop an engine.
    void stop();
    // Registers a connection that stop() closes.
    void track(const platform::ConnPtr& c);
    void untrack(const platform::ConnPtr& c);
    void runLoop(void (Engine::*loop)());

    const engineTimings t_;

    // Guarded by mu.
    std::mutex mu;
    engine::Config cfg;
    std::shared_ptr<const lan::gameInfo> local;  // replaced whole, never changed
    std::string relayState = "Nicht verbunden";
    std::map<std::string, std::shared_ptr<advert>> adverts;
    std::deque<std::string> logs;
    uint64_t logCount = 0;
    std::shared_ptr<const std::function<void()>> onChange;
    // The records that this engine's host sessions published last (newest
    // last), and the relay's ids of this engine's own game found in the
    // current watch session's lists. The list carries the own game too, and
    // still does for a moment after the game closed, when local no longer
    // says which one it is.
    std::deque<lan::gameInfo> published;
    std::set<std::string> ownIds;
    uint64_t cfgGen = 0;                             // bumped by every change of cfg
    std::condition_variable cfgChanged;              // cfgGen moved, or stopping
    std::map<uint64_t, sessionEndHook> sessionEnds;  // running relay sessions, by number
    uint64_t nextSessionEnd = 0;

    failureNote advertFailures;  // has a lock of its own

    // Stopping, for tests. stopping_ is set once, under stopMu; the rest is
    // guarded by stopMu.
    std::atomic<bool> stopping_{false};
    std::mutex stopMu;
    std::condition_variable stopCv;
    int runningLoops = 0;
    std::set<platform::ConnPtr> tracked;
};

}  // namespace vq::engine
