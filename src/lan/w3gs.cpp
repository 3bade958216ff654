/*
 * Builds, recognises and edits the LAN discovery packets as plain bytes. The two recognisers test
 * the size before they index, while gameInfoPorts tests nothing and relies on its caller, for
 * instance after isGameInfo.
 */
#include "lan/w3gs.h"

namespace vq::lan {

Bytes buildSearchGame(std::string_view product, uint32_t version) {
    Bytes p(searchGameSize, 0);
    p[0] = w3gsMagic;
    p[1] = searchGameType;
    p[2] = static_cast<uint8_t>(searchGameSize);
    // A shorter product leaves zeros behind it and a longer one is cut to four bytes.
    for (size_t i = 0; i < 4 && i < product.size(); i++)
        p[4 + i] = static_cast<uint8_t>(product[i]);
    for (int i = 0; i < 4; i++) p[8 + i] = static_cast<uint8_t>(version >> (8 * i));
    return p;
}

// The length field must equal the datagram's size: 300 bytes need 2C 01, since 0x2C + 0x100 = 300.
bool isGameInfo(std::span<const uint8_t> pkt) {
    return pkt.size() >= gameInfoMinSize && pkt[0] == w3gsMagic && pkt[1] == gameInfoType &&
           (pkt[2] | (size_t(pkt[3]) << 8)) == pkt.size();
}

bool isSearchGame(std::span<const uint8_t> pkt) {
    return pkt.size() >= searchGameSize && pkt[0] == w3gsMagic && pkt[1] == searchGameType;
}

std::string gameName(std::span<const uint8_t> pkt) {
    if (pkt.size() <= gameNameOffset) return "";
    size_t end = gameNameOffset;
    while (end < pkt.size() && pkt[end] != 0) end++;
    return std::string(pkt.begin() + gameNameOffset,
                       pkt.begin() + static_cast<std::ptrdiff_t>(end));
}

Ports gameInfoPorts(std::span<const uint8_t> pkt) {
    const size_t n = pkt.size();
    const uint8_t a = pkt[n - 2], b = pkt[n - 1];
    // An ending of 17 E0 reads as 0xE017 in le and 0x17E0 = 6112 in be.
    return Ports{static_cast<uint16_t>(a | (b << 8)), static_cast<uint16_t>((a << 8) | b)};
}

Bytes setGameInfoPort(std::span<const uint8_t> pkt, uint16_t port, bool be) {
    Bytes out(pkt.begin(), pkt.end());
    const size_t n = out.size();
    if (n < 2) return out;
    const auto hi = static_cast<uint8_t>(port >> 8), lo = static_cast<uint8_t>(port);
    out[n - 2] = be ? hi : lo;
    out[n - 1] = be ? lo : hi;
    return out;
}

}  // namespace vq::lan
