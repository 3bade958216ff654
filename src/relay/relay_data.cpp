// Data connections: each joined to a new stream on its game's host session.
#include "relay/relay_server.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

void server::serveData(net::ConnPtr conn, const channelPtr& ch, const std::string& id) {
    std::shared_ptr<mux::Session> sess;
    bool full = false;
    {
        std::lock_guard lock(ch->mu);
        if (auto it = ch->games.find(id); it != ch->games.end()) {
            full = it->second.joins >= cfg.maxJoins;
            if (!full) {
                it->second.joins++;
                sess = it->second.sess;
            }
        }
    }
    if (!sess) {
        // A full game refuses like an unknown one: the connection is closed.
        if (full) {
            logf("data connection for game {} refused: {} joins open", quote(id), cfg.maxJoins);
        } else {
            logf("data connection for unknown game {}", quote(id));
        }
        conn->close();
        return;
    }
    joinData(std::move(conn), std::move(sess), id);
    // Ids are never reused: the game found here is this join's, if it is
    // still there.
    std::lock_guard lock(ch->mu);
    if (auto it = ch->games.find(id); it != ch->games.end()) it->second.joins--;
}

void server::joinData(net::ConnPtr conn, std::shared_ptr<mux::Session> sess,
                      const std::string& id) {
    auto stream = sess->open();
    sess.reset();
    if (!stream) {
        logf("open stream to {}: {}", id, stream.error().msg);
        conn->close();
        return;
    }
    logf("piping {} to game {}", conn->remoteAddr(), id);
    rp::pipe(conn, *stream, cfg.dataWriteLimit);
}

}  // namespace vq::relay
