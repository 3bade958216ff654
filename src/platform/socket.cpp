// The socket bookkeeping of socket.h, the same on every system.
#include "platform/socket.h"

#include <algorithm>
#include <cstring>

namespace vq::platform {

// Lets one thread close a socket or move its deadline while others are blocked on it. A blocked
// call sleeps in waitReady, which polls the socket together with a wake descriptor from Waker;
// SocketCore counts the calls in progress, and close marks the state and wakes them before the
// descriptor is released. The count keeps the descriptor number from being reused under a running
// call. The remaining functions turn socket addresses into text and names into addresses, and
// bindLocal builds on the lookup to make a bound socket.
Error closedError() {
    return makeError(Error::Closed, "use of closed network connection");
}

// ---- Waker ----

Waker::~Waker() {
    for (intptr_t h : h_) {
        if (h != -1) sys::closeWake(h);
    }
}

bool Waker::prepare(bool forRead) {
    std::lock_guard lock(mu_);
    intptr_t& h = h_[forRead ? 0 : 1];
    if (h == -1) h = sys::openWake();
    if (h == -1) return false;
    // Counted only after the descriptor exists, so a failed prepare leaves nothing for finish to
    // undo.
    waiting_[forRead ? 0 : 1].fetch_add(1);
    return true;
}

int Waker::wait(intptr_t fd, bool forRead, int timeoutMs) {
    intptr_t h;
    {
        // The lock covers only the copy of the handle. Polling under it would block wake(), which
        // needs the same lock to send its signal.
        std::lock_guard lock(mu_);
        h = h_[forRead ? 0 : 1];
    }
    sys::pollfd_t p[2] = {{sys::native(fd), forRead ? sys::pollRead : sys::pollWrite, 0},
                          {h == -1 ? sys::invalidSocket : sys::wakeEnd(h), sys::pollRead, 0}};
    const int n = sys::poll(p, h == -1 ? 1 : 2, timeoutMs);
    if (n < 0) {
        const int err = sys::lastError();
        // A signal counts as a wake: the caller looks again and works out the remaining time
        // afresh.
        return sys::interrupted(err) ? woken : err;
    }
    if (n == 0) return timedOut;
    // Checked before the socket, so a wake is drained even when both are ready; left undrained, it
    // would end the next wait at once.
    if (h != -1 && p[1].revents != 0) {
        sys::drainWake(h);
        return woken;
    }
    return ready;
}

void Waker::wake(bool forRead) {
    const int i = forRead ? 0 : 1;
    // This look without the lock misses no waiter: a waiter raises the count before it reads the
    // state, and the waking side changes the state before it comes here. Either the count is seen,
    // or the waiter sees the change.
    if (waiting_[i].load() == 0) return;
    std::lock_guard lock(mu_);
    if (h_[i] != -1 && waiting_[i].load() != 0) sys::signalWake(h_[i]);
}

void Waker::wake() {
    if (waiting_[0].load() == 0 && waiting_[1].load() == 0) return;
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; i++) {
        // A wake descriptor that is readable already wakes its waiter; a
        // signal that finds it full is not needed.
        if (h_[i] != -1 && waiting_[i].load() != 0) sys::signalWake(h_[i]);
    }
}

// ---- SocketCore ----

SocketCore::~SocketCore() {
    if (!released_) sys::closeSocket(sock());
}

bool SocketCore::enter() {
    std::lock_guard lock(mu_);
    // Tested under the lock that close() takes, so close() either finds this call in active_ or
    // this call finds the socket closed.
    if (closed_.load()) return false;
    active_++;
    return true;
}

void SocketCore::leave() {
    std::lock_guard lock(mu_);
    // With two calls running at close(), the first to leave takes active_ from 2 to 1 and the
    // descriptor stays open; the second reaches 0 and closes it.
    if (--active_ == 0 && closed_.load() && !released_) {
        sys::closeSocket(sock());
        released_ = true;
    }
}

void SocketCore::close() {
    std::lock_guard lock(mu_);
    // Later calls stop here, so the descriptor is not closed twice.
    if (closed_.exchange(true)) return;
    sys::shutdownOnClose(sock());
    // The wake ends the calls that still hold the descriptor; the last one
    // to leave releases it.
    waker_.wake();
    if (active_ == 0) {
        sys::closeSocket(sock());
        released_ = true;
    }
}

// ---- Waiting ----

