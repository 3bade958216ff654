// flex: rows and columns for ImGui, with entries of their own size and
// weighted entries, layered stacks and insets. A widget is a function that
// is given the space available to it (a minimum and a maximum size, in
// pixels) and reports the size it takes; it draws only in the drawing pass,
// at the place it is given. A parent measures its children first and then
// places and draws each of them once, so a frame never shows sizes of the
// frame before.
#pragma once

#include <imgui.h>

#include <functional>
#include <vector>

namespace vq::ui {

struct Constraints {
    ImVec2 min, max;
};

// Where a widget stands and whether this is the drawing pass (else it only
// measures).
struct Pass {
    ImVec2 at;
    bool draw = false;
};

using Widget = std::function<ImVec2(const Pass&, const Constraints&)>;

enum class Align { Start, Middle, End };

// One entry of a row or column: weight 0 takes its own size, given at most
// what the entries before it left; weighted entries share what all entries of
// their own size left, in the ratio of their weights, and get exactly their
// share.
struct FlexEntry {
    float weight = 0;
    Widget w;
};
inline FlexEntry rigid(Widget w) {
    return {0, std::move(w)};
}
inline FlexEntry flexed(float weight, Widget w) {
    return {weight, std::move(w)};
}

// Entries left to right / top to bottom; cross aligns them across.
Widget flexRow(std::vector<FlexEntry> entries, Align cross = Align::Start);
Widget flexColumn(std::vector<FlexEntry> entries, Align cross = Align::Start);

// The widget with free space around it (pixels).
Widget inset(float top, float right, float bottom, float left, Widget w);
inline Widget inset(float all, Widget w) {
    return inset(all, all, all, all, std::move(w));
}

// Two layers: the front is laid out first, at the top left; the back is drawn
// first, at the size the front took or the minimum size, whichever is larger.
Widget stack(Widget back, Widget front);

// Nothing, of the given size (at least the minimum).
Widget gap(float width, float height);

// Measures, then draws at the place; returns the size taken.
ImVec2 measure(const Widget& w, const Constraints& cs);
ImVec2 place(const Widget& w, ImVec2 at, const Constraints& cs);

// Constraints of exactly one size / of anything up to a size.
inline Constraints exactly(ImVec2 size) {
    return {size, size};
}
inline Constraints upTo(ImVec2 size) {
    return {ImVec2(0, 0), size};
}

}  // namespace vq::ui
