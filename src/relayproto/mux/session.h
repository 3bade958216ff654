// session: the stream multiplexer of host connections. A Session runs many
// ordered, flow-controlled byte streams over one connection, with keep-alive
// pings and go-away signals; a Stream is one of those streams and a
// platform::Conn.
//
// Ownership: a Session owns its connection and three threads (frame reader,
// frame writer, keep-alive and timers) from client()/server() until close();
// destroying the last shared_ptr closes it. A Stream holds only a weak link
// to its session: once the session has ended, reads give the buffered bytes
// and then end of stream, and writes fail with "stream closed". Close every
// stream you open or accept; an abandoned stream stays in the session until
// the other side closes or resets it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "platform/net.h"
#include "platform/thread.h"
#include "relayproto/mux/frame.h"
#include "relayproto/mux/recvbuffer.h"
#include "relayproto/mux/sendqueue.h"
#include "util/result.h"

namespace vq::mux {

constexpr size_t muxAcceptBacklog = 256;
constexpr std::chrono::seconds muxKeepAliveInterval{15};
constexpr std::chrono::seconds muxConnectionWriteTimeout{10};
constexpr uint32_t muxMaxStreamWindow = 262144;
constexpr std::chrono::seconds muxStreamOpenTimeout{75};
constexpr std::chrono::seconds muxStreamCloseTimeout{300};
constexpr size_t muxMaxFrame = 16 * 1024;
constexpr size_t muxMaxFrameAlone = 64 * 1024;
constexpr std::chrono::microseconds muxSendBacklogTime{2000};
constexpr size_t muxMinSendBacklog = 4 * 1024;
constexpr size_t muxMaxSendBacklog = 256 * 1024;

// The multiplexer settings. Both ends of a host connection use the defaults;
// tests shorten the durations.
struct muxConfig {
    // Incoming streams waiting for accept(); also own streams waiting for
    // their ACK.
    size_t backlog = muxAcceptBacklog;
    bool keepAlive = true;
    // Pause before each ping.
    std::chrono::milliseconds keepAliveInterval = muxKeepAliveInterval;
    // Limit for handing one frame to the connection; also the wait for a
    // ping reply.
    std::chrono::milliseconds connectionWriteTimeout = muxConnectionWriteTimeout;
    // The window a reader restores by window updates; not below the initial
    // window of 262144.
    uint32_t maxWindow = muxMaxStreamWindow;
    // An own stream without ACK by then ends the whole session.
    std::chrono::milliseconds streamOpenTimeout = muxStreamOpenTimeout;
    // After a local close, the wait for the other side's FIN; then RST.
    std::chrono::milliseconds streamCloseTimeout = muxStreamCloseTimeout;
    // Data frames carry at most this many bytes, so that every stream gets
    // its turn soon (any size up to the window is valid on the wire).
    size_t maxFrame = muxMaxFrame;
    // The same for a stream that is alone in the send queue: nobody waits
    // behind it, and the send backlog below keeps its frames short in time
    // where the connection is slow.
    size_t maxFrameAlone = muxMaxFrameAlone;
    // Unsent bytes left to the system: about sendBacklogTime at the rate the
    // connection delivers, within the two bounds, where the system tells;
    // what waits beyond that stays in the multiplexer's own fair order.
    std::chrono::microseconds sendBacklogTime = muxSendBacklogTime;
    size_t minSendBacklog = muxMinSendBacklog;
    size_t maxSendBacklog = muxMaxSendBacklog;
    // Where diagnostics go, one line each, "mux: " and the text; none: the
    // process logger. Called without any lock of the session held.
    std::function<void(const std::string&)> log;
};

// The settings both ends use.
muxConfig defaultConfig();

class Session;

enum class streamState {
    init,
    synSent,
    synReceived,
    established,
    localClose,
    remoteClose,
    closed,
    reset,
};

// One multiplexed stream. Reads and writes may run on different threads at
// once; writes on one stream are serialised whole. After close() the stream
// keeps counting what the other side sends against its window until that
// side's FIN, but drops it: reads end at once, so a peer cannot pin memory
// on streams nobody reads any more.
class Stream final : public platform::Conn, public std::enable_shared_from_this<Stream> {
    struct key {};

public:
    Stream(key, uint32_t id, streamState st, std::weak_ptr<Session> session,
           std::shared_ptr<sendQueue> sendq, std::shared_ptr<std::atomic<bool>> spinToken,
           platform::ConnPtr conn, const muxConfig& cfg);

    uint32_t id() const { return streamId; }

