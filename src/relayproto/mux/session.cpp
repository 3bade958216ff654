// Session lifecycle: start, open, accept, end and close.
#include "relayproto/mux/session.h"

#include "relayproto/mux/errors.h"
#include "util/assert.h"
#include "util/log.h"

namespace vq::mux {
namespace {
// The session whose thread is running, so that close() never joins itself.
thread_local const Session* currentSession = nullptr;

// How long a failed write leaves the reader to end the session first.
constexpr std::chrono::milliseconds writeFailureGrace(250);
}  // namespace

muxConfig defaultConfig() {
    return muxConfig{};
}

Session::Session(key, platform::ConnPtr c, bool isClient, muxConfig config, incomingFunc onIncoming)
    : cfg(config),
      incoming(std::move(onIncoming)),
      conn(std::move(c)),
      sendq(std::make_shared<sendQueue>(
          conn, sendPolicy{config.maxFrame, config.maxFrameAlone, config.sendBacklogTime,
                           config.minSendBacklog, config.maxSendBacklog})),
      spinToken(std::make_shared<std::atomic<bool>>(false)),
      nextId(isClient ? 1 : 2) {}

Session::~Session() {
    close();
}

Result<std::shared_ptr<Session>> Session::client(platform::ConnPtr conn, muxConfig cfg) {
    return start(std::move(conn), true, cfg, nullptr);
}

Result<std::shared_ptr<Session>> Session::server(platform::ConnPtr conn, muxConfig cfg,
                                                 incomingFunc incoming) {
    return start(std::move(conn), false, cfg, std::move(incoming));
}

Result<std::shared_ptr<Session>> Session::start(platform::ConnPtr conn, bool client, muxConfig cfg,
                                                incomingFunc incoming) {
    VQ_ASSERT(cfg.maxWindow >= initialStreamWindow, "maximum window below the initial window");
    VQ_ASSERT(cfg.backlog > 0, "accept backlog must be positive");
    VQ_ASSERT(cfg.maxFrame > 0 && cfg.maxFrameAlone >= cfg.maxFrame && cfg.minSendBacklog > 0 &&
                  cfg.minSendBacklog <= cfg.maxSendBacklog,
              "frame and backlog sizes must be positive and in order");
    auto s = std::make_shared<Session>(key{}, std::move(conn), client, cfg, std::move(incoming));
    Session* p = s.get();
    auto r = platform::Thread::start([p] {
        currentSession = p;
        p->readLoop();
    });
    if (!r) return wrap("start multiplexer", r.error());
    s->reader = std::move(*r);
    auto w = platform::Thread::start([p] {
        currentSession = p;
        p->endAfterWriteFailure(p->sendq->writeLoop());
    });
    if (!w) return wrap("start multiplexer", w.error());
    s->writer = std::move(*w);
    auto t = platform::Thread::start([p] {
        currentSession = p;
        p->timerLoop();
    });
    if (!t) return wrap("start multiplexer", t.error());
    s->ticker = std::move(*t);
    return s;
}

Result<StreamPtr> Session::open() {
    return openStream(true);
}

StreamPtr Session::tryOpen() {
    auto s = openStream(false);
    return s ? *s : nullptr;
}

Result<StreamPtr> Session::openStream(bool wait) {
    StreamPtr s;
    {
        std::unique_lock lock(mu);
        if (ended) return sessionShutdownError();
        if (goAwayReceived) return remoteGoAwayError();
        if (!wait && awaitingAck.size() >= cfg.backlog) return StreamPtr{};
        changed.wait(lock, [&] { return ended || awaitingAck.size() < cfg.backlog; });
        if (ended) return sessionShutdownError();
        if (goAwayReceived) return remoteGoAwayError();
        // Ids the other side took for streams of its own are skipped.
        while (nextId < streamIdLimit && streams.contains(nextId)) nextId += 2;
        if (nextId >= streamIdLimit) return streamsExhaustedError();
        const uint32_t id = nextId;
        nextId += 2;
        s = std::make_shared<Stream>(Stream::key{}, id, streamState::init, weak_from_this(), sendq,
                                     spinToken, conn, cfg);
        streams.emplace(id, s);
        awaitingAck.insert(id);
        addTimerLocked(Clock::now() + cfg.streamOpenTimeout, timer{true, id, s});
    }
    s->sendOpenOrAccept();
    return s;
}

void Session::dropUnaccepted() {
    // Marked under mu, so that accept() cannot take one of them half-way.
    std::lock_guard lock(mu);
    // incomingStream() reads this flag under the same mu, so a stream is either already in
    // acceptQueue and marked below, or marked when it is created.
    dropIncoming = true;
    for (const StreamPtr& s : acceptQueue) s->neverRead();
}

Result<StreamPtr> Session::accept() {
    StreamPtr s;
    {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return ended || !acceptQueue.empty(); });
        // The end wins over queued streams; end() has emptied the queue by then.
        if (ended) return reason;
        s = std::move(acceptQueue.front());
        acceptQueue.pop_front();
    }
    s->sendOpenOrAccept();
    return s;
}

