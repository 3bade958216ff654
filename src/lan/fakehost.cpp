/*
 * Plays a hosting game on the LAN: it announces a made-up game over UDP and echoes whatever
 * arrives over TCP. FakeGame::start binds both sockets, then leaves the accept loop and the search
 * loop to threads that hold their own copies of the pointers, not the FakeGame. The packet to send
 * lives in the shared Answer under its mutex, so rename can swap it while searches are being
 * answered.
 */
#include "lan/fakehost.h"

#include <array>
#include <vector>

#include "platform/thread.h"

namespace vq::lan {

namespace net = vq::platform;

Bytes fakeGameInfo(std::string_view name, uint16_t port) {
    Bytes p;
    // Reserved up front: growing it step by step makes g++ 12 at -O3 warn
    // falsely (-Wstringop-overflow) about the inserts below.
    p.reserve(53 + name.size());
    const auto le16 = [&](uint16_t v) {
        p.push_back(static_cast<uint8_t>(v));
        p.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    p.push_back(w3gsMagic);
    p.push_back(gameInfoType);
    // 53 is 20 bytes before the name, its zero, 10 bytes through the second text's zero, five
    // 4-byte numbers and the port. A 12-byte name gives 65. If a field changes size, this must
    // follow, or isGameInfo refuses the packet.
    le16(static_cast<uint16_t>(53 + name.size()));
    p.insert(p.end(), {'P', 'X', '3', 'W'});
    le32(28);
    le32(1);
    le32(0xDEADBEEF);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    p.push_back(0);
    p.insert(p.end(), {'s', 'e', 'l', 'f', 't', 'e', 's', 't'});
    p.push_back(0);
    for (uint32_t v : {4u, 9u, 1u, 3u, 1234u}) le32(v);
    le16(port);
    return p;
}

void echo(const net::ConnPtr& c) {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
        auto n = c->read(buf);
        if (!n) break;
        if (!c->write(std::span(buf.data(), *n))) break;
    }
    c->close();
}

void startEchoLoop(net::ListenerPtr ln, std::function<void(const std::string&)> onConn) {
    auto loop = [ln, onConn = std::move(onConn)] {
        for (;;) {
            auto c = ln->accept();
            if (!c) return;
            if (onConn) onConn((*c)->remoteAddr());
            net::ConnPtr conn = *c;
            // Without a thread nobody would serve this connection, so it is closed and accepting
            // goes on.
            if (!net::spawn([conn] { echo(conn); })) conn->close();
        }
    };
    if (!net::spawn(std::move(loop))) ln->close();
}

Error answerSearches(net::UdpSocket& sock, const std::function<Bytes()>& answer) {
    std::array<uint8_t, fakeHostRecvBuffer> buf;
    for (;;) {
        auto r = sock.recvFrom(buf);
        if (!r) return r.error();
        if (!isSearchGame(std::span(buf.data(), r->n))) continue;
        if (const Bytes a = answer(); !a.empty()) (void)sock.sendTo(a, r->from);
    }
}

Result<std::unique_ptr<FakeGame>> FakeGame::start(std::string name, std::string udpAddr) {
    auto ln = net::listenTcp("127.0.0.1:0");
    if (!ln) return ln.error();
    auto udp = net::listenUdp(udpAddr);
    if (!udp) {
        (*ln)->close();
        return udp.error();
    }
    std::unique_ptr<FakeGame> g(new FakeGame);
    // Both sockets are set before any early return below, because the destructor uses both
    // pointers.
    g->tcp_ = *ln;
    g->udp_ = *udp;
    startEchoLoop(g->tcp_, nullptr);
    // Needs tcp_, whose port goes into the packet, and comes before the search thread starts so
    // that the first search finds an answer.
    g->rename(name);
    net::UdpSocketPtr sock = g->udp_;
    auto answer = [a = g->answer_] {
        std::lock_guard lock(a->mu);
        return a->pkt;
    };
    if (Status st = net::spawn([sock, answer] { (void)answerSearches(*sock, answer); }); !st) {
        return st.error();
    }
    return g;
}

void FakeGame::rename(const std::string& name) {
    // Built outside the lock, which then covers only the move.
    Bytes pkt = fakeGameInfo(name, tcpPort());
    std::lock_guard lock(answer_->mu);
    answer_->pkt = std::move(pkt);
}

FakeGame::~FakeGame() {
    tcp_->close();
    udp_->close();
}

}  // namespace vq::lan