    // Buffered bytes first; then Error::Eof "EOF" once the other side closed
    // (or the session ended, or this side closed), "connection reset" after
    // RST, Error::Timeout "i/o deadline reached" when the read deadline passes.
    Result<size_t> read(std::span<uint8_t> buf) override;
    // The buffered bytes, without waiting.
    size_t tryRead(std::span<uint8_t> buf) override;
    // "stream closed" after close() or the session's end, "connection reset"
    // after RST, "i/o deadline reached" when the write deadline passes while
    // waiting for window, "connection write timeout" when a frame could not
    // be handed to the connection in time.
    using Conn::write;
    Status write(std::span<const uint8_t> data) override;
    // Half-closes (FIN); harmless twice. Puts nothing on the wire once the
    // session has ended.
    void close() override;
    std::string localAddr() const override { return conn->localAddr(); }
    std::string remoteAddr() const override { return conn->remoteAddr(); }
    void setReadDeadline(platform::Deadline d) override;
    void setWriteDeadline(platform::Deadline d) override;
    // Copies what arrives to dst until the end of the stream or a failure.
    // While it runs, the session's frame reader writes received bytes to dst
    // itself, as far as dst takes them without waiting and nothing older is
    // still pending, which saves a thread hand-off per frame; the rest is
    // written from here. On the wire this is a reader that reads at once.
    // Nothing else may read the stream meanwhile.
    Error copyTo(platform::Conn& dst, const platform::CopyOptions& o) override;

    streamState stateForTest();
    // Whether a write waits in the session's send queue.
    bool writeQueuedForTest();

private:
    friend class Session;

    // Moves buffered bytes (there are some, and no copy runs) into buf;
    // returns with the lock released.
    size_t takeBuffered(std::unique_lock<std::mutex>& lock, std::span<uint8_t> buf);
    uint16_t takeFlagsLocked();
    bool windowUpdateDueLocked(header* h);
    void sendWindowUpdateLocked();
    void wakeReadersLocked();
    bool spinForData(uint32_t seen, Clock::time_point until);

    // Called by the session.
    void sendOpenOrAccept();
    // The same on the frame reader's thread, which waits for room among the
    // queued control frames like for its other frames.
    void acceptFromReader();
    Status processFlags(uint16_t flags, bool* acked, bool* removed);
    void addSendWindow(uint32_t n);
    // Where a data frame of n bytes goes: beyond the receive window, into
    // the buffer (space set), or nowhere, counted against the window, for a
    // stream that will never be read.
    // Or straight to the stream's copy destination (sink set): the caller
    // then hands the bytes over and ends with endDelivery.
    enum class recvPlan { exceeded, buffer, drop, deliver };
    recvPlan reserveRecv(uint32_t n, recvBuffer::spans* space, platform::Conn** sink);
    // After delivering part of a frame: room in the buffer for the left
    // bytes, or false when they are to be dropped.
    bool reserveRest(size_t left, recvBuffer::spans* space);
    // Ends a delivery: buffered bytes of the frame (filled: read in full),
    // and the destination's failure if it failed.
    void endDelivery(size_t buffered, bool filled, const Error* sinkFailure);
    bool endDeliveryLocked(size_t buffered, bool filled, const Error* sinkFailure, header* update);
    void neverRead();
    // Makes a frame's bytes readable; the caller wakes the readers with
    // wakeReaders(), at once or after further frames of the stream.
    void commitRecv(uint32_t n, bool filled);
    void wakeReaders();
    bool closeTimedOut();
    void sessionEnded();

    const uint32_t streamId;
    const std::weak_ptr<Session> session;
    const std::shared_ptr<sendQueue> sendq;
    // Held by the one reader of the session that may spin (see read()).
    const std::shared_ptr<std::atomic<bool>> spinToken;
    const platform::ConnPtr conn;
    const uint32_t maxWindow;
    const std::chrono::milliseconds writeTimeout;

    // Guarded by mu. Lock order: the session's mu, then a stream's mu, then
    // the send queue's mu; a stream never takes its session's mu.
    std::mutex mu;
    std::condition_variable readable;  // data, state change, read deadline
    std::condition_variable writable;  // state change, write deadline, turn
    streamState state;
    uint32_t recvWindow = initialStreamWindow;
    recvBuffer recv;
    platform::Deadline readDeadline{};
    platform::Deadline writeDeadline{};
    bool writing = false;
    bool copying = false;            // a reader copies out of recv without the lock
    bool dropData = false;           // never read: incoming data is counted and dropped
    bool spinNext = false;           // the last wait for data was short
    platform::Conn* sink = nullptr;  // copyTo's destination while it runs
    bool sinkBusy = false;           // the frame reader or copyTo writes to sink
    bool sinkFailed = false;         // the frame reader's write to sink failed: sinkErr
    Error sinkErr;

    // Counts every wake-up of readers; read by a spinning reader.
    std::atomic<uint32_t> news{0};

    // The stream's writes and send window, guarded by sendq's mu.
    sendSlot slot;
};
using StreamPtr = std::shared_ptr<Stream>;

// Takes a stream that the other side opened (see Session::start).
using incomingFunc = std::function<void(StreamPtr)>;

class Session : public std::enable_shared_from_this<Session> {
    struct key {};

public:
    // Starts a session over conn as the client side (odd stream ids; the
    // relay) or the server side (even ids; the host). With incoming, every
    // stream that the other side opens is accepted as it arrives and handed
    // to incoming on the frame reader's thread, which must not wait (it
    // hands the stream on to a thread); its ACK goes out right after.
    // accept() then only waits for the session's end. That saves a thread
    // wake-up per stream before its first byte is served.
    static Result<std::shared_ptr<Session>> client(platform::ConnPtr conn, muxConfig cfg = {});
    static Result<std::shared_ptr<Session>> server(platform::ConnPtr conn, muxConfig cfg = {},
                                                   incomingFunc incoming = nullptr);

