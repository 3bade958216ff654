// Host registration: a host connection's multiplexed session and its control
// stream of announcement lines, each published to the channel's watchers.
#include <fmt/format.h>

#include "relay/relay_server.h"
#include "relayproto/conn.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/units.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

namespace {

// Paces one host's publications: burst at once, then one per interval.
class publishPacer {
public:
    publishPacer(size_t burst, std::chrono::milliseconds interval)
        : burst(burst), interval(interval), credit(interval * burst), last(net::Clock::now()) {}

    // How long to wait before the next publication; takes its share.
    std::chrono::milliseconds take() {
        const auto now = net::Clock::now();
        credit = std::min<net::Clock::duration>(credit + (now - last), interval * burst);
        last = now;
        credit -= interval;
        if (credit >= net::Clock::duration::zero()) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(-credit);
    }

private:
    const size_t burst;
    const std::chrono::milliseconds interval;
    net::Clock::duration credit;  // publications allowed now, in intervals
    net::Clock::time_point last;
};

}  // namespace

void server::serveHost(net::ConnPtr conn, const channelPtr& ch, const std::string& name) {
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
        ch->games.emplace(id, hostedGame{id, sess, {}, nullptr, {}, {}, {}});
    }
    const std::string remote = conn->remoteAddr();
    const auto since = net::Clock::now();
    logf("channel {}: host {} registered as {}", quote(name), remote, id);

    // The first stream the host opens carries its announcement lines; any
    // further stream stays unaccepted, and what it carries is dropped. A
    // record longer than the bound ends the host like a line too long, and
    // so does one that the channel's list line has no room for.
    if (auto control = sess->accept()) {
        sess->dropUnaccepted();
        rp::LineReader lines(*control, cfg.maxRecord + 1);
        publishPacer pacer(cfg.publishBurst, cfg.publishInterval);
        for (;;) {
            auto line = lines.readLine();
            if (!line) break;
            auto info = rp::parseGameInfo(*line);
            if (!info) continue;
            const std::string record = rp::toJSON(*info);
            if (record.size() > cfg.maxRecord) break;
            if (const auto wait = pacer.take(); wait.count() > 0 && sess->waitFor(wait)) break;
            // Encoded once here; every list until the next record copies it.
            std::string entry = info->valid() ? encodeEntry(id, record) : std::string();
            bool offers = false, fits = false;
            std::string newName;
            publication pub;
            {
                std::lock_guard lock(ch->mu);
                hostedGame& g = ch->games.at(id);  // only this thread removes it
                offers = info->valid() && info->Name != g.info.Name;
                if (offers) newName = info->Name;
                fits = ch->setRecordLocked(g, std::move(*info), std::move(entry), cfg.maxListLine);
                if (fits) pub = ch->publishLocked();
            }
            if (!fits) {
                stats.refuse(refusal::tooManyGames);
                logf("channel {}: {} refused: too many games in channel {}", quote(name), id,
                     quote(name.empty() ? "public" : name));
                break;
            }
            pub.offer(stats);
            if (offers) logf("channel {}: {} offers {}", quote(name), id, quote(newName));
        }
        (*control)->close();
    }

    publication pub;
    joinTotals joins;
    {
        std::lock_guard lock(ch->mu);
        // Its joins: those that ended, and those still open, which end
        // with its session.
        const hostedGame& g = ch->games.at(id);
        joins = g.ended;
        for (const auto& [key, j] : g.joined) joins.add(*j.tally);
        ch->removeLocked(id);
        pub = ch->publishLocked();
    }
    pub.offer(stats);
    logf("channel {}: host {} ({}) gone after {}; {}: {} to the host, {} to its players",
         quote(name), remote, id, formatSpan(net::Clock::now() - since),
         joins.joins == 1 ? std::string("1 join") : fmt::format("{} joins", joins.joins),
         formatBytes(joins.toHost), formatBytes(joins.toPlayer));
    sess->close();
    conn->close();
}

}  // namespace vq::relay
