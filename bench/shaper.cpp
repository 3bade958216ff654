/*
 * Forwards TCP connections to a target while one direction of them shares a modelled link. The
 * accept thread gives each connection its own thread, which dials the target, starts a second
 * thread to read the shaped side and copies the opposite direction itself. Readers fill per-flow
 * queues bounded by one shared byte count; a single link thread empties them, waits out each
 * packet's sending time and writes it. One mutex guards queues and counters, and is not held
 * during reads, writes or sleeps.
 */
#include "bench/shaper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace vq::bench {

namespace net = vq::platform;
using namespace std::chrono_literals;

namespace {

struct packet {
    uint64_t seq = 0;
    std::vector<uint8_t> bytes;  // empty: the sender's end
};

struct flow {
    net::TcpConnPtr from, to;  // the shaped direction
    std::deque<packet> q;      // guarded by state::mu
    bool inTurn = false;       // in state::turns
};

}  // namespace

// Shared ownership: connection threads hold a reference, so one that is still finishing after the
// Shaper is gone keeps the mutex and queues alive.
struct Shaper::state : std::enable_shared_from_this<Shaper::state> {
    shaperSettings cfg;
    std::string target;
    net::ListenerPtr ln;
    std::atomic<bool> fair{false};

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable work, room;
    bool stopping = false;
    size_t queued = 0;  // payload bytes in the queue, or reserved for a read in progress
    uint64_t nextSeq = 0;
    // Every packet in arrival order, as its flow and number; an entry whose
    // packet left by fair queueing is skipped.
    std::deque<std::pair<std::shared_ptr<flow>, uint64_t>> arrivals;
    // Maintained in both modes, as arrivals is, so setFair can switch while packets wait. First
    // in, first out may leave a drained flow here; nextLocked drops it.
    std::deque<std::shared_ptr<flow>> turns;  // flows with packets, fair queueing
    std::vector<std::shared_ptr<flow>> flows;

    net::Thread acceptor, link;

    void acceptLoop();
    void serve(const net::TcpConnPtr& in);
    void readShaped(const std::shared_ptr<flow>& f);
    bool nextLocked(std::shared_ptr<flow>* f, packet* p);
    void linkLoop();
    void stop();
};

void Shaper::state::acceptLoop() {
    for (;;) {
        auto c = ln->accept();
        if (!c) {
            if (c.error().code == Error::Temporary) continue;
            return;
        }
        auto self = shared_from_this();
        net::TcpConnPtr in = *c;
        if (!net::spawn([self, in] { self->serve(in); })) in->close();
    }
}

void Shaper::state::serve(const net::TcpConnPtr& in) {
    auto out = net::dialTcp(target, 5s);
    if (!out) {
        in->close();
        return;
    }
    (void)in->setNoDelay(true);
    (void)(*out)->setNoDelay(true);
    auto f = std::make_shared<flow>();
    f->from = cfg.shapeToTarget ? in : *out;
    f->to = cfg.shapeToTarget ? *out : in;
    {
        std::lock_guard lock(mu);
        // Tested under the lock that guards flows: either stop() finds this flow in the list and
        // closes it, or this thread sees stopping and closes the sockets itself.
        if (stopping) {
            in->close();
            (*out)->close();
            return;
        }
        flows.push_back(f);
    }
    auto self = shared_from_this();
    if (!net::spawn([self, f] { self->readShaped(f); })) {
        f->from->close();
        f->to->close();
        return;
    }
    // The other direction, at once.
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = f->to->read(buf);
        if (!n || !f->from->write(std::span(buf.data(), *n))) break;
    }
    f->from->close();
    f->to->close();
}

void Shaper::state::readShaped(const std::shared_ptr<flow>& f) {
    std::vector<uint8_t> buf(cfg.packet);
    for (;;) {
        {
            std::unique_lock lock(mu);
            // Room for a full packet is reserved first, as the read's length is not yet known and
            // other readers compete for the space. With the defaults, 44 full packets (63712
            // bytes) leave room for another; at 45 (65160 bytes) the reader waits. A packet size
            // above queueBytes would wait until stopping.
            room.wait(lock, [&] { return stopping || queued + cfg.packet <= cfg.queueBytes; });
            if (stopping) break;
            queued += cfg.packet;  // reserved for this read
        }
        auto n = f->from->read(buf);
        std::lock_guard lock(mu);
        // The reservation gives way to the real size: a 500-byte read returns 948 of 1448 bytes.
        queued -= cfg.packet;
        packet p{nextSeq++, {}};
        if (n) {
            p.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            queued += *n;
        }
        f->q.push_back(std::move(p));
        arrivals.emplace_back(f, f->q.back().seq);
        if (!f->inTurn) {
            f->inTurn = true;
            turns.push_back(f);
        }
        work.notify_one();
        room.notify_all();
        if (!n) return;
    }
}

