// The send queue's writing: how much the connection should take, the
// planning of a batch of frames in their fair order, writing it without
// waiting and committing what the connection took (sendqueue.h).
#include <algorithm>
#include <cstring>

#include "relayproto/mux/sendqueue.h"

namespace vq::mux {
namespace {

// Frames of one batch, so that one write call does not grow without end.
constexpr size_t batchFrames = 32;
// Frames a stream sends in a row within a batch.
constexpr int burstFrames = 4;
// A data frame is not cut smaller than this to fit what the connection
// takes, unless the write's rest is smaller.
constexpr size_t minCut = 512;
// The copy buffer for rests of frames is given back after this long without
// work when it grew beyond idleBufferKeep.
constexpr std::chrono::seconds idleBufferRelease{1};
constexpr size_t idleBufferKeep = 64 * 1024;

}  // namespace

// How many bytes the connection should take now: about backlogTime of data
// at the rate it sends, minus what it holds unsent. Sets *full when it has
// no room. May release the lock for a look at the connection.
size_t sendQueue::budgetLocked(std::unique_lock<std::mutex>& lock, bool* full) {
    if (!direct) return policy.maxBacklog;
    // The room found at the last look only grows as the system sends: no
    // new look while it holds what there is to send (a game message).
    size_t want = controls.size() * headerSize;
    for (const sendSlot* s : active) {
        want += headerSize + std::min<uint64_t>(s->window, s->data.size() - s->off);
        if (want >= policy.maxFrameAlone) break;
    }
    if (roomLeft >= std::min(want, policy.maxFrameAlone)) return roomLeft;
    lock.unlock();
    const auto b = conn->sendBacklog();
    lock.lock();
    if (!b) return policy.maxBacklog;
    const size_t limit = std::clamp<size_t>(
        static_cast<size_t>(rate.update(Clock::now(), b->acked, b->unsent) *
                            std::chrono::duration<double>(policy.backlogTime).count()),
        policy.minBacklog, policy.maxBacklog);
    // The system's limit moves in steps, so that it is seldom set; it wakes
    // a waiting writer once half of it is left.
    if (unsentLimit == 0 || limit >= 2 * unsentLimit || 2 * limit <= unsentLimit) {
        unsentLimit = limit;
        lock.unlock();
        conn->limitUnsent(limit);
        lock.lock();
    }
    if (b->unsent + minCut >= unsentLimit) {
        *full = true;
        rate.limitReached();
        roomLeft = 0;
        return 0;
    }
    roomLeft = unsentLimit - b->unsent;
    return roomLeft;
}

// The rate over intervals of at least sampleTime: while the connection was
// the limit (this side waited for it, and it still held unsent bytes), what
// it acknowledged is the rate; otherwise this side sent too little to tell,
// and the rate only grows. Acknowledgements, unlike a single round trip's
// rate, count the bottleneck wherever it is (a link, a peer that reads
// slowly).
double sendQueue::rateEstimate::update(Clock::time_point now, uint64_t acked, size_t unsent) {
    if (start == Clock::time_point{}) {
        start = now;
        ackedAtStart = acked;
        return bytesPerSecond;
    }
    const auto elapsed = now - start;
    if (elapsed < sampleTime) return bytesPerSecond;
    const double sample = static_cast<double>(acked - std::min(acked, ackedAtStart)) /
                          std::chrono::duration<double>(elapsed).count();
    bytesPerSecond = reachedLimit && unsent > 0 ? sample : std::max(bytesPerSecond, sample);
    start = now;
    ackedAtStart = acked;
    reachedLimit = false;
    return bytesPerSecond;
}

void sendQueue::planLocked(size_t budget) {
    batch.clear();
    parts.clear();
    size_t bytes = 0;
    for (control& c : controls) {
        if (batch.size() >= batchFrames) break;
        frame f;
        f.hdr = c.hdr;
        f.waiter = c.waiter;
        f.withdrawn = c.withdrawn;
        if (c.waiter != nullptr) c.waiter->taken = true;
        batch.push_back(f);
        if (!c.withdrawn) bytes += headerSize;
    }
    for (sendSlot* s : active) {
        s->planOff = s->off;
        s->planWindow = s->window;
        s->planTag = std::max(vtime, s->finishTag);
    }
    while (batch.size() < batchFrames && bytes + headerSize < budget) {
        sendSlot* best = nullptr;
        for (sendSlot* s : active) {
            if (s->planOff == s->data.size() || s->planWindow == 0) continue;
            if (best == nullptr || s->planTag < best->planTag) best = s;
        }
        if (best == nullptr) break;
        // A few frames in a row: the other side then wakes its reader once
        // for them. Quiet streams, the first picked, still go first.
        bool cut = false;
        // A stream alone has nobody to be fair to: larger frames cost the
        // other side less, and the backlog bound keeps them short in time
        // on a slow connection.
        const size_t frameMax = active.size() == 1 ? policy.maxFrameAlone : policy.maxFrame;
        for (int k = 0; k < burstFrames && batch.size() < batchFrames; k++) {
            const size_t left = best->data.size() - best->planOff;
            if (left == 0 || best->planWindow == 0 || bytes + headerSize >= budget) break;
            const size_t n = std::min({frameMax, static_cast<size_t>(best->planWindow), left,
                                       budget - bytes - headerSize});
            if (n < left && n < minCut && bytes > 0) break;
            frame f;
            f.hdr =
                encodeHeader(header{protoVersion, typeData, 0, best->id, static_cast<uint32_t>(n)});
            f.slot = best;
            f.at = best->planOff;
            f.len = n;
            f.tag = best->planTag;
            best->planOff += n;
            best->planWindow -= n;
            best->planTag += n;
            best->taken = true;
            batch.push_back(f);
            bytes += headerSize + n;
            cut = true;
        }
        if (!cut) break;
    }
    for (const frame& f : batch) {
        if (f.withdrawn) continue;
        parts.push_back(f.hdr);
        if (f.slot != nullptr) parts.push_back(f.slot->data.subspan(f.at, f.len));
    }
}

// Plans a batch, writes what the connection takes of it at once and
// commits that. Called by the connection's holder with the lock held, which
// it releases while writing. False when there was nothing to write; *full
// when the connection took less than it was offered, or has no room.
bool sendQueue::writeBatch(std::unique_lock<std::mutex>& lock, bool* full) {
    if (restPending) {
        // The rest of a frame the connection took in part comes first.
        if (!direct) return false;
        lock.unlock();
        auto r = conn->tryWrite(std::span<const uint8_t>(out.data() + restFrom, restTo - restFrom));
        lock.lock();
        if (!r) {
            failLocked(r.error());
            return false;
        }
        restFrom += *r;
        if (restFrom < restTo) {
            *full = true;
            return true;
        }
        restPending = false;
        completeRestLocked(ok());
        if (!workLocked()) return true;
    }
    const size_t budget = budgetLocked(lock, full);
    if (closed || failed) return false;
    planLocked(budget);
    if (batch.empty()) return false;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    if (!direct) {
        commitLocked(0);  // all of it goes out through out
        return true;
    }
    lock.unlock();
    auto r = conn->tryWrite(std::span<const std::span<const uint8_t>>(parts));
    lock.lock();
    if (!r) {
        abandonLocked(r.error());  // the session ends
        failLocked(r.error());
        return false;
    }
    commitLocked(*r);
    roomLeft -= std::min(roomLeft, *r);
    if (*r < total) {
        *full = true;
        roomLeft = 0;
    }
    return true;
}

// The first `written` bytes of the batch reached the connection: their
// frames are handed over; the rest of a frame cut in the middle is copied
// to out, to be written next (with a connection that does not write without
// waiting, all of the batch is). Frames after it go back to the queue.
void sendQueue::commitLocked(size_t written) {
    if (closed) {
        // close() answered every waiter; nothing goes out any more.
        for (frame& f : batch) {
            if (f.slot != nullptr && f.slot->taken) {
                f.slot->taken = false;
                f.slot->cv.notify_all();
            }
        }
        batch.clear();
        parts.clear();
        return;
    }
    const bool copyAll = !direct;
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    size_t pos = 0;
    size_t restSize = 0;
    std::vector<std::pair<const uint8_t*, size_t>> rest;
    const auto now = Clock::now();
    for (frame& f : batch) {
        const size_t size = f.withdrawn ? 0 : headerSize + f.len;
        // The frame the connection stopped in is begun even when it took
        // none of it: a connection may hold that byte already (an encrypted
        // one reports a message's last byte as not taken), and the next
        // write has to go on with it.
        const bool begun =
            copyAll || pos < written || size == 0 || (pos == written && written < total);
        if (!begun) break;
        const size_t got = copyAll ? 0 : std::min(size, written - std::min(written, pos));
        if (got < size) {
            // The frame's rest, by its two parts.
            if (got < headerSize) rest.emplace_back(f.hdr.data() + got, headerSize - got);
            if (f.len > 0) {
                const size_t into = got > headerSize ? got - headerSize : 0;
                rest.emplace_back(f.slot->data.data() + f.at + into, f.len - into);
            }
            restSize += size - got;
        }
        pos += size;
        if (f.slot != nullptr) {
            sendSlot& s = *f.slot;
            s.off = f.at + f.len;
            s.window -= f.len;
            s.finishTag = f.tag + f.len;
            s.progressAt = now;
            vtime = f.tag;
        } else {
            control& c = controls.front();
            if (c.fromReader && readerControls-- == controlLimit) room.notify_all();
            controls.pop_front();
            if (f.waiter != nullptr) {
                if (got == size || !f.waiter->wantWritten) {
                    completeLocked(f.waiter, ok());
                } else {
                    restWaiters.push_back(f.waiter);
                }
                f.waiter = nullptr;
            }
        }
    }
    if (restSize > 0) {
        if (out.size() < restSize) out.resize(restSize);
        size_t k = 0;
        for (const auto& [p, n] : rest) {
            std::memcpy(out.data() + k, p, n);
            k += n;
        }
        restFrom = 0;
        restTo = restSize;
        restPending = true;
    }
    // Back to the queue: what was not begun. Then the writes that are done.
    for (frame& f : batch) {
        if (f.waiter != nullptr) f.waiter->taken = false;
        if (f.slot == nullptr) continue;
        sendSlot& s = *f.slot;
        if (!s.taken) continue;
        s.taken = false;
        if (s.finished) {
            s.cv.notify_all();  // its sender waits for the data to be free
        } else if (s.off == s.data.size()) {
            finishLocked(s, ok());
        } else if (s.window == 0) {
            deactivateLocked(s);
        }
    }
    batch.clear();
    parts.clear();
}

// A write of the batch failed: its writes and waiters learn so.
void sendQueue::abandonLocked(const Error& err) {
    for (frame& f : batch) {
        completeLocked(f.waiter, err);
        if (f.slot == nullptr || !f.slot->taken) continue;
        f.slot->taken = false;
        if (!f.slot->finished) finishLocked(*f.slot, err);
        f.slot->cv.notify_all();
    }
    batch.clear();
    parts.clear();
}

void sendQueue::failLocked(const Error& err) {
    if (!closed && !failed) {
        failed = true;
        failErr = err;
    }
    work.notify_one();
}

void sendQueue::releaseLocked(bool full) {
    writing = false;
    if (full) mustWait = true;
    if (restPending || mustWait || workLocked() || failed) work.notify_one();
}

void sendQueue::completeRestLocked(const Status& st) {
    for (sendWaiter* w : restWaiters) completeLocked(w, st);
    restWaiters.clear();
}

Error sendQueue::writeLoop() {
    std::unique_lock lock(mu);
    const auto ready = [&] {
        return closed || failed || (!writing && (restPending || mustWait || workLocked()));
    };
    for (;;) {
        if (!writing && out.capacity() > idleBufferKeep) {
            if (!work.wait_for(lock, idleBufferRelease, ready) && !writing && !restPending) {
                std::vector<uint8_t>().swap(out);
            }
        }
        work.wait(lock, ready);
        if (closed || failed) {
            completeRestLocked(closed ? closeErr : failErr);
            restPending = false;
            return closed ? closeErr : failErr;
        }
        writing = true;
        Status st = ok();
        if (restPending && !direct) {
            // A connection that cannot write without waiting gets all of a
            // batch this way.
            lock.unlock();
            st = conn->write(std::span<const uint8_t>(out.data() + restFrom, restTo - restFrom));
            lock.lock();
            restPending = false;
            completeRestLocked(st);
        } else if (mustWait) {
            mustWait = false;
            lock.unlock();
            st = conn->waitWritable(Deadline{});
            lock.lock();
        }
        bool full = false;
        if (!st) {
            failLocked(closed ? closeErr : st.error());
        } else if (restPending || workLocked()) {
            writeBatch(lock, &full);
        }
        writing = false;
        if (full) mustWait = true;
    }
}

}  // namespace vq::mux
