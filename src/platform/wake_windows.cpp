// The wake descriptor on Windows: WSAPoll waits only for sockets, so each is
// a UDP socket on the loopback address connected to itself; a wake sends it
// one byte.
#include "platform/socket.h"
#include "platform/winerr.h"

namespace vq::platform::sys {

intptr_t openWake() {
    start();
    const SOCKET s = static_cast<SOCKET>(selfConnectedUdp());
    return s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s);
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
    drainSocket(static_cast<uintptr_t>(h));
}

}  // namespace vq::platform::sys
