// POSIX sockets: non-blocking descriptors, poll() for deadlines, and a wake
// descriptor per socket object (wake_posix.cpp) that ends calls blocked in
// other threads when the object is closed or its deadlines change.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/syserr.h"

namespace vq::platform {
namespace {

constexpr int64_t ticks(Deadline d) {
    return d.time_since_epoch().count();
}

std::string errnoText(int err) {
    return sysErrorText(err);
}

Error closedError() {
    return makeError(Error::Closed, "use of closed network connection");
}

Addr sockaddrToAddr(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
        return Addr{buf, ntohs(sin.sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
        }
        return Addr{buf, ntohs(sin6.sin6_port)};
    }
    return Addr{};
}

Addr localOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
    return sockaddrToAddr(ss);
}

Addr peerOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
    return sockaddrToAddr(ss);
}

// Waits until the descriptor is ready for events or the deadline passes; a
// wake of the socket object (closed, deadline changed) ends the wait too.
// Returns 0 when ready or woken (the caller looks again), ETIMEDOUT when the
// deadline passed, else an errno.
int waitReady(int fd, short events, const std::atomic<int64_t>& deadline,
              SocketCore* core = nullptr) {
    // A deadline that has passed needs neither a wait nor a wake descriptor:
    // the relay's event loop reads so on thousands of connections.
    if (const int64_t d = deadline.load(); d != 0 && Deadline(Clock::duration(d)) <= Clock::now())
        return ETIMEDOUT;
    Waker* waker = core != nullptr ? core->waker() : nullptr;
    const bool forRead = events == POLLIN;
    // Before the deadline and the closed state are read: a change after
    // this point wakes the wait.
    if (waker != nullptr && !waker->prepare(forRead)) waker = nullptr;
    struct finish {
        Waker* w;
        bool forRead;
        ~finish() {
            if (w != nullptr) w->finish(forRead);
        }
    } done{waker, forRead};
    if (core != nullptr && core->closed()) return 0;
    for (;;) {
        int timeoutMs = -1;
        if (const int64_t d = deadline.load(); d != 0) {
            const auto left = Deadline(Clock::duration(d)) - Clock::now();
            if (left <= Clock::duration::zero()) return ETIMEDOUT;
            timeoutMs = static_cast<int>(std::min<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
        }
        if (waker != nullptr) {
            const int r = waker->wait(fd, forRead, timeoutMs);
            if (r == Waker::ready || r == Waker::woken) return 0;
            if (r == Waker::timedOut) continue;
            return r;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

struct Resolved {
    std::vector<sockaddr_storage> addrs;
    std::vector<socklen_t> lens;
};

// Resolves host and port; numeric hosts are not looked up. An empty host
// gives the wildcard address when passive, else the loopback address.
Result<Resolved> resolve(const std::string& host, const std::string& port, int socktype,
                         bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
    if (passive && host.empty()) hints.ai_family = AF_INET6;  // dual stack, see listen
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 && passive && host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 on this machine
        const int rc4 = getaddrinfo(nullptr, port.c_str(), &hints, &res);
        if (rc4 != 0) return errorf("lookup port {}: {}", port, gai_strerror(rc4));
    } else if (rc != 0) {
        const std::string what = host.empty() ? "port " + port : host;
        const std::string why =
            rc == EAI_SYSTEM ? sysErrorText(errno) : std::string(gai_strerror(rc));
        return errorf("lookup {}: {}", what, why);
    }
    Resolved out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out.addrs.push_back(ss);
        out.lens.push_back(ai->ai_addrlen);
    }
    freeaddrinfo(res);
    if (out.addrs.empty()) return errorf("lookup {}: no suitable address", host);
    return out;
}

Result<Resolved> resolveAddr(std::string_view addr, int socktype, bool passive) {
    auto hp = splitHostPort(addr);
    if (!hp) return hp.error();
    return resolve(hp->host, hp->port, socktype, passive);
}

int newSocket(int family, int type) {
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Closes a descriptor that has not been handed to a socket object yet.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

bool temporaryAcceptErrno(int err) {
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

}  // namespace

// ---- SocketCore ----

SocketCore::~SocketCore() {
    if (!released_) ::close(static_cast<int>(fd_));
}

bool SocketCore::enter() {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    active_++;
    return true;
}

void SocketCore::leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0 && closed_.load() && !released_) {
        ::close(static_cast<int>(fd_));
        released_ = true;
    }
}

void SocketCore::close() {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
    // The peer sees the end at once, even while a call still holds the
    // descriptor; the wake ends such calls.
    ::shutdown(static_cast<int>(fd_), SHUT_RDWR);
    waker_.wake();
    if (active_ == 0) {
        ::close(static_cast<int>(fd_));
        released_ = true;
    }
}

namespace {
// Holds a SocketCore call open for the life of a scope.
class Use {
public:
    explicit Use(SocketCore& c) : c_(c), ok_(c.enter()) {}
    ~Use() {
        if (ok_) c_.leave();
    }
    explicit operator bool() const { return ok_; }

private:
    SocketCore& c_;
    bool ok_;
};
}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(intptr_t fd, std::string local, std::string remote)
    : core_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
    const auto what = [&] { return "read tcp " + local_ + "->" + remote_; };
    Use use(core_);
    if (!use) return closedError();
    const int fd = static_cast<int>(core_.fd());
    // A read that got less than it asked for found the socket drained; the
    // next one most likely finds it empty, so it waits first and saves the
    // empty read (a message-sized exchange then costs two calls, not three).
    // That first wait is only a guess: when it ends at the deadline, the
    // bytes already there are still read, so a deadline that has passed
    // never hides them (the relay's event loop reads so without waiting).
    bool guess = drained_.load(std::memory_order_relaxed);
    bool wait = false;
    for (;;) {
        if (guess || wait) {
            const int err = waitReady(fd, POLLIN, core_.readDeadline, &core_);
            if (core_.closed()) return closedError();
            if (err == ETIMEDOUT && wait)
                return makeError(Error::Timeout, what() + ": i/o timeout");
            if (err != 0 && err != ETIMEDOUT) return wrap(what(), errorf("{}", errnoText(err)));
            guess = wait = false;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (core_.closed()) return closedError();
        if (n > 0) {
            drained_.store(static_cast<size_t>(n) < buf.size(), std::memory_order_relaxed);
            return static_cast<size_t>(n);
        }
        if (n == 0) return makeError(Error::Eof, "EOF");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return wrap(what(), errorf("{}", errnoText(errno)));
        wait = true;
    }
}

Status TcpConn::write(std::span<const uint8_t> data) {
    const auto what = [&] { return "write tcp " + local_ + "->" + remote_; };
    Use use(core_);
    if (!use) return closedError();
    const int fd = static_cast<int>(core_.fd());
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (core_.closed()) return closedError();
        if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return wrap(what(), errorf("{}", errnoText(errno)));
        const int err = waitReady(fd, POLLOUT, core_.writeDeadline, &core_);
        if (core_.closed()) return closedError();
        if (err == ETIMEDOUT) return makeError(Error::Timeout, what() + ": i/o timeout");
        if (err != 0) return wrap(what(), errorf("{}", errnoText(err)));
    }
    return ok();
}

