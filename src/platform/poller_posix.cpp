/*
 * Waits for readiness on many TCP connections in one of two ways chosen at compile time: epoll
 * with an eventfd on Linux, poll() with a pipe on other POSIX systems. create puts a wake
 * descriptor into the watched set before any connection, so wake can end a wait by writing to it,
 * and waitEvents drains it again. add and modify go through onDescriptor, which refuses closed
 * connections; remove does not, so it also works on a closing one. waitEvents turns the system's
 * flags into Events, and wait keeps just the readable keys. The poll variant's vectors have no
 * lock, so changes belong between waits.
 */
#include "platform/poller.h"
#include "platform/socket.h"

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#else
#include <fcntl.h>
#include <poll.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/syserr.h"

namespace vq::platform {

namespace {

Error closedConn() {
    return makeError(Error::Closed, "use of closed network connection");
}

// Runs fn(fd) on an open connection's descriptor; fn returns 0 or an errno.
template <class F>
Status onDescriptor(SocketCore& core, const char* what, F&& fn) {
    // A closed core can still have a descriptor while another thread's call holds it, so
    // withDescriptor alone would not refuse it. Its false result covers a connection whose
    // descriptor went away after this check.
    if (core.closed()) return closedConn();
    int err = 0;
    if (!core.withDescriptor([&](intptr_t fd) { err = fn(static_cast<int>(fd)); }))
        return closedConn();
    if (err != 0) return errorf("{}: {}", what, sysErrorText(err));
    return ok();
}

}  // namespace

SocketCore& Poller::coreOf(const TcpConn& c) {
    return *c.core_;
}

Status Poller::add(const TcpConn& c, uint64_t key) {
    return add(c, key, Read);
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

#ifdef __linux__

// The eventfd that wake() writes is watched under a key no caller uses.
constexpr uint64_t wakeKey = ~uint64_t{0};

struct Poller::impl {
    int fd = -1;
    int wakeFd = -1;
    ~impl() {
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

namespace {
uint32_t epollEvents(unsigned interest) {
    uint32_t ev = 0;
    if (interest & Poller::Read) ev |= EPOLLIN | EPOLLRDHUP;
    if (interest & Poller::Write) ev |= EPOLLOUT;
    return ev;
}
}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
    auto p = std::make_unique<impl>();
    p->fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (p->fd < 0) return errorf("epoll: {}", sysErrorText(errno));
    // Non-blocking, so neither the write in wake nor the read that drains the counter can hold up
    // a thread.
    p->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (p->wakeFd < 0) return errorf("eventfd: {}", sysErrorText(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = wakeKey;
    if (::epoll_ctl(p->fd, EPOLL_CTL_ADD, p->wakeFd, &ev) != 0) {
        return errorf("epoll add: {}", sysErrorText(errno));
    }
    return std::unique_ptr<Poller>(new Poller(std::move(p)));
}

Status Poller::add(const TcpConn& c, uint64_t key, unsigned interest) {
    return onDescriptor(coreOf(c), "epoll add", [&](int fd) {
        epoll_event ev{};
        ev.events = epollEvents(interest);
        ev.data.u64 = key;
        return ::epoll_ctl(p_->fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
    });
}

// EPOLL_CTL_MOD replaces the stored key together with the events, so the key must be given again
// even when only the interest changes.
Status Poller::modify(const TcpConn& c, uint64_t key, unsigned interest) {
    return onDescriptor(coreOf(c), "epoll modify", [&](int fd) {
        epoll_event ev{};
        ev.events = epollEvents(interest);
        ev.data.u64 = key;
        return ::epoll_ctl(p_->fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
    });
}

Status Poller::remove(const TcpConn& c) {
    int err = 0;
    // A closed connection whose descriptor is still held by a call in
    // another thread is still registered; it is removed all the same.
    coreOf(c).withDescriptor([&](intptr_t fd) {
        if (::epoll_ctl(p_->fd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr) != 0) err = errno;
    });
    if (err != 0 && err != ENOENT) return errorf("epoll remove: {}", sysErrorText(err));
    return ok();
}

void Poller::wake() {
    // An eventfd takes 8-byte writes and adds them up: three wakes before a wait make the counter
    // 3, and one read sets it back to 0.
    const uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the waiter.
    [[maybe_unused]] const ssize_t n = ::write(p_->wakeFd, &one, sizeof one);
}

Result<std::vector<Poller::Event>> Poller::waitEvents(std::chrono::milliseconds timeout) {
    epoll_event evs[256];
    // epoll_wait takes an int of milliseconds, so longer timeouts are cut to 86400000, one day: 30
    // days would be 2592000000, beyond a 32-bit int. A negative value becomes -1, no limit.
    const int ms =
        timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 86400000));
    for (;;) {
        const int n = ::epoll_wait(p_->fd, evs, 256, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorf("epoll wait: {}", sysErrorText(errno));
        std::vector<Event> out;
        out.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            const uint32_t e = evs[i].events;
            if (evs[i].data.u64 == wakeKey) {
                uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(p_->wakeFd, &count, sizeof count);
                continue;
            }
            const bool failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
            out.push_back(Event{evs[i].data.u64, failed || (e & (EPOLLIN | EPOLLRDHUP)) != 0,
                                failed || (e & EPOLLOUT) != 0});
        }
        return out;
    }
}

#else

// Entry i of fds and entry i of keys belong together, so each change must touch both. Entry 0 is
// the wake pipe, which leaves index 0 free to mean not found.
struct Poller::impl {
    std::vector<pollfd> fds;     // fds[0] is the reading end of the wake pipe
    std::vector<uint64_t> keys;  // by the index into fds
    int wakeWrite = -1;
    ~impl() {
        // Just the pipe's ends are closed; the other entries belong to their connections.
        if (!fds.empty()) ::close(fds[0].fd);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }
    // The index of the descriptor in fds, or 0 when it is not watched.
    size_t find(int fd) const {
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].fd == fd) return i;
        }
        return 0;
    }
};

namespace {
short pollEvents(unsigned interest) {
    short ev = 0;
    if (interest & Poller::Read) ev |= POLLIN;
    if (interest & Poller::Write) ev |= POLLOUT;
    return ev;
}
}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
    auto p = std::make_unique<impl>();
    int ends[2];
    if (::pipe(ends) != 0) return errorf("pipe: {}", sysErrorText(errno));
    // The drain loop in waitEvents ends when read fails on an empty pipe; a blocking end would
    // hang it there, and a full pipe would block wake.
    for (int fd : ends) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    p->fds.push_back(pollfd{ends[0], POLLIN, 0});
    p->keys.push_back(0);
    p->wakeWrite = ends[1];
    return std::unique_ptr<Poller>(new Poller(std::move(p)));
}

Status Poller::add(const TcpConn& c, uint64_t key, unsigned interest) {
    return onDescriptor(coreOf(c), "poll add", [&](int fd) {
        // poll itself would accept the same descriptor twice, so the duplicate is refused here,
        // with the error epoll gives.
        if (p_->find(fd) != 0) return EEXIST;
        p_->fds.push_back(pollfd{fd, pollEvents(interest), 0});
        p_->keys.push_back(key);
        return 0;
    });
}

Status Poller::modify(const TcpConn& c, uint64_t key, unsigned interest) {
    return onDescriptor(coreOf(c), "poll modify", [&](int fd) {
        const size_t i = p_->find(fd);
        if (i == 0) return ENOENT;
        p_->fds[i].events = pollEvents(interest);
        p_->keys[i] = key;
        return 0;
    });
}

Status Poller::remove(const TcpConn& c) {
    coreOf(c).withDescriptor([&](intptr_t fd) {
        if (const size_t i = p_->find(static_cast<int>(fd)); i != 0) {
            // Later entries move down by one in both vectors, so an index from find holds just
            // until the next remove.
            p_->fds.erase(p_->fds.begin() + static_cast<std::ptrdiff_t>(i));
            p_->keys.erase(p_->keys.begin() + static_cast<std::ptrdiff_t>(i));
        }
    });
    return ok();
}

void Poller::wake() {
    const char one = 1;
    // If the pipe is full the write fails, but the unread bytes already make the reading end
    // ready.
    [[maybe_unused]] const ssize_t n = ::write(p_->wakeWrite, &one, 1);
}

Result<std::vector<Poller::Event>> Poller::waitEvents(std::chrono::milliseconds timeout) {
    const int ms =
        timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 86400000));
    for (;;) {
        const int n = ::poll(p_->fds.data(), p_->fds.size(), ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorf("poll: {}", sysErrorText(errno));
        std::vector<Event> out;
        if (p_->fds[0].revents != 0) {
            char drain[64];
            // Empties the pipe, so many wakes end one wait: 150 waiting bytes go in reads of 64,
            // 64 and 22, then one that fails.
            while (::read(p_->fds[0].fd, drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < p_->fds.size(); i++) {
            const short e = p_->fds[i].revents;
            if (e == 0) continue;
            const bool failed = (e & (POLLERR | POLLHUP | POLLNVAL)) != 0;
            out.push_back(
                Event{p_->keys[i], failed || (e & POLLIN) != 0, failed || (e & POLLOUT) != 0});
        }
        return out;
    }
}

#endif

// Defined where impl is complete, since unique_ptr needs the full type to destroy it.
Poller::Poller(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Poller::~Poller() = default;

}  // namespace vq::platform
