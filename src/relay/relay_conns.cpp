// What the connections the relay holds take, by source: who gives way when
// the bound in all is reached, the connections served on threads, and the
// hosts that have sent no record.
#include "relay/relay_server.h"

namespace vq::relay {

namespace net = vq::platform;

void connTable::handOff(uint64_t key, holdings::ticket place, net::TcpConnPtr conn,
                        std::optional<holdings::ticket> silentPlace) {
    threaded.emplace(
        key, served{std::move(conn), place, onThreads.add(*place.source, key), silentPlace});
}

connTable::taken connTable::takeThreaded(uint64_t key) {
    auto node = threaded.extract(key);
    if (node.empty()) return {};
    served& s = node.mapped();
    // Copied before the source's count may go with its last connection.
    taken t{std::move(s.conn), *s.place.source};
    all.remove(s.place);
    onThreads.remove(s.onThread);
    if (s.silent) silent.remove(*s.silent);
    return t;
}

void connTable::ended(uint64_t key) {
    (void)takeThreaded(key);
}

std::optional<connTable::givingWay> connTable::victim(size_t bound) const {
    if (all.size() < std::max<size_t>(bound, 1)) return std::nullopt;
    const auto most = all.most();
    return givingWay{*all.oldestOf(most->first), most->first};
}

bool connTable::mayThread(const std::string& from, size_t bound) const {
    if (onThreads.size() < std::max<size_t>(bound, 1)) return true;
    return onThreads.most()->second > onThreads.of(from);
}

std::optional<connTable::givingWay> connTable::threadVictim(size_t bound) const {
    if (onThreads.size() < std::max<size_t>(bound, 1)) return std::nullopt;
    const auto most = onThreads.most();
    return givingWay{*onThreads.oldestOf(most->first), most->first};
}

std::optional<holdings::ticket> connTable::silentHost(const std::string& from, uint64_t key,
                                                      size_t perSource, size_t inAll, taken& gone) {
    const size_t mine = silent.of(from);
    if (mine >= std::max<size_t>(perSource, 1)) return std::nullopt;
    if (silent.size() >= std::max<size_t>(inAll, 1)) {
        const auto most = silent.most();
        if (most->second <= mine) return std::nullopt;
        // Every silent host but this one is served on a thread of its own.
        gone = takeThreaded(*silent.oldestOf(most->first));
    }
    return silent.add(from, key);
}

void connTable::spoke(uint64_t key) {
    auto it = threaded.find(key);
    if (it == threaded.end() || !it->second.silent) return;
    silent.remove(*it->second.silent);
    it->second.silent.reset();
}

std::vector<net::TcpConnPtr> connTable::threadedConns() const {
    std::vector<net::TcpConnPtr> out;
    for (const auto& [key, s] : threaded) out.push_back(s.conn);
    return out;
}

}  // namespace vq::relay
