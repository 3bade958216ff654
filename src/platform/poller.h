// poller: waits until any of many TCP connections has bytes to read, so one
// thread can serve many connections (the relay's load generator follows
// thousands of watchers this way). epoll on Linux, poll() on other POSIX
// systems; WSAPoll would serve Windows.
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
    static Result<std::unique_ptr<Poller>> create();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Watches the connection, which must stay open while it is watched.
    Status add(const TcpConn& c, uint64_t key);
    // The keys of connections with bytes to read, at their end or failed;
    // empty when the timeout passed first. Reading is left to the caller.
    Result<std::vector<uint64_t>> wait(std::chrono::milliseconds timeout);

private:
    struct impl;
    explicit Poller(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace vq::platform
