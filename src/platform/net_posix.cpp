// The socket calls of socket.h on POSIX systems: errno, poll(), and
// descriptors made non-blocking and close-on-exec at once.
#include <sys/uio.h>
#include <unistd.h>

#include "platform/socket.h"
#include "platform/syserr.h"

namespace vq::platform::sys {

// POSIX sockets need no process-wide setup, so there is nothing to do here.
void start() {}

// errno belongs to the calling thread and the next failing call may overwrite it, so read it
// straight after the call that failed.
int lastError() {
    return errno;
}

std::string errorText(int err) {
    return sysErrorText(err);
}

// POSIX lets the two codes differ, so both are tested.
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

bool interrupted(int err) {
    return err == EINTR;
}

// EAI_SYSTEM means that the reason is in errno, which must still be untouched here. Other resolver
// codes have a numbering of their own, so sysErrorText would misread them.
std::string resolverErrorText(int rc) {
    return rc == EAI_SYSTEM ? sysErrorText(errno) : std::string(gai_strerror(rc));
}

int poll(pollfd_t* fds, size_t n, int timeoutMs) {
    return ::poll(fds, n, timeoutMs);
}

socket_t newSocket(int family, int type) {
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void closeSocket(socket_t s) {
    ::close(s);
}

void shutdownOnClose(socket_t s) {
    // The peer sees the end at once, even while a call in another thread
    // still holds the descriptor and keeps it from being released.
    ::shutdown(s, SHUT_RDWR);
}

// Gives 0 or the errno value itself, unlike the raw call's -1; setOption does the same.
int shutdownWrite(socket_t s) {
    return ::shutdown(s, SHUT_WR) == 0 ? 0 : errno;
}

int setOption(socket_t s, int level, int name, int value) {
    return ::setsockopt(s, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

void beforeBind(socket_t s, int type) {
    // A restarted listener takes its port back while connections of the
    // last one are still in TIME_WAIT.
    if (type == SOCK_STREAM) setOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

// A non-blocking connect usually reports EINPROGRESS. After EINTR the attempt also goes on in the
// background, so both cases wait for its end instead of calling connect again.
int connect(socket_t s, const sockaddr_storage& to, socklen_t len, Clock::duration within) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), len) == 0) return 0;
    int err = errno;
    if (err != EINPROGRESS && err != EINTR) return err;
    std::atomic<int64_t> deadline{ticks(Clock::now() + within)};
    err = waitReady(s, false, deadline);
    if (err == 0) {
        // Readiness only says that the attempt is over. SO_ERROR then replaces the 0 in err with
        // the outcome: 0 if connected, ECONNREFUSED if refused. A failed wait skips this and is
        // returned as it is.
        socklen_t n = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n);
    }
    return err;
}

// Linux does not pass the listener's non-blocking mode on to accepted sockets, so the flags are
// asked for again.
socket_t accept(socket_t s, sockaddr_storage* from, socklen_t* len) {
    return ::accept4(s, reinterpret_cast<sockaddr*>(from), len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// Besides exhausted descriptors and buffers, Linux reports network errors already pending on the
// new connection through accept. They concern that one connection, not the listener. Codes such as
// EBADF or EINVAL fall to the default.
bool temporaryAcceptError(int err) {
    switch (err) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case EINTR:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Stops at the first option that fails; those set before it stay in force. With 30 seconds,
// probing starts after 30 idle seconds and repeats every 30.
Status setKeepAlive(socket_t s, std::chrono::seconds idle) {
    const int secs = static_cast<int>(idle.count());
    int err = setOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (err == 0) err = setOption(s, IPPROTO_TCP, TCP_KEEPIDLE, secs);
    if (err == 0) err = setOption(s, IPPROTO_TCP, TCP_KEEPINTVL, secs);
    if (err != 0) return errorf("set keep-alive: {}", errorText(err));
    return ok();
}

Status setUserTimeout(socket_t s, std::chrono::milliseconds limit) {
    if (const int err =
            setOption(s, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limit.count())))
        return errorf("set user timeout: {}", errorText(err));
    return ok();
}

// 0 means the end of the stream, but an empty buf would give 0 as well.
ssize_t recv(socket_t s, std::span<uint8_t> buf) {
    return ::recv(s, buf.data(), buf.size(), 0);
}

// Without MSG_NOSIGNAL, sending to a peer that is gone would raise SIGPIPE, which ends the process
// by default; now it fails with EPIPE.
ssize_t send(socket_t s, std::span<const uint8_t> data) {
    return ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
}

// Takes at most maxPieces pieces, the size of iov, and the system may accept only part of those.
// Callers must go on from the returned byte count.
ssize_t sendPieces(socket_t s, std::span<const std::span<const uint8_t>> pieces) {
    iovec iov[maxPieces];
    size_t n = 0;
    for (const auto& p : pieces.first(std::min(pieces.size(), maxPieces))) {
        iov[n].iov_base = const_cast<uint8_t*>(p.data());
        iov[n].iov_len = p.size();
        n++;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    return ::sendmsg(s, &mh, MSG_NOSIGNAL);
}

// len goes in as the room in from and comes back as the address's real size. A datagram longer
// than buf loses its tail.
ssize_t recvFrom(socket_t s, std::span<uint8_t> buf, sockaddr_storage* from, socklen_t* len) {
    return ::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), len);
}

ssize_t sendTo(socket_t s, std::span<const uint8_t> data, const sockaddr_storage& to,
               socklen_t len) {
    return ::sendto(s, data.data(), data.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), len);
}

}  // namespace vq::platform::sys
