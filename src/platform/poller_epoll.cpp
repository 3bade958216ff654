// The poller on Linux: epoll, level-triggered, with the wake descriptor
// watched under a key no caller uses.
#include <sys/epoll.h>
#include <unistd.h>

#include "platform/poller.h"
#include "platform/socket.h"
#include "platform/syserr.h"

namespace vq::platform {

namespace {

// An event under this key is taken for a wake and yields no Event, so a connection must not be
// added with it.
constexpr uint64_t wakeKey = ~uint64_t{0};

// The kernel reports EPOLLERR and EPOLLHUP unasked, so neither is listed, and even an interest of
// 0 still brings failures. Read | Write, which is 3, gives EPOLLIN, EPOLLRDHUP and EPOLLOUT.
uint32_t epollEvents(unsigned interest) {
    uint32_t ev = 0;
    if (interest & Poller::Read) ev |= EPOLLIN | EPOLLRDHUP;
    if (interest & Poller::Write) ev |= EPOLLOUT;
    return ev;
}

}  // namespace

// Owns both descriptors. The value -1 marks one not opened, so a create that fails halfway can
// simply return and the destructor closes just what exists.
struct Poller::impl {
    int fd = -1;
    intptr_t wake = -1;
    ~impl() {
        if (fd >= 0) ::close(fd);
        if (wake != -1) sys::closeWake(wake);
    }
    int control(int op, intptr_t conn, uint64_t key, unsigned interest) {
        epoll_event ev{};
        ev.events = epollEvents(interest);
        ev.data.u64 = key;
        return ::epoll_ctl(fd, op, static_cast<int>(conn), &ev) == 0 ? 0 : errno;
    }
};

Result<std::unique_ptr<Poller>> Poller::create() {
    auto p = std::make_unique<impl>();
    p->fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (p->fd < 0) return errorf("epoll: {}", sysErrorText(errno));
    p->wake = sys::openWake();
    if (p->wake == -1) return errorf("poller wake: {}", sysErrorText(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = wakeKey;
    if (::epoll_ctl(p->fd, EPOLL_CTL_ADD, sys::wakeEnd(p->wake), &ev) != 0) {
        return errorf("epoll add: {}", sysErrorText(errno));
    }
    return std::unique_ptr<Poller>(new Poller(std::move(p)));
}

Poller::Poller(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Poller::~Poller() = default;

Status Poller::addCore(SocketCore& core, uint64_t key, unsigned interest) {
    return onOpenDescriptor(core, "epoll add", [&](intptr_t fd) {
        return p_->control(EPOLL_CTL_ADD, fd, key, interest);
    });
}

Status Poller::modify(const TcpConn& c, uint64_t key, unsigned interest) {
    return onOpenDescriptor(coreOf(c), "epoll modify", [&](intptr_t fd) {
        return p_->control(EPOLL_CTL_MOD, fd, key, interest);
    });
}

Status Poller::removeCore(SocketCore& core) {
    int err = 0;
    // A closed connection whose descriptor is still held by a call in
    // another thread is still registered; it is removed all the same.
    core.withDescriptor([&](intptr_t fd) {
        if (::epoll_ctl(p_->fd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr) != 0) err = errno;
    });
    // ENOENT means it was not registered, which counts as removed. If no descriptor is left for
    // the lambda to run on, err stays 0 and the result is ok too.
    if (err != 0 && err != ENOENT) return errorf("epoll remove: {}", sysErrorText(err));
    return ok();
}

void Poller::wake() {
    sys::signalWake(p_->wake);
}

Result<std::vector<Poller::Event>> Poller::waitEvents(std::chrono::milliseconds timeout) {
    // At most 256 events per call; with 300 ready, the other 44 stay ready and come with a later
    // wait.
    epoll_event evs[256];
    for (;;) {
        const int n = ::epoll_wait(p_->fd, evs, 256, pollTimeout(timeout));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorf("epoll wait: {}", sysErrorText(errno));
        std::vector<Event> out;
        out.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            const uint32_t e = evs[i].events;
            // Level-triggered, the wake descriptor would end every later wait at once if it were
            // not drained here. It adds no Event, so a wake alone gives an empty result.
            if (evs[i].data.u64 == wakeKey) {
                sys::drainWake(p_->wake);
                continue;
            }
            // A failure sets both flags whatever the interest: a connection watched for Read alone
            // comes out writable as well on EPOLLHUP.
            const bool failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
            out.push_back(Event{evs[i].data.u64, failed || (e & (EPOLLIN | EPOLLRDHUP)) != 0,
                                failed || (e & EPOLLOUT) != 0});
        }
        return out;
    }
}

}  // namespace vq::platform