Result<size_t> TcpConn::tryWrite(std::span<const std::span<const uint8_t>> parts) {
    Use use(core_);
    if (!use) return closedError();
    const int fd = static_cast<int>(core_.fd());
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    size_t off = 0;
    while (off < total) {
        constexpr int maxParts = 8;
        iovec iov[maxParts];
        int n = 0;
        size_t skip = off;
        for (const auto& p : parts) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            if (n == maxParts) break;
            iov[n].iov_base = const_cast<uint8_t*>(p.data() + skip);
            iov[n].iov_len = p.size() - skip;
            skip = 0;
            n++;
        }
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(n);
        const ssize_t k = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (core_.closed()) return closedError();
        if (k >= 0) {
            off += static_cast<size_t>(k);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return wrap("write tcp " + local_ + "->" + remote_, errorf("{}", errnoText(errno)));
    }
    return off;
}

void TcpConn::close() {
    core_.close();
}

void TcpConn::setReadDeadline(Deadline d) {
    core_.readDeadline = ticks(d);
    core_.deadlineChanged();
}
void TcpConn::setWriteDeadline(Deadline d) {
    core_.writeDeadline = ticks(d);
    core_.deadlineChanged();
}

Status TcpConn::setNoDelay(bool on) {
    Use use(core_);
    if (!use) return closedError();
    int v = on ? 1 : 0;
    if (setsockopt(static_cast<int>(core_.fd()), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        return errorf("set no-delay: {}", errnoText(errno));
    }
    return ok();
}

Status TcpConn::setKeepAlive(std::chrono::seconds idle) {
    Use use(core_);
    if (!use) return closedError();
    const int fd = static_cast<int>(core_.fd());
    int on = 1;
    int secs = static_cast<int>(idle.count());
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
        return errorf("set keep-alive: {}", errnoText(errno));
    }
    return ok();
}

