#include "relayproto/mux/frame.h"

namespace vq::mux {
namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p) {
    // Widened first: a byte of 0x80 or more shifted by 24 as int would reach the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

headerBytes encodeHeader(const header& h) {
    headerBytes b{};
    b[0] = h.version;
    b[1] = h.type;
    put16(&b[2], h.flags);
    put32(&b[4], h.streamId);
    put32(&b[8], h.length);
    return b;
}

// Needs headerSize readable bytes at b; version and type are passed on unchecked.
header decodeHeader(const uint8_t* b) {
    header h;
    h.version = b[0];
    h.type = b[1];
    h.flags = get16(b + 2);
    h.streamId = get32(b + 4);
    h.length = get32(b + 8);
    return h;
}

}  // namespace vq::mux
