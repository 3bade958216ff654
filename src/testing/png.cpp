/*
 * Checks the PNG signature, has stb_image decode the bytes from memory, and copies the result into
 * an Image that owns its pixels.
 */
#include "testing/png.h"

#include <cstdlib>
#include <cstring>

// The decoder's functions stay private to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace vq::testing {

static_assert(sizeof(Pixel) == 4, "pixels are copied as RGBA bytes");

std::optional<Image> decodePNG(const Bytes& png) {
    if (png.size() < 8 || std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
    int w = 0, h = 0, channels = 0;
    // The final 4 asks for RGBA whatever the file holds; channels receives the file's own count
    // and is not needed.
    unsigned char* data =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
    if (data == nullptr) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * size_t(h));
    std::memcpy(img.pixels.data(), data, img.pixels.size() * 4);
    stbi_image_free(data);
    return img;
}

}  // namespace vq::testing
