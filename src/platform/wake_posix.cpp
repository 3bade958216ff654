// The wake descriptor on POSIX systems: an eventfd on Linux, else a pipe;
// a wake makes it readable.
#ifdef __linux__
#include <sys/eventfd.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"

namespace vq::platform {
namespace {

// The descriptor to poll and, for a pipe, the one to write, packed into one
// value: eventfd uses the same descriptor for both.
#ifdef __linux__
intptr_t openWake() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? -1 : fd;
}
int readEnd(intptr_t h) {
    return static_cast<int>(h);
}
int writeEnd(intptr_t h) {
    return static_cast<int>(h);
}
void closeWake(intptr_t h) {
    ::close(static_cast<int>(h));
}
#else
intptr_t openWake() {
    int p[2];
    if (::pipe(p) != 0) return -1;
    for (int fd : p) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return (static_cast<intptr_t>(p[1]) << 32) | p[0];
}
int readEnd(intptr_t h) {
    return static_cast<int>(h & 0xffffffff);
}
int writeEnd(intptr_t h) {
    return static_cast<int>(h >> 32);
}
void closeWake(intptr_t h) {
    ::close(readEnd(h));
    ::close(writeEnd(h));
}
#endif

}  // namespace

Waker::~Waker() {
    for (intptr_t h : h_) {
        if (h != -1) closeWake(h);
    }
}

bool Waker::prepare(bool forRead) {
    std::lock_guard lock(mu_);
    intptr_t& h = h_[forRead ? 0 : 1];
    if (h == -1) h = openWake();
    if (h == -1) return false;
    waiting_[forRead ? 0 : 1].fetch_add(1);
    return true;
}

int Waker::wait(intptr_t fd, bool forRead, int timeoutMs) {
    intptr_t h;
    {
        std::lock_guard lock(mu_);
        h = h_[forRead ? 0 : 1];
    }
    pollfd p[2] = {{static_cast<int>(fd), static_cast<short>(forRead ? POLLIN : POLLOUT), 0},
                   {h == -1 ? -1 : readEnd(h), POLLIN, 0}};
    const int n = ::poll(p, h == -1 ? 1 : 2, timeoutMs);
    if (n < 0) return errno == EINTR ? woken : errno;
    if (n == 0) return timedOut;
    if (h != -1 && p[1].revents != 0) {
        uint64_t buf[8];
        while (::read(readEnd(h), buf, sizeof buf) > 0) {
        }
        return woken;
    }
    return ready;
}

void Waker::wake() {
    if (waiting_[0].load() == 0 && waiting_[1].load() == 0) return;
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; i++) {
        const intptr_t h = h_[i];
        if (h == -1 || waiting_[i].load() == 0) continue;
        const uint64_t one = 1;
        // A full pipe or counter already wakes the waiter.
        [[maybe_unused]] const ssize_t n = ::write(writeEnd(h), &one, sizeof one);
    }
}

}  // namespace vq::platform
