// TCP connections and listeners of net.h on every system: non-blocking
// sockets, a wait until ready (socket.h) whenever a call would block, and the
// socket object's wake for close() and new deadlines.
#include <algorithm>

#include "platform/socket.h"

namespace vq::platform {

// ---- TcpConn ----

TcpConn::TcpConn(intptr_t fd, std::string local, std::string remote)
    : core_(std::make_unique<SocketCore>(fd)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

TcpConn::~TcpConn() = default;

Result<size_t> TcpConn::read(std::span<uint8_t> buf) {
    Use use(*core_);
    if (!use) return closedError();
    const sys::socket_t s = core_->sock();
    // A read that got less than it asked for found the socket drained; the
    // next one most likely finds it empty, so it waits first and saves the
    // empty read (a message-sized exchange then costs two calls, not three).
    // That first wait is only a guess: when it ends at the deadline, the
    // bytes already there are still read, so a deadline that has passed
    // never hides them (the relay's event loop reads so without waiting).
    auto n = retry(
        *core_, true, drained_.load(std::memory_order_relaxed),
        [&] { return "read tcp " + local_ + "->" + remote_; }, [&] { return sys::recv(s, buf); });
    if (!n) return n.error();
    if (*n == 0) return makeError(Error::Eof, "EOF");
    drained_.store(*n < buf.size(), std::memory_order_relaxed);
    return *n;
}

size_t TcpConn::tryRead(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    Use use(*core_);
    if (!use) return 0;
    for (;;) {
        const ssize_t n = sys::recv(core_->sock(), buf);
        if (n < 0 && sys::interrupted(sys::lastError())) continue;
        // What was taken is the caller's, closed meanwhile or not.
        if (n > 0) {
            drained_.store(static_cast<size_t>(n) < buf.size(), std::memory_order_relaxed);
            return static_cast<size_t>(n);
        }
        // Nothing there: the next read waits first (see read()).
        if (n < 0) drained_.store(true, std::memory_order_relaxed);
        return 0;
    }
}

Status TcpConn::write(std::span<const uint8_t> data) {
    Use use(*core_);
    if (!use) return closedError();
    const sys::socket_t s = core_->sock();
    size_t off = 0;
    while (off < data.size()) {
        auto n = retry(
            *core_, false, false, [&] { return "write tcp " + local_ + "->" + remote_; },
            [&] { return sys::send(s, data.subspan(off)); });
        if (!n) return n.error();
        off += *n;
    }
    return ok();
}

Result<size_t> TcpConn::tryWrite(std::span<const std::span<const uint8_t>> parts) {
    Use use(*core_);
    if (!use) return closedError();
    const sys::socket_t s = core_->sock();
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    size_t off = 0;
    while (off < total) {
        // What is left of the parts, at most maxPieces of them per call.
        std::span<const uint8_t> pieces[sys::maxPieces];
        size_t n = 0;
        size_t skip = off;
        for (const auto& p : parts) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            if (n == sys::maxPieces) break;
            pieces[n++] = p.subspan(skip);
            skip = 0;
        }
        const ssize_t k = sys::sendPieces(s, std::span(pieces, n));
        const int err = k < 0 ? sys::lastError() : 0;
        // What went counts, closed meanwhile or not; the next call tells.
        if (k > 0) {
            off += static_cast<size_t>(k);
            continue;
        }
        if (core_->closed()) {
            if (off > 0) break;
            return closedError();
        }
        if (k == 0) break;
        if (sys::interrupted(err)) continue;
        if (sys::wouldBlock(err)) break;
        return wrap("write tcp " + local_ + "->" + remote_, errorf("{}", sys::errorText(err)));
    }
    return off;
}

Status TcpConn::waitWritable(Deadline d) {
    const auto what = [&] { return "write tcp " + local_ + "->" + remote_; };
    Use use(*core_);
    if (!use) return closedError();
    const std::atomic<int64_t> limit{ticks(d)};
    // The deadline is this call's own. Where close() shuts the socket down
    // (POSIX), that ends the wait too, and a connection's writer, which
    // waits here often, keeps no wake descriptor for it.
#ifdef _WIN32
    SocketCore* wake = core_.get();
#else
    SocketCore* wake = nullptr;
#endif
    const int err = waitReady(core_->fd(), false, limit, wake);
    if (core_->closed()) return closedError();
    if (err == sys::timedOut) return makeError(Error::Timeout, what() + ": i/o timeout");
    if (err != 0) return wrap(what(), errorf("{}", sys::errorText(err)));
    return ok();
}

std::optional<Conn::SendBacklog> TcpConn::sendBacklog() {
    Use use(*core_);
    if (!use) return std::nullopt;
    SendBacklog b;
    if (!sys::sendBacklog(core_->sock(), &b.unsent, &b.acked)) return std::nullopt;
    return b;
}

void TcpConn::limitUnsent(size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
    Use use(*core_);
    if (!use) return;
    (void)sys::setOption(core_->sock(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                         static_cast<int>(std::min<size_t>(bytes, INT32_MAX)));
#else
    (void)bytes;  // Windows sizes a connection's send buffer by itself
#endif
}

Status TcpConn::limitSendBuffer(size_t bytes) {
    Use use(*core_);
    if (!use) return closedError();
    const int v = static_cast<int>(std::min<size_t>(bytes, INT32_MAX));
    if (const int err = sys::setOption(core_->sock(), SOL_SOCKET, SO_SNDBUF, v))
        return errorf("limit send buffer: {}", sys::errorText(err));
    return ok();
}

void TcpConn::close() {
    core_->close();
}

void TcpConn::setReadDeadline(Deadline d) {
    core_->setDeadline(true, ticks(d));
}

void TcpConn::setWriteDeadline(Deadline d) {
    core_->setDeadline(false, ticks(d));
}

Status TcpConn::setNoDelay(bool on) {
    Use use(*core_);
    if (!use) return closedError();
    if (const int err = sys::setOption(core_->sock(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0))
        return errorf("set no-delay: {}", sys::errorText(err));
    return ok();
}

Status TcpConn::setKeepAlive(std::chrono::seconds idle) {
    Use use(*core_);
    if (!use) return closedError();
    return sys::setKeepAlive(core_->sock(), idle);
}

Status TcpConn::setUserTimeout(std::chrono::milliseconds limit) {
    Use use(*core_);
    if (!use) return closedError();
    return sys::setUserTimeout(core_->sock(), limit);
}

Status TcpConn::closeWrite() {
    Use use(*core_);
    if (!use) return closedError();
    if (const int err = sys::shutdownWrite(core_->sock()))
        return errorf("shutdown: {}", sys::errorText(err));
    return ok();
}

Result<TcpConnPtr> dialTcp(std::string_view addr, std::chrono::milliseconds timeout) {
    auto hp = splitHostPort(addr);
    if (!hp) return wrap("dial tcp", hp.error());
    auto res = resolve(hp->host.empty() ? "localhost" : hp->host, hp->port, SOCK_STREAM, false);
    if (!res) return wrap("dial tcp", res.error());
    const Deadline end = Clock::now() + timeout;
    Error last;
    const size_t count = res->addrs.size();
    for (size_t i = 0; i < count; i++) {
        const auto& ss = res->addrs[i];
        const std::string what = "dial tcp " + sockaddrToAddr(ss).str();
        // Each remaining address gets an equal share of the time left, but
        // at least two seconds where the total allows.
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            last = makeError(Error::Timeout, what + ": i/o timeout");
            break;
        }
        auto share = left / static_cast<int64_t>(count - i);
        if (share < std::chrono::seconds(2))
            share = std::min<Clock::duration>(left, std::chrono::seconds(2));
        const sys::socket_t s = sys::newSocket(ss.ss_family, SOCK_STREAM);
        if (s == sys::invalidSocket) {
            last = errorf("{}: socket: {}", what, sys::errorText(sys::lastError()));
            continue;
        }
        SocketGuard guard{s};
        const int err = sys::connect(s, ss, res->lens[i], share);
        if (err == sys::timedOut) {
            last = makeError(Error::Timeout, what + ": i/o timeout");
            continue;
        }
        if (err != 0) {
            last = errorf("{}: {}", what, sys::errorText(err));
            continue;
        }
        guard.s = sys::invalidSocket;
        return std::make_shared<TcpConn>(static_cast<intptr_t>(s), localOf(s).str(),
                                         peerOf(s).str());
    }
    return last;
}

// ---- Listener ----

Listener::Listener(intptr_t fd, Addr addr)
    : core_(std::make_unique<SocketCore>(fd)), addr_(std::move(addr)) {}

Listener::~Listener() = default;

Result<TcpConnPtr> Listener::accept() {
    Use use(*core_);
    if (!use) return closedError();
    sockaddr_storage ss{};
    socklen_t len = 0;
    sys::socket_t c = sys::invalidSocket;
    int failed = 0;
    auto got = retry(
        *core_, true, false, [&] { return "accept tcp " + addr_.str(); },
        [&] {
            ss = {};
            len = sizeof ss;
            c = sys::accept(core_->sock(), &ss, &len);
            return c == sys::invalidSocket ? -1 : 0;
        },
        &failed);
    if (!got) {
        if (c != sys::invalidSocket) sys::closeSocket(c);  // taken as the listener closed
        Error e = got.error();
        if (sys::temporaryAcceptError(failed)) e.code = Error::Temporary;
        return e;
    }
    return std::make_shared<TcpConn>(static_cast<intptr_t>(c), localOf(c).str(),
                                     sockaddrToAddr(ss).str());
}

Result<TcpConnPtr> Listener::tryAccept() {
    Use use(*core_);
    if (!use) return closedError();
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const sys::socket_t c = sys::accept(core_->sock(), &ss, &len);
        const int err = c == sys::invalidSocket ? sys::lastError() : 0;
        if (core_->closed()) {
            if (c != sys::invalidSocket) sys::closeSocket(c);
            return closedError();
        }
        if (c != sys::invalidSocket) {
            return std::make_shared<TcpConn>(static_cast<intptr_t>(c), localOf(c).str(),
                                             sockaddrToAddr(ss).str());
        }
        if (sys::interrupted(err)) continue;
        if (sys::wouldBlock(err)) return TcpConnPtr{};
        Error e = errorf("accept tcp {}: {}", addr_.str(), sys::errorText(err));
        if (sys::temporaryAcceptError(err)) e.code = Error::Temporary;
        return e;
    }
}

void Listener::close() {
    core_->close();
    std::lock_guard lock(closeMu_);
    if (auto fn = std::move(whenClosed_)) fn(closedError());
}

void Listener::whenClosed(std::function<void(const Error&)> fn) {
    std::lock_guard lock(closeMu_);
    whenClosed_ = nullptr;
    if (fn && core_->closed()) {
        fn(closedError());
        return;
    }
    whenClosed_ = std::move(fn);
}

Status Listener::limitReceive(size_t bytes) {
    Use use(*core_);
    if (!use) return closedError();
    const int v = static_cast<int>(std::min<size_t>(bytes, INT32_MAX));
    int err = sys::setOption(core_->sock(), SOL_SOCKET, SO_RCVBUF, v);
#ifdef TCP_MAXSEG
    // An Ethernet frame's TCP payload; where the system sizes segments
    // itself, the buffer alone has to do.
    if (err == 0) err = sys::setOption(core_->sock(), IPPROTO_TCP, TCP_MAXSEG, 1448);
#endif
    if (err != 0) return errorf("limit receive buffer: {}", sys::errorText(err));
    return ok();
}

Result<ListenerPtr> listenTcp(std::string_view addr) {
    auto s = bindLocal(addr, SOCK_STREAM, "listen tcp");
    if (!s) return s.error();
    SocketGuard guard{*s};
    if (::listen(*s, SOMAXCONN) != 0)
        return errorf("listen tcp {}: {}", addr, sys::errorText(sys::lastError()));
    guard.s = sys::invalidSocket;
    return std::make_shared<Listener>(static_cast<intptr_t>(*s), localOf(*s));
}

}  // namespace vq::platform