void Session::end(const Error& why) {
    std::vector<StreamPtr> all;
    {
        std::lock_guard lock(mu);
        if (ended) return;
        // Only the first caller gets past this flag, which keeps the first reason. The tables are
        // emptied under mu, and the teardown below works on the moved-out list without it.
        ended = true;
        reason = why;
        all.reserve(streams.size());
        for (auto& [id, s] : streams) all.push_back(std::move(s));
        streams.clear();
        awaitingAck.clear();
        acceptQueue.clear();
        timers.clear();
        changed.notify_all();
        timerWake.notify_all();
    }
    sendq->close(streamClosedError());
    conn->close();
    for (const StreamPtr& s : all) s->sessionEnded();
}

void Session::diag(const std::string& msg) const {
    const std::string line = "mux: " + msg;
    if (cfg.log) {
        cfg.log(line);
    } else {
        logLine(line);
    }
}

void Session::endAfterWriteFailure(const Error& err) {
    // Returns early once the session has ended. If the reader ends it after 20 ms, its reason
    // stands and the end() below does nothing; otherwise the write error is recorded after 250 ms.
    waitFor(writeFailureGrace);
    end(err);
}

void Session::close() {
    end(sessionShutdownError());
    std::unique_lock lock(mu);
    if (currentSession == this) return;  // a thread of our own never joins itself
    // A second caller waits for the first one's joins, so it too returns only after the threads
    // have stopped.
    if (joining) {
        changed.wait(lock, [&] { return joined; });
        return;
    }
    joining = true;
    // The threads take mu on their way out, for instance in end(), so joining them with it held
    // would deadlock.
    lock.unlock();
    reader.join();
    writer.join();
    ticker.join();
    lock.lock();
    joined = true;
    changed.notify_all();
}

void Session::wait() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return ended; });
}

bool Session::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return ended; });
}

bool Session::closed() const {
    std::lock_guard lock(mu);
    return ended;
}

Error Session::endReason() const {
    std::lock_guard lock(mu);
    return reason;
}

// A stream closed here but not yet removed from the table still counts.
size_t Session::numStreams() const {
    std::lock_guard lock(mu);
    return streams.size();
}

void Session::setNextIdForTest(uint32_t id) {
    std::lock_guard lock(mu);
    nextId = id;
}

void Session::forgetLocked(uint32_t id, const Stream* s) {
    auto it = streams.find(id);
    // The pointer is compared as well as the id, so another stream registered under the same id
    // stays. The caller holds mu.
    if (it != streams.end() && it->second.get() == s) streams.erase(it);
    if (awaitingAck.erase(id) > 0) changed.notify_all();
}

void Session::streamClosed(const StreamPtr& s, bool startCloseTimer, bool removed) {
    std::lock_guard lock(mu);
    if (ended) return;
    auto it = streams.find(s->id());
    if (it == streams.end() || it->second != s) return;
    if (awaitingAck.erase(s->id()) > 0) changed.notify_all();
    if (removed) streams.erase(it);
    if (startCloseTimer) {
        addTimerLocked(Clock::now() + cfg.streamCloseTimeout, timer{false, s->id(), s});
    }
}

}  // namespace vq::mux
