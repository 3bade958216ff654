// sendqueue: the session's one ordered queue of outgoing frames and the
// writing of them to the connection. Internal to the multiplexer.
//
// Frames leave in the order they were queued. A frame that finds the queue
// empty and the connection free is written at once by its sender, as far as
// the connection takes it without waiting (this saves two thread switches
// per frame); the writer thread finishes the rest from its own copy. Other
// frames queue for the writer thread. A queued frame with a payload has a
// waiter: its sender waits until the frame was copied out ("handed over"),
// so the payload never outlives its sender. Frames without a payload (window
// updates, pings, go-away) are copied in and need no waiter. No sender ever
// waits inside the connection. The queue holds at most one payload frame per
// waiting sender and a bounded number of control frames queued by the frame
// reader.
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
    bool taken = false;  // being copied out; can no longer be withdrawn
    bool done = false;
    bool wantWritten = false;     // done only once the bytes reached the connection
    bool outlivesWriter = false;  // may stop waiting even while its frame is copied out
    Clock::time_point doneAt{};
    Status result = ok();
};

class sendQueue {
public:
    // Control frames queued by the frame reader beyond which it waits (or,
    // for ping replies, drops the frame).
    static constexpr size_t controlLimit = 1024;

    explicit sendQueue(platform::ConnPtr conn);

    // Sends a frame without payload. False once the queue is closed.
    bool push(const header& h);
    // The frame reader's variant: waits while controlLimit control frames
    // are queued, or gives up at once when dropWhenFull.
    bool pushFromReader(const header& h, bool dropWhenFull);
    // Queues a frame for the writer thread; its payload stays valid until w
    // is done. Follow with await(w, …). False once closed.
    bool push(const header& h, std::span<const uint8_t> payload, sendWaiter* w);

    // Queues a payload frame like push, or, when nothing is queued and
    // nobody writes, gives the caller the connection: the caller then sends
    // the frame with writeDirect() rather than await(). Meant to be called
    // under the stream's lock, so that frames of one stream keep their order.
    enum class placement { closed, queued, direct };
    placement place(const header& h, std::span<const uint8_t> payload, sendWaiter* w);
    // Sends a frame placed direct; it is handed over on return.
    Status writeDirect(const header& h, std::span<const uint8_t> payload);
    // Waits until w's frame was handed over (or written, if w.wantWritten).
    // When the deadline passes first the frame is withdrawn unsent and
    // timeoutErr returned; a frame already being copied out is waited for,
    // unless the waiter outlives the writer thread.
    Status await(sendWaiter& w, Deadline d, const Error& timeoutErr);
    // Whether w's frame was handed over, and when.
    bool handedOver(const sendWaiter& w, Clock::time_point* at);

    // The writer: writes queued frames until the queue is closed or a write
    // fails, and returns that error. Runs on one thread.
    Error writeLoop();

    // Ends the queue: waiting senders get err, queued frames are dropped,
    // writeLoop() returns. Harmless twice.
    void close(const Error& err);

private:
    struct item {
        headerBytes hdr;
        std::span<const uint8_t> payload;
        sendWaiter* waiter = nullptr;
        bool withdrawn = false;
    };

    bool takeConnectionLocked();
    Status writeNow(const headerBytes& hb, std::span<const uint8_t> payload);
    bool pushLocked(item it);
    void takeBatchLocked();
    size_t copyBatch();
    void completeLocked(bool written, const Status& st);

    const platform::ConnPtr conn;

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable work;  // the writer waits for frames
    std::condition_variable room;  // the frame reader waits for control room
    std::deque<item> items;
    size_t controlQueued = 0;
    bool writing = false;      // someone holds the connection
    bool restPending = false;  // out[restFrom, restTo) is left for the writer
    bool failed = false;       // a write failed: failErr
    Error failErr;
    bool closed = false;
    Error closeErr;

    // Owned by whoever holds the connection (writing).
    std::vector<item> batch;
    std::vector<uint8_t> out;
    size_t restFrom = 0, restTo = 0;
};

}  // namespace vq::mux
