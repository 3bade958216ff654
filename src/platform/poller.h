// poller: waits until any of many TCP connections is ready to read or to
// write (or listeners have connections to accept), so one thread can serve many connections: the
// relay's event loop serves its watchers and the connections that have not sent their header yet
// this way, the relay's load generator thousands of watchers. epoll on Linux, poll() (WSAPoll)
// elsewhere.
//
// Readiness is level-triggered: a connection is reported by every wait for
// as long as it is ready for what it is watched for, so a caller may handle
// part of it and come back later (epoll without EPOLLET; poll and WSAPoll
// behave so by nature).
//
// Threads: one thread waits. add, modify and remove are called by that same
// thread between its waits (or before the first); wake() may be called from
// any thread at any time.
//
// Connections: remove a watched connection when it is done, before or after
// it is closed (an encrypted connection over it may close it first); its
// descriptor's number may then serve a new connection at once. A
// connection that a thread other than the waiting one closes while it is
// watched may simply stop being reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net.h"
#include "util/result.h"

namespace vq::platform {

class Poller {
public:
    // What a connection is watched for; combine with |.
    enum Interest : unsigned {
        Read = 1,   // bytes to read, the end of the stream or a failure
        Write = 2,  // room in the send buffer or a failure
    };
    // One ready connection. Its end and its failures count as readable (a
    // read returns at once with the end or the error); a failed connection
    // watched for Write is writable too.
    struct Event {
        uint64_t key = 0;
        bool readable = false;
        bool writable = false;
    };

    static Result<std::unique_ptr<Poller>> create();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Watches the connection under the key, for reading.
    Status add(const TcpConn& c, uint64_t key);
    // Watches the connection under the key for interest (Read, Write or
    // both). A connection is watched once; a second add fails.
    Status add(const TcpConn& c, uint64_t key, unsigned interest);
    // Changes what a watched connection is watched for, and its key.
    Status modify(const TcpConn& c, uint64_t key, unsigned interest);
    // Stops watching the connection; harmless if it was not watched.
    Status remove(const TcpConn& c);
    // A listener, watched for connections waiting to be accepted (reported
    // as readable), like a connection.
    Status add(const Listener& l, uint64_t key);
    Status remove(const Listener& l);

    // Makes the wait in progress, or else the next one, return at once
    // (with whatever events are ready, possibly none). Many wakes before
    // a wait count as one.
    void wake();

    // Waits until connections are ready, the timeout passes (a negative
    // timeout: no limit) or wake() is called. Returns the ready ones, empty
    // when none.
    Result<std::vector<Event>> waitEvents(std::chrono::milliseconds timeout);
    // The keys of connections with bytes to read, at their end or failed;
    // empty when the timeout passed first. Reading is left to the caller.
    Result<std::vector<uint64_t>> wait(std::chrono::milliseconds timeout);

private:
    static SocketCore& coreOf(const TcpConn& c);
    static SocketCore& coreOf(const Listener& l);
    Status addCore(SocketCore& core, uint64_t key, unsigned interest);
    Status removeCore(SocketCore& core);
    struct impl;
    explicit Poller(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace vq::platform