int waitReady(intptr_t fd, bool forRead, const std::atomic<int64_t>& deadline, SocketCore* core) {
    // A deadline that has passed needs neither a wait nor a wake descriptor:
    // the relay's event loop reads so on thousands of connections.
    if (const int64_t d = deadline.load(); d != 0 && Deadline(Clock::duration(d)) <= Clock::now())
        return sys::timedOut;
    Waker* waker = core != nullptr ? core->waker() : nullptr;
    // Before the deadline and the closed state are read: a change after
    // this point wakes the wait.
    if (waker != nullptr && !waker->prepare(forRead)) waker = nullptr;
    // Lowers the waiting count on every return below; does nothing when there is no waker.
    struct finish {
        Waker* w;
        bool forRead;
        ~finish() {
            if (w != nullptr) w->finish(forRead);
        }
    } done{waker, forRead};
    // Closed is reported as 0, like ready; the caller has to check closed() itself.
    if (core != nullptr && core->closed()) return 0;
    for (;;) {
        int timeoutMs = -1;
        if (const int64_t d = deadline.load(); d != 0) {
            const auto left = Deadline(Clock::duration(d)) - Clock::now();
            if (left <= Clock::duration::zero()) return sys::timedOut;
            // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the
            // loop spin until the deadline.
            timeoutMs = pollTimeout(std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        if (waker != nullptr) {
            const int r = waker->wait(fd, forRead, timeoutMs);
            if (r == Waker::ready || r == Waker::woken) return 0;
            // Not yet the caller's timeout: the wait may have been capped at a day, or the
            // deadline moved later. The top of the loop decides.
            if (r == Waker::timedOut) continue;
            return r;
        }
        sys::pollfd_t p{sys::native(fd), forRead ? sys::pollRead : sys::pollWrite, 0};
        const int n = sys::poll(&p, 1, timeoutMs);
        if (n > 0) return 0;
        if (n < 0) {
            const int err = sys::lastError();
            if (!sys::interrupted(err)) return err;
        }
    }
}

// ---- Addresses ----

Addr sockaddrToAddr(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
        return Addr{buf, ntohs(sin.sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        // A dual-stack socket shows IPv4 peers in this form. The IPv4 address is the last 4 of the
        // 16 bytes, hence offset 12, and its text then equals that of a plain IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
        }
        return Addr{buf, ntohs(sin6.sin6_port)};
    }
    return Addr{};
}

Addr localOf(sys::socket_t s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Failure gives an empty Addr, not an error.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
    return sockaddrToAddr(ss);
}

Addr peerOf(sys::socket_t s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
    return sockaddrToAddr(ss);
}

Result<Resolved> resolve(const std::string& host, const std::string& port, int socktype,
                         bool passive) {
    sys::start();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = sys::resolverFlags | (passive ? AI_PASSIVE : 0);
    if (passive && host.empty()) hints.ai_family = AF_INET6;  // dual stack, see bindLocal
    addrinfo* res = nullptr;
    // An address written as numbers needs no lookup, nor the look at the
    // configured interfaces that AI_ADDRCONFIG makes on every call (a
    // netlink request on Linux, on every join's dial).
    int rc = -1;
    if (!host.empty()) {
        addrinfo numeric = hints;
        numeric.ai_flags = AI_NUMERICHOST | (passive ? AI_PASSIVE : 0);
        rc = getaddrinfo(host.c_str(), port.c_str(), &numeric, &res);
    }
    if (rc != 0) {
        res = nullptr;
        // Reached with an empty host, for which rc is still -1, or when the host was not numeric.
        // A null name asks for the wildcard or loopback address.
        rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    }
    if (rc != 0 && passive && host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 on this machine
        const int rc4 = getaddrinfo(nullptr, port.c_str(), &hints, &res);
        if (rc4 != 0) return errorf("lookup port {}: {}", port, sys::resolverErrorText(rc4));
    } else if (rc != 0) {
        const std::string what = host.empty() ? "port " + port : host;
        return errorf("lookup {}: {}", what, sys::resolverErrorText(rc));
    }
    Resolved out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        // Copied into storage large enough for either family, so the result outlives the list
        // freed below.
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out.addrs.push_back(ss);
        out.lens.push_back(static_cast<socklen_t>(ai->ai_addrlen));
    }
    freeaddrinfo(res);
    if (out.addrs.empty()) return errorf("lookup {}: no suitable address", host);
    return out;
}

Result<sys::socket_t> bindLocal(std::string_view addr, int type, const char* what) {
    auto hp = splitHostPort(addr);
    if (!hp) return wrap(what, hp.error());
    auto res = resolve(hp->host, hp->port, type, true);
    if (!res) return wrap(what, res.error());
    // Only the first address is tried; resolve fails rather than return an empty list.
    const auto& ss = res->addrs[0];
    const sys::socket_t s = sys::newSocket(ss.ss_family, type);
    if (s == sys::invalidSocket)
        return errorf("{} {}: socket: {}", what, addr, sys::errorText(sys::lastError()));
    SocketGuard guard{s};
    sys::beforeBind(s, type);
    // Has to come before bind. The result is ignored, so a system that refuses the option still
    // gets an IPv6 socket.
    if (ss.ss_family == AF_INET6) sys::setOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), res->lens[0]) != 0)
        return errorf("{} {}: {}", what, addr, sys::errorText(sys::lastError()));
    // Disarms the guard, which closes the socket on the failure above; from here the caller owns
    // it.
    guard.s = sys::invalidSocket;
    return s;
}

}  // namespace vq::platform
