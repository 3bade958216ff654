// testing: helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "util/bytes.h"

namespace vq::testing {

// Polls cond every few milliseconds until it holds or the timeout passes.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A loopback UDP port that was free a moment ago.
uint16_t freeUdpPort();

// Captures the process logger's lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The lines so far, without the time-of-day prefix and the line feed.
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
};

// Reads exactly n bytes with a deadline; empty on failure.
Bytes readN(platform::Conn& c, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vq::testing
