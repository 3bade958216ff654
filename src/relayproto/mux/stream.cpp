// Streams: reading, writing, flow control and the stream states.
#include <algorithm>
#include <cstring>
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
      state(st),
      slot(id) {}

// The flags a frame must carry in the current state, and the state that
// sending them leads to.
uint16_t Stream::takeFlagsLocked() {
    // Taking the flags also moves the state, so they are handed out once: an opening stream gets
    // SYN on the first call and 0 on the next. The caller must put them on a frame before it
    // releases mu, or the other side never learns of the change.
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
// flags are pending (opening, accepting): true with the update to send.
bool Stream::windowUpdateDueLocked(header* h) {
    const uint16_t flags = takeFlagsLocked();
    const uint32_t delta = maxWindow - static_cast<uint32_t>(recv.size()) - recvWindow;
    if (delta < maxWindow / 2 && flags == 0) return false;
    recvWindow += delta;
    *h = header{protoVersion, typeWindowUpdate, flags, streamId, delta};
    return true;
}

void Stream::sendWindowUpdateLocked() {
    if (header h; windowUpdateDueLocked(&h)) sendq->push(h);
}

void Stream::sendOpenOrAccept() {
    std::lock_guard lock(mu);
    // If a data frame has already carried the SYN or ACK, or the stream was closed meanwhile,
    // there is nothing left to announce.
    if (state == streamState::init || state == streamState::synReceived) sendWindowUpdateLocked();
}

void Stream::acceptFromReader() {
    header h;
    {
        std::lock_guard lock(mu);
        if (state != streamState::synReceived || !windowUpdateDueLocked(&h)) return;
    }
    sendq->pushFromReader(h, false);
}

size_t Stream::takeBuffered(std::unique_lock<std::mutex>& lock, std::span<uint8_t> buf) {
    // Copied without the lock, so that the frame reader can add the next
    // frame meanwhile.
    copying = true;
    const auto from = recv.peek(buf.size());
    lock.unlock();
    std::memcpy(buf.data(), from[0].data(), from[0].size());
    if (!from[1].empty()) std::memcpy(buf.data() + from[0].size(), from[1].data(), from[1].size());
    lock.lock();
    const size_t n = from[0].size() + from[1].size();
    recv.consume(n);
    copying = false;
    if (recv.size() > 0) readable.notify_all();  // another reader may wait for its turn
    // A window update without flags follows the read in no particular
    // order: it goes out without the lock.
    header h;
    const bool due = windowUpdateDueLocked(&h);
    lock.unlock();
    if (due) sendq->push(h);
    return n;
}

size_t Stream::tryRead(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    std::unique_lock lock(mu);
    if (recv.size() == 0 || copying) return 0;
    return takeBuffered(lock, buf);
}

Result<size_t> Stream::read(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(mu);
    for (;;) {
        if (recv.size() > 0 && !copying) return takeBuffered(lock, buf);
        if (copying) {
            readable.wait(lock);
            continue;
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
    // Looks at least once, even if the time is already up on entry.
    do {
        std::this_thread::yield();
        if (news.load(std::memory_order_acquire) != seen) return true;
    } while (Clock::now() < until);
    return false;
}

void Stream::wakeReadersLocked() {
    // The counter reaches a reader that spins without the lock, the condition variable those that
    // sleep. Both are needed for every change a reader must see.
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
    if (data.empty()) return ok();
    // Flags still due (opening, accepting) go ahead on a window update.
    if (state == streamState::init || state == streamState::synReceived) sendWindowUpdateLocked();
    // Queued under mu, so that a FIN from close() can only follow it; a
    // close meanwhile withdraws what was not handed over yet.
    if (!sendq->enqueue(slot, data, writeDeadline)) return streamClosedError();
    writing = true;
    lock.unlock();
    Status result = sendq->send(slot, writeTimeout, deadlineError());
    lock.lock();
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
        sendq->cancel(slot, streamClosedError());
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
    // The reader works with the old deadline until woken, whether it sleeps or spins, so a new one
    // has to wake it.
    wakeReadersLocked();
}

void Stream::setWriteDeadline(platform::Deadline d) {
    std::lock_guard lock(mu);
    writeDeadline = d;
    sendq->setDeadline(slot, d);
    writable.notify_all();
}

bool Stream::writeQueuedForTest() {
    return sendq->pendingForTest(slot);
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
        sendq->cancel(slot, connectionResetError());
        wakeReadersLocked();
        writable.notify_all();
    }
    return ok();
}

void Stream::addSendWindow(uint32_t n) {
    sendq->addWindow(slot, n);
}

Stream::recvPlan Stream::reserveRecv(uint32_t n, recvBuffer::spans* space, platform::Conn** to) {
    std::lock_guard lock(mu);
    // Judged from the announced length before any payload is stored. After 100 bytes of a 262144
    // window, 262044 more are allowed and 262045 are not. This comes first, so streams whose data
    // is dropped obey the window too.
    if (n > recvWindow) return recvPlan::exceeded;
    // Nothing reads a stream after this side closed it, nor one that will
    // never be accepted: keeping its data would let a peer pin memory.
    if (dropData || state == streamState::localClose || state == streamState::closed) {
        recvWindow -= n;
        return recvPlan::drop;
    }
    // Direct delivery needs an empty buffer and an idle destination; otherwise this frame would
    // overtake bytes that came before it.
    if (sink != nullptr && !sinkBusy && !sinkFailed && recv.size() == 0) {
        sinkBusy = true;
        // Charged here because no commitRecv follows a delivery. Buffered frames are charged
        // there, once their bytes are in.
        recvWindow -= n;
        *to = sink;
        return recvPlan::deliver;
    }
    *space = recv.reserve(n, maxWindow);
    return recvPlan::buffer;
}

// Makes room for the part of a frame that its destination did not take. There is no window check,
// as reserveRecv charged the whole frame already. False means that the rest has no reader and is
// to be dropped.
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
    header h;
    bool due = false;
    {
        std::lock_guard lock(mu);
        due = endDeliveryLocked(buffered, filled, sinkFailure, &h);
    }
    if (due) sendq->push(h);
}

bool Stream::endDeliveryLocked(size_t buffered, bool filled, const Error* sinkFailure,
                               header* update) {
    if (buffered > 0) recv.commit(filled ? buffered : 0);
    sinkBusy = false;
    if (sinkFailure != nullptr && !sinkFailed) {
        sinkFailed = true;
        sinkErr = *sinkFailure;
    }
    // copyTo needs waking only for work, or when it waits to leave: no
    // wake-up per delivered frame.
    if (buffered > 0 || sinkFailed || sink == nullptr) wakeReadersLocked();
    // What reached the destination was read; the window follows as for any
    // reader.
    return state != streamState::localClose && state != streamState::closed &&
           state != streamState::reset && windowUpdateDueLocked(update);
}

Error Stream::copyTo(platform::Conn& dst, const platform::CopyOptions& o) {
    std::unique_lock lock(mu);
    sink = &dst;
    Error result;
    for (;;) {
        if (sinkFailed) {
            result = sinkErr;
            break;
        }
        if (!sinkBusy) {
            if (recv.size() > 0 && !copying) {
                // Written straight from the buffer, without the lock; the
                // window opens once the destination took the bytes.
                copying = true;
                const auto from = recv.peek(o.maxBuffer);
                sinkBusy = true;
                lock.unlock();
                if (o.writeLimit.count() > 0)
                    dst.setWriteDeadline(platform::deadlineIn(o.writeLimit));
                Status st = dst.write(from[0]);
                if (st && !from[1].empty()) st = dst.write(from[1]);
                lock.lock();
                recv.consume(from[0].size() + from[1].size());
                copying = false;
                sinkBusy = false;
                if (!st) {
                    result = st.error();
                    break;
                }
                if (header h; windowUpdateDueLocked(&h)) {
                    lock.unlock();
                    sendq->push(h);
                    lock.lock();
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

// Drops what is buffered and, through reserveRecv, whatever still comes. The window is not
// restored for dropped bytes, so the peer can send no more than what is left of it.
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
}

// Without mu: the bytes were committed under it, so a reader that looked
// before is waiting by now, and one that looks after finds them.
void Stream::wakeReaders() {
    news.fetch_add(1, std::memory_order_release);
    readable.notify_all();
}

bool Stream::closeTimedOut() {
    std::lock_guard lock(mu);
    // A FIN that came in time has moved the state on, and the timer then has nothing to do. True
    // tells the timer thread to forget the stream.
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
    sendq->cancel(slot, streamClosedError());
    wakeReadersLocked();
    writable.notify_all();
}

}  // namespace vq::mux
