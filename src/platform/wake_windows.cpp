// The wake descriptor on Windows: WSAPoll waits only for sockets, so each is
// a UDP socket on the loopback address connected to itself; a wake sends it
// one byte.
#include "platform/socket.h"

namespace vq::platform::sys {

intptr_t openWake() {
    start();
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long on = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<intptr_t>(s);
}

socket_t wakeEnd(intptr_t h) {
    return static_cast<SOCKET>(h);
}

void closeWake(intptr_t h) {
    closesocket(wakeEnd(h));
}

void signalWake(intptr_t h) {
    const char b = 1;
    ::send(wakeEnd(h), &b, 1, 0);
}

void drainWake(intptr_t h) {
    char buf[16];
    while (::recv(wakeEnd(h), buf, sizeof buf, 0) >= 0) {
    }
}

}  // namespace vq::platform::sys
