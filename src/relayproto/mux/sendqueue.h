// sendqueue: the session's one ordered queue of outgoing frames and the
// writing of them to the connection. Internal to the multiplexer.
//
// Frames leave in the order they were queued. A frame with a payload has a
// waiter: its sender waits until the frame was copied out ("handed over"),
// so the payload is never copied twice and never outlives its sender. Frames
// without a payload (window updates, pings, go-away) are copied in and need
// no waiter. The queue holds at most one payload frame per waiting sender
// and a bounded number of control frames queued by the frame reader.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "platform/net.h"
#include "relayproto/mux/frame.h"
#include "util/result.h"

namespace vq::mux {

using platform::Clock;
using platform::Deadline;

// A sender waiting for its frame. Guarded by the queue's mu.
struct sendWaiter {
    std::condition_variable cv;
    bool taken = false;        // being copied out; can no longer be withdrawn
    bool done = false;
    bool wantWritten = false;  // done only once the bytes reached the connection
    Clock::time_point doneAt{};
    Status result = ok();
};

class sendQueue {
public:
    // Control frames queued by the frame reader beyond which it waits (or,
    // for ping replies, drops the frame).
    static constexpr size_t controlLimit = 1024;

    explicit sendQueue(platform::ConnPtr conn);

    // Queues a frame without payload. False once the queue is closed.
    bool push(const header& h);
    // The frame reader's variant: waits while controlLimit control frames
    // are queued, or gives up at once when dropWhenFull.
    bool pushFromReader(const header& h, bool dropWhenFull);
    // Queues a frame whose payload stays valid until w is done. Follow with
    // await(w, …). False once closed.
    bool push(const header& h, std::span<const uint8_t> payload, sendWaiter* w);
    // Waits until w's frame was handed over (or written, if w.wantWritten).
    // When the deadline passes first the frame is withdrawn unsent and
    // timeoutErr returned; a frame already being copied is waited for.
    Status await(sendWaiter& w, Deadline d, const Error& timeoutErr);
    // Whether w's frame was handed over, and when.
    bool handedOver(const sendWaiter& w, Clock::time_point* at);

    // The writer: writes queued frames until the queue is closed or a write
    // fails, and returns that error. Runs on one thread.
    Error run();

    // Ends the queue: waiting senders get err, queued frames are dropped,
    // run() returns. Harmless twice.
    void close(const Error& err);

private:
    struct item {
        headerBytes hdr;
        std::span<const uint8_t> payload;
        sendWaiter* waiter = nullptr;
        bool withdrawn = false;
    };

    bool pushLocked(item it);
    void takeBatchLocked();
    void completeLocked(bool written, const Status& st);

    const platform::ConnPtr conn;

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable work;  // the writer waits for frames
    std::condition_variable room;  // the frame reader waits for control room
    std::deque<item> items;
    size_t controlQueued = 0;
    bool closed = false;
    Error closeErr;

    // Owned by run().
    std::vector<item> batch;
    std::vector<uint8_t> out;
};

}  // namespace vq::mux
