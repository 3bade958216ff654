// The parts of the poller that every implementation shares.
#include "platform/poller.h"

#include "platform/socket.h"

namespace vq::platform {

SocketCore& Poller::coreOf(const TcpConn& c) {
    return *c.core_;
}

SocketCore& Poller::coreOf(const Listener& l) {
    return *l.core_;
}

Status Poller::add(const TcpConn& c, uint64_t key) {
    return add(c, key, Read);
}

Status Poller::add(const TcpConn& c, uint64_t key, unsigned interest) {
    return addCore(coreOf(c), key, interest);
}

Status Poller::remove(const TcpConn& c) {
    return removeCore(coreOf(c));
}

// A waiting connection makes a listener readable, so Read is the only interest it needs.
Status Poller::add(const Listener& l, uint64_t key) {
    return addCore(coreOf(l), key, Read);
}

Status Poller::remove(const Listener& l) {
    return removeCore(coreOf(l));
}

Result<std::vector<uint64_t>> Poller::wait(std::chrono::milliseconds timeout) {
    auto evs = waitEvents(timeout);
    if (!evs) return evs.error();
    std::vector<uint64_t> keys;
    keys.reserve(evs->size());
    // Events that are only writable are dropped: of key 7 readable and key 9 only writable, just 7
    // is returned. So the result can be empty before the timeout. Failed connections are kept,
    // because waitEvents marks them readable.
    for (const Event& e : *evs) {
        if (e.readable) keys.push_back(e.key);
    }
    return keys;
}

}  // namespace vq::platform
