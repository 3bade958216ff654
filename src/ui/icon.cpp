#include "ui/icon.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/env.h"
#include "ui/traytheme.h"
#include "util/strings.h"

// The PNG encoder's functions stay private to this file. With the undefined
// behaviour sanitizer g++ 12 warns falsely about the encoder's buffer growth.
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace vq::ui {
namespace {

constexpr double glyphWidth = 0.075;

double clamp01(double x) {
    return x < 0 ? 0 : x > 1 ? 1 : x;
}

void appendChunk(void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// 8-bit RGBA rows top to bottom as PNG; empty on failure.
Bytes encodePNG(const std::vector<rgba>& pixels, int size) {
    static_assert(sizeof(rgba) == 4, "pixels are handed over as RGBA bytes");
    Bytes out;
    if (stbi_write_png_to_func(appendChunk, &out, size, size, 4, pixels.data(), size * 4) == 0) {
        return {};
    }
    return out;
}

void putLE(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::vector<stroke> glyph() {
    std::vector<stroke> g = {
        {0.05, 0.6, 0.95, 0.6, glyphWidth},  // deck
        {0.3, 0.18, 0.3, 0.8, glyphWidth},   // left tower
        {0.7, 0.18, 0.7, 0.8, glyphWidth},   // right tower
    };
    // The main cable: a parabola from tower top to tower top, in eight pieces.
    double px = 0.3, py = 0.18;
    for (int k = 1; k <= 8; k++) {
        const double t = k / 8.0;
        const double x = 0.3 + 0.4 * t, y = 0.18 + 1.2 * t * (1 - t);
        g.push_back({px, py, x, y, glyphWidth});
        px = x, py = y;
    }
    g.push_back({0.05, 0.4, 0.3, 0.18, glyphWidth});  // left side cable
    g.push_back({0.7, 0.18, 0.95, 0.4, glyphWidth});  // right side cable
    return g;
}

double roundRectDist(double px, double py, double r) {
    const double qx = std::abs(px - 0.5) - (0.5 - r);
    const double qy = std::abs(py - 0.5) - (0.5 - r);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

double distToSegment(double px, double py, const stroke& s) {
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    const double l = dx * dx + dy * dy;
    const double t = l == 0 ? 0 : clamp01(((px - s.x0) * dx + (py - s.y0) * dy) / l);
    return std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

rgba over(rgba d, rgba s, double coverage) {
    const double a = coverage * s.a / 255;
    const double l = 1 - a;
    const double m = d.a / 255.0;
    const double o = l * m + a;
    if (o <= 0) return {0, 0, 0, 0};
    // Both terms are weighted means of 8-bit values, so the results stay in 0..255.
    auto channel = [&](uint8_t dc, uint8_t sc) {
        return uint8_t(std::min(255.0, (dc * m * l + sc * a) / o + 0.5));
    };
    return {channel(d.r, s.r), channel(d.g, s.g), channel(d.b, s.b),
            uint8_t(std::min(255.0, 255 * o + 0.5))};
}

Bytes render(int size, rgba fg, std::optional<rgba> bg, double inset) {
    if (size < 1 || size > maxIconSize) return {};
    const std::vector<stroke> strokes = glyph();
    const double scale = 1 - 2 * inset;
    std::vector<rgba> img(size_t(size) * size_t(size), rgba{0, 0, 0, 0});
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            rgba& px = img[size_t(y) * size_t(size) + size_t(x)];
            const double f = (x + 0.5) / size, g = (y + 0.5) / size;
            if (bg) {
                const double c = clamp01(0.5 - size * roundRectDist(f, g, backgroundCornerRadius));
                if (c > 0) px = {bg->r, bg->g, bg->b, uint8_t(bg->a * c + 0.5)};
            }
            const double u = (f - inset) / scale, v = (g - inset) / scale;
            // Distance from the stroke's edge in pixels: each edge is smoothed
            // over one pixel.
            double coverage = 0;
            for (const stroke& s : strokes) {
                coverage =
                    std::max(coverage, clamp01((s.w / 2 - distToSegment(u, v, s)) * size * scale));
            }
            if (coverage > 0) px = over(px, fg, coverage);
        }
    }
    return encodePNG(img, size);
}

Bytes appIconPNG(int size) {
    return render(size, appGlyphColor, appBackgroundColor, appIconInset);
}

Bytes iconPNG(int size, rgba color) {
    return render(size, color, std::nullopt, 0);
}

bool lightGlyph() {
    const std::string v = lowerASCII(platform::getEnv(trayIconEnv).value_or(""));
    if (v == "dark") return false;
    if (v == "light") return true;
    return windowsDarkTray();
}

rgba monoColor() {
    return lightGlyph() ? lightTrayColor : darkTrayColor;
}

Bytes trayIcon() {
    return icoWrap(iconPNG(trayIconSize, monoColor()), trayIconSize);
}

Bytes icoWrap(const Bytes& png, int size) {
    const uint8_t dim = size < 256 ? uint8_t(size) : 0;  // 0 means 256 (or more)
    Bytes b;
    putLE(b, 0, 2);    // reserved
    putLE(b, 1, 2);    // type: icon
    putLE(b, 1, 2);    // one image
    b.push_back(dim);  // width
    b.push_back(dim);  // height
    b.push_back(0);    // no palette
    b.push_back(0);    // reserved
    putLE(b, 1, 2);    // colour planes
    putLE(b, 32, 2);   // bits per pixel
    putLE(b, uint32_t(png.size()), 4);
    putLE(b, 22, 4);  // the PNG follows this header
    b.insert(b.end(), png.begin(), png.end());
    return b;
}

}  // namespace vq::ui
