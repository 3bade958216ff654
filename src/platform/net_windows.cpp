// The socket calls of socket.h on Windows: Winsock, WSAPoll, and sockets
// made non-blocking and not inherited. Errors read as on Linux ("connection
// refused"), so messages and the tests that check them are the same on both
// systems.
#include "platform/socket.h"
// After winsock2.h: they need its types.
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/winerr.h"

namespace vq::platform::sys {

namespace {

// At most this much per call: Winsock takes lengths as int.
constexpr size_t maxChunk = size_t{1} << 30;

int clamp(size_t n) {
    return static_cast<int>(std::min(n, maxChunk));
}

}  // namespace

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int lastError() {
    return WSAGetLastError();
}

std::string errorText(int err) {
    return socketErrorText(err);
}

// Also covers a connect that has been started but not finished, for which Winsock gives
// WSAEWOULDBLOCK.
bool wouldBlock(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

bool interrupted(int err) {
    return err == WSAEINTR;
}

std::string resolverErrorText(int rc) {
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
            return socketErrorText(rc);
    }
}

int poll(pollfd_t* fds, size_t n, int timeoutMs) {
    return WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}

socket_t newSocket(int family, int type) {
    start();
    const SOCKET s =
        WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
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

void closeSocket(socket_t s) {
    closesocket(s);
}

void shutdownOnClose(socket_t) {
    // Not shut down as on POSIX: here shutting down the receiving direction
    // resets the connection as soon as bytes arrive that were not read (the
    // system's documentation of shutdown says so), so a connection closed
    // while its peer still sends would end in a reset instead of its end of
    // the stream. The wake ends the calls that hold the socket at once, and
    // closesocket after the last of them ends the connection the usual way.
}

int shutdownWrite(socket_t s) {
    return ::shutdown(s, SD_SEND) == 0 ? 0 : WSAGetLastError();
}

int setOption(socket_t s, int level, int name, int value) {
    return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : WSAGetLastError();
}

void beforeBind(socket_t, int) {
    // No SO_REUSEADDR: on Windows it would let another program take the
    // port too, and a port with connections in TIME_WAIT is free here anyway.
}

int connect(socket_t s, const sockaddr_storage& to, socklen_t len, Clock::duration within) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), len) == 0) return 0;
    const int err = WSAGetLastError();
    if (!wouldBlock(err)) return err;
    // select, not WSAPoll: WSAPoll does not report a failed connect on older
    // Windows 10 releases.
    const auto end = Clock::now() + within;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now());
        if (left.count() <= 0) return WSAETIMEDOUT;
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        timeval tv{static_cast<long>(left.count() / 1000000),
                   static_cast<long>(left.count() % 1000000)};
        const int n = ::select(0, nullptr, &wr, &ex, &tv);
        if (n < 0) return WSAGetLastError();
        if (n == 0) continue;
        int soErr = 0;
        int soLen = sizeof soErr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen);
        return soErr;
    }
}

socket_t accept(socket_t s, sockaddr_storage* from, socklen_t* len) {
    const SOCKET c = ::accept(s, reinterpret_cast<sockaddr*>(from), len);
    // Accepted sockets take over the listener's non-blocking mode, not its
    // not being inherited.
    if (c != INVALID_SOCKET)
        SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return c;
}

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

Status setKeepAlive(socket_t s, std::chrono::seconds idle) {
    // The keep-alive times per socket: Winsock has no TCP_KEEPIDLE or
    // TCP_KEEPINTVL options that work everywhere, but this control code.
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    ka.keepaliveinterval = ka.keepalivetime;
    DWORD got = 0;
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) != 0)
        return errorf("set keep-alive: {}", errorText(WSAGetLastError()));
    return ok();
}

Status setUserTimeout(socket_t s, std::chrono::milliseconds limit) {
    // TCP_MAXRT: how long, in seconds, a segment is sent again before the
    // connection ends (MinGW's headers lack the name; Windows' value is 5).
    constexpr int tcpMaxRT = 5;
    const auto seconds =
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
    if (const int err = setOption(s, IPPROTO_TCP, tcpMaxRT, static_cast<int>(seconds)))
        return errorf("set retransmission limit: {}", errorText(err));
    return ok();
}

// Windows tells no unsent bytes.
bool sendBacklog(socket_t, size_t*, uint64_t*) {
    return false;
}

ssize_t recv(socket_t s, std::span<uint8_t> buf) {
    return ::recv(s, reinterpret_cast<char*>(buf.data()), clamp(buf.size()), 0);
}

ssize_t send(socket_t s, std::span<const uint8_t> data) {
    return ::send(s, reinterpret_cast<const char*>(data.data()), clamp(data.size()), 0);
}

ssize_t sendPieces(socket_t s, std::span<const std::span<const uint8_t>> pieces) {
    WSABUF bufs[maxPieces];
    DWORD n = 0;
    for (const auto& p : pieces.first(std::min(pieces.size(), maxPieces))) {
        bufs[n].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(p.data()));
        bufs[n].len = static_cast<ULONG>(clamp(p.size()));
        n++;
    }
    DWORD sent = 0;
    if (WSASend(s, bufs, n, &sent, 0, nullptr, nullptr) != 0) return -1;
    return static_cast<ssize_t>(sent);
}

ssize_t recvFrom(socket_t s, std::span<uint8_t> buf, sockaddr_storage* from, socklen_t* len) {
    const socklen_t room = *len;
    for (;;) {
        *len = room;
        const int n = ::recvfrom(s, reinterpret_cast<char*>(buf.data()), clamp(buf.size()), 0,
                                 reinterpret_cast<sockaddr*>(from), len);
        if (n >= 0) return n;
        const int err = WSAGetLastError();
        // A datagram longer than the buffer: Linux hands over its first
        // part, so does this.
        if (err == WSAEMSGSIZE) return static_cast<ssize_t>(buf.size());
        if (err != WSAECONNRESET) return -1;  // else a stale "port unreachable"
    }
}

ssize_t sendTo(socket_t s, std::span<const uint8_t> data, const sockaddr_storage& to,
               socklen_t len) {
    sockaddr_storage dst = to;
    // A socket bound to the IPv6 wildcard sends to IPv4 peers by their
    // mapped address (Linux takes the IPv4 address as it is).
    if (dst.ss_family == AF_INET) {
        sockaddr_storage self{};
        int selfLen = sizeof self;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &selfLen) == 0 &&
            self.ss_family == AF_INET6) {
            const auto v4 = reinterpret_cast<const sockaddr_in&>(to);
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_port = v4.sin_port;
            v6.sin6_addr.s6_addr[10] = 0xff;
            v6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
            std::memcpy(&dst, &v6, sizeof v6);
            len = sizeof v6;
        }
    }
    return ::sendto(s, reinterpret_cast<const char*>(data.data()), clamp(data.size()), 0,
                    reinterpret_cast<const sockaddr*>(&dst), len);
}

}  // namespace vq::platform::sys
