// Data connections: each joined to a new stream on its game's host session.
#include "relay/relay_server.h"
#include "util/quote.h"
#include "util/units.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

void joinTotals::add(const joinTally& t) {
    if (!t.piped.load()) return;
    joins++;
    toHost += t.toHost.load(std::memory_order_relaxed);
    toPlayer += t.toPlayer.load(std::memory_order_relaxed);
}

std::optional<server::admittedJoin> server::admitData(const net::ConnPtr& conn,
                                                      const channelPtr& ch, const std::string& id,
                                                      const std::string& from) {
    // A game takes maxJoins joins at once. When it is full, a join from a
    // source below its share is served all the same, and the source that
    // holds the most gives way with its oldest join, so that one source
    // cannot keep a game from being joined; a join from a source at its
    // share, or when no source holds more than one more than the newcomer's,
    // is closed like a join to an unknown game.
    admittedJoin join;
    bool full = false;
    holdings::ticket place;
    net::ConnPtr givesWay;
    std::string givesWayFrom;
    join.tally = std::make_shared<joinTally>();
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
                    g.ended.add(*j->second.tally);
                    g.joins.remove(j->second.place);
                    g.joined.erase(j);
                    full = false;
                }
            }
            if (!full) {
                join.key = ++ch->nextJoin;
                place = g.joins.add(from, join.key);
                g.joined.emplace(join.key, hostedGame::join{conn, place, join.tally});
                join.sess = g.sess;
            }
        }
    }
    if (givesWay) {
        logf("data connection {} to game {} closed: {} holds the most of its {} joins",
             givesWay->remoteAddr(), id, givesWayFrom, cfg.maxJoins);
        givesWay->close();
    }
    if (join.sess) return join;
    stats.refuse(full ? refusal::gameFull : refusal::unknownGame);
    // A full game refuses like an unknown one: the connection is closed.
    if (full) {
        refused(from, conn->remoteAddr(),
                fmt::format("data connection for game {} refused: {} joins open, from ", quote(id),
                            cfg.maxJoins),
                "");
    } else {
        refused(from, conn->remoteAddr(),
                fmt::format("data connection for unknown game {} from ", quoteShort(id)), "");
    }
    return std::nullopt;
}

void server::serveData(net::ConnPtr conn, const channelPtr& ch, const std::string& name,
                       const std::string& id, admittedJoin join, mux::StreamPtr opened) {
    joinData(std::move(conn), std::move(join.sess), std::move(opened), name, id, *join.tally);
    leaveGame(ch, id, join);
}

void server::leaveGame(const channelPtr& ch, const std::string& id, const admittedJoin& join) {
    // Ids are never reused: the game found here is this join's, if it is
    // still there; a join that gave way is no longer in it.
    std::lock_guard lock(ch->mu);
    if (auto it = ch->games.find(id); it != ch->games.end()) {
        if (auto j = it->second.joined.find(join.key); j != it->second.joined.end()) {
            it->second.ended.add(*join.tally);
            it->second.joins.remove(j->second.place);
            it->second.joined.erase(j);
        }
    }
}

void server::joinData(net::ConnPtr conn, std::shared_ptr<mux::Session> sess, mux::StreamPtr stream,
                      const std::string& name, const std::string& id, joinTally& tally) {
    if (!stream) {
        auto s = sess->open();
        if (!s) {
            logf("open stream to {}: {}", id, s.error().msg);
            conn->close();
            return;
        }
        stream = *s;
    }
    sess.reset();
    relayStats::add(stats.joins);
    tally.piped = true;
    const std::string player = conn->remoteAddr();
    const std::string where = fmt::format("{} to game {} in channel {}", player, id, quote(name));
    const auto since = net::Clock::now();
    const rp::piped p =
        rp::pipe(conn, stream, cfg.dataWriteLimit,
                 {{&tally.toHost, &stats.bytesToHost}, {&tally.toPlayer, &stats.bytesToPlayer}},
                 [&] { logf("piping {}", where); });
    logf("piped {} for {}: {} to the host, {} to the player", where,
         formatSpan(net::Clock::now() - since), formatBytes(p.aToB), formatBytes(p.bToA));
}

}  // namespace vq::relay
