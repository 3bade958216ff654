// png: decoding PNG files in tests, to compare pixels rather than bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.h"

namespace vq::testing {

struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

struct Image {
    int width = 0, height = 0;
    std::vector<Pixel> pixels;  // rows top to bottom
    Pixel at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Decodes a PNG to 8-bit non-premultiplied RGBA; nothing when it is not one.
std::optional<Image> decodePNG(const Bytes& png);

}  // namespace vq::testing
