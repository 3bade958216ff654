// theme: the window's palette, text sizes and fonts, made once per process
// by newTheme and shared by every window. Lengths are given in dp and text
// sizes in sp; both become pixels at the monitor's content scale (one to one
// at scale 1).
#pragma once

#include <imgui.h>

#include <memory>
#include <string_view>

#include "ui/fonts.h"

namespace vq::ui {

// The palette; all colours fully opaque.
struct color {
    uint8_t r, g, b;
    ImU32 u32(uint8_t alpha = 0xFF) const { return IM_COL32(r, g, b, alpha); }
    ImVec4 vec4(float alpha = 1) const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, alpha); }
    bool operator==(const color&) const = default;
};
constexpr color bgColor{0x14, 0x16, 0x1B};
constexpr color cardColor{0x1C, 0x1F, 0x27};
constexpr color fieldColor{0x23, 0x27, 0x32};
constexpr color lineColor{0x2E, 0x33, 0x41};
constexpr color textColor{0xE8, 0xEA, 0xF0};
constexpr color mutedColor{0x99, 0xA0, 0xB0};
constexpr color accentColor{0xE0, 0xA9, 0x4A};
constexpr color onAccentColor{0x1A, 0x13, 0x05};
constexpr color okColor{0x5E, 0xC2, 0x6A};
constexpr color badColor{0xE0, 0x65, 0x5C};

// Text sizes in sp.
constexpr float bodySize = 16;     // the base size
constexpr float smallSize = 14;    // 14/16 of the base size
constexpr float titleSize = 12;    // card titles, chips
constexpr float quietSize = 13;    // quiet buttons, the status pill
constexpr float displaySize = 22;  // the program's name in the header
constexpr float fingerSize = 38;   // shortest scroll indicator, dp

class Theme {
public:
    // The content scale that dp and sp are multiplied by.
    float scale() const { return scale_; }
    float dp(float v) const { return v * scale_; }
    // Builds the fonts for a new content scale; true when they changed (the
    // window then uploads the new atlas).
    bool useScale(float scale);

    Fonts& fonts() { return *fonts_; }
    ImFont* font(float sp) { return fonts_->font(sp); }

    // Sets the palette, sizes and rules of an ImGui context's style.
    void applyStyle(ImGuiStyle& style) const;

private:
    friend std::unique_ptr<Theme> newTheme(std::unique_ptr<Fonts> fonts);
    float scale_ = 1;
    std::unique_ptr<Fonts> fonts_;
};

// Parses the built-in face once and builds its fonts at scale 1. Tests hand
// in fonts with a lookup of their own.
std::unique_ptr<Theme> newTheme(std::unique_ptr<Fonts> fonts = nullptr);

}  // namespace vq::ui
