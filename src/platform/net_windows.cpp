// Winsock sockets: non-blocking sockets, WSAPoll for readiness and deadlines.
// Errors read as on Linux ("connection refused"), so messages and the tests
// that check them are the same on both systems.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: they need its types.
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/net.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

// Gives the raw clock count stored in the atomic deadlines. A default Deadline{} counts 0, and
// waitReady reads 0 as no deadline at all.
constexpr int64_t ticks(Deadline d) {
    return d.time_since_epoch().count();
}

// Winsock must be started once per process before the first socket call.
void startWinsock() {
    // call_once makes threads that arrive together wait until the first one has finished, so none
    // goes on to a socket call while the startup is still running. resolve and newSocket both come
    // through here, since either may be the first to need Winsock.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string wsaText(int err) {
    return socketErrorText(err);
}

Error closedError() {
    return makeError(Error::Closed, "use of closed network connection");
}

SOCKET sock(intptr_t fd) {
    return static_cast<SOCKET>(fd);
}

Addr sockaddrToAddr(const sockaddr_storage& ss) {
    // Sized for the longest IPv6 text, so the shorter IPv4 text fits as well. It starts zeroed and
    // reads as an empty string if nothing is written to it.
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

// Asks the system instead of reusing the requested address, because binding to port 0 lets the
// system choose the port and only getsockname knows which one it took.
Addr localOf(SOCKET s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
    return sockaddrToAddr(ss);
}

// An unconnected socket has no peer; getpeername then fails and the result is an empty Addr.
Addr peerOf(SOCKET s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
    return sockaddrToAddr(ss);
}

// Waits until the socket is ready for events or the deadline passes; a
// wake of the socket object (closed, deadline changed) ends the wait too.
// Returns 0 when ready or woken (the caller looks again), WSAETIMEDOUT when
// the deadline passed, else a Winsock error.
int waitReady(SOCKET s, short events, const std::atomic<int64_t>& deadline, SocketCore* core) {
    // A deadline that has passed needs neither a wait nor a wake descriptor:
    // the relay's event loop reads so on thousands of connections.
    if (const int64_t d = deadline.load(); d != 0 && Deadline(Clock::duration(d)) <= Clock::now())
        return WSAETIMEDOUT;
    Waker* waker = core != nullptr ? core->waker() : nullptr;
    // Any value other than exactly POLLRDNORM counts as waiting to write, so callers pass one of
    // the two events and not a combination.
    const bool forRead = events == POLLRDNORM;
    // Before the deadline and the closed state are read: a change after
    // this point wakes the wait.
    if (waker != nullptr && !waker->prepare(forRead)) waker = nullptr;
    // Pairs the successful prepare with a finish on every return path below. A null waker means
    // there is nothing to undo.
    struct finish {
        Waker* w;
        bool forRead;
        ~finish() {
            if (w != nullptr) w->finish(forRead);
        }
    } done{waker, forRead};
    // Reported as 0, like a wake, so each caller must check closed() itself after this function
    // returns.
    if (core != nullptr && core->closed()) return 0;
    for (;;) {
        // -1 waits without limit and stays in place when no deadline is set.
        int timeoutMs = -1;
        // The deadline is loaded anew on each pass, so a wait that ran out its time is judged by
        // the current value and not by the one it started with.
        if (const int64_t d = deadline.load(); d != 0) {
            const auto left = Deadline(Clock::duration(d)) - Clock::now();
            if (left <= Clock::duration::zero()) return WSAETIMEDOUT;
            // Rounded up, because 0.4 ms left would otherwise become a timeout of 0 and the loop
            // would spin until the deadline. The cap of one day keeps the count within an int; a
            // later deadline just takes another pass.
            timeoutMs = static_cast<int>(std::min<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
        }
        if (waker != nullptr) {
            const int r = waker->wait(static_cast<intptr_t>(s), forRead, timeoutMs);
            if (r == Waker::ready || r == Waker::woken) return 0;
            if (r == Waker::timedOut) continue;
            return r;
        }
        WSAPOLLFD p{s, events, 0};
        const int n = WSAPoll(&p, 1, timeoutMs);
        // An error or hang-up on the socket also counts as ready. The caller's next socket call
        // then fetches the actual error.
        if (n > 0) return 0;
        if (n < 0) return WSAGetLastError();
    }
}

// Waits for a non-blocking connect to finish; returns 0 or its error
// (WSAETIMEDOUT when the time passed). select, not WSAPoll: WSAPoll does
// not report a failed connect on older Windows 10 releases.
int waitConnected(SOCKET s, Clock::duration within) {
    const auto end = Clock::now() + within;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
        // The only place that reports the timeout: when select returns 0, the loop comes back
        // here, and waits again if some time is still left.
        if (left.count() <= 0) return WSAETIMEDOUT;
        // select overwrites both sets with its result, so they are filled again on each pass.
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        // Splits the microseconds into whole seconds and the rest: 2500000 becomes 2 s and 500000
        // us.
        timeval tv{static_cast<long>(left.count() / 1000000),
                   static_cast<long>(left.count() % 1000000)};
        // Winsock marks a finished connect in the write set and a failed one in the except set, so
        // both are watched. It ignores the first argument.
        const int n = ::select(0, nullptr, &wr, &ex, &tv);
        if (n < 0) return WSAGetLastError();
        if (n == 0) continue;
        int soErr = 0;
        int len = sizeof soErr;
        // SO_ERROR tells the two outcomes apart: 0 for a connected socket, else the reason the
        // connect failed.
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        return soErr;
    }
}

// Parallel lists: lens[i] is the length of the address in addrs[i], as connect and bind want it.
// resolve never returns them empty on success, so callers may take element 0 unchecked.
struct Resolved {
    std::vector<sockaddr_storage> addrs;
    std::vector<int> lens;
};

// Works on the return value of getaddrinfo, which on Windows is a Winsock error code; codes
// without a text of their own here fall through to the general socket error text.
std::string gaiText(int rc) {
    // The resolver's texts of glibc, which the Linux build shows.
    switch (rc) {
        case WSAHOST_NOT_FOUND:
            return "Name or service not known";
        case WSATRY_AGAIN:
            return "Temporary failure in name resolution";
        case WSANO_DATA:
            return "No address associated with hostname";
        case WSATYPE_NOT_FOUND:
            return "Servname not supported for ai_socktype";
        case WSAEAFNOSUPPORT:
            return "Address family for hostname not supported";
        default:
            return wsaText(rc);
    }
}

Result<Resolved> resolve(const std::string& host, const std::string& port, int socktype,
                         bool passive) {
    startWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    if (passive && host.empty()) hints.ai_family = AF_INET6;  // dual stack, see listen
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    // Only the wildcard case gets a second try, with IPv4. A failed lookup of a named host is
    // reported at once.
    if (rc != 0 && passive && host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 on this machine
        const int rc4 = getaddrinfo(nullptr, port.c_str(), &hints, &res);
        if (rc4 != 0) return errorf("lookup port {}: {}", port, gaiText(rc4));
    } else if (rc != 0) {
        // With no host given, the port is what the lookup was about, so the message names it
        // instead of an empty string.
        const std::string what = host.empty() ? "port " + port : host;
        return errorf("lookup {}: {}", what, gaiText(rc));
    }
    Resolved out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // sockaddrToAddr can only turn these two families into text, so others are dropped. If
        // none remains, the lookup counts as failed.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out.addrs.push_back(ss);
        out.lens.push_back(static_cast<int>(ai->ai_addrlen));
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

// A non-blocking socket that child processes do not inherit.
SOCKET newSocket(int family, int type) {
    startWinsock();
    const SOCKET s =
        WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Returns before any other Winsock call, so the caller can still read the cause with
    // WSAGetLastError.
    if (s == INVALID_SOCKET) return s;
    // The read, write and accept loops rely on this mode: they try the call first and wait in
    // waitReady only after a would-block error, where deadlines and close can end the wait.
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (type == SOCK_DGRAM) {
        // Otherwise an ICMP "port unreachable" for an earlier datagram makes
        // the next receive fail with a reset, ending receive loops.
        BOOL off = FALSE;
        DWORD got = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
    }
    return s;
}

// Closes a socket that has not been handed to a socket object yet.
struct SockGuard {
    SOCKET s;
    ~SockGuard() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// Picks the errors that concern a single incoming connection or a passing shortage rather than the
// listening socket itself. Listener::accept marks them Error::Temporary, so its caller can tell
// them from lasting failures.
bool temporaryAcceptError(int err) {
    switch (err) {
        case WSAECONNABORTED:
        case WSAECONNRESET:
        case WSAEMFILE:
        case WSAENOBUFS:
        case WSAEINTR:
        case WSAENETDOWN:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Also covers a connect that has been started but not finished, for which Winsock gives
// WSAEWOULDBLOCK.
bool wouldBlock(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

}  // namespace

// ---- SocketCore ----

SocketCore::~SocketCore() {
    // Closes the handle if neither close() nor the last leave() did; released_ keeps it from being
    // closed twice.
    if (!released_) closesocket(sock(fd_));
}

// Registers a call that is about to use the handle. Under the same lock as close(), a call is
// either counted before close() looks at active_, or sees closed_ and is turned away. Each true
// result needs exactly one leave().
bool SocketCore::enter() {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    active_++;
    return true;
}

void SocketCore::leave() {
    std::lock_guard lock(mu_);
    // The last call out closes the handle that close() had to leave open. With two calls inside,
    // close() closes nothing, the first leave() brings active_ to 1, and the second brings it to 0
    // and closes.
    if (--active_ == 0 && closed_.load() && !released_) {
        closesocket(sock(fd_));
        released_ = true;
    }
}

void SocketCore::close() {
    std::lock_guard lock(mu_);
    // The exchange makes a second close() a no-op.
    if (closed_.exchange(true)) return;
    // Gets waiting calls out of waitReady. closed_ is already set by now, so they find it when
    // they check again and leave.
    waker_.wake();
    // With calls still inside, the handle must stay open: Windows may give a closed handle's value
    // to a new socket, and a running call would then work on a stranger's connection.
    if (active_ == 0) {
        closesocket(sock(fd_));
        released_ = true;
    }
}

namespace {
// Holds a SocketCore call open for the life of a scope.
class Use {
public:
    // ok_ keeps the answer of enter(), so that the destructor calls leave() only for a call that
    // was really counted. Test the object before using the handle.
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
    const SOCKET s = sock(core_.fd());
    // recv takes an int length, so larger buffers are cut to 1 GiB per call. The caller learns
    // from the returned count how much was filled.
    const int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    for (;;) {
        const int n = ::recv(s, reinterpret_cast<char*>(buf.data()), len, 0);
        // The error is fetched straight after the call, before anything else can replace the
        // thread's last error.
        const int err = n < 0 ? WSAGetLastError() : 0;
        // Checked before the result is used: once the connection is closed locally, the caller
        // gets the closed error even if this recv brought data.
        if (core_.closed()) return closedError();
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return makeError(Error::Eof, "EOF");
        if (!wouldBlock(err)) return wrap(what(), errorf("{}", wsaText(err)));
        // Reached only when recv had nothing to give. Data already received is thus returned even
        // after the deadline, and a deadline in the past turns read into a plain check that does
        // not block.
        const int werr = waitReady(s, POLLRDNORM, core_.readDeadline, &core_);
        if (core_.closed()) return closedError();
        if (werr == WSAETIMEDOUT) return makeError(Error::Timeout, what() + ": i/o timeout");
        if (werr != 0) return wrap(what(), errorf("{}", wsaText(werr)));
    }
}

// Returns ok only once every byte has been handed to the system. On an error or timeout part of
// the data may already be sent and the count is not reported, so the call cannot simply be
// repeated.
Status TcpConn::write(std::span<const uint8_t> data) {
    const auto what = [&] { return "write tcp " + local_ + "->" + remote_; };
    Use use(core_);
    if (!use) return closedError();
    const SOCKET s = sock(core_.fd());
    size_t off = 0;
    while (off < data.size()) {
        const int len = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 30));
        const int n = ::send(s, reinterpret_cast<const char*>(data.data() + off), len, 0);
        const int err = n < 0 ? WSAGetLastError() : 0;
        if (core_.closed()) return closedError();
        if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (!wouldBlock(err)) return wrap(what(), errorf("{}", wsaText(err)));
        // Waits only when the send buffer is full. After 0, whether ready or woken, the loop tries
        // send again from off.
        const int werr = waitReady(s, POLLWRNORM, core_.writeDeadline, &core_);
        if (core_.closed()) return closedError();
        if (werr == WSAETIMEDOUT) return makeError(Error::Timeout, what() + ": i/o timeout");
        if (werr != 0) return wrap(what(), errorf("{}", wsaText(werr)));
    }
    return ok();
}

// Sends the parts in order as one stream without ever waiting. The result is how many bytes the
// system took, from 0 up to the total, and the caller keeps the rest. Empty parts are allowed.
Result<size_t> TcpConn::tryWrite(std::span<const std::span<const uint8_t>> parts) {
    Use use(core_);
    if (!use) return closedError();
    const SOCKET s = sock(core_.fd());
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    size_t off = 0;
    while (off < total) {
        constexpr int maxParts = 8;
        WSABUF bufs[maxParts];
        DWORD n = 0;
        // Finds where to resume from the count of bytes already sent. With parts of 10, 0 and 5
        // bytes and off 12, the first part leaves skip at 2, the empty one changes nothing, and
        // the third starts at its byte 2.
        size_t skip = off;
        for (const auto& p : parts) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            // More than eight parts go out over several passes; the outer loop runs on while off
            // is below total.
            if (n == maxParts) break;
            // WSABUF has no const form, but WSASend only reads from the buffer.
            bufs[n].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(p.data() + skip));
            bufs[n].len = static_cast<ULONG>(std::min<size_t>(p.size() - skip, 1 << 30));
            // Only the first part used in a pass can start in its middle.
            skip = 0;
            n++;
        }
        DWORD sent = 0;
        const int rc = WSASend(s, bufs, n, &sent, 0, nullptr, nullptr);
        const int err = rc != 0 ? WSAGetLastError() : 0;
        if (core_.closed()) return closedError();
        if (rc == 0) {
            off += sent;
            continue;
        }
        // A full send buffer is no error here: the bytes counted so far are returned.
        if (wouldBlock(err)) break;
        return wrap("write tcp " + local_ + "->" + remote_, errorf("{}", wsaText(err)));
    }
    return off;
}

void TcpConn::close() {
    core_.close();
}

void TcpConn::setReadDeadline(Deadline d) {
    // Stored before the wake, so that a read which wakes up and waits again does so with the new
    // deadline.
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
    BOOL v = on ? TRUE : FALSE;
    if (setsockopt(sock(core_.fd()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v),
                   sizeof v) != 0) {
        return errorf("set no-delay: {}", wsaText(WSAGetLastError()));
    }
    return ok();
}

Status TcpConn::setKeepAlive(std::chrono::seconds idle) {
    Use use(core_);
    if (!use) return closedError();
    // The keep-alive times per socket: Winsock has no TCP_KEEPIDLE or
    // TCP_KEEPINTVL options that work everywhere, but this control code.
    tcp_keepalive ka{};
    ka.onoff = 1;
    // Both times are in milliseconds and equal: an idle of 30 s gives 30000, so the first probe
    // goes out after 30 s of silence and unanswered ones repeat every 30 s.
    ka.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    ka.keepaliveinterval = ka.keepalivetime;
    DWORD got = 0;
    if (WSAIoctl(sock(core_.fd()), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr,
                 nullptr) != 0) {
        return errorf("set keep-alive: {}", wsaText(WSAGetLastError()));
    }
    return ok();
}

Status TcpConn::setUserTimeout(std::chrono::milliseconds limit) {
    Use use(core_);
    if (!use) return closedError();
    // TCP_MAXRT: how long, in seconds, a segment is sent again before the
    // connection ends (MinGW's headers lack the name; Windows' value is 5).
    constexpr int tcpMaxRT = 5;
    // Rounded up to whole seconds and never below 1: 1500 ms becomes 2, and 200 ms becomes 1.
    const DWORD seconds = static_cast<DWORD>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
    if (::setsockopt(sock(core_.fd()), IPPROTO_TCP, tcpMaxRT,
                     reinterpret_cast<const char*>(&seconds), sizeof seconds) != 0) {
        return errorf("set retransmission limit: {}", wsaText(WSAGetLastError()));
    }
    return ok();
}

// Ends only the sending direction. The peer reads what was sent and then the end of the stream,
// while read() here goes on working. The handle stays open until close().
Status TcpConn::closeWrite() {
    Use use(core_);
    if (!use) return closedError();
    if (::shutdown(sock(core_.fd()), SD_SEND) != 0) {
        return errorf("shutdown: {}", wsaText(WSAGetLastError()));
    }
    return ok();
}

Result<TcpConnPtr> dialTcp(std::string_view addr, std::chrono::milliseconds timeout) {
    auto hp = splitHostPort(addr);
    if (!hp) return wrap("dial tcp", hp.error());
    auto res = resolve(hp->host.empty() ? "localhost" : hp->host, hp->port, SOCK_STREAM, false);
    if (!res) return wrap("dial tcp", res.error());
    // The time starts after the name lookup, so the limit covers the connection attempts alone.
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
        // With 9 s and three addresses the first gets 3 s. With 3 s and three addresses the share
        // of 1 s is raised to 2 s, the second address gets the remaining 1 s, and the third is not
        // tried.
        auto share = left / static_cast<int64_t>(count - i);
        if (share < std::chrono::seconds(2))
            share = std::min<Clock::duration>(left, std::chrono::seconds(2));
        const SOCKET s = newSocket(ss.ss_family, SOCK_STREAM);
        if (s == INVALID_SOCKET) {
            last = errorf("{}: socket: {}", whatAddr, wsaText(WSAGetLastError()));
            continue;
        }
        SockGuard guard{s};
        const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&ss), res->lens[i]);
        int err = rc == 0 ? 0 : WSAGetLastError();
        // A connect that finished or failed at once skips the wait and keeps its own result.
        if (wouldBlock(err)) err = waitConnected(s, share);
        if (err == WSAETIMEDOUT) {
            last = makeError(Error::Timeout, whatAddr + ": i/o timeout");
            continue;
        }
        if (err != 0) {
            last = errorf("{}: {}", whatAddr, wsaText(err));
            continue;
        }
        // From here on the TcpConn owns the handle, so the guard must not close it.
        guard.s = INVALID_SOCKET;
        return std::make_shared<TcpConn>(static_cast<intptr_t>(s), localOf(s).str(),
                                         peerOf(s).str());
    }
    // Only the error of the last address looked at is returned; those of earlier ones are replaced
    // on the way.
    return last;
}

