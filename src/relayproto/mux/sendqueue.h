// sendqueue: the session's outgoing frames and the writing of them to the
// connection. Internal to the multiplexer.
//
// Every stream gets its turn: control frames (window updates, pings,
// go-away, the flags of opening and closing) go first, in the order they
// were queued; then the streams' data, cut into frames of at most maxFrame
// bytes, served by fair queueing (start-time fair queueing over bytes): a
// stream that has been quiet starts at the current virtual time and so goes
// before streams with much queued, while a stream that keeps sending
// advances by what it sent and cannot crowd out the others.
//
// Frames are cut only when they are written, and only as many as the
// connection takes at once: on connections that tell their unsent bytes
// (TCP on Linux), about sendBacklogTime of data at the connection's
// delivery rate. So little waits in the system, out of the queue's reach,
// and a game message waits behind at most that and one frame. Whoever holds
// the connection writes: a sender that finds it free writes at once itself
// (saving two thread switches per frame), as far as the connection takes
// it without waiting; the writer thread writes the rest, waiting until the
// connection takes more. No sender ever waits inside the connection.
//
// A write's bytes stay in its sender's buffer until they are written (or,
// for the rest of a frame the connection took only in part, copied): its
// sender waits until all of them were handed over. The queue holds at most
// one write per stream and a bounded number of control frames queued by the
// frame reader.
#pragma once

#include <chrono>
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

// How the queue cuts frames and bounds what waits in the system.
struct sendPolicy {
    size_t maxFrame = 16 * 1024;
    size_t maxFrameAlone = 64 * 1024;
    std::chrono::microseconds backlogTime{2000};
    size_t minBacklog = 4 * 1024;
    size_t maxBacklog = 256 * 1024;
};

// A sender waiting for its control frame. Guarded by the queue's mu.
struct sendWaiter {
    std::condition_variable cv;
    bool taken = false;  // being written; can no longer be withdrawn
    bool done = false;
    bool wantWritten = false;     // done only once the bytes reached the connection
    bool outlivesWriter = false;  // may stop waiting even while its frame is written
    Clock::time_point doneAt{};
    Status result = ok();
};

// One stream's place in the queue: its send window and the write it has
// waiting. Owned by the stream; guarded by the queue's mu.
struct sendSlot {
    explicit sendSlot(uint32_t streamId) : id(streamId) {}
    const uint32_t id;
    uint64_t window = initialStreamWindow;

    std::span<const uint8_t> data;  // the write waiting, while pending
    size_t off = 0;                 // bytes of it handed over
    bool pending = false;
    bool active = false;  // in the queue's list: pending, with window
    bool taken = false;   // the connection's holder is writing from data
    bool finished = false;
    Status result = ok();
    Deadline deadline{};             // the write deadline
    Clock::time_point progressAt{};  // the last hand-over or window
    std::condition_variable cv;      // finished, taken, deadline
    uint64_t finishTag = 0;          // fair queueing: end of its last frame
    size_t planOff = 0;              // while a batch is planned
    uint64_t planWindow = 0, planTag = 0;
};

class sendQueue {
public:
    // Control frames queued by the frame reader beyond which it waits (or,
    // for ping replies, drops the frame).
    static constexpr size_t controlLimit = 1024;

    sendQueue(platform::ConnPtr conn, sendPolicy policy);

    // Queues a frame without payload. False once the queue is closed.
    bool push(const header& h);
    // The frame reader's variant: waits while controlLimit control frames
    // are queued, or gives up at once when dropWhenFull.
    bool pushFromReader(const header& h, bool dropWhenFull);
    // A frame without payload whose sender waits for it with await(w, …).
    bool push(const header& h, sendWaiter* w);
    // Waits until w's frame was handed over (or written, if w.wantWritten).
    // When the deadline passes first the frame is withdrawn unsent and
    // timeoutErr returned; a frame being written is waited for, unless the
    // waiter outlives the writer thread.
    Status await(sendWaiter& w, Deadline d, const Error& timeoutErr);
    // Whether w's frame was handed over, and when.
    bool handedOver(const sendWaiter& w, Clock::time_point* at);

