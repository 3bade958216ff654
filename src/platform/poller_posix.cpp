#include "platform/poller.h"

#ifdef __linux__
#include <sys/epoll.h>
#else
#include <poll.h>
#endif
#include <unistd.h>

#include <cerrno>

#include "platform/syserr.h"

namespace vq::platform {

#ifdef __linux__

struct Poller::impl {
    int fd = -1;
    ~impl() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::unique_ptr<Poller>> Poller::create() {
    auto p = std::make_unique<impl>();
    p->fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (p->fd < 0) return errorf("epoll: {}", sysErrorText(errno));
    return std::unique_ptr<Poller>(new Poller(std::move(p)));
}

Status Poller::add(const TcpConn& c, uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = key;
    if (::epoll_ctl(p_->fd, EPOLL_CTL_ADD, static_cast<int>(c.core_.fd()), &ev) != 0) {
        return errorf("epoll add: {}", sysErrorText(errno));
    }
    return ok();
}

Result<std::vector<uint64_t>> Poller::wait(std::chrono::milliseconds timeout) {
    epoll_event evs[256];
    for (;;) {
        const int n = ::epoll_wait(p_->fd, evs, 256, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorf("epoll wait: {}", sysErrorText(errno));
        std::vector<uint64_t> keys;
        keys.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) keys.push_back(evs[i].data.u64);
        return keys;
    }
}

#else

struct Poller::impl {
    std::vector<pollfd> fds;
    std::vector<uint64_t> keys;
};

Result<std::unique_ptr<Poller>> Poller::create() {
    return std::unique_ptr<Poller>(new Poller(std::make_unique<impl>()));
}

Status Poller::add(const TcpConn& c, uint64_t key) {
    p_->fds.push_back(pollfd{static_cast<int>(c.core_.fd()), POLLIN, 0});
    p_->keys.push_back(key);
    return ok();
}

Result<std::vector<uint64_t>> Poller::wait(std::chrono::milliseconds timeout) {
    for (;;) {
        const int n = ::poll(p_->fds.data(), p_->fds.size(), static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorf("poll: {}", sysErrorText(errno));
        std::vector<uint64_t> keys;
        for (size_t i = 0; i < p_->fds.size(); i++) {
            if (p_->fds[i].revents != 0) keys.push_back(p_->keys[i]);
        }
        return keys;
    }
}

#endif

Poller::Poller(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Poller::~Poller() = default;

}  // namespace vq::platform
