// frame: the multiplexer's wire format. Every frame starts with a 12-byte
// header, all integers unsigned and big-endian:
//
//   offset 0  version   always 0
//          1  type      0 data, 1 window update, 2 ping, 3 go-away
//          2  flags     SYN 0x1, ACK 0x2, FIN 0x4, RST 0x8
//          4  stream id 0 for ping and go-away
//          8  length    data: payload size; window update: increment;
//                       ping: opaque value; go-away: reason code
//
// Only data frames carry a payload, exactly length bytes behind the header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vq::mux {

constexpr size_t headerSize = 12;
constexpr uint8_t protoVersion = 0;

enum frameType : uint8_t {
    typeData = 0,
    typeWindowUpdate = 1,
    typePing = 2,
    typeGoAway = 3,
};

constexpr uint16_t flagSYN = 0x0001;  // opens a stream; ping request
constexpr uint16_t flagACK = 0x0002;  // accepts a stream; ping reply
constexpr uint16_t flagFIN = 0x0004;  // half-close
constexpr uint16_t flagRST = 0x0008;  // reset

enum goAwayCode : uint32_t {
    goAwayNormal = 0,
    goAwayProtoErr = 1,
    goAwayInternalErr = 2,
};

// Both ends start every stream with this window in each direction; neither
// announces it.
constexpr uint32_t initialStreamWindow = 262144;

// A side cannot open streams once its next id would reach this.
constexpr uint32_t streamIdLimit = 0xFFFFFFFE;

struct header {
    uint8_t version = protoVersion;
    uint8_t type = typeData;
    uint16_t flags = 0;
    uint32_t streamId = 0;
    uint32_t length = 0;

    bool operator==(const header&) const = default;
};

using headerBytes = std::array<uint8_t, headerSize>;

headerBytes encodeHeader(const header& h);
header decodeHeader(const uint8_t* b);

}  // namespace vq::mux
