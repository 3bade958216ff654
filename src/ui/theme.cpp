/*
 * Keeps the fonts and the ImGui style at one content scale. newTheme builds the fonts at scale 1
 * and useScale rebuilds them when the scale changes. applyStyle turns dp into pixels at the scale
 * of that moment, so a style must be applied again after a change.
 */
#include "ui/theme.h"

namespace vq::ui {

std::unique_ptr<Theme> newTheme(std::unique_ptr<Fonts> fonts) {
    if (!fonts) fonts = std::make_unique<Fonts>(builtinFaceData(), SystemFonts::open());
    auto th = std::make_unique<Theme>();
    th->fonts_ = std::move(fonts);
    th->fonts_->build(th->scale_);
    return th;
}

bool Theme::useScale(float scale) {
    if (scale <= 0) scale = 1;
    // Asking for scale 1 right after newTheme is therefore no change, while an atlas that is not
    // built gets rebuilt even at the same scale.
    if (scale == scale_ && fonts_->atlas()->IsBuilt()) return false;
    scale_ = scale;
    fonts_->build(scale);
    return true;
}

void Theme::applyStyle(ImGuiStyle& s) const {
    // Starting from the defaults makes repeated calls give the same result, whatever the style
    // held before.
    s = ImGuiStyle();
    // The frame places every item itself; ImGui adds no space of its own.
    s.WindowPadding = ImVec2(0, 0);
    s.WindowBorderSize = 0;
    s.WindowRounding = 0;
    s.ChildBorderSize = 0;
    s.ChildRounding = 0;
    s.FrameBorderSize = 0;
    s.ItemSpacing = ImVec2(0, 0);
    s.ItemInnerSpacing = ImVec2(0, 0);
    // Scroll indicator: 6 dp wide with room around it, at least the finger
    // size long, rounded.
    s.ScrollbarSize = dp(12);
    s.ScrollbarRounding = dp(3);
    s.GrabMinSize = dp(fingerSize);
    s.TouchExtraPadding = ImVec2(0, 0);

    ImVec4* c = s.Colors;
    const ImVec4 none(0, 0, 0, 0);
    c[ImGuiCol_Text] = textColor.vec4();
    c[ImGuiCol_TextDisabled] = mutedColor.vec4();
    c[ImGuiCol_WindowBg] = none;
    c[ImGuiCol_ChildBg] = none;
    c[ImGuiCol_PopupBg] = cardColor.vec4();
    c[ImGuiCol_Border] = none;
    c[ImGuiCol_FrameBg] = fieldColor.vec4();
    // Same colour in all three states, so a field does not change under the pointer.
    c[ImGuiCol_FrameBgHovered] = fieldColor.vec4();
    c[ImGuiCol_FrameBgActive] = fieldColor.vec4();
    c[ImGuiCol_ScrollbarBg] = none;
    c[ImGuiCol_ScrollbarGrab] = textColor.vec4(150 / 255.f);
    c[ImGuiCol_ScrollbarGrabHovered] = textColor.vec4(200 / 255.f);
    c[ImGuiCol_ScrollbarGrabActive] = textColor.vec4(200 / 255.f);
    c[ImGuiCol_CheckMark] = accentColor.vec4();
    c[ImGuiCol_TextSelectedBg] = accentColor.vec4(0.35f);
    c[ImGuiCol_NavHighlight] = none;
}

}  // namespace vq::ui
