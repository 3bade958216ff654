// relay_loop: the relay's event loop, which holds the connections that cost
// no thread: those whose header has not come yet, those refused and closing
// after their error line, and the watchers. Internal to the relay; see
// relay_loop.cpp.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/poller.h"
#include "platform/thread.h"
#include "relay/relay_server.h"
#include "relay/relay_source.h"
#include "relayproto/noiseconn.h"

namespace vq::relay {

class eventLoop {
public:
    explicit eventLoop(server& r);
    ~eventLoop();

    // Starts the loop's thread; once only.
    Status start();
    // Ends the loop's thread and closes every connection it holds. Not from
    // the loop's own thread.
    void stop();

    // From now on the loop accepts from ln itself, and reads each new
    // connection's header on the thread that took it, with no hand-over in
    // between (relay_loop_accept.cpp). Failures that pass (out of
    // descriptors or buffers) are logged once per burst and waited out with
    // a pause that grows while they last; any other failure ends the
    // accepting and goes to failed, once, on the loop's thread. Any thread;
    // once.
    void listen(platform::ListenerPtr ln, std::function<void(const Error&)> failed);
    // A watcher's socket was full or a write to it failed: the loop takes
    // over. Any thread.
    void attend(uint64_t key);
    // A connection handed to a thread of its own has ended, or a host among
    // them has sent its first record. Any thread.
    void ended(uint64_t key);
    void spoke(uint64_t key);

    // For server::dispatch, on the loop's thread, with the key, connection
    // and source it was given. Refuses: logs the reason with the remote
    // address (server::refused), writes the error line and closes the
    // connection once the client has read it (see relayproto::closeAfterReply).
    // through: the connection's encrypted form, or none.
    void refuse(uint64_t key, platform::TcpConnPtr conn, platform::ConnPtr through,
                const std::string& from, const std::string& why);
    // Keeps the connection as a watcher; w is registered in ch.
    void watch(uint64_t key, watcherPtr w, channelPtr ch);
    // Lets the connection go: to a thread of its own (handedOff; its end is
    // told through ended), or closed by the caller.
    void release(uint64_t key, const platform::TcpConnPtr& conn, bool handedOff = false);
    // The connection is a host, which has sent no record yet: false when
    // it is one too many (see connTable::silentHost); it is then to be
    // refused.
    bool silentHost(uint64_t key);
    // The connection is to be served on a thread of its own: false when the
    // bound of those is reached and its source holds the most of them; it
    // is then to be refused. Otherwise release makes room for it.
    bool mayThread(uint64_t key) const;

    // Closes every connection the relay holds, those handed to threads of
    // their own too (the loop keeps running), and counts them.
    void closeAllForTest();
    size_t heldForTest() const { return held.load() + threadedHeld.load(); }
    // Connections whose header has not come yet, as of the loop's last wait.
    size_t unheadedNow() const { return unheadedCount.load(std::memory_order_relaxed); }

private:
    // An encrypted connection before its header: the handshake, then the
    // transport messages that carry the header line.
    struct encrypting {
        explicit encrypting(std::shared_ptr<const noise::keyPair> k) : hs(std::move(k)) {}
        relayproto::noiseResponder hs;
        std::optional<noise::CipherState> send;
        std::optional<relayproto::noiseReceiver> recv;
    };
    struct unheaded {
        platform::TcpConnPtr conn;
        std::string from;             // its source
        holdings::ticket place, all;  // in pending and in conns
        std::string buf;              // the header line so far
        bool looked = false;          // at the first byte, which tells encrypted from plain
        std::unique_ptr<encrypting> enc;
    };
    // A refused connection after its error line: what the client still
    // sends is read and dropped until it closes, up to a limit.
    struct refused {
        platform::TcpConnPtr conn;
        holdings::ticket place, all;
        size_t dropped = 0;
    };
    struct watching {
        watcherPtr w;
        channelPtr ch;
        holdings::ticket all;
        unsigned interest = platform::Poller::Read;
        platform::Deadline timed{};  // the write limit a timer is set for
    };
    using timer = std::pair<platform::Deadline, uint64_t>;
    static constexpr uint64_t listenKey = 0;  // the poller's key of the listener

