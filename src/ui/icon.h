// icon: the program's own glyph, a bridge span (deck, two towers, a hanging
// main cable and two side cables) made of thick anti-aliased strokes and
// drawn at any pixel size, and the images made from it: the application icon
// (amber glyph on a dark rounded square, PNG) and the tray icon (bare grey
// glyph, ICO). Everything is computed afresh on each call; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.h"

namespace vq::ui {

// One line segment of the glyph in the unit square (x rightwards, y
// downwards, both 0..1) with its line width.
struct stroke {
    double x0, y0, x1, y1, w;
};

// 8-bit red, green, blue and alpha, not premultiplied.
struct rgba {
    uint8_t r, g, b, a;
    bool operator==(const rgba&) const = default;
};

constexpr rgba appGlyphColor{224, 169, 74, 255};
constexpr rgba appBackgroundColor{28, 31, 39, 255};
constexpr rgba lightTrayColor{242, 242, 242, 255};
constexpr rgba darkTrayColor{34, 34, 34, 255};

constexpr double backgroundCornerRadius = 0.22;  // of the unit square
constexpr double appIconInset = 0.16;            // glyph margin on the background
constexpr int trayIconSize = 32;
constexpr int defaultIconSize = 256;
constexpr int maxIconSize = 4096;  // render refuses larger images (64 MiB of pixels)

// Chooses the tray glyph: "dark" or "light", any letter case.
constexpr char trayIconEnv[] = "VELLOQUIN_TRAY_ICON";

// The 13 strokes: deck, left and right tower, eight main-cable pieces, left
// and right side cable.
std::vector<stroke> glyph();

// A size × size PNG of the glyph in fg, drawn into the square shrunk by inset
// on every side, over a rounded square in bg if given (else transparent).
// Empty when size is outside 1..maxIconSize or encoding fails.
Bytes render(int size, rgba fg, std::optional<rgba> bg, double inset);

// Signed distance (negative inside) from (px, py) to the rounded square that
// fills the unit square with corner radius r.
double roundRectDist(double px, double py, double r);

// Distance from (px, py) to the stroke's segment.
double distToSegment(double px, double py, const stroke& s);

// Source s with the coverage over destination d, non-premultiplied.
rgba over(rgba d, rgba s, double coverage);

Bytes appIconPNG(int size);
Bytes iconPNG(int size, rgba color);

// True when the tray glyph should be light (on a dark taskbar): from
// trayIconEnv if it says "dark" or "light", else from the taskbar's theme.
bool lightGlyph();
rgba monoColor();

// The 32-pixel tray glyph in monoColor as ICO.
Bytes trayIcon();

// An ICO file holding the one PNG image of the size.
Bytes icoWrap(const Bytes& png, int size);

}  // namespace vq::ui
