// socket: what the socket kinds of net.h and the poller share inside the
// platform layer, written once for both systems: the descriptor bookkeeping
// (SocketCore), the wake of blocked calls (Waker), the wait until a socket is
// ready, address conversion and name resolution. Under them, namespace sys
// holds the few calls that differ between POSIX and Winsock; net_posix.cpp
// and net_windows.cpp (wake_posix.cpp, wake_windows.cpp for the wake
// descriptors) implement it. Internal to the platform layer.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/net.h"
#include "util/result.h"

namespace vq::platform {

// ---- The calls that differ per system ----
namespace sys {

#ifdef _WIN32
using socket_t = SOCKET;
using pollfd_t = WSAPOLLFD;
constexpr socket_t invalidSocket = INVALID_SOCKET;
constexpr short pollRead = POLLRDNORM;
constexpr short pollWrite = POLLWRNORM;
constexpr int timedOut = WSAETIMEDOUT;
constexpr int invalidArgument = WSAEINVAL;
// No AI_ADDRCONFIG: Windows counts no loopback address as configured, so
// "localhost" would not resolve on a machine without a network.
constexpr int resolverFlags = 0;
#else
using socket_t = int;
using pollfd_t = ::pollfd;
constexpr socket_t invalidSocket = -1;
constexpr short pollRead = POLLIN;
constexpr short pollWrite = POLLOUT;
constexpr int timedOut = ETIMEDOUT;
constexpr int invalidArgument = EINVAL;
constexpr int resolverFlags = AI_ADDRCONFIG;
#endif

inline socket_t native(intptr_t fd) {
    return static_cast<socket_t>(fd);
}

// Starts the socket library once per process (Winsock); nothing on POSIX.
void start();
// The error of the socket call that just failed (errno, WSAGetLastError).
int lastError();
// Its text as the Linux build words it ("connection refused").
std::string errorText(int err);
// The call would have to wait: come back when the socket is ready.
bool wouldBlock(int err);
// A signal interrupted the call: make it again at once.
bool interrupted(int err);
// The resolver's text for a getaddrinfo result.
std::string resolverErrorText(int rc);

// poll() over the sockets: how many are ready, 0 when the timeout passed
// first (-1: no limit), -1 on failure (lastError).
int poll(pollfd_t* fds, size_t n, int timeoutMs);

// A new non-blocking socket that child processes do not inherit;
// invalidSocket on failure (lastError).
socket_t newSocket(int family, int type);
void closeSocket(socket_t s);
// What SocketCore::close does to the socket before the calls still using it
// have left (see the two implementations for why they differ).
void shutdownOnClose(socket_t s);
// Closes the sending direction: 0 or an error.
int shutdownWrite(socket_t s);
// An integer or boolean socket option: 0 or an error.
int setOption(socket_t s, int level, int name, int value);
// What a socket of the type needs before it binds a local address.
void beforeBind(socket_t s, int type);
// Connects a new socket within the time: 0, timedOut, or another error.
int connect(socket_t s, const sockaddr_storage& to, socklen_t len, Clock::duration within);
// The next connection, non-blocking and not inherited; invalidSocket on
// failure (lastError).
socket_t accept(socket_t s, sockaddr_storage* from, socklen_t* len);
// Accept failures that pass, such as a connection aborted before it was
// taken or no descriptor to spare.
bool temporaryAcceptError(int err);
Status setKeepAlive(socket_t s, std::chrono::seconds idle);
// The bytes taken and not sent yet, and all bytes acknowledged so far;
// false where the system does not tell (sendbacklog_posix.cpp on Linux).
bool sendBacklog(socket_t s, size_t* unsent, uint64_t* acked);
Status setUserTimeout(socket_t s, std::chrono::milliseconds limit);

// Bytes moved at once, or -1 (lastError). None waits; none raises SIGPIPE.
ssize_t recv(socket_t s, std::span<uint8_t> buf);
ssize_t send(socket_t s, std::span<const uint8_t> data);
// Sends the pieces in order, as far as the socket takes them.
constexpr size_t maxPieces = 8;
ssize_t sendPieces(socket_t s, std::span<const std::span<const uint8_t>> pieces);
// A datagram longer than buf is cut to its first part, as on Linux.
ssize_t recvFrom(socket_t s, std::span<uint8_t> buf, sockaddr_storage* from, socklen_t* len);
ssize_t sendTo(socket_t s, std::span<const uint8_t> data, const sockaddr_storage& to,
               socklen_t len);

// Wake descriptors: a wake makes one readable until it is drained. -1 when
// none can be made.
intptr_t openWake();
void closeWake(intptr_t h);
socket_t wakeEnd(intptr_t h);  // the descriptor to poll for reading
void signalWake(intptr_t h);
void drainWake(intptr_t h);

}  // namespace sys

// ---- Written once on top of them ----

Error closedError();

constexpr int64_t ticks(Deadline d) {
    return d.time_since_epoch().count();
}

// A wait's limit in milliseconds for poll(): -1 for none, at most a day.
inline int pollTimeout(std::chrono::milliseconds ms) {
    return ms.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(ms.count(), 86400000));
}

