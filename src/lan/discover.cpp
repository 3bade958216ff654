/*
 * Finds the game at one address by sending search requests over UDP and turning the first
 * announcement that comes back into a gameInfo. The learned product and version, and the port
 * choice, stay in the object between probes, so later probes send one request and normally dial
 * nothing. The port's byte order comes from the announcement's last two bytes, settled by the
 * standard port or else by trial TCP connections.
 */
#include "lan/discover.h"

#include <array>
#include <chrono>
#include <vector>

#include "platform/net.h"

namespace vq::lan {

namespace net = vq::platform;

Result<gameInfo> discovery::probe() {
    auto sock = net::dialUdp(gameAddr_);
    if (!sock) return sock.error();
    struct Attempt {
        std::string product;
        uint32_t version;
    };
    // Until a pair is known, each product goes out with each version: two products and versions 20
    // to 36 make 34 requests, all sent before the first read.
    std::vector<Attempt> attempts;
    if (known_) {
        attempts.push_back({product_, version_});
    } else {
        for (std::string_view p : productTable) {
            for (uint32_t v = firstVersion; v <= lastVersion; v++)
                attempts.push_back({std::string(p), v});
        }
    }
    bool sent = false;
    for (const Attempt& a : attempts) {
        if (Status st = (*sock)->send(buildSearchGame(a.product, a.version)); !st) {
            // Once a request has left, a failed send reports what became of
            // an earlier one, such as a refusal where nothing listens: that
            // is silence, not a broken probe.
            if (sent) break;
            (*sock)->close();
            return st.error();
        }
        sent = true;
    }
    (*sock)->setReadDeadline(net::deadlineIn(answerWait_));
    // The deadline is set once, before the loop, so skipped datagrams don't lengthen the wait.
    std::array<uint8_t, discoveryRecvBuffer> buf;
    for (;;) {
        auto n = (*sock)->recv(buf);
        if (!n) {
            (*sock)->close();
            // A timeout and a refused receive end here alike, as no game.
            return errorf("no LAN game at {}", gameAddr_);
        }
        Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (!isGameInfo(pkt)) continue;
        if (!known_) {
            product_.assign(pkt.begin() + 4, pkt.begin() + 8);
            version_ = loadLE32(&pkt[8]);
            known_ = true;
        }
        const PortChoice pc = portOf(pkt);
        (*sock)->close();
        gameInfo g;
        g.Port = pc.port;
        g.BE = pc.be;
        g.Name = gameName(pkt);
        g.TS = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
        // Moved last, because portOf and gameName still read the packet.
        g.Raw = std::move(pkt);
        return g;
    }
}

discovery::PortChoice discovery::resolvePort(std::span<const uint8_t> pkt) const {
    const Ports p = gameInfoPorts(pkt);
    std::string host;
    if (auto hp = net::splitHostPort(gameAddr_)) host = hp->host;
    // The standard port wins without a dial: bytes E0 17 read little-endian as 6112, while 17 E0
    // give 57367 that way and 6112 big-endian.
    if (p.le == standardGamePort) return {standardGamePort, false};
    if (p.be == standardGamePort) return {standardGamePort, true};
    if (reachable(host, p.le)) return {p.le, false};
    if (reachable(host, p.be)) return {p.be, true};
    // Neither port answered, so little-endian stands: 00 01 gives 256.
    return {p.le, false};
}

discovery::PortChoice discovery::portOf(std::span<const uint8_t> pkt) {
    const Ports p = gameInfoPorts(pkt);
    // Comparing one reading is enough, since the other is the same two bytes swapped.
    if (decided_ && decided_->bytes.le == p.le) return decided_->choice;
    decided_ = decided{p, resolvePort(pkt)};
    return decided_->choice;
}

bool discovery::reachable(const std::string& host, uint16_t port) const {
    if (port == 0) return false;
    auto c = net::dialTcp(net::joinHostPort(host, port), reachTimeout);
    if (!c) return false;
    (*c)->close();
    return true;
}

}  // namespace vq::lan
