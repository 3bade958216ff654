/*
 * Lays widgets out in rows and columns, inside margins and on top of each other. A widget is a
 * function that returns its size for given constraints and also draws when the pass says so;
 * measure and place call it in these two ways. Containers measure their children before drawing
 * them, at every level of nesting, so a widget may run many times per frame. It must return the
 * same size for the same constraints and change nothing while measuring.
 */
#include "ui/flex.h"

#include <algorithm>
#include <cmath>

namespace vq::ui {

namespace {

// Main and cross components of a vector along an axis.
struct axis {
    // True for a row, where main is x; false for a column, where main is y. It lets flex serve
    // both with one body.
    bool horizontal;
    float main(ImVec2 v) const { return horizontal ? v.x : v.y; }
    float cross(ImVec2 v) const { return horizontal ? v.y : v.x; }
    ImVec2 make(float mainV, float crossV) const {
        return horizontal ? ImVec2(mainV, crossV) : ImVec2(crossV, mainV);
    }
};

// A size within the constraints: a widget that reports more than it was
// allowed gets only that much room; what it draws beyond is cut off.
ImVec2 clampTo(ImVec2 s, const Constraints& cs) {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow; where the two conflict, the minimum wins.
    return ImVec2(std::clamp(s.x, cs.min.x, std::max(cs.min.x, cs.max.x)),
                  std::clamp(s.y, cs.min.y, std::max(cs.min.y, cs.max.y)));
}

// Entries without weight are measured first, in order, each within what the earlier ones left.
// Weighted entries then divide the rest, and drawing comes last because alignment needs the final
// cross size.
ImVec2 flex(axis ax, const std::vector<FlexEntry>& entries, Align align, const Pass& p,
            const Constraints& cs) {
    const float mainMax = ax.main(cs.max);
    const float crossMin = ax.cross(cs.min);
    const float crossMax = ax.cross(cs.max);
    std::vector<Constraints> given(entries.size());
    std::vector<ImVec2> sizes(entries.size());
    float left = mainMax;
    float totalWeight = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].weight > 0) {
            totalWeight += entries[i].weight;
            continue;
        }
        given[i] = {ax.make(0, crossMin), ax.make(std::max(left, 0.f), crossMax)};
        sizes[i] = clampTo(measure(entries[i].w, given[i]), given[i]);
        left -= ax.main(sizes[i]);
    }
    // Shares are whole pixels that add up to exactly what is left.
    const float space = std::max(left, 0.f);
    float weightSoFar = 0, shared = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].weight <= 0) continue;
        weightSoFar += entries[i].weight;
        // Rounding the running end rather than each share keeps errors from adding up: 100 px
        // among three equal weights end at 33, 67 and 100, giving 33, 34 and 33.
        const float end = std::round(space * weightSoFar / totalWeight);
        const float share = end - shared;
        shared = end;
        // Minimum and maximum are both the share, which stretches even a widget with no size of
        // its own.
        given[i] = {ax.make(share, crossMin), ax.make(share, crossMax)};
        sizes[i] = clampTo(measure(entries[i].w, given[i]), given[i]);
    }
    float mainSize = 0, crossSize = crossMin;
    for (const ImVec2& s : sizes) {
        mainSize += ax.main(s);
        crossSize = std::max(crossSize, ax.cross(s));
    }
    mainSize = std::max(mainSize, ax.main(cs.min));
    if (p.draw) {
        float pos = 0;
        for (size_t i = 0; i < entries.size(); i++) {
            const float free = crossSize - ax.cross(sizes[i]);
            const float off = align == Align::Start    ? 0
                              : align == Align::Middle ? std::floor(free / 2)
                                                       : free;
            const ImVec2 d = ax.make(pos, off);
            // Draws with the constraints used for measuring, so the widget arrives at the same
            // size. Smaller entries are shifted across the axis, not stretched.
            entries[i].w(Pass{ImVec2(p.at.x + d.x, p.at.y + d.y), true}, given[i]);
            pos += ax.main(sizes[i]);
        }
    }
    return ax.make(mainSize, crossSize);
}

}  // namespace

ImVec2 measure(const Widget& w, const Constraints& cs) {
    return w(Pass{ImVec2(0, 0), false}, cs);
}

ImVec2 place(const Widget& w, ImVec2 at, const Constraints& cs) {
    return w(Pass{at, true}, cs);
}

Widget flexRow(std::vector<FlexEntry> entries, Align cross) {
    return [entries = std::move(entries), cross](const Pass& p, const Constraints& cs) {
        return flex(axis{true}, entries, cross, p, cs);
    };
}

Widget flexColumn(std::vector<FlexEntry> entries, Align cross) {
    return [entries = std::move(entries), cross](const Pass& p, const Constraints& cs) {
        return flex(axis{false}, entries, cross, p, cs);
    };
}

// Margins are in pixels. With 14 on the left and right, a maximum of 100 leaves the child 72, and
// a child 50 wide reports 78.
Widget inset(float top, float right, float bottom, float left, Widget w) {
    return [=, w = std::move(w)](const Pass& p, const Constraints& cs) {
        const ImVec2 margin(left + right, top + bottom);
        const Constraints inner{
            ImVec2(std::max(cs.min.x - margin.x, 0.f), std::max(cs.min.y - margin.y, 0.f)),
            ImVec2(std::max(cs.max.x - margin.x, 0.f), std::max(cs.max.y - margin.y, 0.f))};
        const ImVec2 s = w(Pass{ImVec2(p.at.x + left, p.at.y + top), p.draw}, inner);
        return clampTo(ImVec2(s.x + margin.x, s.y + margin.y), cs);
    };
}

// The front alone determines the size, clamped to the constraints; the back is then drawn first,
// at exactly that size, so that it lies underneath.
Widget stack(Widget back, Widget front) {
    return
        [back = std::move(back), front = std::move(front)](const Pass& p, const Constraints& cs) {
            const Constraints frontCs = upTo(cs.max);
            const ImVec2 f = measure(front, frontCs);
            const ImVec2 size = clampTo(f, cs);
            if (p.draw) {
                back(p, exactly(size));
                front(p, frontCs);
            }
            return size;
        };
}

// Draws nothing and may exceed the maximum; the container around it does the clamping.
Widget gap(float width, float height) {
    return [=](const Pass&, const Constraints& cs) {
        return ImVec2(std::max(width, cs.min.x), std::max(height, cs.min.y));
    };
}

}  // namespace vq::ui
