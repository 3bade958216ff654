// UDP sockets of net.h on every system.
#include "platform/socket.h"

namespace vq::platform {

// The core holds the descriptor; both addresses are kept beside it because the error texts of the
// calls below name them.
UdpSocket::UdpSocket(intptr_t fd, Addr local, Addr peer)
    : core_(std::make_unique<SocketCore>(fd)), local_(std::move(local)), peer_(std::move(peer)) {}

UdpSocket::~UdpSocket() = default;

// Datagrams are sent at once or not at all; a signal that interrupts the
// call is the only reason to make it again.
Status UdpSocket::send(std::span<const uint8_t> data) {
    // A core that is already closed gives no use, and the call returns before the descriptor is
    // touched.
    Use use(*core_);
    if (!use) return closedError();
    ssize_t n;
    do {
        n = sys::send(core_->sock(), data);
    } while (n < 0 && sys::interrupted(sys::lastError()));
    if (n < 0) {
        return errorf("write udp {}->{}: {}", local_.str(), peer_.str(),
                      sys::errorText(sys::lastError()));
    }
    return ok();
}

Status UdpSocket::sendTo(std::span<const uint8_t> data, const Addr& to) {
    Use use(*core_);
    if (!use) return closedError();
    // The destination is resolved anew on each call, and only the first address found is tried.
    auto res = resolve(to.ip, std::to_string(to.port), SOCK_DGRAM, false);
    if (!res) return wrap("write udp", res.error());
    ssize_t n;
    do {
        n = sys::sendTo(core_->sock(), data, res->addrs[0], res->lens[0]);
    } while (n < 0 && sys::interrupted(sys::lastError()));
    if (n < 0) {
        // This names the destination passed in, not peer_, which is empty on a socket from
        // listenUdp.
        return errorf("write udp {}->{}: {}", local_.str(), to.str(),
                      sys::errorText(sys::lastError()));
    }
    return ok();
}

Result<UdpSocket::From> UdpSocket::recvFrom(std::span<uint8_t> buf) {
    Use use(*core_);
    if (!use) return closedError();
    sockaddr_storage ss{};
    auto n = retry(
        *core_, true, false, [&] { return "read udp " + local_.str(); },
        [&] {
            // Each attempt starts with a cleared address and the full length, since an earlier one
            // may have changed both.
            ss = {};
            socklen_t len = sizeof ss;
            return sys::recvFrom(core_->sock(), buf, &ss, &len);
        });
    if (!n) return n.error();
    // A count of 0 is an empty datagram, not the end of a stream.
    return From{*n, sockaddrToAddr(ss)};
}

Result<size_t> UdpSocket::recv(std::span<uint8_t> buf) {
    auto r = recvFrom(buf);
    if (!r) return r.error();
    return r->n;
}

void UdpSocket::setReadDeadline(Deadline d) {
    core_->setDeadline(true, ticks(d));
}

void UdpSocket::close() {
    core_->close();
}

Result<UdpSocketPtr> dialUdp(std::string_view addr) {
    const std::string what = "dial udp " + std::string(addr);
    auto hp = splitHostPort(addr);
    if (!hp) return wrap("dial udp", hp.error());
    // An address without a host, such as ":9000", dials this machine.
    auto res = resolve(hp->host.empty() ? "localhost" : hp->host, hp->port, SOCK_DGRAM, false);
    if (!res) return wrap("dial udp", res.error());
    const auto& ss = res->addrs[0];
    const sys::socket_t s = sys::newSocket(ss.ss_family, SOCK_DGRAM);
    if (s == sys::invalidSocket)
        return errorf("{}: socket: {}", what, sys::errorText(sys::lastError()));
    // Every error return from here on closes the socket, but only after the error text is built,
    // so closing cannot change the error reported.
    SocketGuard guard{s};
    // Connecting a UDP socket sends nothing: it fixes the peer for send() and lets in only that
    // peer's datagrams.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), res->lens[0]) != 0)
        return errorf("{}: {}", what, sys::errorText(sys::lastError()));
    // The UdpSocket takes over the descriptor, so the guard must let go of it.
    guard.s = sys::invalidSocket;
    return std::make_shared<UdpSocket>(static_cast<intptr_t>(s), localOf(s), peerOf(s));
}

Result<UdpSocketPtr> listenUdp(std::string_view addr) {
    auto s = bindLocal(addr, SOCK_DGRAM, "listen udp");
    if (!s) return s.error();
    // With no peer, replies go through sendTo() to the address that recvFrom() gave.
    return std::make_shared<UdpSocket>(static_cast<intptr_t>(*s), localOf(*s), Addr{});
}

}  // namespace vq::platform
