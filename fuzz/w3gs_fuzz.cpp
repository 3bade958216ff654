// The game's LAN packets: a GAMEINFO from the local game, and the raw
// packets that arrive in game records from the relay and get re-announced.
#include "fuzzutil.h"
#include "lan/w3gs.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> pkt(data, size);
    const bool info = lan::isGameInfo(pkt);
    (void)lan::isSearchGame(pkt);
    const std::string name = lan::gameName(pkt);
    // A packet shorter than gameNameOffset must give an empty name; the sum is then gameNameOffset
    // itself, which is why the limit is the larger of the two. In longer packets, offset plus name
    // may not pass the end.
    fuzz::check(name.size() + lan::gameNameOffset <= std::max(size, lan::gameNameOffset),
                "the name lies inside the packet");
    fuzz::check(name.find('\0') == std::string::npos, "the name ends at the first zero byte");

    for (const bool be : {false, true}) {
        // A port that varies with the input. Size 5 gives 0x0505 in the first round and 0x0506 in
        // the big-endian one, whose two bytes differ, so a swapped order would show.
        const uint16_t port = static_cast<uint16_t>(size * 257 + (be ? 1 : 0));
        const Bytes moved = lan::setGameInfoPort(pkt, port, be);
        fuzz::check(moved.size() == size, "a new port keeps the packet's length");
        // Sizes 0 and 1 have to leave the loop here, since moved.end() - 2 below would point
        // before the start.
        if (size < 2) {
            fuzz::check(std::equal(moved.begin(), moved.end(), pkt.begin()),
                        "a packet without room for a port stays as it is");
            continue;
        }
        fuzz::check(std::equal(moved.begin(), moved.end() - 2, pkt.begin()),
                    "only the last two bytes change");
        const lan::Ports p = lan::gameInfoPorts(moved);
        fuzz::check((be ? p.be : p.le) == port, "the port reads back in its byte order");
        if (info) fuzz::check(lan::isGameInfo(moved), "a GAMEINFO stays one with a new port");
    }

    // Any product text makes a well-formed query.
    const std::string_view product = fuzz::text(data, std::min<size_t>(size, 4));
    // The product is at most four bytes of input, possibly none and possibly with zero bytes in
    // it; the packet has to come out at its fixed size regardless.
    const Bytes search = lan::buildSearchGame(product, static_cast<uint32_t>(size));
    fuzz::check(search.size() == lan::searchGameSize && lan::isSearchGame(search),
                "a built SEARCHGAME is one");
    return 0;
}
