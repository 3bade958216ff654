/*
 * Two connection ends joined in memory, with deadlines, half-close and a bounded buffer in each
 * direction. Side i appends segments to dir[i] and reads from dir[1 - i]; both directions and both
 * ends' states sit behind one mutex. Blocking calls sleep in waitLocked on a single condition
 * variable, so code that changes the shared state has to notify all waiters, who then test their
 * own condition again.
 */
#include "testing/memconn.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace vq::testing {

using platform::Clock;
using platform::Deadline;

// Both ends share one lock: the pair is for tests, not for throughput.
struct memConn::shared {
    explicit shared(size_t cap) : capacity(cap) {}

    // One direction, written by one side and read by the other.
    struct direction {
        std::deque<Bytes> segments;  // one per write, as the reader gets them
        size_t front = 0;            // bytes of segments.front() already read
        // Unread bytes in all segments together; it stays at or below capacity, which the
        // free-space subtractions in write and tryWrite rely on.
        size_t buffered = 0;
        bool writeEnded = false;  // the writer closed or half-closed
        bool readerGone = false;  // the reader closed
    };
    // A default Deadline{} stands for no time limit.
    struct end {
        bool closed = false;
        Deadline readDeadline{};
        Deadline writeDeadline{};
    };

    const size_t capacity;
    std::mutex mu;
    std::condition_variable cv;
    direction dir[2];  // dir[i] is written by side i
    end ends[2];

    // Waits until ready() holds or the deadline that *deadline holds at the
    // time passes (a deadline changed meanwhile applies). False on timeout.
    template <class Ready>
    bool waitLocked(std::unique_lock<std::mutex>& lock, const Deadline* deadline, Ready ready) {
        for (;;) {
            // Tested before the deadline, so data that is already there wins over a deadline that
            // has passed.
            if (ready()) return true;
            const Deadline d = *deadline;
            if (d == Deadline{}) {
                cv.wait(lock);
            } else {
                if (Clock::now() >= d) return false;
                cv.wait_until(lock, d);
            }
        }
    }
};

namespace {

Error closedError() {
    return makeError(Error::Closed, "use of closed network connection");
}
Error timeoutError() {
    return makeError(Error::Timeout, "i/o timeout");
}

}  // namespace

memConnPair memPipe(size_t capacity) {
    // With a capacity of 0, buffered < capacity could never hold, and a write would wait for room
    // forever.
    auto s = std::make_shared<memConn::shared>(std::max<size_t>(capacity, 1));
    return {std::make_shared<memConn>(s, 0), std::make_shared<memConn>(s, 1)};
}

memConn::memConn(std::shared_ptr<shared> s, int side) : s_(std::move(s)), side_(side) {}

memConn::~memConn() {
    close();
}

Result<size_t> memConn::read(std::span<uint8_t> buf) {
    std::unique_lock lock(s_->mu);
    shared::end& me = s_->ends[side_];
    shared::direction& in = s_->dir[1 - side_];
    // The order of the checks below sets what wins: an own close first, then data still queued,
    // then the end of the stream, then the timeout. So bytes written before the other side closed
    // are still delivered.
    const bool ready = s_->waitLocked(
        lock, &me.readDeadline, [&] { return me.closed || !in.segments.empty() || in.writeEnded; });
    if (me.closed) return closedError();
    if (in.segments.empty()) {
        if (in.writeEnded) return makeError(Error::Eof, "EOF");
        if (!ready) return timeoutError();
    }
    const Bytes& seg = in.segments.front();
    // Takes from one segment only and never joins two: a segment of 10 bytes read with a buffer of
    // 4 gives 4, 4 and 2.
    const size_t n = std::min(buf.size(), seg.size() - in.front);
    std::memcpy(buf.data(), seg.data() + in.front, n);
    in.front += n;
    in.buffered -= n;
    if (in.front == seg.size()) {
        in.segments.pop_front();
        in.front = 0;
    }
    // Wakes a writer that waits for the room just freed.
    s_->cv.notify_all();
    return n;
}

// Blocks until all of data is queued, cut into pieces as room allows: 10 bytes at capacity 4
// become 4, 4 and 2 if the reader empties the buffer each time. After an error, pieces already
// queued stay readable, and the caller is not told how many.
Status memConn::write(std::span<const uint8_t> data) {
    std::unique_lock lock(s_->mu);
    shared::end& me = s_->ends[side_];
    shared::direction& out = s_->dir[side_];
    while (!data.empty()) {
        const bool ready = s_->waitLocked(lock, &me.writeDeadline, [&] {
            return me.closed || out.writeEnded || out.readerGone || out.buffered < s_->capacity;
        });
        if (me.closed || out.writeEnded) return closedError();
        if (out.readerGone) return errorf("broken pipe");
        if (!ready) return timeoutError();
        const size_t n = std::min(data.size(), s_->capacity - out.buffered);
        out.segments.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        out.buffered += n;
        data = data.subspan(n);
        s_->cv.notify_all();
    }
    return ok();
}

// Never waits for room: it joins the parts into one segment, as far as they fit, and returns the
// number of bytes taken, 0 when the buffer is full.
Result<size_t> memConn::tryWrite(std::span<const std::span<const uint8_t>> parts) {
    std::lock_guard lock(s_->mu);
    shared::direction& out = s_->dir[side_];
    if (s_->ends[side_].closed || out.writeEnded) return closedError();
    if (out.readerGone) return errorf("broken pipe");
    Bytes seg;
    for (const auto& p : parts) {
        // With capacity 10 and 4 bytes buffered, parts of 3 and 5 give 3 and then min(5, 10 - 4 -
        // 3) = 3, so 6 bytes are taken and the loop stops.
        const size_t n = std::min(p.size(), s_->capacity - out.buffered - seg.size());
        seg.insert(seg.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < p.size()) break;
    }
    const size_t n = seg.size();
    // No empty segment may be queued, as read would return 0 bytes for it.
    if (n > 0) {
        out.segments.push_back(std::move(seg));
        out.buffered += n;
        s_->cv.notify_all();
    }
    return n;
}

void memConn::close() {
    std::lock_guard lock(s_->mu);
    shared::end& me = s_->ends[side_];
    if (me.closed) return;
    me.closed = true;
    // The other side can still read what is queued here and then gets EOF, while its own writes
    // fail from now on through readerGone.
    s_->dir[side_].writeEnded = true;
    shared::direction& in = s_->dir[1 - side_];
    in.readerGone = true;
    in.segments.clear();  // nobody will read them
    in.front = 0;
    in.buffered = 0;
    s_->cv.notify_all();
}

// Ends only this side's sending; it can go on reading.
void memConn::closeWrite() {
    std::lock_guard lock(s_->mu);
    s_->dir[side_].writeEnded = true;
    s_->cv.notify_all();
}

std::string memConn::localAddr() const {
    return side_ == 0 ? "mem:a" : "mem:b";
}
std::string memConn::remoteAddr() const {
    return side_ == 0 ? "mem:b" : "mem:a";
}

void memConn::setReadDeadline(Deadline d) {
    std::lock_guard lock(s_->mu);
    s_->ends[side_].readDeadline = d;
    // Wakes a waiting read so that it picks up the new deadline; one without a limit would
    // otherwise sleep on.
    s_->cv.notify_all();
}

void memConn::setWriteDeadline(Deadline d) {
    std::lock_guard lock(s_->mu);
    s_->ends[side_].writeDeadline = d;
    s_->cv.notify_all();
}

}  // namespace vq::testing
