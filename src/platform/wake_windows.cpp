// The wake descriptor on Windows: WSAPoll waits only for sockets, so each is
// a UDP socket on the loopback address connected to itself; a wake sends it
// one byte.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.h"
#include "platform/winerr.h"

namespace vq::platform {

Waker::~Waker() {
    for (intptr_t h : h_) {
        if (h != -1) closesocket(static_cast<SOCKET>(h));
    }
}

bool Waker::prepare(bool forRead) {
    std::lock_guard lock(mu_);
    intptr_t& h = h_[forRead ? 0 : 1];
    if (h == -1) {
        const SOCKET s = static_cast<SOCKET>(selfConnectedUdp());
        if (s == INVALID_SOCKET) return false;
        h = static_cast<intptr_t>(s);
    }
    waiting_[forRead ? 0 : 1].fetch_add(1);
    return true;
}

int Waker::wait(intptr_t fd, bool forRead, int timeoutMs) {
    intptr_t h;
    {
        std::lock_guard lock(mu_);
        h = h_[forRead ? 0 : 1];
    }
    WSAPOLLFD p[2] = {
        {static_cast<SOCKET>(fd), static_cast<short>(forRead ? POLLRDNORM : POLLWRNORM), 0},
        {static_cast<SOCKET>(h), POLLRDNORM, 0}};
    const int n = WSAPoll(p, h == -1 ? 1 : 2, timeoutMs);
    if (n < 0) return WSAGetLastError();
    if (n == 0) return timedOut;
    if (h != -1 && p[1].revents != 0) {
        drainSocket(static_cast<uintptr_t>(h));
        return woken;
    }
    return ready;
}

void Waker::wake() {
    if (waiting_[0].load() == 0 && waiting_[1].load() == 0) return;
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; i++) {
        const intptr_t h = h_[i];
        if (h != -1 && waiting_[i].load() != 0) {
            const char b = 1;
            ::send(static_cast<SOCKET>(h), &b, 1, 0);
        }
    }
}

}  // namespace vq::platform
