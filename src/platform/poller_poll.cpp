// The poller where there is no epoll (Windows, POSIX systems other than
// Linux): poll() (WSAPoll) over the watched sockets and one wake descriptor.
// Such systems serve few connections here, so a plain vector and a linear
// search are enough.
#include "platform/poller.h"
#include "platform/socket.h"

namespace vq::platform {

namespace {

short pollEvents(unsigned interest) {
    short ev = 0;
    if (interest & Poller::Read) ev |= sys::pollRead;
    if (interest & Poller::Write) ev |= sys::pollWrite;
    return ev;
}

}  // namespace

// A watched socket is known by its connection's core, not by its
// descriptor: a connection closed before it is removed (by its owner, or by
// an encrypted connection over it that failed) no longer has a descriptor
// to find it by, and the system may already have given the same number to
// a new socket.
struct Poller::impl {
    std::vector<sys::pollfd_t> fds;      // fds[0] watches the wake descriptor
    std::vector<uint64_t> keys;          // by the index into fds
    std::vector<const SocketCore*> who;  // likewise
    intptr_t wake = -1;
    ~impl() {
        if (wake != -1) sys::closeWake(wake);
    }
    // The index of the connection in fds, or 0 when it is not watched.
    size_t find(const SocketCore& c) const {
        for (size_t i = 1; i < who.size(); i++) {
            if (who[i] == &c) return i;
        }
        return 0;
    }
};

Result<std::unique_ptr<Poller>> Poller::create() {
    auto p = std::make_unique<impl>();
    p->wake = sys::openWake();
    if (p->wake == -1) return errorf("poller wake: {}", sys::errorText(sys::lastError()));
    p->fds.push_back(sys::pollfd_t{sys::wakeEnd(p->wake), sys::pollRead, 0});
    p->keys.push_back(0);
    p->who.push_back(nullptr);
    return std::unique_ptr<Poller>(new Poller(std::move(p)));
}

Poller::Poller(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Poller::~Poller() = default;

Status Poller::addCore(SocketCore& core, uint64_t key, unsigned interest) {
    return onOpenDescriptor(core, "poll add", [&](intptr_t fd) {
        if (p_->find(core) != 0) return sys::invalidArgument;  // watched already
        p_->fds.push_back(sys::pollfd_t{sys::native(fd), pollEvents(interest), 0});
        p_->keys.push_back(key);
        p_->who.push_back(&core);
        return 0;
    });
}

Status Poller::modify(const TcpConn& c, uint64_t key, unsigned interest) {
    SocketCore& core = coreOf(c);
    return onOpenDescriptor(core, "poll modify", [&](intptr_t) {
        const size_t i = p_->find(core);
        if (i == 0) return sys::invalidArgument;  // not watched
        p_->fds[i].events = pollEvents(interest);
        p_->keys[i] = key;
        return 0;
    });
}

// Also when the connection is closed already: its entry must not stay.
Status Poller::removeCore(SocketCore& core) {
    if (const size_t i = p_->find(core); i != 0) {
        const auto at = static_cast<std::ptrdiff_t>(i);
        p_->fds.erase(p_->fds.begin() + at);
        p_->keys.erase(p_->keys.begin() + at);
        p_->who.erase(p_->who.begin() + at);
    }
    return ok();
}

void Poller::wake() {
    sys::signalWake(p_->wake);
}

Result<std::vector<Poller::Event>> Poller::waitEvents(std::chrono::milliseconds timeout) {
    for (;;) {
        const int n = sys::poll(p_->fds.data(), p_->fds.size(), pollTimeout(timeout));
        if (n < 0) {
            const int err = sys::lastError();
            if (sys::interrupted(err)) continue;
            return errorf("poll: {}", sys::errorText(err));
        }
        std::vector<Event> out;
        if (p_->fds[0].revents != 0) sys::drainWake(p_->wake);
        for (size_t i = 1; i < p_->fds.size(); i++) {
            const short e = p_->fds[i].revents;
            if (e == 0) continue;
            const bool failed = (e & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            out.push_back(Event{p_->keys[i], failed || (e & sys::pollRead) != 0,
                                failed || (e & sys::pollWrite) != 0});
        }
        return out;
    }
}

}  // namespace vq::platform
