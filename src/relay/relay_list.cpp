// Channel lists: each game's entry is encoded once when its record changes,
// and a publication puts the line together from the entries after the
// channel's lock is released, then offers it to every watcher.
#include "relay/relay_server.h"

namespace vq::relay {

std::string encodeEntry(const std::string& id, const std::string& record) {
    // Ids are "g" and digits: nothing in them needs escaping.
    std::string e;
    e.reserve(record.size() + id.size() + 16);
    e += "{\"id\":\"";
    e += id;
    e += "\",\"info\":";
    e += record;
    e += '}';
    return e;
}

listPtr buildList(const listParts& parts) {
    auto list = std::make_shared<channelList>();
    list->seq = parts.seq;
    std::string& line = list->line;
    line.reserve(parts.bytes);
    line += "{\"games\":[";
    for (size_t i = 0; i < parts.entries.size(); i++) {
        if (i > 0) line += ',';
        line += *parts.entries[i];
    }
    line += "]}\n";
    return list;
}

listParts channel::partsLocked(bool publish) {
    listParts p;
    if (publish) listSeq++;
    p.seq = listSeq;
    p.entries.reserve(listed);
    for (const auto& [id, g] : games) {
        if (g.entry) p.entries.push_back(g.entry);
    }
    p.bytes = listLineSize(listed, entryBytes);
    return p;
}

publication channel::publishLocked() {
    if (watchers.empty()) return {};  // a list nobody gets need not be built
    return {partsLocked(true), {watchers.begin(), watchers.end()}};
}

void publication::offer(relayStats& stats) const {
    if (to.empty()) return;
    const listPtr list = buildList(parts);
    relayStats::add(stats.listsPublished);
    uint64_t dropped = 0;
    for (const watcherPtr& w : to) dropped += w->offer(list) == watcherQueue::offered::full;
    if (dropped > 0) relayStats::add(stats.listOffersDropped, dropped);
}

bool channel::roomLocked(size_t record, size_t limit) const {
    return listLineSize(listed, entryBytes) + listEntryBound(record) <= limit;
}

bool channel::setRecordLocked(hostedGame& g, lan::gameInfo info, std::string entry, size_t limit) {
    const size_t oldBytes = g.entry ? g.entry->size() : 0;
    const size_t oldCount = g.entry ? 1 : 0;
    const size_t newCount = listed - oldCount + (entry.empty() ? 0 : 1);
    const size_t newBytes = entryBytes - oldBytes + entry.size();
    if (!entry.empty() && listLineSize(newCount, newBytes) > limit) return false;
    listed = newCount;
    entryBytes = newBytes;
    g.info = std::move(info);
    g.entry = entry.empty() ? nullptr : std::make_shared<const std::string>(std::move(entry));
    return true;
}

void channel::removeLocked(const std::string& id) {
    auto it = games.find(id);
    if (it == games.end()) return;
    if (it->second.entry) {
        listed--;
        entryBytes -= it->second.entry->size();
    }
    games.erase(it);
}

}  // namespace vq::relay
