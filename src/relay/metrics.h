// metrics: the relay's metrics page and the small HTTP server that serves it
// to a Prometheus scraper. A metricsServer owns its listener, its accept
// thread and the connections it is answering, each on a thread of its own;
// none of them is the relay's, so a slow scraper never holds up the relay.
//
// The page never names a channel or a game and never shows a password: it
// holds numbers only, and the one label with text ("reason") has a fixed set
// of values.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/net.h"
#include "relay/stats.h"
#include "util/result.h"

namespace vq::relay {

// The page in the Prometheus text format (metricsContentType).
std::string metricsPage(const relayFigures& f);

// Bounds on what a scraper can make the server keep. A scrape is one short
// request; the server reads no body and closes after each answer.
constexpr size_t metricsMaxConns = 4;                 // answered at once
constexpr size_t metricsMaxRequest = 8192;            // request line and headers, bytes
constexpr std::chrono::seconds metricsReadLimit{5};   // for the whole request
constexpr std::chrono::seconds metricsWriteLimit{5};  // for the whole answer
constexpr std::chrono::seconds metricsLinger{1};      // for the client to close after it

struct metricsSettings {
    size_t maxConns = metricsMaxConns;
    size_t maxRequest = metricsMaxRequest;
    std::chrono::milliseconds readLimit = metricsReadLimit;
    std::chrono::milliseconds writeLimit = metricsWriteLimit;
    std::chrono::milliseconds linger = metricsLinger;
    // Pause after an accept failure that passes.
    std::chrono::milliseconds acceptBackoff{100};
    // Where its log lines go; none: the process logger.
    std::function<void(const std::string&)> log;
};

// Answers GET /metrics with page() and everything else with 404 (405 for
// another method on /metrics), each answer with "Connection: close". When
// more than maxConns connections are open, the oldest is closed to make
// room: a scrape takes milliseconds, so the oldest is the one most likely
// stuck, and a scraper that comes now is always answered.
class metricsServer {
public:
    // Starts the accept thread on the listener, which the server owns from
    // now on. page runs on a connection's thread, once per scrape.
    static Result<std::unique_ptr<metricsServer>> start(platform::ListenerPtr ln,
                                                        std::function<std::string()> page,
                                                        metricsSettings s = {});
    // Closes the listener and every connection, and waits for their threads.
    ~metricsServer();
    metricsServer(const metricsServer&) = delete;
    metricsServer& operator=(const metricsServer&) = delete;

    std::string addr() const;

    struct state;

private:
    metricsServer() = default;
    std::shared_ptr<state> st;
};

}  // namespace vq::relay