    // Queues a write of data on the slot; called under the stream's lock,
    // so that the stream's later control frames (FIN) follow it. False once
    // closed. Follow with send().
    bool enqueue(sendSlot& s, std::span<const uint8_t> data, Deadline deadline);
    // Sends the queued write: returns once all of it was handed over, or
    // fails: with what cancel() gave, deadlineErr when the deadline passes,
    // "connection write timeout" when nothing of it could be handed over
    // for writeTimeout while the stream had window.
    Status send(sendSlot& s, std::chrono::milliseconds writeTimeout, const Error& deadlineErr);
    // More send window (a window update arrived).
    void addWindow(sendSlot& s, uint32_t n);
    void setDeadline(sendSlot& s, Deadline d);
    // Drops what the slot's write has not handed over; send() fails with
    // err. Call under the stream's lock, before the frame that ends it.
    void cancel(sendSlot& s, const Error& err);

    // The writer: writes until the queue is closed or a write fails, and
    // returns that error. Runs on one thread.
    Error writeLoop();

    // Ends the queue: waiting senders get err, queued frames are dropped,
    // writeLoop() returns. Harmless twice.
    void close(const Error& err);

    bool pendingForTest(const sendSlot& s);

private:
    struct control {
        headerBytes hdr;
        sendWaiter* waiter = nullptr;
        bool fromReader = false;
        bool withdrawn = false;  // its waiter left; dropped unsent
    };
    // One frame of a batch being written.
    struct frame {
        headerBytes hdr;
        sendSlot* slot = nullptr;  // data frame: whose; else a control frame
        sendWaiter* waiter = nullptr;
        size_t at = 0;   // data frame: where its payload starts in the slot's data
        size_t len = 0;  // payload bytes
        uint64_t tag = 0;
        bool withdrawn = false;  // control frame: dropped unsent
    };

    bool idleLocked() const { return !writing && !restPending && !mustWait && !closed && !failed; }
    bool workLocked() const { return !controls.empty() || !active.empty(); }
    void writeOwn(std::unique_lock<std::mutex>& lock, sendSlot& s,
                  std::chrono::milliseconds writeTimeout, const Error& deadlineErr);
    void activateLocked(sendSlot& s);
    void deactivateLocked(sendSlot& s);
    void finishLocked(sendSlot& s, const Status& st);
    size_t budgetLocked(std::unique_lock<std::mutex>& lock, bool* full);
    void planLocked(size_t budget);
    bool writeBatch(std::unique_lock<std::mutex>& lock, bool* full);
    void commitLocked(size_t written);
    void abandonLocked(const Error& err);
    void failLocked(const Error& err);
    void releaseLocked(bool full);
    bool pushLocked(const control& c);
    void kickLocked(std::unique_lock<std::mutex>& lock);
    void completeLocked(sendWaiter* w, const Status& st);
    void completeRestLocked(const Status& st);

    const platform::ConnPtr conn;
    const sendPolicy policy;
    const bool direct;  // the connection writes without waiting

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable work;  // the writer waits for frames or a turn
    std::condition_variable room;  // the frame reader waits for control room
    std::deque<control> controls;
    size_t readerControls = 0;  // of them, queued by the frame reader
    std::vector<sendSlot*> active;
    std::vector<sendSlot*> waitingSlots;  // every slot whose write waits
    uint64_t vtime = 0;                   // fair queueing: start of the frame last sent
    bool writing = false;                 // someone holds the connection
    bool restPending = false;             // out[restFrom, restTo) is committed and unwritten
    bool mustWait = false;                // the connection took less than it was offered
    bool failed = false;                  // a write failed: failErr
    Error failErr;
    bool closed = false;
    Error closeErr;
    size_t unsentLimit = 0;  // what limitUnsent() was last given
    size_t roomLeft = 0;     // of the room found at the last look
    struct rateEstimate {
        static constexpr std::chrono::milliseconds sampleTime{20};
        Clock::time_point start{};
        uint64_t ackedAtStart = 0;
        bool reachedLimit = false;
        double bytesPerSecond = 0;
        double update(Clock::time_point now, uint64_t acked, size_t unsent);
        void limitReached() { reachedLimit = true; }
    } rate;

    // Owned by whoever holds the connection (writing).
    std::vector<frame> batch;
    std::vector<std::span<const uint8_t>> parts;
    std::vector<sendWaiter*> restWaiters;  // control frames in the rest, waiting to be written
    std::vector<uint8_t> out;
    size_t restFrom = 0, restTo = 0;
};

}  // namespace vq::mux
