// relay_source: who a connection comes from, as an operator groups
// addresses; internal to src/relay/. The relay's fair shares (connections
// before their header, joins per game, password attempts) are counted per
// source, so that one source cannot take what others need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vq::relay {

// The source of a remote address ("host:port", IPv6 hosts in brackets): an
// IPv4 address as it is ("192.0.2.7"), an IPv6 address as its /64
// ("2001:db8:1:2::/64"), an IPv4-mapped IPv6 address as the IPv4 address.
// Text that is no IP address is its own source.
std::string sourceOf(std::string_view remoteAddr);

// What each source holds of one bounded kind of thing (connections, a
// game's joins, bytes of a channel's list line), each thing by a key, oldest
// first, and with a weight (1 for a thing that is counted, its size for one
// that is measured): so that when the bound is reached the source that
// holds the most can give way with its oldest. Owned by one thread or
// guarded by its owner's lock.
class holdings {
public:
    struct held {
        uint64_t key;
        size_t weight;
    };
    // A thing held, for letting it go.
    struct ticket {
        const std::string* source = nullptr;
        std::list<held>::iterator at;
    };
    ticket add(const std::string& source, uint64_t key, size_t weight = 1);
    void remove(const ticket& t);
    // The thing weighs this much now; it keeps its age.
    void reweigh(const ticket& t, size_t weight);

    // What all hold, and what the source holds, by weight.
    size_t size() const { return total; }
    size_t of(const std::string& source) const;
    // The source that holds the most (any of them on a tie) and how much.
    std::optional<std::pair<std::string, size_t>> most() const;
    // The oldest key the source holds.
    std::optional<uint64_t> oldestOf(const std::string& source) const;
    // Each source, what it holds and its things, oldest first.
    template <class F>
    void forEachSource(F&& fn) const {
        for (const auto& [name, s] : bySource) fn(name, s.weight, s.keys);
    }

private:
    struct source {
        std::list<held> keys;  // oldest first
        size_t weight = 0;
    };
    void rank(const std::string* name, size_t from, size_t to);

    std::unordered_map<std::string, source> bySource;
    std::set<std::pair<size_t, const std::string*>> ranking;  // by weight
    size_t total = 0;
};

}  // namespace vq::relay
