// advert: one remote game re-announced on this computer. Owns a TCP listener
// on 127.0.0.1 at its proxy port, announces the game to the local game every
// 1.5 seconds with the port rewritten to the proxy port, and joins each
// connection of the local game to the far end through its dial function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "lan/w3gs.h"
#include "platform/net.h"

namespace vq::engine {

class advert : public std::enable_shared_from_this<advert> {
public:
    advert(std::string key, std::string source, uint16_t port, platform::ListenerPtr ln,
           std::shared_ptr<Engine> e, lan::gameInfo info, DialFunc dial,
           std::chrono::milliseconds announceInterval);

    // Replaces the record and the dial function together.
    void update(const lan::gameInfo& info, DialFunc dial);
    struct Current {
        lan::gameInfo info;
        DialFunc dial;
    };
    Current current();
    std::string currentName();

    // Starts the accept loop and, with a socket to the local game, the
    // announcement loop, which then owns the socket. On failure nothing
    // runs on the socket any more; the caller closes the advert.
    Status start(platform::UdpSocketPtr announceTo);
    // Raises stop and closes the listener.
    void close();

    // Fixed for the advert's life.
    const std::string key;
    const std::string source;
    const uint16_t port;

private:
    void announceLoop(platform::UdpSocket& sock);
    void acceptLoop();
    // Serves one join; false when it ended before a new thread took over
    // the accepting (no dial function, the dial failed, no thread), so that
    // this thread goes on accepting.
    bool serve(platform::ConnPtr local);
    // Waits up to d; false once stopped.
    bool waitUnlessStopped(std::chrono::milliseconds d);

    const platform::ListenerPtr ln;
    const std::shared_ptr<Engine> e;
    const std::chrono::milliseconds interval;

    std::mutex stopMu;
    std::condition_variable stopCv;
    bool stop = false;

    // Guarded by mu.
    std::mutex mu;
    lan::gameInfo info;
    DialFunc dial;
};

struct ProxyPort {
    platform::ListenerPtr ln;
    uint16_t port;
};
// Listens on 127.0.0.1 at the first port of [first, last] that is not in
// used and opens; "kein freier Port zwischen 6113 und 6199" when none does.
Result<ProxyPort> listenFreePort(const std::vector<uint16_t>& used, uint16_t first = 6113,
                                 uint16_t last = 6199);

// Removal rules for Engine::removeAdverts.
AdvertRule dropSource(std::string source);
AdvertRule pruneSource(std::string source, std::set<std::string> seen);
AdvertRule pruneOther(std::string source, std::set<std::string> seen);

}  // namespace vq::engine
