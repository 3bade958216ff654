// The wake descriptor on POSIX systems: an eventfd on Linux, else a pipe;
// a wake makes it readable.
#ifdef __linux__
#include <sys/eventfd.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include "platform/socket.h"

namespace vq::platform::sys {

// The descriptor to poll and, for a pipe, the one to write, packed into one
// value: eventfd uses the same descriptor for both.
#ifdef __linux__
intptr_t openWake() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? -1 : fd;
}
socket_t wakeEnd(intptr_t h) {
    return static_cast<int>(h);
}
static int writeEnd(intptr_t h) {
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
socket_t wakeEnd(intptr_t h) {
    return static_cast<int>(h & 0xffffffff);
}
static int writeEnd(intptr_t h) {
    return static_cast<int>(h >> 32);
}
void closeWake(intptr_t h) {
    ::close(wakeEnd(h));
    ::close(writeEnd(h));
}
#endif

void signalWake(intptr_t h) {
    const uint64_t one = 1;
    // A full pipe or counter already wakes the waiter.
    [[maybe_unused]] const ssize_t n = ::write(writeEnd(h), &one, sizeof one);
}

void drainWake(intptr_t h) {
    uint64_t buf[8];
    while (::read(wakeEnd(h), buf, sizeof buf) > 0) {
    }
}

}  // namespace vq::platform::sys
