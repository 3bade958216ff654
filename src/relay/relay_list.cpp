// Channel lists: built from a channel's games, encoded once, and offered to
// every watcher of the channel after each announcement.
#include "relay/relay_server.h"

namespace vq::relay {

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

}  // namespace vq::relay