// Wakes the calls blocked on one socket object when it is closed or its
// deadlines change, so that they look again at once. Each direction (reading
// or accepting; writing) gets a wake descriptor of its own when a call first
// blocks in it; the descriptors live as long as the object.
class Waker {
public:
    Waker() = default;
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    enum : int { ready = 0, woken = -1, timedOut = -2 };
    // Starts a wait in the direction; call before reading the state that
    // wake() announces, and end it with finish(). False when the system has
    // no descriptor to spare: wait() then sees only the socket and the
    // timeout, and finish() is not called.
    bool prepare(bool forRead);
    void finish(bool forRead) { waiting_[forRead ? 0 : 1].fetch_sub(1); }
    // Waits until the socket is ready to read (or accept) or, with !forRead,
    // to write; until timeoutMs passes (-1: no limit) or wake() is called.
    // Returns ready, woken, timedOut or a system error code.
    int wait(intptr_t fd, bool forRead, int timeoutMs);
    // Any thread. Costs nothing while no call waits.
    void wake();
    // Wakes the calls waiting in one direction only.
    void wake(bool forRead);

private:
    std::mutex mu_;
    intptr_t h_[2] = {-1, -1};  // reading, writing
    std::atomic<int> waiting_[2] = {0, 0};
};

// Descriptor bookkeeping shared by every socket kind.
class SocketCore {
public:
    explicit SocketCore(intptr_t fd) : fd_(fd) {}
    ~SocketCore();
    SocketCore(const SocketCore&) = delete;
    SocketCore& operator=(const SocketCore&) = delete;

    // Registers a call that uses the descriptor; false once closed.
    bool enter();
    void leave();
    // Marks the socket closed, wakes blocked calls, and releases the
    // descriptor now or when the last call leaves.
    void close();
    bool closed() const { return closed_.load(); }
    intptr_t fd() const { return fd_; }
    sys::socket_t sock() const { return sys::native(fd_); }
    // Sets the read or write deadline (Clock ticks since the epoch; 0: none)
    // and wakes the calls blocked in that direction when it came nearer, so
    // that it applies to them. A later deadline or none needs no wake: a
    // blocked call looks at the deadline again when its old one passes.
    void setDeadline(bool forRead, int64_t ticks) {
        const int64_t old = (forRead ? readDeadline : writeDeadline).exchange(ticks);
        if (ticks != 0 && (old == 0 || ticks < old)) waker_.wake(forRead);
    }
    Waker* waker() { return &waker_; }
    // Runs fn(fd) unless the descriptor was released already; it is not
    // released while fn runs, so its number cannot have been reused.
    template <class F>
    bool withDescriptor(F&& fn) {
        std::lock_guard lock(mu_);
        if (released_) return false;
        fn(fd_);
        return true;
    }

    std::atomic<int64_t> readDeadline{0};  // Clock ticks since epoch; 0: none
    std::atomic<int64_t> writeDeadline{0};

private:
    std::mutex mu_;
    intptr_t fd_;
    int active_ = 0;
    bool released_ = false;
    std::atomic<bool> closed_{false};
    Waker waker_;
};