namespace {

// A socket of the type bound to a local address; the wildcard address
// takes IPv4 and IPv6 alike.
Result<SOCKET> bindLocal(std::string_view addr, int type, const char* what) {
    auto res = resolveAddr(addr, type, true);
    if (!res) return wrap(what, res.error());
    const auto& ss = res->addrs[0];
    const SOCKET s = newSocket(ss.ss_family, type);
    if (s == INVALID_SOCKET)
        return errorf("{} {}: socket: {}", what, addr, wsaText(WSAGetLastError()));
    // No SO_REUSEADDR: on Windows it would let another program take the
    // port too, and a port with connections in TIME_WAIT is free here anyway.
    BOOL off = FALSE;
    // Windows makes IPv6 sockets IPv6-only by default. The option has to be switched off before
    // bind for the wildcard to take IPv4 as well.
    if (ss.ss_family == AF_INET6) {
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), res->lens[0]) != 0) {
        // Saved first, since closesocket may replace the last error.
        const int err = WSAGetLastError();
        closesocket(s);
        return errorf("{} {}: {}", what, addr, wsaText(err));
    }
    return s;
}

}  // namespace

// ---- Listener ----

Listener::Listener(intptr_t fd, Addr addr) : core_(fd), addr_(std::move(addr)) {}

