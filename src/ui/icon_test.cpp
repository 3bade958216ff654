/*
 * Checks the drawing of the glyph from two sides. The stroke list, the distance functions, the
 * blending and the ICO header are called directly with inputs whose results can be worked out by
 * hand. Whole images are encoded, decoded again and compared at chosen pixels, so these
 * expectations depend on the stroke positions, the line width and the inset together: changing one
 * of them in icon.cpp moves the numbers here. The tray colour tests go through the environment
 * variable.
 */
#include "ui/icon.h"

#include <gtest/gtest.h>

#include "testing/png.h"
#include "testing/testing.h"
#include "ui/traytheme.h"

namespace vq::ui {
namespace {

using testing::Pixel;

Pixel px(rgba c) {
    return {c.r, c.g, c.b, c.a};
}

// A PNG that does not decode fails the test and yields an empty image, so a caller should assert
// the pixel count before it reads pixels with at().
testing::Image decode(const Bytes& png, int size) {
    auto img = testing::decodePNG(png);
    EXPECT_TRUE(img);
    if (!img) return {};
    EXPECT_EQ(img->width, size);
    EXPECT_EQ(img->height, size);
    return *img;
}

TEST(Icon, AppIconPixels) {
    const testing::Image img = decode(appIconPNG(256), 256);
    ASSERT_EQ(img.pixels.size(), 256u * 256u);
    struct Case {
        int x, y;
        Pixel want;
    };
    // The last column follows from render's coverage. In row 139 the pixel centre maps to v =
    // (139.5/256 - 0.16) / 0.68 = 0.5661, which is 0.0339 from the deck's middle line at 0.6;
    // (0.0375 - 0.0339) * 256 * 0.68 gives about 0.62, and red becomes 28 + 196 * 0.62 = 150.
    // Pixel (0, 128) is fully covered because its centre lies half a pixel inside the edge. Pixel
    // (128, 128) hits the main cable near its lowest point.
    const Case cases[] = {
        {0, 0, {0, 0, 0, 0}},  // outside the rounded corner
        {255, 255, {0, 0, 0, 0}},
        {20, 20, px(appBackgroundColor)},
        {60, 60, px(appBackgroundColor)},
        {0, 128, px(appBackgroundColor)},
        {128, 128, px(appGlyphColor)},
        // The deck's upper and lower edge, smoothed over one pixel of the
        // glyph shrunk by the inset.
        {128, 139, {150, 117, 61, 255}},
        {128, 151, {113, 91, 54, 255}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::make_pair(tc.x, tc.y)));
        EXPECT_EQ(img.at(tc.x, tc.y), tc.want);
    }
}

TEST(Icon, LightTrayGlyphDeckRow) {
    const testing::Image img = decode(iconPNG(trayIconSize, lightTrayColor), 32);
    ASSERT_EQ(img.pixels.size(), 32u * 32u);
    for (int x = 0; x < 32; x++) {
        SCOPED_TRACE(x);
        // Row 19 has its centre at 19.5/32 = 0.6094, so 0.0094 from the deck's middle line:
        // (0.0375 - 0.0094) * 32 is a coverage of 0.9, stored as 229.
        int want = 229;  // along the deck
        // The deck runs from 0.05 to 0.95, so the outermost pixel centres lie beyond its rounded
        // ends and are barely touched.
        if (x == 0 || x == 31) want = 15;
        if (x == 1 || x == 30) want = 225;
        if (x == 9 || x == 22) want = 255;  // the towers cross the deck
        EXPECT_EQ(img.at(x, 19).a, want);
    }
    int drawn = 0;
    for (const Pixel& p : img.pixels) {
        if (p.a == 0) {
            EXPECT_EQ(p, (Pixel{0, 0, 0, 0}));
        } else {
            // Blending onto a transparent pixel keeps the full glyph colour and puts the smoothing
            // into alpha alone.
            EXPECT_EQ(p, (Pixel{242, 242, 242, p.a}));
            drawn++;
        }
    }
    // Loose bounds that catch a blank or a mostly filled image.
    EXPECT_GT(drawn, 100);
    EXPECT_LT(drawn, 32 * 32 / 2);
}

TEST(Icon, Glyph) {
    const std::vector<stroke> g = glyph();
    ASSERT_EQ(g.size(), 13u);
    for (const stroke& s : g) EXPECT_EQ(s.w, 0.075);
    // The main cable: from the left tower top through its lowest point to the right one.
    EXPECT_EQ(g[3].x0, 0.3);
    EXPECT_EQ(g[3].y0, 0.18);
    // Piece g[6] ends at t = 4/8, where y = 0.18 + 1.2 * 0.5 * 0.5 = 0.48.
    EXPECT_DOUBLE_EQ(g[6].x1, 0.5);
    EXPECT_DOUBLE_EQ(g[6].y1, 0.48);
    EXPECT_DOUBLE_EQ(g[10].x1, 0.7);
    EXPECT_DOUBLE_EQ(g[10].y1, 0.18);
    for (size_t i = 4; i <= 10; i++) {
        // Exact equality holds since glyph() copies each end point into the next start; a gap
        // would show as a notch in the cable.
        EXPECT_EQ(g[i].x0, g[i - 1].x1);
        EXPECT_EQ(g[i].y0, g[i - 1].y1);
    }
    EXPECT_EQ(g[11].x0, 0.05);
    EXPECT_EQ(g[12].x1, 0.95);
}

TEST(Icon, Distances) {
    struct Case {
        const char* name;
        double got, want;
    };
    const stroke deck{0, 0, 1, 0, 0.1};
    const stroke dot{0.3, 0.3, 0.3, 0.3, 0.1};
    // For the square corner both q values are 0.5 - 0.28 = 0.22, so the distance is 0.22 * sqrt(2)
    // - 0.22. The segment cases cover the clamping at both ends and a segment of length zero,
    // which must not divide by zero.
    const Case cases[] = {
        {"centre of the square", roundRectDist(0.5, 0.5, 0.22), -0.5},
        {"middle of an edge", roundRectDist(0, 0.5, 0.22), 0},
        {"square corner, outside the rounding", roundRectDist(0, 0, 0.22),
         0.22 * (std::sqrt(2.0) - 1)},
        {"outside beside an edge", roundRectDist(1.25, 0.5, 0.22), 0.25},
        {"above the segment", distToSegment(0.5, 1, deck), 1},
        {"beyond the end", distToSegment(2, 0, deck), 1},
        {"before the start, diagonal", distToSegment(-3, 4, deck), 5},
        {"degenerate segment", distToSegment(0.6, 0.7, dot), 0.5},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_NEAR(tc.got, tc.want, 1e-12);
    }
}

TEST(Icon, Over) {
    struct Case {
        const char* name;
        rgba d, s;
        double coverage;
        rgba want;
    };
    // Half cover of an opaque background averages the channels: red (28 + 224) / 2 = 126, blue
    // 56.5 rounded up to 57. With zero resulting alpha the destination's colour is dropped too,
    // since over returns before dividing by that alpha.
    const Case cases[] = {
        {"full cover", {0, 0, 0, 0}, appGlyphColor, 1, appGlyphColor},
        {"half over nothing", {0, 0, 0, 0}, lightTrayColor, 0.5, {242, 242, 242, 128}},
        {"half over opaque", appBackgroundColor, appGlyphColor, 0.5, {126, 100, 57, 255}},
        {"translucent source", {0, 0, 0, 0}, {100, 50, 0, 128}, 1, {100, 50, 0, 128}},
        {"nothing over nothing", {10, 20, 30, 0}, appGlyphColor, 0, {0, 0, 0, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(over(tc.d, tc.s, tc.coverage), tc.want);
    }
}

TEST(Icon, RenderSizes) {
    EXPECT_EQ(decode(appIconPNG(1), 1).pixels.size(), 1u);
    EXPECT_TRUE(render(0, appGlyphColor, std::nullopt, 0).empty());
    EXPECT_TRUE(render(-5, appGlyphColor, std::nullopt, 0).empty());
    EXPECT_TRUE(render(maxIconSize + 1, appGlyphColor, std::nullopt, 0).empty());
}

TEST(Icon, IcoHeader) {
    // icoWrap copies these bytes without parsing them, so seven are enough; their count appears as
    // the 7 in the expected header.
    const Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};
    struct Case {
        int size;
        uint8_t dim;
    };
    const Case cases[] = {{32, 32}, {255, 255}, {256, 0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.size);
        Bytes want = {0, 0, 1, 0, 1, 0, tc.dim, tc.dim, 0, 0, 1, 0, 32, 0, 7, 0, 0, 0, 22, 0, 0, 0};
        want.insert(want.end(), png.begin(), png.end());
        EXPECT_EQ(icoWrap(png, tc.size), want);
    }
}

TEST(Icon, TrayGlyphFollowsEnvironment) {
    struct Case {
        std::optional<std::string> env;
        bool light;
    };
    // Without a registry (and in a fresh Wine prefix) the taskbar counts as dark.
    const bool registry = windowsDarkTray();
#ifndef _WIN32
    EXPECT_TRUE(registry);
#endif
    // The value names the glyph's shade, not the taskbar's. Anything but the two words falls back
    // to the taskbar, including " dark", as blanks are not trimmed.
    const Case cases[] = {
        {"Light", true},    {"LIGHT", true}, {"dark", false},          {"DaRk", false},
        {"grey", registry}, {"", registry},  {std::nullopt, registry}, {" dark", registry},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.env.value_or("(unset)"));
        testing::ScopedEnv env(trayIconEnv, tc.env);
        EXPECT_EQ(lightGlyph(), tc.light);
        EXPECT_EQ(monoColor(), tc.light ? lightTrayColor : darkTrayColor);
    }
}

TEST(Icon, TrayIconIsTheGlyphAsIco) {
    // A fixed shade keeps the result independent of the taskbar's theme.
    testing::ScopedEnv env(trayIconEnv, "dark");
    const Bytes ico = trayIcon();
    const Bytes png = iconPNG(32, darkTrayColor);
    EXPECT_EQ(ico, icoWrap(png, 32));
    ASSERT_GT(ico.size(), 22u);
    const testing::Image img = decode(Bytes(ico.begin() + 22, ico.end()), 32);
    // Tower and deck cross here with full coverage, so the colour is exact.
    EXPECT_EQ(img.at(9, 19), px(darkTrayColor));
}

}  // namespace
}  // namespace vq::ui
