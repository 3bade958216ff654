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

bool sendQueue::pushLocked(item it) {
    if (closed) return false;
    if (it.waiter == nullptr) controlQueued++;
    items.push_back(it);
    work.notify_one();
    return true;
}

bool sendQueue::push(const header& h) {
    std::lock_guard lock(mu);
    return pushLocked(item{encodeHeader(h), {}, nullptr});
}

bool sendQueue::pushFromReader(const header& h, bool dropWhenFull) {
    std::unique_lock lock(mu);
    if (controlQueued >= controlLimit) {
        if (dropWhenFull) return false;
        room.wait(lock, [&] { return closed || controlQueued < controlLimit; });
    }
    return pushLocked(item{encodeHeader(h), {}, nullptr});
}

bool sendQueue::push(const header& h, std::span<const uint8_t> payload, sendWaiter* w) {
    std::lock_guard lock(mu);
    return pushLocked(item{encodeHeader(h), payload, w});
}

Status sendQueue::await(sendWaiter& w, Deadline d, const Error& timeoutErr) {
    std::unique_lock lock(mu);
    while (!w.done) {
        if (!w.taken && d != Deadline{} && Clock::now() >= d) {
            for (item& it : items) {
                if (it.waiter == &w) {
                    it.waiter = nullptr;
                    it.withdrawn = true;
                    it.payload = {};
                }
            }
            return timeoutErr;
        }
        if (w.taken || d == Deadline{}) {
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

Error sendQueue::run() {
    std::unique_lock lock(mu);
    for (;;) {
        if (out.capacity() > idleBufferKeep) {
            if (!work.wait_for(lock, idleBufferRelease, [&] { return closed || !items.empty(); })) {
                std::vector<uint8_t>().swap(out);
            }
        }
        work.wait(lock, [&] { return closed || !items.empty(); });
        if (closed) return closeErr;
        takeBatchLocked();
        if (batch.empty()) continue;
        lock.unlock();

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
        lock.lock();
        completeLocked(false, ok());
        lock.unlock();

        Status st = conn->write(std::span<const uint8_t>(out.data(), total));

        lock.lock();
        completeLocked(true, st);
        if (!st) return closed ? closeErr : st.error();
    }
}

}  // namespace vq::mux
