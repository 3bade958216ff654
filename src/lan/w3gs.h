// w3gs: the game's LAN discovery packets and the gameInfo record. The only
// code that knows the packet layout.
//
// SEARCHGAME (16 bytes): F7 2F, length 16 (LE16), product (4), version (LE32), 0 (4).
// GAMEINFO (n bytes): F7 30, length n (LE16), product (4), version (LE32),
//   8 bytes unread, the name ended by 0 at offset 20, ..., the game's TCP
//   port in the last two bytes in either byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"

namespace vq::lan {

constexpr uint8_t w3gsMagic = 0xF7;
constexpr uint8_t searchGameType = 0x2F;  // 16+ bytes; length, product, version unread
constexpr uint8_t gameInfoType = 0x30;
constexpr size_t searchGameSize = 16;
constexpr size_t gameInfoMinSize = 24;
constexpr size_t gameNameOffset = 20;

// The product codes in the order discovery tries them, as they stand on
// the wire.
constexpr std::string_view productTable[] = {"PX3W", "3RAW"};
constexpr uint32_t firstVersion = 20;
constexpr uint32_t lastVersion = 36;

// The game's standard port: its LAN discovery (UDP) and, unless a host
// chose another, its games (TCP). Discovery takes it without a
// reachability test; peers without a port are asked there.
constexpr uint16_t standardGamePort = 6112;

// One LAN game as the program passes it around. Raw is never changed after
// the record is made; a copy with another port comes from setGameInfoPort.
struct gameInfo {
    Bytes Raw;          // the GAMEINFO datagram as the game sent it
    uint16_t Port = 0;  // the TCP port on which the hosting game accepts players
    bool BE = false;    // Port stands big-endian in the last two bytes of Raw
    std::string Name;   // gameName(Raw)
    int64_t TS = 0;     // when the announcement arrived, Unix seconds

    bool valid() const { return !Raw.empty(); }
    bool operator==(const gameInfo&) const = default;
};

// Present and with a non-empty raw packet.
inline bool valid(const std::optional<gameInfo>& g) {
    return g.has_value() && g->valid();
}

Bytes buildSearchGame(std::string_view product, uint32_t version);

bool isGameInfo(std::span<const uint8_t> pkt);

// A SEARCHGAME as the fake hosts recognise it: 16+ bytes starting F7 2F.
bool isSearchGame(std::span<const uint8_t> pkt);

// The bytes from offset 20 up to the first zero byte (or the end).
std::string gameName(std::span<const uint8_t> pkt);

struct Ports {
    uint16_t le;
    uint16_t be;
};
// Both readings of the last two bytes; the packet must hold at least two.
Ports gameInfoPorts(std::span<const uint8_t> pkt);

// A copy of the packet with the port in its last two bytes, high byte first
// when be. Packets shorter than two bytes are copied unchanged.
Bytes setGameInfoPort(std::span<const uint8_t> pkt, uint16_t port, bool be);

}  // namespace vq::lan