    void run();
    void takeInbox();
    bool inboxEmptyLocked() const;
    void tell(std::vector<uint64_t>& box, uint64_t key);
    // Takes the connection out of the poller: it is the loop's no more.
    void letGo(const platform::TcpConn& conn);
    // The listener (relay_loop_accept.cpp).
    void startListening(platform::ListenerPtr ln, std::function<void(const Error&)> failed);
    void onListener();
    void acceptFailed(const Error& e);
    void resumeListening(platform::Deadline now);
    void admit(platform::TcpConnPtr conn, platform::Deadline until);
    // Makes room for one more connection from the source before its header.
    void makeRoom(const std::string& from);
    // Closes a connection the loop holds, whatever its state; why, when
    // given, is logged as its refusal (unless it was refused already).
    void drop(uint64_t key, const char* why);
    void onUnheaded(uint64_t key, unheaded& u);
    // Encrypted connections (relay_loop_noise.cpp): received bytes to
    // plaintext, the reply to message 1 written on the way; the connection
    // as a noiseConn once its header is read.
    Status decrypt(platform::TcpConn& conn, encrypting& e, std::span<const uint8_t> got,
                   std::string& plain);
    platform::ConnPtr encrypted(const platform::TcpConnPtr& conn, encrypting& e);
    void refusePlain(const unheaded& u);
    // through: the encrypted form of conn, or none.
    void onHeader(uint64_t key, platform::TcpConnPtr conn, platform::ConnPtr through,
                  std::string_view line, Bytes rest, const std::string& from);
    void onRefused(uint64_t key, refused& f);
    void onWatcher(uint64_t key, watching& e, const platform::Poller::Event& ev);
    void settle(uint64_t key, watching& e, watcherQueue::progress p);
    // Makes room in all for one more connection, and on threads for one
    // more served there.
    void makeRoomInAll();
    void makeRoomOnThreads();
    // A connection served on a thread, taken out of conns to make room: it
    // is logged with why, and closed (its thread ends).
    void giveWay(const connTable::taken& t, const std::string& why);
    // What conns holds of the connection being dispatched, taken over by
    // whoever keeps it.
    holdings::ticket takeInHand(uint64_t key);
    void expire(platform::Deadline now);
    // Closes a connection before its header; why, when given, is logged as
    // its refusal.
    void dropUnheaded(uint64_t key, const char* why = nullptr);
    void dropWatcher(uint64_t key, const char* why = nullptr);
    void dropRefused(uint64_t key);
    // Drops timers whose connection has gone, once most of them have.
    void compactTimers();
    void closeAll();
    std::chrono::milliseconds nextTimeout(platform::Deadline now) const;

    server& r;
    std::unique_ptr<platform::Poller> poller;
    Error broken;  // why there is no poller
    platform::Thread thread;
    std::atomic<size_t> held{0};           // connections accepted and not yet let go
    std::atomic<size_t> threadedHeld{0};   // those let go to threads, until they end
    std::atomic<size_t> unheadedCount{0};  // heads.size(), stored before each wait

    // Guarded by mu: what other threads hand in.
    std::mutex mu;
    std::vector<uint64_t> attention, endedKeys, spokenKeys;
    bool stopping = false, stopped = false, closeAllAsked = false;
    platform::ListenerPtr listenAsked;
    std::function<void(const Error&)> listenFailedAsked;

    // Owned by the loop's thread.
    platform::ListenerPtr listener;  // while the loop accepts from it
    std::function<void(const Error&)> listenFailed;
    std::chrono::milliseconds acceptPause{0};        // after failures that pass
    std::optional<platform::Deadline> listenResume;  // while paused
    uint64_t nextKey = 1;                            // 0 is the listener's
    std::unordered_map<uint64_t, unheaded> heads;
    // What each source holds of the connections not served yet: those
    // before their header and the refused ones.
    holdings pending;
    // What each source holds of all connections.
    connTable conns;
    // The connection whose header server::dispatch is serving.
    struct dispatching {
        uint64_t key;
        holdings::ticket all;
        std::optional<holdings::ticket> silent;
    };
    std::optional<dispatching> inHand;
    std::unordered_map<uint64_t, watching> watchers;
    std::unordered_map<uint64_t, refused> refusals;
    std::deque<timer> headerTimers;  // in order: every header gets the same wait
    std::deque<timer> lingerTimers;  // likewise for refused connections
    std::priority_queue<timer, std::vector<timer>, std::greater<timer>> writeTimers;
    std::vector<uint8_t> scratch;
};

}  // namespace vq::relay
