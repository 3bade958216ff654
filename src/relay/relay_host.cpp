// Host registration: a host connection's multiplexed session, its control
// stream of announcement lines, and the channel list published after each.
#include <fmt/format.h>

#include "relay/relay.h"
#include "relayproto/conn.h"
#include "util/log.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

const std::string& channelList::line() const {
    std::call_once(encoded, [this] {
        text = rp::toJSON(msg);
        text.push_back('\n');
        std::vector<rp::listEntry>().swap(msg.Games);
    });
    return text;
}

listPtr channel::listLocked() const {
    std::vector<rp::listEntry> entries;
    entries.reserve(games.size());
    for (const auto& [id, g] : games) {
        if (g.info.valid()) entries.push_back(rp::listEntry{id, g.info});
    }
    return std::make_shared<const channelList>(std::move(entries));
}

void channel::publishLocked() {
    if (watchers.empty()) return;  // a list nobody gets need not be built
    const listPtr list = listLocked();
    for (const watcherPtr& w : watchers) w->offer(list);
}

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

void relay::serveHost(net::ConnPtr conn, const net::TcpConnPtr& tcp, const channelPtr& ch,
                      const std::string& name) {
    // A full channel refuses the host before its session starts, so the
    // error line is the first thing the host reads.
    bool admitted = false;
    {
        std::lock_guard lock(ch->mu);
        if (ch->hosts < cfg.maxGames) {
            ch->hosts++;
            admitted = true;
        }
    }
    if (!admitted) {
        const Error full =
            errorf("too many games in channel {}", quote(name.empty() ? "public" : name));
        logf("{}: {}", conn->remoteAddr(), full.msg);
        (void)rp::writeJSONLine(*conn, rp::errorMsg{full.msg});
        rp::closeAfterReply(*tcp, cfg.refusalLinger);
        return;
    }
    auto started = mux::Session::client(conn, cfg.mux);
    if (!started) {
        {
            std::lock_guard lock(ch->mu);
            ch->hosts--;
        }
        conn->close();
        return;
    }
    const std::shared_ptr<mux::Session> sess = *started;
    std::string id;
    {
        std::lock_guard lock(ch->mu);
        ch->nextID++;
        id = fmt::format("g{}", ch->nextID);
        ch->games.emplace(id, hostedGame{id, sess, {}});
    }
    const std::string remote = conn->remoteAddr();
    logf("channel {}: host {} registered as {}", quote(name), remote, id);

    // The first stream the host opens carries its announcement lines; any
    // further stream stays unaccepted, and what it carries is dropped. A
    // record longer than the bound ends the host like a line too long.
    if (auto control = sess->accept()) {
        sess->dropUnaccepted();
        rp::LineReader lines(*control, cfg.maxRecord + 1);
        publishPacer pacer(cfg.publishBurst, cfg.publishInterval);
        for (;;) {
            auto line = lines.readLine();
            if (!line) break;
            auto info = rp::parseGameInfo(*line);
            if (!info) continue;
            if (rp::toJSON(*info).size() > cfg.maxRecord) break;
            if (const auto wait = pacer.take(); wait.count() > 0 && sess->waitFor(wait)) break;
            bool offers = false;
            std::string newName;
            {
                std::lock_guard lock(ch->mu);
                hostedGame& g = ch->games.at(id);  // only this thread removes it
                offers = info->valid() && info->Name != g.info.Name;
                g.info = std::move(*info);
                if (offers) newName = g.info.Name;
                ch->publishLocked();
            }
            if (offers) logf("channel {}: {} offers {}", quote(name), id, quote(newName));
        }
        (*control)->close();
    }

    {
        std::lock_guard lock(ch->mu);
        ch->games.erase(id);
        ch->hosts--;
        ch->publishLocked();
    }
    logf("channel {}: host {} ({}) gone", quote(name), remote, id);
    sess->close();
    conn->close();
}

}  // namespace vq::relay