Result<TcpConnPtr> Listener::accept() {
    Use use(core_);
    if (!use) return closedError();
    const SOCKET s = sock(core_.fd());
    for (;;) {
        sockaddr_storage ss{};
        int len = sizeof ss;
        const SOCKET c = ::accept(s, reinterpret_cast<sockaddr*>(&ss), &len);
        const int err = c == INVALID_SOCKET ? WSAGetLastError() : 0;
        if (core_.closed()) {
            // A connection that came in while the listener was being closed has no owner yet, so
            // it is closed here or its handle would leak.
            if (c != INVALID_SOCKET) closesocket(c);
            return closedError();
        }
        if (c != INVALID_SOCKET) {
            // Accepted sockets take over the listener's non-blocking mode.
            SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
            return std::make_shared<TcpConn>(static_cast<intptr_t>(c), localOf(c).str(),
                                             sockaddrToAddr(ss).str());
        }
        if (wouldBlock(err)) {
            // 0 means no deadline, so accept waits until a connection arrives or the listener is
            // closed.
            std::atomic<int64_t> none{0};
            const int werr = waitReady(s, POLLRDNORM, none, &core_);
            if (core_.closed()) return closedError();
            if (werr != 0) return errorf("accept tcp {}: {}", addr_.str(), wsaText(werr));
            continue;
        }
        Error e = errorf("accept tcp {}: {}", addr_.str(), wsaText(err));
        if (temporaryAcceptError(err)) e.code = Error::Temporary;
        return e;
    }
}

