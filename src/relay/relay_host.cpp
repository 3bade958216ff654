// Host registration: a host connection's multiplexed session and its control
// stream of announcement lines, each published to the channel's watchers.
#include <fmt/format.h>

#include <thread>

#include "relay/relay_loop.h"
#include "relay/relay_server.h"
#include "relayproto/conn.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/units.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

void server::serveHost(uint64_t key, net::ConnPtr conn, const channelPtr& ch,
                       const std::string& name, const std::string& from) {
    auto started = mux::Session::client(conn, cfg.mux);
    if (!started) {
        conn->close();
        return;
    }
    const std::shared_ptr<mux::Session> sess = *started;
    std::string id;
    {
        std::lock_guard lock(ch->mu);
        ch->nextID++;
        id = fmt::format("g{}", ch->nextID);
        hostedGame g;
        g.id = id;
        g.num = ch->nextID;
        g.sess = sess;
        g.conn = conn;
        g.from = from;
        ch->games.emplace(id, std::move(g));
        ch->hostArrivedLocked(from, net::Clock::now(), cfg.sourcePublishBurst,
                              cfg.sourcePublishInterval);
    }
    const std::string remote = conn->remoteAddr();
    const auto since = net::Clock::now();
    logf("channel {}: host {} registered as {}", quote(name), remote, id);

    // A change that this host's source could not publish yet (owed says
    // when it may) goes out then, unless a publication has carried it
    // meanwhile; sleep waits, false when the host is gone.
    std::chrono::milliseconds owed{0};
    const auto publishOwed = [&](const std::function<bool(std::chrono::milliseconds)>& sleep) {
        while (owed.count() > 0) {
            if (!sleep(owed)) return false;
            publication pub;
            {
                std::lock_guard lock(ch->mu);
                if (!ch->unpublished) break;
                pub = ch->publishPacedLocked(from, net::Clock::now(), cfg.sourcePublishBurst,
                                             cfg.sourcePublishInterval, owed);
            }
            pub.offer(stats);
        }
        return true;
    };

    // The first stream the host opens carries its announcement lines; any
    // further stream stays unaccepted, and what it carries is dropped. A
    // record longer than the bound ends the host like a line too long, and
    // so does one that the channel's list line has no room for.
    if (auto control = sess->accept()) {
        sess->dropUnaccepted();
        rp::LineReader lines(*control, cfg.maxRecord + 1);
        // Publications per host: a faster host's lines are read no faster.
        pace perHost(net::Clock::now(), cfg.publishBurst, cfg.publishInterval);
        bool spoke = false;
        for (;;) {
            auto line = lines.readLine();
            if (!line) break;
            auto info = rp::parseGameInfo(*line);
            if (!info) continue;
            const std::string record = rp::toJSON(*info);
            if (record.size() > cfg.maxRecord) break;
            if (!spoke) loop->spoke(key);
            spoke = true;
            if (const auto wait = perHost.wait(net::Clock::now());
                wait.count() > 0 && sess->waitFor(wait)) {
                break;
            }
            (void)perHost.take(net::Clock::now());
            // Encoded once here; every list until the next record copies it.
            std::string entry = info->valid() ? encodeEntry(id, record) : std::string();
            bool offers = false, cut = false;
            std::string newName;
            channel::change changed;
            publication pub;
            {
                std::lock_guard lock(ch->mu);
                hostedGame& g = ch->games.at(id);  // only this thread removes it
                cut = g.cut;
                if (!cut) {
                    offers = info->valid() && info->Name != g.info.Name;
                    if (offers) newName = info->Name;
                    changed =
                        ch->setRecordLocked(g, std::move(*info), std::move(entry), cfg.maxListLine);
                }
                if (changed.fits) {
                    pub = ch->publishPacedLocked(from, net::Clock::now(), cfg.sourcePublishBurst,
                                                 cfg.sourcePublishInterval, owed);
                }
            }
            if (cut) break;  // logged by the host it gave way to
            for (const channel::cutGame& c : changed.cut) {
                // Collapsed per source and channel: its host's last line
                // names the game.
                stats.refuse(refusal::listLineShare);
                refused(c.from, c.conn->remoteAddr(), fmt::format("channel {}: host ", quote(name)),
                        " closed: its source holds the most of the channel's list line");
                c.conn->close();
            }
            if (!changed.fits) {
                stats.refuse(refusal::tooManyGames);
                logf("channel {}: {} refused: too many games in channel {}", quote(name), id,
                     quote(name.empty() ? "public" : name));
                break;
            }
            pub.offer(stats);
            if (offers) logf("channel {}: {} offers {}", quote(name), id, quote(newName));
            if (!publishOwed([&](std::chrono::milliseconds w) { return !sess->waitFor(w); })) break;
        }
        (*control)->close();
    }

    // A game that was not listed leaves the list as it was: nothing to
    // publish.
    publication pub;
    joinTotals joins;
    {
        std::lock_guard lock(ch->mu);
        // Its joins: those that ended, and those still open, which end
        // with its session.
        const hostedGame& g = ch->games.at(id);
        joins = g.ended;
        for (const auto& [num, j] : g.joined) joins.add(*j.tally);
        const bool listed = g.entry != nullptr;
        ch->removeLocked(id);
        if (listed) {
            pub = ch->publishPacedLocked(from, net::Clock::now(), cfg.sourcePublishBurst,
                                         cfg.sourcePublishInterval, owed);
        }
        ch->hostLeftLocked(from, net::Clock::now());
    }
    pub.offer(stats);
    logf("channel {}: host {} ({}) gone after {}; {}: {} to the host, {} to its players",
         quote(name), remote, id, formatSpan(net::Clock::now() - since),
         joins.joins == 1 ? std::string("1 join") : fmt::format("{} joins", joins.joins),
         formatBytes(joins.toHost), formatBytes(joins.toPlayer));
    sess->close();
    conn->close();
    publishOwed([](std::chrono::milliseconds w) {
        std::this_thread::sleep_for(w);
        return true;
    });
}

}  // namespace vq::relay