Status TcpConn::setUserTimeout(std::chrono::milliseconds limit) {
    Use use(core_);
    if (!use) return closedError();
    unsigned int ms = static_cast<unsigned int>(limit.count());
    if (setsockopt(static_cast<int>(core_.fd()), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) !=
        0) {
        return errorf("set user timeout: {}", errnoText(errno));
    }
    return ok();
}

Status TcpConn::closeWrite() {
    Use use(core_);
    if (!use) return closedError();
    if (::shutdown(static_cast<int>(core_.fd()), SHUT_WR) != 0) {
        return errorf("shutdown: {}", errnoText(errno));
    }
    return ok();
}

Result<TcpConnPtr> dialTcp(std::string_view addr, std::chrono::milliseconds timeout) {
    const std::string what = "dial tcp " + std::string(addr);
    auto hp = splitHostPort(addr);
    if (!hp) return wrap("dial tcp", hp.error());
    auto res = resolve(hp->host.empty() ? "localhost" : hp->host, hp->port, SOCK_STREAM, false);
    if (!res) return wrap("dial tcp", res.error());
    const Deadline end = Clock::now() + timeout;
    Error last;
    const size_t count = res->addrs.size();
    for (size_t i = 0; i < count; i++) {
        const auto& ss = res->addrs[i];
        const Addr target = sockaddrToAddr(ss);
        const std::string whatAddr = "dial tcp " + target.str();
        // Each remaining address gets an equal share of the time left, but
        // at least two seconds where the total allows.
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            last = makeError(Error::Timeout, whatAddr + ": i/o timeout");
            break;
        }
        auto share = left / static_cast<int64_t>(count - i);
        if (share < std::chrono::seconds(2))
            share = std::min<Clock::duration>(left, std::chrono::seconds(2));
        const int fd = newSocket(ss.ss_family, SOCK_STREAM);
        if (fd < 0) {
            last = errorf("{}: socket: {}", whatAddr, errnoText(errno));
            continue;
        }
        FdGuard guard{fd};
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), res->lens[i]);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS || err == EINTR) {
            std::atomic<int64_t> dl{ticks(Clock::now() + share)};
            err = waitReady(fd, POLLOUT, dl);
            if (err == 0) {
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == ETIMEDOUT) {
            last = makeError(Error::Timeout, whatAddr + ": i/o timeout");
            continue;
        }
        if (err != 0) {
            last = errorf("{}: {}", whatAddr, errnoText(err));
            continue;
        }
        guard.fd = -1;
        return std::make_shared<TcpConn>(fd, localOf(fd).str(), peerOf(fd).str());
    }
    return last;
}

namespace {

// A socket of the type bound to a local address; the wildcard address
// takes IPv4 and IPv6 alike where the system allows.
Result<int> bindLocal(std::string_view addr, int type, const char* what) {
    auto res = resolveAddr(addr, type, true);
    if (!res) return wrap(what, res.error());
    const auto& ss = res->addrs[0];
    const int fd = newSocket(ss.ss_family, type);
    if (fd < 0) return errorf("{} {}: socket: {}", what, addr, errnoText(errno));
    int on = 1, off = 0;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), res->lens[0]) != 0) {
        const int err = errno;
        ::close(fd);
        return errorf("{} {}: {}", what, addr, errnoText(err));
    }
    return fd;
}

}  // namespace

// ---- Listener ----

Listener::Listener(intptr_t fd, Addr addr) : core_(fd), addr_(std::move(addr)) {}

Result<TcpConnPtr> Listener::accept() {
    Use use(core_);
    if (!use) return closedError();
    const int fd = static_cast<int>(core_.fd());
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int c =
            ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (core_.closed()) {
            if (c >= 0) ::close(c);
            return closedError();
        }
        if (c >= 0) return std::make_shared<TcpConn>(c, localOf(c).str(), sockaddrToAddr(ss).str());
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            std::atomic<int64_t> none{0};
            const int werr = waitReady(fd, POLLIN, none, &core_);
            if (core_.closed()) return closedError();
            if (werr != 0) return errorf("accept tcp {}: {}", addr_.str(), errnoText(werr));
            continue;
        }
        Error e = errorf("accept tcp {}: {}", addr_.str(), errnoText(err));
        if (temporaryAcceptErrno(err)) e.code = Error::Temporary;
        return e;
    }
}

