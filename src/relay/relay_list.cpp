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

// Needs no lock: the entries are shared const strings that no later record changes. parts.bytes is
// the finished line's length, reserved up front.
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

// Copies pointers, not text, so the lock is held briefly. Only a publication advances listSeq;
// otherwise the parts carry the current number.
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

// Clears unpublished even without watchers, so a host waiting to send its change finds nothing
// left to do. The watchers are copied with the parts, so offer can run after the lock is released.
publication channel::publishLocked() {
    unpublished = false;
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

// Reckons with the largest entry a record of this size can make. With no room left, a host still
// gets in if the heaviest source holds more than this one would with that entry: 900 bytes against
// 300 plus 500 passes.
bool channel::roomLocked(const std::string& from, size_t record, size_t limit) const {
    const size_t entry = listEntryBound(record);
    if (listLineSize(listed, entryBytes) + entry <= limit) return true;
    const auto most = lineShares.most();
    return most && most->second > lineShares.of(from) + entry;
}

// Works out the whole change before touching anything, so a refusal returns with the channel as it
// was. The caller closes the connections in cut once it has released the lock.
channel::change channel::setRecordLocked(hostedGame& g, lan::gameInfo info, std::string entry,
                                         size_t limit) {
    change out;
    const size_t oldBytes = g.entry ? g.entry->size() : 0;
    const size_t newCount = listed - (g.entry ? 1 : 0) + (entry.empty() ? 0 : 1);
    const size_t newBytes = entryBytes - oldBytes + entry.size();
    const size_t line = listLineSize(newCount, newBytes);
    if (!entry.empty() && line > limit) {
        // The sources that hold more than the game's would, and their
        // listed games oldest first: the one holding the most gives way
        // with its oldest until the line has room. A game cut frees its
        // entry and a comma (the game's own entry stays in the line).
        const size_t mine = lineShares.of(g.from) - oldBytes + entry.size();
        struct holder {
            size_t weight;
            std::list<holdings::held>::const_iterator next;
        };
        std::vector<holder> holders;
        lineShares.forEachSource([&](const std::string&, size_t weight, const auto& keys) {
            if (weight > mine) holders.push_back({weight, keys.begin()});
        });
        std::vector<uint64_t> giveWay;
        // For example, one source lists three games of 100 bytes, the new game's source would hold
        // 100, and the line is 150 over: the first cut frees 101, the second makes it 202 and ends
        // the loop.
        for (size_t freed = 0; freed < line - limit;) {
            auto most = std::max_element(
                holders.begin(), holders.end(),
                [](const holder& a, const holder& b) { return a.weight < b.weight; });
            // mine includes the new entry and so is above zero: a holder heavier than that still
            // has a game at next.
            if (most == holders.end() || most->weight <= mine) return out;
            giveWay.push_back(most->next->key);
            most->weight -= most->next->weight;
            freed += most->next->weight + 1;
            ++most->next;
        }
        for (uint64_t num : giveWay) {
            hostedGame& other = games.at(fmt::format("g{}", num));
            unlistLocked(other);
            // The cut host's own thread reads this under the lock and leaves; until then its game
            // stays in the table, unlisted.
            other.cut = true;
            out.cut.push_back({other.from, other.conn});
        }
    }
    if (entry.empty()) {
        unlistLocked(g);
    } else {
        if (g.entry) {
            entryBytes -= g.entry->size();
        } else {
            listed++;
        }
        entryBytes += entry.size();
        if (g.share) {
            lineShares.reweigh(*g.share, entry.size());
        } else {
            g.share = lineShares.add(g.from, g.num, entry.size());
        }
        // A new string, not a change in place: publications under way may still hold the old one.
        g.entry = std::make_shared<const std::string>(std::move(entry));
    }
    g.info = std::move(info);
    out.fits = true;
    return out;
}

// entry and share are set and cleared together. The early return lets a cut game be removed later
// without being subtracted twice.
void channel::unlistLocked(hostedGame& g) {
    if (!g.entry) return;
    listed--;
    entryBytes -= g.entry->size();
    g.entry.reset();
    lineShares.remove(*g.share);
    g.share.reset();
}

void channel::removeLocked(const std::string& id) {
    auto it = games.find(id);
    if (it == games.end()) return;
    unlistLocked(it->second);
    games.erase(it);
}

// Credit is kept as time, one interval per publication. With a burst of 2 and 100 ms it starts at
// 200 ms: two takes pass at once, a third must wait 100 ms.
pace::pace(platform::Deadline now, size_t burst, std::chrono::milliseconds interval)
    : credit(interval * static_cast<int64_t>(burst)), most(credit), interval(interval), at(now) {}

void pace::refill(platform::Deadline now) {
    credit = std::min(credit + (now - at), most);
    at = now;
}

bool pace::take(platform::Deadline now) {
    refill(now);
    if (credit < interval) return false;
    credit -= interval;
    return true;
}

// Spends nothing; the caller still has to call take. Rounded up so that the credit suffices once
// the wait is over: 59.5 ms missing gives 60.
std::chrono::milliseconds pace::wait(platform::Deadline now) {
    refill(now);
    if (credit >= interval) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(interval - credit);
}

bool pace::full(platform::Deadline now) {
    refill(now);
    return credit >= most;
}

channel::sourcePace& channel::paceLocked(const std::string& from, platform::Deadline now,
                                         size_t burst, std::chrono::milliseconds interval) {
    auto it = paces.find(from);
    if (it == paces.end())
        it = paces.emplace(from, sourcePace{pace(now, burst, interval), 0}).first;
    return it->second;
}

void channel::hostArrivedLocked(const std::string& from, platform::Deadline now, size_t burst,
                                std::chrono::milliseconds interval) {
    // Sources whose hosts have all left are forgotten once their credit is
    // full again, looked for when they are many.
    if (paces.size() >= 2 * games.size() + 16) {
        for (auto it = paces.begin(); it != paces.end();) {
            // A full credit equals a fresh one, so forgetting it gives the source nothing extra.
            const bool done = it->second.hosts == 0 && it->second.credit.full(now);
            it = done ? paces.erase(it) : std::next(it);
        }
    }
    paceLocked(from, now, burst, interval).hosts++;
}

void channel::hostLeftLocked(const std::string& from, platform::Deadline now) {
    auto it = paces.find(from);
    if (it == paces.end()) return;
    // While credit is short the entry stays, so a source gets no new burst by leaving and coming
    // back.
    if (--it->second.hosts == 0 && it->second.credit.full(now)) paces.erase(it);
}

// Publishes at once if the source has credit; otherwise marks the change as unpublished and sets
// wait, at least 1 ms, for the caller to try again. Without watchers no credit is spent.
publication channel::publishPacedLocked(const std::string& from, platform::Deadline now,
                                        size_t burst, std::chrono::milliseconds interval,
                                        std::chrono::milliseconds& wait) {
    wait = std::chrono::milliseconds(0);
    if (interval.count() <= 0 || watchers.empty()) return publishLocked();
    sourcePace& p = paceLocked(from, now, burst, interval);
    if (p.credit.take(now)) return publishLocked();
    unpublished = true;
    wait = p.credit.wait(now);
    return {};
}

}  // namespace vq::relay