// The next packet to send: the oldest one, or with fair queueing the next
// flow's oldest.
bool Shaper::state::nextLocked(std::shared_ptr<flow>* f, packet* p) {
    if (fair) {
        while (!turns.empty()) {
            std::shared_ptr<flow> t = std::move(turns.front());
            turns.pop_front();
            if (t->q.empty()) {
                t->inTurn = false;
                continue;
            }
            *p = std::move(t->q.front());
            t->q.pop_front();
            if (t->q.empty()) {
                t->inTurn = false;
            } else {
                // One packet per turn, whatever its size: with a1, a2 queued on one flow and b1 on
                // the next, the order is a1, b1, a2.
                turns.push_back(t);
            }
            *f = std::move(t);
            // Arrivals that left this way are no longer needed.
            while (!arrivals.empty() &&
                   (arrivals.front().first->q.empty() ||
                    arrivals.front().first->q.front().seq != arrivals.front().second)) {
                // Only the head is trimmed. With arrivals (A,0), (A,1), (B,2), sending 0 drops the
                // first entry; sending 2 next drops nothing, because (A,1) still waits in front.
                arrivals.pop_front();
            }
            return true;
        }
        return false;
    }
    while (!arrivals.empty()) {
        auto [t, seq] = std::move(arrivals.front());
        arrivals.pop_front();
        if (t->q.empty() || t->q.front().seq != seq) continue;  // sent fairly
        *p = std::move(t->q.front());
        t->q.pop_front();
        *f = std::move(t);
        return true;
    }
    return false;
}

void Shaper::state::linkLoop() {
    auto linkFree = std::chrono::steady_clock::now();
    for (;;) {
        std::shared_ptr<flow> f;
        packet p;
        {
            std::unique_lock lock(mu);
            // The predicate itself removes the packet from its queue; the wait ends at the first
            // true, so each pass takes just one.
            work.wait(lock, [&] { return stopping || nextLocked(&f, &p); });
            if (stopping) return;
            queued -= p.bytes.size();
            room.notify_all();
        }
        // The end marker queued behind the flow's data, so earlier packets have had their turn on
        // the link before the sockets close.
        if (p.bytes.empty()) {
            f->from->close();
            f->to->close();
            continue;
        }
        // The packet reaches the far end once the link has carried it.
        const auto now = std::chrono::steady_clock::now();
        // For example, 1448 bytes at 10e6 bits per second are 11584 bits, about 1.16 ms.
        const auto airtime =
            std::chrono::duration<double>(double(p.bytes.size()) * 8 / cfg.bitsPerSecond);
        // Taking the later time keeps an idle link from saving up capacity: after a pause a packet
        // still needs its full airtime.
        linkFree = std::max(linkFree, now) +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(airtime);
        std::this_thread::sleep_until(linkFree);
        if (!f->to->write(p.bytes)) {
            f->from->close();
            f->to->close();
        }
    }
}

void Shaper::state::stop() {
    std::vector<std::shared_ptr<flow>> all;
    {
        std::lock_guard lock(mu);
        stopping = true;
        all.swap(flows);
        work.notify_all();
        room.notify_all();
    }
    ln->close();
    for (auto& f : all) {
        f->from->close();
        f->to->close();
    }
    // Joined only after the listener is closed and stopping is set, which end the two loops; the
    // link thread may first finish a sleep.
    acceptor.join();
    link.join();
}

Result<std::unique_ptr<Shaper>> Shaper::start(std::string target, shaperSettings s) {
    auto ln = net::listenTcp("127.0.0.1:0");
    if (!ln) return ln.error();
    // A sender that connects to the shaper hands over little ahead of it:
    // its bytes wait in the modelled queue, not in a second one in the
    // system.
    if (s.shapeToTarget) {
        if (Status st = (*ln)->limitReceive(s.receiveBuffer); !st) return st.error();
    }
    auto st = std::make_shared<state>();
    st->cfg = s;
    st->target = std::move(target);
    st->ln = *ln;
    auto a = net::Thread::start([st] { st->acceptLoop(); });
    if (!a) return a.error();
    st->acceptor = std::move(*a);
    auto l = net::Thread::start([st] { st->linkLoop(); });
    if (!l) {
        // The acceptor is already running, and no Shaper exists yet whose destructor would stop
        // it.
        st->ln->close();
        st->acceptor.join();
        return l.error();
    }
    st->link = std::move(*l);
    return std::unique_ptr<Shaper>(new Shaper(std::move(st)));
}

Shaper::~Shaper() {
    st->stop();
}

std::string Shaper::addr() const {
    return st->ln->addr().str();
}

void Shaper::setFair(bool on) {
    st->fair = on;
}

}  // namespace vq::bench
