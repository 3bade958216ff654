// The send queue: control frames, the streams' writes and their waiting
// (sendqueue.h); the writing itself is in sendqueue_write.cpp.
#include "relayproto/mux/sendqueue.h"

#include <algorithm>

#include "relayproto/mux/errors.h"

namespace vq::mux {

sendQueue::sendQueue(platform::ConnPtr c, sendPolicy p)
    : conn(std::move(c)), policy(p), direct(conn->writesWithoutWaiting()) {}

// ---- control frames ----

bool sendQueue::pushLocked(const control& c) {
    if (closed) return false;
    controls.push_back(c);
    if (c.fromReader) readerControls++;
    return true;
}

void sendQueue::kickLocked(std::unique_lock<std::mutex>& lock) {
    if (!idleLocked()) return;  // the connection's holder takes it along
    if (!direct) {
        work.notify_one();
        return;
    }
    writing = true;
    bool full = false;
    writeBatch(lock, &full);
    releaseLocked(full);
}

bool sendQueue::push(const header& h) {
    std::unique_lock lock(mu);
    if (!pushLocked(control{encodeHeader(h)})) return false;
    kickLocked(lock);
    return true;
}

bool sendQueue::pushFromReader(const header& h, bool dropWhenFull) {
    std::unique_lock lock(mu);
    if (readerControls >= controlLimit) {
        if (dropWhenFull) return false;
        room.wait(lock, [&] { return closed || readerControls < controlLimit; });
    }
    control c{encodeHeader(h)};
    c.fromReader = true;
    if (!pushLocked(c)) return false;
    kickLocked(lock);
    return true;
}

bool sendQueue::push(const header& h, sendWaiter* w) {
    std::unique_lock lock(mu);
    control c{encodeHeader(h)};
    c.waiter = w;
    if (!pushLocked(c)) return false;
    kickLocked(lock);
    return true;
}

Status sendQueue::await(sendWaiter& w, Deadline d, const Error& timeoutErr) {
    std::unique_lock lock(mu);
    while (!w.done) {
        const bool mayLeave = !w.taken || w.outlivesWriter;
        if (mayLeave && d != Deadline{} && Clock::now() >= d) {
            for (control& c : controls) {
                if (c.waiter == &w) {
                    c.waiter = nullptr;
                    c.withdrawn = true;
                }
            }
            std::erase(restWaiters, &w);
            for (frame& f : batch) {
                if (f.waiter == &w) f.waiter = nullptr;
            }
            return timeoutErr;
        }
        if (!mayLeave || d == Deadline{}) {
            w.cv.wait(lock);
        } else {
            w.cv.wait_until(lock, d);
        }
    }
    return w.result;
}

bool sendQueue::handedOver(const sendWaiter& w, Clock::time_point* at) {
    std::lock_guard lock(mu);
    if (w.done && at != nullptr) *at = w.doneAt;
    return w.done;
}

void sendQueue::completeLocked(sendWaiter* w, const Status& st) {
    if (w == nullptr) return;
    w->done = true;
    w->taken = false;
    w->result = st;
    w->doneAt = Clock::now();
    w->cv.notify_all();
}

// ---- data ----

void sendQueue::activateLocked(sendSlot& s) {
    if (s.active || !s.pending || s.finished || s.window == 0) return;
    s.active = true;
    s.progressAt = Clock::now();
    active.push_back(&s);
}

void sendQueue::deactivateLocked(sendSlot& s) {
    if (!s.active) return;
    s.active = false;
    std::erase(active, &s);
}

void sendQueue::finishLocked(sendSlot& s, const Status& st) {
    deactivateLocked(s);
    s.pending = false;
    s.finished = true;
    s.result = st;
    s.cv.notify_all();
}

bool sendQueue::enqueue(sendSlot& s, std::span<const uint8_t> data, Deadline deadline) {
    std::lock_guard lock(mu);
    if (closed || failed) return false;
    s.data = data;
    s.off = 0;
    s.pending = true;
    s.finished = false;
    s.result = ok();
    s.deadline = deadline;
    s.progressAt = Clock::now();
    waitingSlots.push_back(&s);
    if (data.empty()) {
        finishLocked(s, ok());
    } else {
        activateLocked(s);
    }
    return true;
}

// When the write gives up: its deadline, or writeTimeout after its last
// progress while it has window (waiting for window is no failure of the
// connection). None: no limit.
static Deadline giveUpAt(const sendSlot& s, std::chrono::milliseconds writeTimeout,
                         const Error& deadlineErr, Error* why) {
    Deadline limit = s.deadline;
    *why = deadlineErr;
    if (s.active) {
        const auto stuck = s.progressAt + writeTimeout;
        if (limit == Deadline{} || stuck < limit) {
            limit = stuck;
            *why = writeTimeoutError();
        }
    }
    return limit;
}

Status sendQueue::send(sendSlot& s, std::chrono::milliseconds writeTimeout,
                       const Error& deadlineErr) {
    std::unique_lock lock(mu);
    for (;;) {
        if (closed && !s.finished) finishLocked(s, closeErr);
        if (!s.finished && s.active && idleLocked()) {
            if (!direct) {
                work.notify_one();
            } else {
                writeOwn(lock, s, writeTimeout, deadlineErr);
                continue;
            }
        }
        if (s.finished) {
            if (!s.taken) break;
            s.cv.wait(lock);  // the holder still writes from the data
            continue;
        }
        Error why;
        const Deadline limit = giveUpAt(s, writeTimeout, deadlineErr, &why);
        if (limit != Deadline{} && Clock::now() >= limit) {
            if (s.taken) {
                s.cv.wait(lock);
                continue;
            }
            finishLocked(s, why);  // what is left is withdrawn
            break;
        }
        if (limit == Deadline{}) {
            s.cv.wait(lock);
        } else {
            s.cv.wait_until(lock, limit);
        }
    }
    Status result = s.result;
    std::erase(waitingSlots, &s);
    s.data = {};
    s.off = 0;
    s.finished = false;
    s.result = ok();
    return result;
}

// The sender writes, waiting for room in the connection itself, until its
// own write is handed over or has to wait for window: one thread, no
// hand-off per frame. Other streams' frames go along in their turn.
void sendQueue::writeOwn(std::unique_lock<std::mutex>& lock, sendSlot& s,
                         std::chrono::milliseconds writeTimeout, const Error& deadlineErr) {
    writing = true;
    bool full = false;
    while (s.active && !closed && !failed) {
        if (full) {
            Error why;
            const Deadline limit = giveUpAt(s, writeTimeout, deadlineErr, &why);
            lock.unlock();
            Status st = conn->waitWritable(limit);
            lock.lock();
            if (!st) {
                if (!st.error().isTimeout()) failLocked(closed ? closeErr : st.error());
                break;  // a timeout is this write's own: send() ends it
            }
            full = false;
        }
        if (!writeBatch(lock, &full) && !full) break;  // nothing left it could write
    }
    releaseLocked(full);
}

void sendQueue::addWindow(sendSlot& s, uint32_t n) {
    std::lock_guard lock(mu);
    s.window = std::min<uint64_t>(s.window + n, UINT32_MAX);
    if (!s.active && s.pending && !s.finished) {
        activateLocked(s);
        s.cv.notify_all();  // its sender writes, or waits its turn
    }
}

void sendQueue::setDeadline(sendSlot& s, Deadline d) {
    std::lock_guard lock(mu);
    s.deadline = d;
    s.cv.notify_all();
}

void sendQueue::cancel(sendSlot& s, const Error& err) {
    std::lock_guard lock(mu);
    if (s.pending && !s.finished) finishLocked(s, err);
}

bool sendQueue::pendingForTest(const sendSlot& s) {
    std::lock_guard lock(mu);
    return s.pending;
}

void sendQueue::close(const Error& err) {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    closeErr = err;
    for (control& c : controls) completeLocked(c.waiter, err);
    controls.clear();
    readerControls = 0;
    for (sendSlot* s : waitingSlots) {
        if (!s->finished) finishLocked(*s, err);
    }
    work.notify_all();
    room.notify_all();
}

}  // namespace vq::mux
