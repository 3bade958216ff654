// discover: the discovery probe of one game address. Asks for the game's
// announcement, learns on the first answer which product and version the
// game speaks (later probes send only that pair), and decides the port's
// byte order, once for as long as the game announces the same two port
// bytes. Owned by one thread; takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lan/w3gs.h"
#include "util/result.h"

namespace vq::lan {

constexpr size_t discoveryRecvBuffer = 4096;
constexpr std::chrono::milliseconds discoveryAnswerWait{900};
constexpr std::chrono::milliseconds reachTimeout{500};

class discovery {
public:
    // answerWait: how long a probe waits for the first announcement.
    explicit discovery(std::string gameAddr,
                       std::chrono::milliseconds answerWait = discoveryAnswerWait)
        : gameAddr_(std::move(gameAddr)), answerWait_(answerWait) {}

    // Sends the requests, waits for the first announcement and returns it as
    // a new record; "no LAN game at <addr>" when none came within the wait.
    Result<gameInfo> probe();

    struct PortChoice {
        uint16_t port;
        bool be;
    };
    // Decides which reading of the packet's trailing port the game listens
    // on; this may try a connection to each.
    PortChoice resolvePort(std::span<const uint8_t> pkt) const;

    const std::string& gameAddr() const { return gameAddr_; }
    const std::string& product() const { return product_; }
    uint32_t version() const { return version_; }
    bool known() const { return known_; }

private:
    bool reachable(const std::string& host, uint16_t port) const;
    // resolvePort, made once per pair of port bytes: a game announces the
    // same bytes every time, and it need not see a connection that sends
    // nothing at every probe.
    PortChoice portOf(std::span<const uint8_t> pkt);

    struct decided {
        Ports bytes;
        PortChoice choice;
    };
    std::optional<decided> decided_;

    std::string gameAddr_;
    std::string product_;
    uint32_t version_ = 0;
    std::chrono::milliseconds answerWait_;
    bool known_ = false;
};

}  // namespace vq::lan