void Listener::close() {
    core_.close();
}

Result<ListenerPtr> listenTcp(std::string_view addr) {
    auto s = bindLocal(addr, SOCK_STREAM, "listen tcp");
    if (!s) return s.error();
    if (::listen(*s, SOMAXCONN) != 0) {
        const int err = WSAGetLastError();
        closesocket(*s);
        return errorf("listen tcp {}: {}", addr, wsaText(err));
    }
    return std::make_shared<Listener>(static_cast<intptr_t>(*s), localOf(*s));
}

// ---- UdpSocket ----

UdpSocket::UdpSocket(intptr_t fd, Addr local, Addr peer)
    : core_(fd), local_(std::move(local)), peer_(std::move(peer)) {}

// Sends one datagram to the peer set by dialUdp. It does not wait: a full send buffer comes back
// as an error like any other.
Status UdpSocket::send(std::span<const uint8_t> data) {
    Use use(core_);
    if (!use) return closedError();
    if (::send(sock(core_.fd()), reinterpret_cast<const char*>(data.data()),
               static_cast<int>(data.size()), 0) < 0) {
        return errorf("write udp {}->{}: {}", local_.str(), peer_.str(),
                      wsaText(WSAGetLastError()));
    }
    return ok();
}

Status UdpSocket::sendTo(std::span<const uint8_t> data, const Addr& to) {
    Use use(core_);
    if (!use) return closedError();
    // to.ip goes through the resolver on each call, which also yields the address in the form
    // sendto needs.
    auto res = resolve(to.ip, std::to_string(to.port), SOCK_DGRAM, false);
    if (!res) return wrap("write udp", res.error());
    sockaddr_storage dst = res->addrs[0];
    int dstLen = res->lens[0];
    // A socket bound to the IPv6 wildcard sends to IPv4 peers by their
    // mapped address.
    if (dst.ss_family == AF_INET) {
        sockaddr_storage self{};
        int selfLen = sizeof self;
        if (getsockname(sock(core_.fd()), reinterpret_cast<sockaddr*>(&self), &selfLen) == 0 &&
            self.ss_family == AF_INET6) {
            const auto v4 = reinterpret_cast<const sockaddr_in&>(dst);
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            // Both structures hold the port in network byte order, so it is copied without
            // conversion.
            v6.sin6_port = v4.sin_port;
            v6.sin6_addr.s6_addr[10] = 0xff;
            v6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
            std::memcpy(&dst, &v6, sizeof v6);
            dstLen = sizeof v6;
        }
    }
    if (::sendto(sock(core_.fd()), reinterpret_cast<const char*>(data.data()),
                 static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&dst),
                 dstLen) < 0) {
        return errorf("write udp {}->{}: {}", local_.str(), to.str(), wsaText(WSAGetLastError()));
    }
    return ok();
}

