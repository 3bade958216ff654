// net: sockets with deadlines. The only networking code that touches the
// operating system; everything above speaks Conn, Listener and UdpSocket.
//
// Ownership: every socket object is held by std::shared_ptr. close() may be
// called from any thread, wakes every call blocked on the object, and is
// harmless twice; the descriptor itself is released once no call can still
// use it, so a reused descriptor number is never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vq::platform {

using Clock = std::chrono::steady_clock;
// An absolute time point; the default (zero) value means no deadline.
using Deadline = Clock::time_point;
inline Deadline noDeadline() {
    return Deadline{};
}
inline Deadline deadlineIn(Clock::duration d) {
    return Clock::now() + d;
}

// Splits "host:port" or "[v6host]:port". The port is a decimal number from 0
// to 65535 ("invalid port" otherwise) or a service name that the resolver
// looks up, such as "http".
struct HostPort {
    std::string host;
    std::string port;
};
Result<HostPort> splitHostPort(std::string_view addr);
// host + ":" + port, with the host in brackets if it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, uint16_t port);
// The address unchanged when splitHostPort takes it; otherwise it is taken
// as a host without a port and the port is added ("[::1]" and a bare "::1"
// both become "[::1]:port").
std::string withPort(std::string_view addr, uint16_t port);

// A socket address as IP text and port.
struct Addr {
    std::string ip;
    uint16_t port = 0;
    std::string str() const { return ip.empty() && port == 0 ? "" : joinHostPort(ip, port); }
    bool operator==(const Addr&) const = default;
};

class Conn;

// How a copy loop (Conn::copyTo) moves bytes: its buffer starts at
// firstBuffer and doubles up to maxBuffer while reads fill it, so that a
// quiet game connection stays small and a bulk transfer moves large pieces;
// each write must finish within writeLimit (zero: no limit), so that a copy
// towards a peer that stopped taking bytes ends.
struct CopyOptions {
    size_t firstBuffer = 16 * 1024;
    size_t maxBuffer = 256 * 1024;
    std::chrono::milliseconds writeLimit{0};
};

// A copy loop's buffer, grown as CopyOptions says.
class CopyBuffer {
public:
    explicit CopyBuffer(const CopyOptions& o);
    std::span<uint8_t> space() { return {buf_.get(), size_}; }
    // After a read of n bytes into space(): a full read grows the buffer.
    void used(size_t n);

private:
    std::unique_ptr<uint8_t[]> buf_;
    size_t size_;
    size_t max_;
};

// A bidirectional byte stream: TCP connections, multiplexer streams and
// buffered connections.
class Conn {
public:
    virtual ~Conn() = default;
    // Reads at least one byte into buf (which must not be empty), or fails:
    // Error::Eof at the end of the stream, Error::Timeout when the read
    // deadline passes, Error::Closed after close().
    virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
    // Reads what has arrived already, without waiting: up to buf.size()
    // bytes, or none when nothing has, at the end of the stream or after a
    // failure (the next read() tells which). Connections that cannot tell
    // give none.
    virtual size_t tryRead(std::span<uint8_t> buf) {
        (void)buf;
        return 0;
    }
    // Writes all of data or fails.
    virtual Status write(std::span<const uint8_t> data) = 0;
    // Writes what the connection takes at once of the parts, in order and
    // without waiting, and returns how many bytes (possibly none).
    // Connections that cannot tell take nothing, so callers fall back to
    // write().
    virtual Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) {
        (void)parts;
        return size_t{0};
    }
    Result<size_t> tryWrite(std::span<const uint8_t> data) {
        const std::span<const uint8_t> parts[1] = {data};
        return tryWrite(std::span<const std::span<const uint8_t>>(parts));
    }
    // For writers that keep the system's unsent bytes few, so that they
    // decide the order of what goes out themselves (the multiplexer). A
    // connection without these takes nothing from tryWrite and says so here.
    virtual bool writesWithoutWaiting() const { return false; }
    // Waits until the connection takes bytes again (with limitUnsent: until
    // few are unsent), the deadline passes (Error::Timeout; none: no
    // limit), or it is closed.
    virtual Status waitWritable(Deadline d) {
        (void)d;
        return ok();
    }
    // The bytes the system has taken and not sent yet, and all bytes the
    // peer acknowledged so far; none where the system does not tell.
    struct SendBacklog {
        size_t unsent = 0;
        uint64_t acked = 0;
    };
    virtual std::optional<SendBacklog> sendBacklog() { return std::nullopt; }
    // Asks the system to take further bytes only while fewer than this many
    // are unsent (TCP_NOTSENT_LOWAT), where it can.
    virtual void limitUnsent(size_t bytes) { (void)bytes; }
    virtual void close() = 0;
    virtual std::string localAddr() const = 0;
    virtual std::string remoteAddr() const = 0;
    virtual void setReadDeadline(Deadline d) = 0;
    virtual void setWriteDeadline(Deadline d) = 0;
    virtual void setDeadline(Deadline d) {
        setReadDeadline(d);
        setWriteDeadline(d);
    }

    Status write(std::string_view s) {
        return write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }

    // Copies what this connection reads to dst until a read or a write
    // fails, and returns that error (Error::Eof at the end of the stream).
    // Connections that can hand received bytes to dst without a thread in
    // between (multiplexer streams) do so.
    virtual Error copyTo(Conn& dst, const CopyOptions& o);
};
using ConnPtr = std::shared_ptr<Conn>;

