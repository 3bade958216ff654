// hexdump: the canonical hex-and-characters dump, 16 bytes a line, without
// the final offset line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vq {

std::string hexDump(std::span<const uint8_t> data);

}  // namespace vq