void Listener::close() {
    core_.close();
}

Result<ListenerPtr> listenTcp(std::string_view addr) {
    auto fd = bindLocal(addr, SOCK_STREAM, "listen tcp");
    if (!fd) return fd.error();
    if (::listen(*fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(*fd);
        return errorf("listen tcp {}: {}", addr, errnoText(err));
    }
    return std::make_shared<Listener>(*fd, localOf(*fd));
}

// ---- UdpSocket ----

UdpSocket::UdpSocket(intptr_t fd, Addr local, Addr peer)
    : core_(fd), local_(std::move(local)), peer_(std::move(peer)) {}

Status UdpSocket::send(std::span<const uint8_t> data) {
    Use use(core_);
    if (!use) return closedError();
    for (;;) {
        const ssize_t n =
            ::send(static_cast<int>(core_.fd()), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return ok();
        if (errno == EINTR) continue;
        return errorf("write udp {}->{}: {}", local_.str(), peer_.str(), errnoText(errno));
    }
}

Status UdpSocket::sendTo(std::span<const uint8_t> data, const Addr& to) {
    Use use(core_);
    if (!use) return closedError();
    auto res = resolve(to.ip, std::to_string(to.port), SOCK_DGRAM, false);
    if (!res) return wrap("write udp", res.error());
    for (;;) {
        const ssize_t n =
            ::sendto(static_cast<int>(core_.fd()), data.data(), data.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&res->addrs[0]), res->lens[0]);
        if (n >= 0) return ok();
        if (errno == EINTR) continue;
        return errorf("write udp {}->{}: {}", local_.str(), to.str(), errnoText(errno));
    }
}

Result<UdpSocket::From> UdpSocket::recvFrom(std::span<uint8_t> buf) {
    const auto what = [&] { return "read udp " + local_.str(); };
    Use use(core_);
    if (!use) return closedError();
    const int fd = static_cast<int>(core_.fd());
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (core_.closed()) return closedError();
        if (n >= 0) return From{static_cast<size_t>(n), sockaddrToAddr(ss)};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return wrap(what(), errorf("{}", errnoText(errno)));
        const int err = waitReady(fd, POLLIN, core_.readDeadline, &core_);
        if (core_.closed()) return closedError();
        if (err == ETIMEDOUT) return makeError(Error::Timeout, what() + ": i/o timeout");
        if (err != 0) return wrap(what(), errorf("{}", errnoText(err)));
    }
}

Result<size_t> UdpSocket::recv(std::span<uint8_t> buf) {
    auto r = recvFrom(buf);
    if (!r) return r.error();
    return r->n;
}

void UdpSocket::setReadDeadline(Deadline d) {
    core_.readDeadline = ticks(d);
    core_.deadlineChanged();
}
void UdpSocket::close() {
    core_.close();
}

Result<UdpSocketPtr> dialUdp(std::string_view addr) {
    const std::string what = "dial udp " + std::string(addr);
    auto hp = splitHostPort(addr);
    if (!hp) return wrap("dial udp", hp.error());
    auto res = resolve(hp->host.empty() ? "localhost" : hp->host, hp->port, SOCK_DGRAM, false);
    if (!res) return wrap("dial udp", res.error());
    const auto& ss = res->addrs[0];
    const int fd = newSocket(ss.ss_family, SOCK_DGRAM);
    if (fd < 0) return errorf("{}: socket: {}", what, errnoText(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), res->lens[0]) != 0) {
        const int err = errno;
        ::close(fd);
        return errorf("{}: {}", what, errnoText(err));
    }
    return std::make_shared<UdpSocket>(fd, localOf(fd), peerOf(fd));
}

Result<UdpSocketPtr> listenUdp(std::string_view addr) {
    auto fd = bindLocal(addr, SOCK_DGRAM, "listen udp");
    if (!fd) return fd.error();
    return std::make_shared<UdpSocket>(*fd, localOf(*fd), Addr{});
}

}  // namespace vq::platform
