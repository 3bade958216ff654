// The event loop's part in encrypted connections: the handshake and the
// header line inside transport messages are read there without waiting,
// under the same bounds and the same header wait as a plain header; then
// the connection goes on as a noiseConn.
#include "relay/relay_loop.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

Status eventLoop::decrypt(net::TcpConn& conn, encrypting& e, std::span<const uint8_t> got,
                          std::string& plain) {
    if (!e.recv) {
        switch (e.hs.feed(got)) {
            case rp::noiseResponder::step::more:
                return ok();
            case rp::noiseResponder::step::failed:
                return errorf("encrypted handshake fails");
            case rp::noiseResponder::step::reply:
                break;
        }
        // 50 bytes fit a new connection's socket buffer; a client that has
        // not read them cannot have sent anything after message 1 either.
        auto n = conn.tryWrite(e.hs.reply());
        if (!n || *n < e.hs.reply().size()) return errorf("encrypted handshake reply not taken");
        noise::transport t = e.hs.take();
        e.send = std::move(t.send);
        e.recv.emplace(std::move(t.recv));
        got = e.hs.rest();
    }
    return e.recv->feed(got, plain);
}

net::ConnPtr eventLoop::encrypted(const net::TcpConnPtr& conn, encrypting& e) {
    return std::make_shared<rp::noiseConn>(
        conn, noise::transport{std::move(*e.send), std::move(e.recv->cipher())},
        e.recv->takeRest());
}

void eventLoop::refusePlain(const unheaded& u) {
    r.stats.refuse(refusal::plainRefused);
    r.refused(u.from, u.conn->remoteAddr(), "plain connection refused (-plain=false)");
}

}  // namespace vq::relay
