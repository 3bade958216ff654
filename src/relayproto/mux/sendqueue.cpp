#include "relayproto/mux/sendqueue.h"

#include <cstring>

namespace vq::mux {
namespace {

// A batch of frames is cut after this many bytes, so one slow write does not
// hold many senders.
constexpr size_t batchBytes = 256 * 1024;
// The copy buffer is given back after this long without frames when it grew
// beyond idleBufferKeep.
constexpr std::chrono::seconds idleBufferRelease{1};
constexpr size_t idleBufferKeep = 64 * 1024;

}  // namespace

sendQueue::sendQueue(platform::ConnPtr c) : conn(std::move(c)) {}

bool sendQueue::takeConnectionLocked() {
    if (closed || failed || writing || !items.empty()) return false;
    writing = true;
    return true;
}

// Writes what the connection takes of the frame at once and copies the rest
// for the writer thread. Then, if frames queued up meanwhile, sends them the
// same way (saving the writer thread a wake-up), and gives the connection
// back or on to the writer thread.
Status sendQueue::writeNow(const headerBytes& hb, std::span<const uint8_t> payload) {
    const std::span<const uint8_t> parts[2] = {hb, payload};
    batch.clear();
    restFrom = restTo = 0;
    auto r = conn->tryWrite(std::span<const std::span<const uint8_t>>(parts));
    const size_t total = headerSize + payload.size();
    if (r && *r < total) {
        const size_t sent = *r;
        if (out.size() < total - sent) out.resize(total - sent);
        size_t k = 0;
        if (sent < headerSize) {
            std::memcpy(out.data(), hb.data() + sent, headerSize - sent);
            k = headerSize - sent;
        }
        const size_t done = sent > headerSize ? sent - headerSize : 0;
        if (payload.size() > done) {
            std::memcpy(out.data() + k, payload.data() + done, payload.size() - done);
        }
        restTo = total - sent;
    }

    std::unique_lock lock(mu);
    Status result = ok();
    if (!r) {
        result = r.error();
    } else if (restTo == 0 && !items.empty() && !closed && !failed) {
        takeBatchLocked();
        lock.unlock();
        const size_t n = copyBatch();
        lock.lock();
        completeLocked(false, ok());
        lock.unlock();
        auto more = conn->tryWrite(std::span<const uint8_t>(out.data(), n));
        lock.lock();
        if (!more) {
            r = more.error();  // the own frame went out; the session ends
            completeLocked(true, more.error());
        } else if (*more == n) {
            completeLocked(true, ok());
        } else {
            restFrom = *more;
            restTo = n;
        }
    }
    if (!r) {
        writing = false;
        if (!closed && !failed) {
            failed = true;
            failErr = r.error();
        }
        work.notify_one();
        return result;
    }
    if (closed) {
        // The writer thread is gone; nobody writes the rest.
        completeLocked(true, closeErr);
        writing = false;
        return ok();
    }
    if (restTo > restFrom) {
        restPending = true;  // the writer thread keeps the connection
        work.notify_one();
        return ok();
    }
    writing = false;
    if (!items.empty()) work.notify_one();
    return ok();
}

// Copies the batch's frames to out and returns their size.
size_t sendQueue::copyBatch() {
    size_t total = 0;
    for (const item& it : batch) total += headerSize + it.payload.size();
    if (out.size() < total) out.resize(total);  // never shrinks: no zeroing per batch
    uint8_t* p = out.data();
    for (const item& it : batch) {
        std::memcpy(p, it.hdr.data(), headerSize);
        p += headerSize;
        if (!it.payload.empty()) std::memcpy(p, it.payload.data(), it.payload.size());
        p += it.payload.size();
    }
    return total;
}

bool sendQueue::pushLocked(item it) {
    if (closed) return false;
    if (it.waiter == nullptr) controlQueued++;
    items.push_back(it);
    work.notify_one();
    return true;
}

bool sendQueue::push(const header& h) {
    const headerBytes hb = encodeHeader(h);
    {
        std::lock_guard lock(mu);
        if (!takeConnectionLocked()) return pushLocked(item{hb, {}, nullptr});
    }
    (void)writeNow(hb, {});  // a failure ends the session through writeLoop()
    return true;
}

bool sendQueue::pushFromReader(const header& h, bool dropWhenFull) {
    const headerBytes hb = encodeHeader(h);
    {
        std::unique_lock lock(mu);
        if (!takeConnectionLocked()) {
            if (controlQueued >= controlLimit) {
                if (dropWhenFull) return false;
                room.wait(lock, [&] { return closed || controlQueued < controlLimit; });
            }
            return pushLocked(item{hb, {}, nullptr});
        }
    }
    (void)writeNow(hb, {});
    return true;
}

bool sendQueue::push(const header& h, std::span<const uint8_t> payload, sendWaiter* w) {
    std::lock_guard lock(mu);
    return pushLocked(item{encodeHeader(h), payload, w});
}

sendQueue::placement sendQueue::place(const header& h, std::span<const uint8_t> payload,
                                      sendWaiter* w) {
    std::lock_guard lock(mu);
    if (closed) return placement::closed;
    if (takeConnectionLocked()) return placement::direct;
    pushLocked(item{encodeHeader(h), payload, w});
    return placement::queued;
}

Status sendQueue::writeDirect(const header& h, std::span<const uint8_t> payload) {
    return writeNow(encodeHeader(h), payload);
}

Status sendQueue::await(sendWaiter& w, Deadline d, const Error& timeoutErr) {
    std::unique_lock lock(mu);
    while (!w.done) {
        const bool mayLeave = !w.taken || w.outlivesWriter;
        if (mayLeave && d != Deadline{} && Clock::now() >= d) {
            for (item& it : items) {
                if (it.waiter == &w) {
                    it.waiter = nullptr;
                    it.withdrawn = true;
                    it.payload = {};
                }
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

void sendQueue::close(const Error& err) {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    closeErr = err;
    for (item& it : items) {
        if (it.waiter != nullptr) {
            it.waiter->done = true;
            it.waiter->result = err;
            it.waiter->doneAt = Clock::now();
            it.waiter->cv.notify_one();
        }
    }
    items.clear();
    controlQueued = 0;
    work.notify_all();
    room.notify_all();
}

void sendQueue::takeBatchLocked() {
    batch.clear();
    size_t bytes = 0;
    const size_t before = controlQueued;
    while (!items.empty() && (batch.empty() || bytes < batchBytes)) {
        item it = items.front();
        items.pop_front();
        if (it.withdrawn) continue;
        if (it.waiter == nullptr) {
            controlQueued--;
        } else {
            it.waiter->taken = true;
        }
        bytes += headerSize + it.payload.size();
        batch.push_back(it);
    }
    if (before >= controlLimit && controlQueued < controlLimit) room.notify_all();
}

// Marks the waiters of the batch done: those that wait for the hand-over
// when !written, those that wait for the write when written.
void sendQueue::completeLocked(bool written, const Status& st) {
    const auto now = Clock::now();
    for (item& it : batch) {
        sendWaiter* w = it.waiter;
        if (w == nullptr || w->wantWritten != written) continue;
        w->done = true;
        w->result = st;
        w->doneAt = now;
        w->cv.notify_one();
        it.waiter = nullptr;  // the sender may be gone from here on
    }
}

Error sendQueue::writeLoop() {
    std::unique_lock lock(mu);
    const auto ready = [&] {
        return closed || failed || restPending || (!items.empty() && !writing);
    };
    for (;;) {
        // While a direct sender owns the connection it also owns out.
        if (!writing && out.capacity() > idleBufferKeep) {
            if (!work.wait_for(lock, idleBufferRelease, ready) && !writing) {
                std::vector<uint8_t>().swap(out);
            }
        }
        work.wait(lock, ready);
        if (closed || failed) {
            // A rest left by a sender stays unwritten; its waiters learn so.
            const Error err = closed ? closeErr : failErr;
            if (restPending) {
                restPending = false;
                writing = false;
                completeLocked(true, err);
            }
            return err;
        }
        if (restPending) {
            // The rest of what a sender began; its batch may hold frames
            // whose senders wait for the write.
            restPending = false;
            lock.unlock();
            Status st =
                conn->write(std::span<const uint8_t>(out.data() + restFrom, restTo - restFrom));
            lock.lock();
            writing = false;
            completeLocked(true, st);
            if (!st) return closed ? closeErr : st.error();
            continue;
        }
        takeBatchLocked();
        if (batch.empty()) continue;
        writing = true;
        lock.unlock();
        const size_t total = copyBatch();
        lock.lock();
        completeLocked(false, ok());
        lock.unlock();

        Status st = conn->write(std::span<const uint8_t>(out.data(), total));

        lock.lock();
        writing = false;
        completeLocked(true, st);
        if (!st) return closed ? closeErr : st.error();
    }
}

}  // namespace vq::mux
