// Grouping remote addresses into sources.
#include "relay/relay_source.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/net.h"

namespace vq::relay {

namespace {

// Turns the text of a remote address into the name of its source, and keeps the books on what each
// source holds. sourceOf drops the port and passes a host with a colon to parseV6, which leaves a
// dotted tail to parseV4; text neither can read comes back as it is. In holdings, a list per
// source, the ranking and the total must agree, so add, remove and reweigh each update all three.
// A ticket points into those containers and is spent once its thing is removed.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
    std::array<uint8_t, 4> out{};
    for (size_t i = 0; i < 4; i++) {
        if (i > 0) {
            if (s.empty() || s[0] != '.') return std::nullopt;
            s.remove_prefix(1);
        }
        unsigned v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        const size_t len = static_cast<size_t>(end - s.data());
        // The length limit turns away padded numbers such as "0001", which the range check alone
        // would let through; "007" still reads as 7.
        if (ec != std::errc() || len == 0 || len > 3 || v > 255) return std::nullopt;
        out[i] = static_cast<uint8_t>(v);
        s.remove_prefix(len);
    }
    if (!s.empty()) return std::nullopt;
    return out;
}

// The eight groups of an IPv6 address in text form (RFC 4291 2.2: "::" once,
// a dotted IPv4 address in the last 32 bits, a zone after "%").
std::optional<std::array<uint16_t, 8>> parseV6(std::string_view s) {
    if (const size_t zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
    // Groups before "::" collect in head and those after it in tail, since the length of the gap
    // is known only at the end.
    std::array<uint16_t, 8> head{}, tail{};
    size_t nHead = 0, nTail = 0;
    bool gap = false;
    if (s.substr(0, 2) == "::") {
        gap = true;
        s.remove_prefix(2);
    }
    while (!s.empty()) {
        auto& groups = gap ? tail : head;
        size_t& n = gap ? nTail : nHead;
        const size_t colon = s.find(':');
        const std::string_view part = s.substr(0, colon);
        if (part.find('.') != std::string_view::npos) {
            // The last 32 bits as a dotted IPv4 address.
            auto v4 = parseV4(part);
            // A dotted part must come last and fills two groups, so at most six may precede it.
            if (!v4 || colon != std::string_view::npos || nHead + nTail + 2 > 8)
                return std::nullopt;
            groups[n++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[n++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            s = {};
            break;
        }
        unsigned v = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
        // At most four hex digits means the value fits 16 bits, and the check for eight groups
        // keeps the write below inside the array.
        if (ec != std::errc() || end != part.data() + part.size() || part.empty() ||
            part.size() > 4 || nHead + nTail == 8) {
            return std::nullopt;
        }
        groups[n++] = static_cast<uint16_t>(v);
        if (colon == std::string_view::npos) {
            s = {};
            break;
        }
        s.remove_prefix(colon + 1);
        if (!s.empty() && s[0] == ':') {
            if (gap) return std::nullopt;  // a second "::"
            gap = true;
            s.remove_prefix(1);
        } else if (s.empty()) {
            return std::nullopt;  // a single ':' at the end
        }
    }
    // A "::" must stand for at least one group; without it all eight have to be written out.
    if (gap ? nHead + nTail > 7 : nHead != 8) return std::nullopt;
    std::array<uint16_t, 8> out{};
    for (size_t i = 0; i < nHead; i++) out[i] = head[i];
    // The tail is set flush right: "2001:db8:1:2::1" has four head groups and one tail group,
    // which lands in out[7], and out[4] to out[6] stay zero.
    for (size_t i = 0; i < nTail; i++) out[8 - nTail + i] = tail[i];
    return out;
}

}  // namespace

std::string sourceOf(std::string_view remoteAddr) {
    auto hp = platform::splitHostPort(remoteAddr);
    const std::string host = hp ? hp->host : std::string(remoteAddr);
    if (host.find(':') == std::string::npos) return host;
    const auto g = parseV6(host);
    if (!g) return host;
    const bool mapped = (*g)[0] == 0 && (*g)[1] == 0 && (*g)[2] == 0 && (*g)[3] == 0 &&
                        (*g)[4] == 0 && (*g)[5] == 0xFFFF;
    if (mapped) {
        // Each group holds two bytes: c000 and 207 give 192.0 and 2.7.
        return fmt::format("{}.{}.{}.{}", (*g)[6] >> 8, (*g)[6] & 0xFF, (*g)[7] >> 8,
                           (*g)[7] & 0xFF);
    }
    return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", (*g)[0], (*g)[1], (*g)[2], (*g)[3]);
}

void holdings::rank(const std::string* name, size_t from, size_t to) {
    // A source of weight zero has no entry, so neither end of a change touches the set for it.
    if (from > 0) ranking.erase({from, name});
    if (to > 0) ranking.insert({to, name});
}

holdings::ticket holdings::add(const std::string& from, uint64_t key, size_t weight) {
    // The map never moves its elements, even when it rehashes, so the ranking and tickets can keep
    // the address of the key.
    auto& [name, s] = *bySource.try_emplace(from).first;
    s.keys.push_back({key, weight});
    rank(&name, s.weight, s.weight + weight);
    s.weight += weight;
    total += weight;
    return {&name, std::prev(s.keys.end())};
}

void holdings::remove(const ticket& t) {
    auto it = bySource.find(*t.source);
    if (it == bySource.end()) return;
    source& s = it->second;
    // Read before the erase, which ends the iterator.
    const size_t weight = t.at->weight;
    s.keys.erase(t.at);
    rank(t.source, s.weight, s.weight - weight);
    s.weight -= weight;
    total -= weight;
    // Comes last because t.source points at the key that goes with this entry.
    if (s.keys.empty()) bySource.erase(it);
}

void holdings::reweigh(const ticket& t, size_t weight) {
    auto it = bySource.find(*t.source);
    if (it == bySource.end()) return;
    source& s = it->second;
    // Subtracting first cannot wrap, as the sum includes the old weight: 100 - 100 + 10 gives 10.
    const size_t now = s.weight - t.at->weight + weight;
    rank(t.source, s.weight, now);
    total = total - t.at->weight + weight;
    s.weight = now;
    t.at->weight = weight;
}

size_t holdings::of(const std::string& from) const {
    auto it = bySource.find(from);
    return it == bySource.end() ? 0 : it->second.weight;
}

std::optional<std::pair<std::string, size_t>> holdings::most() const {
    if (ranking.empty()) return std::nullopt;
    // Pairs sort by weight first, so the last is the heaviest; equal weights fall back on the
    // key's address.
    const auto& [n, source] = *ranking.rbegin();
    return std::make_pair(*source, n);
}

std::optional<uint64_t> holdings::oldestOf(const std::string& from) const {
    auto it = bySource.find(from);
    if (it == bySource.end()) return std::nullopt;
    // The list has a front because remove drops a source along with its last thing.
    return it->second.keys.front().key;
}

}  // namespace vq::relay
