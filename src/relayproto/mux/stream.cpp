// Streams: reading, writing, flow control and the stream states.
#include <algorithm>
#include <thread>

#include "relayproto/mux/errors.h"
#include "relayproto/mux/session.h"

namespace vq::mux {
namespace {
// How long a reader whose last wait was short first waits without sleeping.
constexpr std::chrono::microseconds readSpin{50};
}  // namespace

Stream::Stream(key, uint32_t id, streamState st, std::weak_ptr<Session> s,
               std::shared_ptr<sendQueue> q, std::shared_ptr<std::atomic<bool>> spin,
               platform::ConnPtr c, const muxConfig& cfg)
    : streamId(id),
      session(std::move(s)),
      sendq(std::move(q)),
      spinToken(std::move(spin)),
      conn(std::move(c)),
      maxWindow(cfg.maxWindow),
      writeTimeout(cfg.connectionWriteTimeout),
      state(st) {}

// The flags a frame must carry in the current state, and the state that
// sending them leads to.
uint16_t Stream::takeFlagsLocked() {
    switch (state) {
        case streamState::init:
            state = streamState::synSent;
            return flagSYN;
        case streamState::synReceived:
            state = streamState::established;
            return flagACK;
        default:
            return 0;
    }
}

// Restores the receive window once half of it was read, or at once when
// flags are pending (opening, accepting).
void Stream::sendWindowUpdateLocked() {
    const uint16_t flags = takeFlagsLocked();
    const uint32_t delta = maxWindow - static_cast<uint32_t>(recv.size()) - recvWindow;
    if (delta < maxWindow / 2 && flags == 0) return;
    recvWindow += delta;
    sendq->push(header{protoVersion, typeWindowUpdate, flags, streamId, delta});
}

void Stream::sendOpenOrAccept() {
    std::lock_guard lock(mu);
    if (state == streamState::init || state == streamState::synReceived) sendWindowUpdateLocked();
}

Result<size_t> Stream::read(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(mu);
    for (;;) {
        if (recv.size() > 0) {
            const size_t n = recv.take(buf);
            sendWindowUpdateLocked();
            return n;
        }
        switch (state) {
            case streamState::remoteClose:
            case streamState::closed:
            case streamState::localClose:  // what arrives after close is dropped
                return eofError();
            case streamState::reset:
                return connectionResetError();
            default:
                break;
        }
        if (readDeadline != platform::Deadline{} && Clock::now() >= readDeadline) {
            return deadlineError();
        }
        if (spinNext && !spinToken->exchange(true)) {
            const uint32_t seen = news.load(std::memory_order_relaxed);
            auto until = Clock::now() + readSpin;
            if (readDeadline != platform::Deadline{}) until = std::min(until, readDeadline);
            lock.unlock();
            const bool got = spinForData(seen, until);
            spinToken->store(false);
            lock.lock();
            spinNext = got;
            continue;
        }
        const auto waitStart = Clock::now();
        if (readDeadline == platform::Deadline{}) {
            readable.wait(lock);
        } else {
            readable.wait_until(lock, readDeadline);
        }
        spinNext = Clock::now() - waitStart < readSpin;
    }
}

// Waits for news on the stream without sleeping, giving the processor to
// anyone else who needs it. Data that follows within microseconds (an answer
// over a fast link) then costs no wake-up. Only one reader per session spins,
// and only after a short wait, so idle streams never do.
bool Stream::spinForData(uint32_t seen, Clock::time_point until) {
    do {
        std::this_thread::yield();
        if (news.load(std::memory_order_acquire) != seen) return true;
    } while (Clock::now() < until);
    return false;
}

void Stream::wakeReadersLocked() {
    news.fetch_add(1, std::memory_order_release);
    readable.notify_all();
}

Status Stream::write(std::span<const uint8_t> data) {
    std::unique_lock lock(mu);
    // Whole writes, one at a time.
    for (;;) {
        if (state == streamState::localClose || state == streamState::closed) {
            return streamClosedError();
        }
        if (state == streamState::reset) return connectionResetError();
        if (!writing) break;
        if (writeDeadline == platform::Deadline{}) {
            writable.wait(lock);
        } else {
            if (Clock::now() >= writeDeadline) return deadlineError();
            writable.wait_until(lock, writeDeadline);
        }
    }
    writing = true;
    Status result = ok();
    size_t off = 0;
    while (off < data.size()) {
        if (state == streamState::localClose || state == streamState::closed) {
            result = streamClosedError();
            break;
        }
        if (state == streamState::reset) {
            result = connectionResetError();
            break;
        }
        if (sendWindow == 0) {
            if (writeDeadline == platform::Deadline{}) {
                writable.wait(lock);
            } else if (Clock::now() >= writeDeadline) {
                result = deadlineError();
                break;
            } else {
                writable.wait_until(lock, writeDeadline);
            }
            continue;
        }
        // A frame never exceeds the maximum window, which is all a peer
        // following the protocol ever grants.
        const size_t n = std::min(
            {static_cast<size_t>(sendWindow), data.size() - off, static_cast<size_t>(maxWindow)});
        const header h{protoVersion, typeData, takeFlagsLocked(), streamId,
                       static_cast<uint32_t>(n)};
        const auto payload = data.subspan(off, n);
        // Placed under mu, so that a FIN from close() can only follow it.
        sendWaiter w;
        const auto how = sendq->place(h, payload, &w);
        if (how == sendQueue::placement::closed) {
            result = streamClosedError();
            break;
        }
        auto limit = platform::deadlineIn(writeTimeout);
        Error timeoutErr = writeTimeoutError();
        if (writeDeadline != platform::Deadline{} && writeDeadline < limit) {
            limit = writeDeadline;
            timeoutErr = deadlineError();
        }
        lock.unlock();
        Status st = how == sendQueue::placement::direct ? sendq->writeDirect(h, payload)
                                                        : sendq->await(w, limit, timeoutErr);
        lock.lock();
        if (!st) {
            result = st;
            break;
        }
        sendWindow -= n;
        off += n;
    }
    writing = false;
    writable.notify_all();
    return result;
}

void Stream::close() {
    bool startTimer = false, removed = false;
    {
        std::lock_guard lock(mu);
        uint16_t flags = flagFIN;
        if (state == streamState::synReceived) flags |= flagACK;
        switch (state) {
            case streamState::synSent:
            case streamState::synReceived:
            case streamState::established:
                state = streamState::localClose;
                startTimer = true;
                break;
            case streamState::remoteClose:
                state = streamState::closed;
                removed = true;
                break;
            default:
                return;
        }
        sendq->push(header{protoVersion, typeWindowUpdate, flags, streamId, 0});
        recv.clear();  // nothing reads a closed stream
        wakeReadersLocked();
        writable.notify_all();
    }
    if (auto s = session.lock()) s->streamClosed(shared_from_this(), startTimer, removed);
}

void Stream::setReadDeadline(platform::Deadline d) {
    std::lock_guard lock(mu);
    readDeadline = d;
    wakeReadersLocked();
}

void Stream::setWriteDeadline(platform::Deadline d) {
    std::lock_guard lock(mu);
    writeDeadline = d;
    writable.notify_all();
}

streamState Stream::stateForTest() {
    std::lock_guard lock(mu);
    return state;
}

Status Stream::processFlags(uint16_t flags, bool* acked, bool* removed) {
    std::lock_guard lock(mu);
    if ((flags & flagACK) && state == streamState::synSent) {
        state = streamState::established;
        *acked = true;
    }
    if (flags & flagFIN) {
        switch (state) {
            case streamState::synSent:
            case streamState::synReceived:
            case streamState::established:
                state = streamState::remoteClose;
                break;
            case streamState::localClose:
                state = streamState::closed;
                *removed = true;
                break;
            default:
                return errorf("unexpected flag");
        }
        wakeReadersLocked();
        writable.notify_all();
    }
    if (flags & flagRST) {
        state = streamState::reset;
        *removed = true;
        wakeReadersLocked();
        writable.notify_all();
    }
    return ok();
}

void Stream::addSendWindow(uint32_t n) {
    std::lock_guard lock(mu);
    sendWindow = std::min<uint64_t>(sendWindow + n, UINT32_MAX);
    writable.notify_all();
}

Stream::recvPlan Stream::reserveRecv(uint32_t n, recvBuffer::spans* space, platform::Conn** to) {
    std::lock_guard lock(mu);
    if (n > recvWindow) return recvPlan::exceeded;
    // Nothing reads a stream after this side closed it, nor one that will
    // never be accepted: keeping its data would let a peer pin memory.
    if (dropData || state == streamState::localClose || state == streamState::closed) {
        recvWindow -= n;
        return recvPlan::drop;
    }
    if (sink != nullptr && !sinkBusy && !sinkFailed && recv.size() == 0) {
        sinkBusy = true;
        recvWindow -= n;
        *to = sink;
        return recvPlan::deliver;
    }
    *space = recv.reserve(n, maxWindow);
    return recvPlan::buffer;
}

bool Stream::reserveRest(size_t left, recvBuffer::spans* space) {
    std::lock_guard lock(mu);
    if (sinkFailed || dropData || state == streamState::localClose ||
        state == streamState::closed) {
        return false;
    }
    *space = recv.reserve(left, maxWindow);
    return true;
}

void Stream::endDelivery(size_t buffered, bool filled, const Error* sinkFailure) {
    std::lock_guard lock(mu);
    if (buffered > 0) recv.commit(filled ? buffered : 0);
    sinkBusy = false;
    if (sinkFailure != nullptr && !sinkFailed) {
        sinkFailed = true;
        sinkErr = *sinkFailure;
    }
    // What reached the destination was read; the window follows as for any
    // reader.
    if (state != streamState::localClose && state != streamState::closed &&
        state != streamState::reset) {
        sendWindowUpdateLocked();
    }
    // copyTo needs waking only for work, or when it waits to leave: no
    // wake-up per delivered frame.
    if (buffered > 0 || sinkFailed || sink == nullptr) wakeReadersLocked();
}

Error Stream::copyTo(platform::Conn& dst, const platform::CopyOptions& o) {
    platform::CopyBuffer buf(o);
    std::unique_lock lock(mu);
    sink = &dst;
    Error result;
    for (;;) {
        if (sinkFailed) {
            result = sinkErr;
            break;
        }
        if (!sinkBusy) {
            if (recv.size() > 0) {
                const size_t n = recv.take(buf.space());
                sendWindowUpdateLocked();
                sinkBusy = true;
                lock.unlock();
                if (o.writeLimit.count() > 0)
                    dst.setWriteDeadline(platform::deadlineIn(o.writeLimit));
                Status st = dst.write(buf.space().first(n));
                buf.used(n);
                lock.lock();
                sinkBusy = false;
                if (!st) {
                    result = st.error();
                    break;
                }
                continue;
            }
            if (state == streamState::remoteClose || state == streamState::closed ||
                state == streamState::localClose) {
                result = eofError();
                break;
            }
            if (state == streamState::reset) {
                result = connectionResetError();
                break;
            }
            if (readDeadline != platform::Deadline{} && Clock::now() >= readDeadline) {
                result = deadlineError();
                break;
            }
        }
        if (readDeadline == platform::Deadline{}) {
            readable.wait(lock);
        } else {
            readable.wait_until(lock, readDeadline);
        }
    }
    // The frame reader may still be writing to dst.
    sink = nullptr;
    readable.wait(lock, [&] { return !sinkBusy; });
    return result;
}

void Stream::neverRead() {
    std::lock_guard lock(mu);
    dropData = true;
    recv.clear();
}

void Stream::commitRecv(uint32_t n, bool filled) {
    std::lock_guard lock(mu);
    recv.commit(filled ? n : 0);
    if (!filled) return;
    recvWindow -= n;
    wakeReadersLocked();
}

bool Stream::closeTimedOut() {
    std::lock_guard lock(mu);
    if (state != streamState::localClose) return false;
    state = streamState::closed;
    sendq->push(header{protoVersion, typeWindowUpdate, flagRST, streamId, 0});
    wakeReadersLocked();
    writable.notify_all();
    return true;
}

void Stream::sessionEnded() {
    std::lock_guard lock(mu);
    state = streamState::closed;
    wakeReadersLocked();
    writable.notify_all();
}

}  // namespace vq::mux
