/*
 * Renders bytes as text, one line per 16: the offset, the hex cells, then the characters, with
 * bytes outside 0x20 to 0x7E shown as dots.
 */
#include "util/hexdump.h"

#include <fmt/format.h>

namespace vq {

std::string hexDump(std::span<const uint8_t> data) {
    std::string out;
    for (size_t off = 0; off < data.size(); off += 16) {
        const size_t n = std::min<size_t>(16, data.size() - off);
        out += fmt::format("{:08x}  ", off);
        for (size_t i = 0; i < 16; i++) {
            if (i < n) {
                out += fmt::format("{:02x} ", data[off + i]);
            } else {
                // Three spaces match one hex cell, so a short last line keeps its character column
                // aligned.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (size_t i = 0; i < n; i++) {
            const uint8_t b = data[off + i];
            out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        out += "|\n";
    }
    return out;
}

}  // namespace vq