// Reads until buf is full; fails with the first read error (Eof included).
Status readFull(Conn& c, std::span<uint8_t> buf);

// The descriptor bookkeeping of every socket object below (platform/socket.h,
// internal to the platform layer).
class SocketCore;

class TcpConn final : public Conn {
public:
    TcpConn(intptr_t fd, std::string local, std::string remote);
    ~TcpConn() override;
    Result<size_t> read(std::span<uint8_t> buf) override;
    size_t tryRead(std::span<uint8_t> buf) override;
    using Conn::write;
    Status write(std::span<const uint8_t> data) override;
    using Conn::tryWrite;
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override;
    bool writesWithoutWaiting() const override { return true; }
    Status waitWritable(Deadline d) override;
    std::optional<SendBacklog> sendBacklog() override;
    void limitUnsent(size_t bytes) override;
    void close() override;
    std::string localAddr() const override { return local_; }
    std::string remoteAddr() const override { return remote_; }
    void setReadDeadline(Deadline d) override;
    void setWriteDeadline(Deadline d) override;

    Status setNoDelay(bool on);
    // Keep-alive on, first probe after idle, then every idle.
    Status setKeepAlive(std::chrono::seconds idle);
    // Bytes sent and not acknowledged for this long end the connection
    // (reads and writes then fail), also while keep-alive cannot probe.
    Status setUserTimeout(std::chrono::milliseconds limit);
    // Closes the sending direction only; the peer reads the end of the stream.
    Status closeWrite();
    // Caps the system's send buffer (unsent and unacknowledged bytes alike),
    // for tests and benchmarks that need a connection taking little ahead
    // on every system, also where limitUnsent does nothing.
    Status limitSendBuffer(size_t bytes);

private:
    friend class Poller;
    std::unique_ptr<SocketCore> core_;
    std::string local_, remote_;
    std::atomic<bool> drained_{false};  // the last read got less than it asked for
};
using TcpConnPtr = std::shared_ptr<TcpConn>;

// Opens a TCP connection to "host:port" within the timeout, trying each
// resolved address in turn.
Result<TcpConnPtr> dialTcp(std::string_view addr, std::chrono::milliseconds timeout);

class Listener {
public:
    explicit Listener(intptr_t fd, Addr addr);
    ~Listener();
    // Waits for the next connection. Error::Closed once the listener was
    // closed; Error::Temporary for failures that pass (out of descriptors or
    // buffers, a connection aborted before it was taken).
    Result<TcpConnPtr> accept();
    // The same without waiting: none when no connection waits.
    Result<TcpConnPtr> tryAccept();
    void close();
    // Runs fn with what accept() now fails with once the listener is closed
    // (at once if it is), on the closing thread: for a listener watched by
    // a poller, which may not report a close made by another thread. One
    // at a time; none (nullptr) removes it, and no call of it runs once that
    // returned.
    void whenClosed(std::function<void(const Error&)> fn);
    const Addr& addr() const { return addr_; }
    // Connections accepted from now on get a receive buffer of about this
    // many bytes, and segments of an ordinary link's size: what their peers
    // send ahead of the reader stays small (a benchmark's modelled link).
    // Set before the connections arrive: a buffer that shrinks later drops
    // segments that were sent for the larger one.
    Status limitReceive(size_t bytes);

private:
    friend class Poller;
    std::unique_ptr<SocketCore> core_;
    Addr addr_;
    std::mutex closeMu_;
    std::function<void(const Error&)> whenClosed_;  // guarded by closeMu_
};
using ListenerPtr = std::shared_ptr<Listener>;

// Listens for TCP on "host:port"; an empty host means every interface, port 0
// a port chosen by the system.
Result<ListenerPtr> listenTcp(std::string_view addr);

class UdpSocket {
public:
    UdpSocket(intptr_t fd, Addr local, Addr peer);
    ~UdpSocket();
    // For a connected socket: sends to or receives from its peer only.
    Status send(std::span<const uint8_t> data);
    Result<size_t> recv(std::span<uint8_t> buf);
    Status sendTo(std::span<const uint8_t> data, const Addr& to);
    struct From {
        size_t n;
        Addr from;
    };
    Result<From> recvFrom(std::span<uint8_t> buf);
    void setReadDeadline(Deadline d);
    void close();
    const Addr& localAddr() const { return local_; }

private:
    std::unique_ptr<SocketCore> core_;
    Addr local_, peer_;
};
using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// A UDP socket whose peer is "host:port": only its datagrams are received.
Result<UdpSocketPtr> dialUdp(std::string_view addr);
// A UDP socket bound to "host:port" (port 0: chosen by the system).
Result<UdpSocketPtr> listenUdp(std::string_view addr);

}  // namespace vq::platform
