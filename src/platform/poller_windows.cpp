// The poller on Windows: WSAPoll over the watched sockets and one wake
// socket. A relay on Windows serves few connections, so a plain vector and
// a linear search are enough.
#include <winsock2.h>

#include <algorithm>

#include "platform/poller.h"
#include "platform/socket.h"
#include "platform/winerr.h"

namespace vq::platform {

// Watches sockets through two parallel vectors: entry i of fds holds a socket with its event mask,
// entry i of keys the caller's number for it. The editing methods change both inside
// withDescriptor, and waitEvents passes fds to WSAPoll and turns what comes back into keys. Slot 0
// belongs to the wake socket, which lets find use 0 for "not watched". No lock guards the vectors,
// so the caller must keep edits and waits from overlapping; wake touches neither vector.
struct Poller::impl {
    std::vector<WSAPOLLFD> fds;  // fds[0] watches the wake socket
    std::vector<uint64_t> keys;  // by the index into fds
    SOCKET wakeSock = INVALID_SOCKET;
    ~impl() {
        if (wakeSock != INVALID_SOCKET) closesocket(wakeSock);
    }
    // The index of the socket in fds, or 0 when it is not watched.
    size_t find(SOCKET s) const {
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].fd == s) return i;
        }
        return 0;
    }
};

namespace {

short pollEvents(unsigned interest) {
    short ev = 0;
    if (interest & Poller::Read) ev |= POLLRDNORM;
    if (interest & Poller::Write) ev |= POLLWRNORM;
    return ev;
}

Error closedConn() {
    return makeError(Error::Closed, "use of closed network connection");
}

// Runs fn(socket) on an open connection's socket; fn returns false when the
// socket is already watched (add) or not watched (modify).
template <class F>
Status onSocket(SocketCore& core, const char* what, F&& fn) {
    // A closed socket can keep its descriptor while a call still uses it, and withDescriptor would
    // then run fn; this check refuses it. The result of withDescriptor covers a release that
    // happens in between.
    if (core.closed()) return closedConn();
    bool done = false;
    if (!core.withDescriptor([&](intptr_t fd) { done = fn(static_cast<SOCKET>(fd)); }))
        return closedConn();
    if (!done) return errorf("{}: {}", what, "invalid argument");
    return ok();
}

}  // namespace

SocketCore& Poller::coreOf(const TcpConn& c) {
    return *c.core_;
}

Result<std::unique_ptr<Poller>> Poller::create() {
    auto p = std::make_unique<impl>();
    p->wakeSock = static_cast<SOCKET>(selfConnectedUdp());
    if (p->wakeSock == INVALID_SOCKET) {
        return errorf("poller wake socket: {}", socketErrorText(WSAGetLastError()));
    }
    // Must be the first entry, since index 0 is taken as the wake socket everywhere. The key 0 is
    // a filler that keeps the two vectors aligned.
    p->fds.push_back(WSAPOLLFD{p->wakeSock, POLLRDNORM, 0});
    p->keys.push_back(0);
    return std::unique_ptr<Poller>(new Poller(std::move(p)));
}

Status Poller::add(const TcpConn& c, uint64_t key) {
    return add(c, key, Read);
}

Status Poller::add(const TcpConn& c, uint64_t key, unsigned interest) {
    return onSocket(coreOf(c), "poll add", [&](SOCKET s) {
        if (p_->find(s) != 0) return false;
        p_->fds.push_back(WSAPOLLFD{s, pollEvents(interest), 0});
        p_->keys.push_back(key);
        return true;
    });
}

Status Poller::modify(const TcpConn& c, uint64_t key, unsigned interest) {
    return onSocket(coreOf(c), "poll modify", [&](SOCKET s) {
        const size_t i = p_->find(s);
        if (i == 0) return false;
        p_->fds[i].events = pollEvents(interest);
        p_->keys[i] = key;
        return true;
    });
}

Status Poller::remove(const TcpConn& c) {
    coreOf(c).withDescriptor([&](intptr_t fd) {
        if (const size_t i = p_->find(static_cast<SOCKET>(fd)); i != 0) {
            // Both erasures use the same index, so later sockets move down together with their
            // keys. A socket that is not found is no error.
            p_->fds.erase(p_->fds.begin() + static_cast<std::ptrdiff_t>(i));
            p_->keys.erase(p_->keys.begin() + static_cast<std::ptrdiff_t>(i));
        }
    });
    return ok();
}

void Poller::wake() {
    const char one = 1;
    ::send(p_->wakeSock, &one, 1, 0);
}

Result<std::vector<Poller::Event>> Poller::waitEvents(std::chrono::milliseconds timeout) {
    // Longer limits are cut to one day: 100000000 ms becomes 86400000, so an empty result may come
    // before the time asked for.
    const INT ms =
        timeout.count() < 0 ? -1 : static_cast<INT>(std::min<int64_t>(timeout.count(), 86400000));
    const int n = WSAPoll(p_->fds.data(), static_cast<ULONG>(p_->fds.size()), ms);
    if (n < 0) return errorf("poll: {}", socketErrorText(WSAGetLastError()));
    std::vector<Event> out;
    // Without draining, the wake socket would stay readable and later waits would return at once.
    // A wake adds no event.
    if (p_->fds[0].revents != 0) drainSocket(static_cast<uintptr_t>(p_->wakeSock));
    for (size_t i = 1; i < p_->fds.size(); i++) {
        const short e = p_->fds[i].revents;
        if (e == 0) continue;
        // A failure counts as readable and writable whatever the interest was, so wait() reports
        // it too, even for a socket watched only for writing.
        const bool failed = (e & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        out.push_back(
            Event{p_->keys[i], failed || (e & POLLRDNORM) != 0, failed || (e & POLLWRNORM) != 0});
    }
    return out;
}

Result<std::vector<uint64_t>> Poller::wait(std::chrono::milliseconds timeout) {
    auto evs = waitEvents(timeout);
    if (!evs) return evs.error();
    std::vector<uint64_t> keys;
    keys.reserve(evs->size());
    for (const Event& e : *evs) {
        if (e.readable) keys.push_back(e.key);
    }
    return keys;
}

Poller::Poller(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Poller::~Poller() = default;

}  // namespace vq::platform
