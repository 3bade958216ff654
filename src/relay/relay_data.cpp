// Data connections: each joined to a new stream on its game's host session.
#include "relay/relay_server.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

void server::serveData(net::ConnPtr conn, const channelPtr& ch, const std::string& id,
                       const std::string& from) {
    // A game takes maxJoins joins at once. When it is full, a join from a
    // source below its share is served all the same, and the source that
    // holds the most gives way with its oldest join, so that one source
    // cannot keep a game from being joined; a join from a source at its
    // share, or when no source holds more than one more than the newcomer's,
    // is closed like a join to an unknown game.
    std::shared_ptr<mux::Session> sess;
    bool full = false;
    uint64_t key = 0;
    holdings::ticket place;
    net::ConnPtr givesWay;
    std::string givesWayFrom;
    {
        std::lock_guard lock(ch->mu);
        if (auto it = ch->games.find(id); it != ch->games.end()) {
            hostedGame& g = it->second;
            full = g.joins.size() >= cfg.maxJoins;
            if (full) {
                const size_t mine = g.joins.of(from);
                const auto most = g.joins.most();
                if (most && mine < cfg.joinShare && most->second > mine + 1) {
                    const uint64_t oldest = *g.joins.oldestOf(most->first);
                    auto j = g.joined.find(oldest);
                    givesWay = std::move(j->second.conn);
                    givesWayFrom = most->first;
                    g.joins.remove(j->second.place);
                    g.joined.erase(j);
                    full = false;
                }
            }
            if (!full) {
                key = ++ch->nextJoin;
                place = g.joins.add(from, key);
                g.joined.emplace(key, hostedGame::join{conn, place});
                sess = g.sess;
            }
        }
    }
    if (givesWay) {
        logf("data connection {} to game {} closed: {} holds the most of its {} joins",
             givesWay->remoteAddr(), id, givesWayFrom, cfg.maxJoins);
        givesWay->close();
    }
    if (!sess) {
        stats.refuse(full ? refusal::gameFull : refusal::unknownGame);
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
    // still there; a join that gave way is no longer in it.
    std::lock_guard lock(ch->mu);
    if (auto it = ch->games.find(id); it != ch->games.end()) {
        if (auto j = it->second.joined.find(key); j != it->second.joined.end()) {
            it->second.joins.remove(j->second.place);
            it->second.joined.erase(j);
        }
    }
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
    relayStats::add(stats.joins);
    logf("piping {} to game {}", conn->remoteAddr(), id);
    rp::pipe(conn, *stream, cfg.dataWriteLimit, {&stats.bytesToHost, &stats.bytesToPlayer});
}

}  // namespace vq::relay