Result<UdpSocket::From> UdpSocket::recvFrom(std::span<uint8_t> buf) {
    const auto what = [&] { return "read udp " + local_.str(); };
    Use use(core_);
    if (!use) return closedError();
    const SOCKET s = sock(core_.fd());
    for (;;) {
        sockaddr_storage ss{};
        // recvfrom overwrites len with the sender's address length, so it is set again on each
        // pass.
        int len = sizeof ss;
        const int n =
            ::recvfrom(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&ss), &len);
        int err = n < 0 ? WSAGetLastError() : 0;
        if (core_.closed()) return closedError();
        // 0 is a valid result here: an empty datagram, not the end of a stream as in
        // TcpConn::read.
        if (n >= 0) return From{static_cast<size_t>(n), sockaddrToAddr(ss)};
        // A datagram longer than the buffer: Linux hands over its first
        // part, so does this.
        if (err == WSAEMSGSIZE) return From{buf.size(), sockaddrToAddr(ss)};
        if (err == WSAECONNRESET) continue;  // a stale "port unreachable"
        if (!wouldBlock(err)) return wrap(what(), errorf("{}", wsaText(err)));
        err = waitReady(s, POLLRDNORM, core_.readDeadline, &core_);
        if (core_.closed()) return closedError();
        if (err == WSAETIMEDOUT) return makeError(Error::Timeout, what() + ": i/o timeout");
        if (err != 0) return wrap(what(), errorf("{}", wsaText(err)));
    }
}

// For callers that do not need the sender; deadlines, close and cut-off datagrams behave as in
// recvFrom.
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
    // Only the first address is used. Connecting a UDP socket sends nothing, so it could not show
    // whether another address would answer better.
    const auto& ss = res->addrs[0];
    const SOCKET s = newSocket(ss.ss_family, SOCK_DGRAM);
    if (s == INVALID_SOCKET) return errorf("{}: socket: {}", what, wsaText(WSAGetLastError()));
    // Fixes the peer, so send() needs no address and the system drops datagrams from anyone else.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), res->lens[0]) != 0) {
        const int err = WSAGetLastError();
        closesocket(s);
        return errorf("{}: {}", what, wsaText(err));
    }
    return std::make_shared<UdpSocket>(static_cast<intptr_t>(s), localOf(s), peerOf(s));
}

Result<UdpSocketPtr> listenUdp(std::string_view addr) {
    auto s = bindLocal(addr, SOCK_DGRAM, "listen udp");
    if (!s) return s.error();
    // The empty peer marks a socket that is not connected; answers go out through sendTo with the
    // address from recvFrom.
    return std::make_shared<UdpSocket>(static_cast<intptr_t>(*s), localOf(*s), Addr{});
}

}  // namespace vq::platform