    Session(key, platform::ConnPtr conn, bool client, muxConfig cfg, incomingFunc incoming);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens a stream without waiting for its ACK. Fails with "session
    // shutdown", "remote end is not accepting connections" or "streams
    // exhausted".
    Result<StreamPtr> open();
    // The same where open() would wait (backlog streams await their ACK) or
    // fail: none then. Never waits, so an event loop may call it.
    StreamPtr tryOpen();
    // Waits for the oldest incoming stream; fails with the session's end
    // reason once it has ended.
    Result<StreamPtr> accept();
    // Streams that the other side opened and this side has not accepted, and
    // those it opens from now on, are never read: their data is counted
    // against their window and dropped. Nothing changes on the wire. For an
    // end that accepts only a fixed number of streams (the relay takes only
    // a host's control stream).
    void dropUnaccepted();
    // Ends the session without a frame on the wire and returns once its
    // reader and writer have stopped. Harmless twice and from any thread.
    void close();
    // Blocks until the session has ended.
    void wait();
    // Blocks until the session has ended or the limit has passed; true when
    // it has ended.
    bool waitFor(std::chrono::milliseconds limit);
    bool closed() const;
    // The first reason the session ended for; empty while it runs.
    Error endReason() const;
    size_t numStreams() const;

    void setNextIdForTest(uint32_t id);

private:
    friend class Stream;

    static Result<std::shared_ptr<Session>> start(platform::ConnPtr conn, bool client,
                                                  muxConfig cfg, incomingFunc incoming);
    // open() and tryOpen(); without wait, a null stream where open() waits.
    Result<StreamPtr> openStream(bool wait);

    // Frame reader (session_read.cpp).
    void readLoop();
    class frameReader;
    Status handleStreamFrame(frameReader& fr, const header& h, StreamPtr& wakeLater);
    Status deliver(frameReader& fr, Stream& s, platform::Conn& sink, uint32_t n);
    Status incomingStream(uint32_t id);
    void handlePing(const header& h);
    bool handleGoAway(const header& h);
    void goAwayAndEnd(const Error& reason);

    // Keep-alive and stream timers (session_timer.cpp).
    void timerLoop();

    void end(const Error& reason);
    // Writes one diagnostic line through cfg.log. Never under mu.
    void diag(const std::string& msg) const;
    // A failed write means the connection is broken, and the reader meets the
    // same end at once, often with more to tell: what the peer sent before it
    // went away (the relay's error line, which the host's connection reads
    // as the reason, relayproto/hostconn.h). The reader gets a short moment
    // to record its reason first; otherwise the write error is the reason.
    void endAfterWriteFailure(const Error& err);
    void streamClosed(const StreamPtr& s, bool startCloseTimer, bool removed);
    void forgetLocked(uint32_t id, const Stream* s);

    const muxConfig cfg;
    const incomingFunc incoming;  // none: streams wait in acceptQueue
    const platform::ConnPtr conn;
    const std::shared_ptr<sendQueue> sendq;
    const std::shared_ptr<std::atomic<bool>> spinToken;

    // Guarded by mu. Lock order: Session::mu, then a Stream's mu, then
    // sendq's mu; never the reverse. Never held while cfg.log runs.
    mutable std::mutex mu;
    std::condition_variable changed;    // end, accept queue, ACKs, joins
    std::condition_variable timerWake;  // new timers, ping replies, end
    uint32_t nextId;
    std::unordered_map<uint32_t, StreamPtr> streams;
    std::unordered_set<uint32_t> awaitingAck;
    std::deque<StreamPtr> acceptQueue;
    bool goAwayReceived = false;
    bool dropIncoming = false;  // see dropUnaccepted
    bool goAwaySent = false;
    bool ended = false;
    Error reason;
    bool backlogLogged = false;
    // Keep-alive: at most one ping in flight.
    uint32_t pingCounter = 0;
    bool pingActive = false;
    bool pingReplied = false;
    uint32_t pingValue = 0;
    Clock::time_point pingSentAt{};
    struct timer {
        bool open;  // open timer, else close timer
        uint32_t id;
        std::weak_ptr<Stream> stream;
    };
    std::multimap<Clock::time_point, timer> timers;
    // Until when the timer thread sleeps; min while it runs.
    Clock::time_point timerSleepsUntil = Clock::time_point::min();
    // Adds a timer, waking the timer thread only when it is due first.
    void addTimerLocked(Clock::time_point at, timer t);
    bool joining = false;
    bool joined = false;

    // Waiters of the in-flight ping and of the go-away frame; guarded by
    // sendq's mu.
    sendWaiter pingWaiter;
    sendWaiter goAwayWaiter;

    // Set by start(), joined by close().
    platform::Thread reader, writer, ticker;
};

}  // namespace vq::mux
