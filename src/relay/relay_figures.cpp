// The relay's figures for its metrics page: the counters, and the gauges
// counted from the channel table, the channels and the event loop at the
// time of the scrape. The table's lock is held only to copy the channel
// pointers, then each channel's lock in turn, never both at once.
#include "platform/usage.h"
#include "relay/relay_loop.h"
#include "relay/relay_server.h"

namespace vq::relay {

relayFigures server::figures() {
    relayFigures f;
    f.counted = stats.read();
    std::vector<channelPtr> all;
    {
        std::lock_guard lock(mu);
        f.channels = channels.size();
        all.reserve(channels.size());
        for (const auto& [name, e] : channels) all.push_back(e.ch);
    }
    for (const channelPtr& ch : all) {
        std::lock_guard lock(ch->mu);
        f.games += ch->games.size();
        f.watchers += ch->watchers.size();
        for (const auto& [id, g] : ch->games) f.openJoins += g.joined.size();
    }
    f.unheaded = loop->unheadedNow();
    const platform::ProcessUsage u = platform::ownUsage();
    f.threads = u.threads;
    f.descriptors = u.descriptors;
    f.descriptorLimit = u.descriptorLimit;
    return f;
}

}  // namespace vq::relay