// Holds a SocketCore call open for the life of a scope.
class Use {
public:
    explicit Use(SocketCore& c) : c_(c), ok_(c.enter()) {}
    ~Use() {
        if (ok_) c_.leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }

private:
    SocketCore& c_;
    bool ok_;
};

// Waits until the socket is ready to read (or accept) or, with !forRead, to
// write, or the deadline passes; with a core, a wake of the socket object
// (closed, deadline changed) ends the wait too. Returns 0 when ready or
// woken (the caller looks again), sys::timedOut when the deadline passed,
// else a system error.
int waitReady(intptr_t fd, bool forRead, const std::atomic<int64_t>& deadline,
              SocketCore* core = nullptr);

// Makes a call on a non-blocking socket until it does not have to wait:
// again at once after a signal, and after a wait until the socket is ready
// (forRead: to read or accept; else to write) when it would block. With
// waitFirst it waits before the first call, but then only as a guess: a
// deadline that ends that wait does not keep the call from being made. call
// returns a count (>= 0) or -1 (sys::lastError). A call that moved bytes
// returns their count even if the socket was closed meanwhile; otherwise it
// fails with Closed once the socket is closed, with Timeout "<what>: i/o timeout" when its deadline
// passes, else with "<what>: <the system's text>", and when the call itself
// failed so, with its error code in *failed.
template <class What, class Call>
Result<size_t> retry(SocketCore& core, bool forRead, bool waitFirst, const What& what, Call&& call,
                     int* failed = nullptr) {
    const std::atomic<int64_t>& deadline = forRead ? core.readDeadline : core.writeDeadline;
    bool guess = waitFirst, wait = false;
    for (;;) {
        if (guess || wait) {
            const int err = waitReady(core.fd(), forRead, deadline, &core);
            if (core.closed()) return closedError();
            if (err == sys::timedOut && wait)
                return makeError(Error::Timeout, what() + ": i/o timeout");
            if (err != 0 && err != sys::timedOut)
                return wrap(what(), errorf("{}", sys::errorText(err)));
            guess = wait = false;
        }
        const ssize_t n = call();
        const int err = n < 0 ? sys::lastError() : 0;
        // Bytes that moved count also when the socket was closed meanwhile:
        // what a write handed over is on its way (the peer may have read it
        // already), what a read took is the caller's.
        if (n > 0) return static_cast<size_t>(n);
        if (core.closed()) return closedError();
        if (n == 0) return size_t{0};
        if (sys::interrupted(err)) continue;
        if (!sys::wouldBlock(err)) {
            if (failed != nullptr) *failed = err;
            return wrap(what(), errorf("{}", sys::errorText(err)));
        }
        wait = true;
    }
}

// A socket address as IP text and port; IPv4-mapped IPv6 addresses as IPv4.
Addr sockaddrToAddr(const sockaddr_storage& ss);
Addr localOf(sys::socket_t s);
Addr peerOf(sys::socket_t s);

struct Resolved {
    std::vector<sockaddr_storage> addrs;
    std::vector<socklen_t> lens;
};
// Resolves host and port; numeric hosts are not looked up. An empty host
// gives the wildcard address when passive, else the loopback address.
Result<Resolved> resolve(const std::string& host, const std::string& port, int socktype,
                         bool passive);

// A socket of the type bound to a local address; the wildcard address
// takes IPv4 and IPv6 alike where the system allows.
Result<sys::socket_t> bindLocal(std::string_view addr, int type, const char* what);

// Runs fn(fd) on the descriptor of an open socket; fn returns 0 or a system
// error, which fails as "<what>: <its text>".
template <class F>
Status onOpenDescriptor(SocketCore& core, const char* what, F&& fn) {
    if (core.closed()) return closedError();
    int err = 0;
    if (!core.withDescriptor([&](intptr_t fd) { err = fn(fd); })) return closedError();
    if (err != 0) return errorf("{}: {}", what, sys::errorText(err));
    return ok();
}

// Closes a socket that has not been handed to a socket object yet.
struct SocketGuard {
    sys::socket_t s;
    ~SocketGuard() {
        if (s != sys::invalidSocket) sys::closeSocket(s);
    }
};

}  // namespace vq::platform
