/*
 * Builds the pieces the window is drawn from, as closures that take a pass and constraints and
 * answer with their size. A pass without p.draw only measures; painting, clicks and edits happen
 * in the drawing pass. The closures hold references to the Frame and to the clickable, editor or
 * flags they were given, so those must outlive the widget. Larger pieces such as cards, fields and
 * pills are put together from the small ones, and the list measures its elements before it places
 * those in view.
 */
#include "ui/blocks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace vq::ui {

namespace {

ImVec2 operator+(ImVec2 a, ImVec2 b) {
    return ImVec2(a.x + b.x, a.y + b.y);
}
ImVec2 operator-(ImVec2 a, ImVec2 b) {
    return ImVec2(a.x - b.x, a.y - b.y);
}

// Only raises a size to the minimum and never cuts it to the maximum: 30 by 20 under a minimum of
// 50 by 10 becomes 50 by 20. A widget that must stay within cs.max has to limit itself first, as
// label does.
ImVec2 atLeast(ImVec2 s, const Constraints& cs) {
    return ImVec2(std::max(s.x, cs.min.x), std::max(s.y, cs.min.y));
}

// A wrap of 0 means one unwrapped line per line of text. Rounding up keeps a box made from the
// result from being a fraction of a pixel too narrow for its own text.
ImVec2 textSize(ImFont* font, const std::string& text, float wrap) {
    const ImVec2 s =
        font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, text.data(), text.data() + text.size());
    return ImVec2(std::ceil(s.x), std::ceil(s.y));
}

// Blends the colour a little towards white (hover) or black (press).
ImVec4 shade(color c, float amount) {
    // The sign picks the target and the magnitude the share of the way there: a channel of 0.5
    // becomes 0.54 with 0.08 and 0.44 with -0.12. The result is opaque whatever the colour was.
    const float t = amount < 0 ? 0.f : 1.f;
    const float k = std::fabs(amount);
    const ImVec4 v = c.vec4();
    return ImVec4(v.x + (t - v.x) * k, v.y + (t - v.y) * k, v.z + (t - v.z) * k, 1);
}

// button and quietButton fill this by position, so the order of the fields matters; the vertical
// padding comes before the horizontal.
struct buttonStyle {
    float sp;
    color bg, fg;
    float radius, padY, padX;  // dp
};

// The size is the unwrapped text plus padding on both sides, and cs.max does not limit it, so a
// long text makes a wide button.
Widget textButton(const Frame& f, clickable& c, std::string text, std::string id, buttonStyle st) {
    return [&f, &c, text = std::move(text), id = std::move(id), st](const Pass& p,
                                                                    const Constraints& cs) {
        ImFont* font = f.th.font(st.sp);
        const ImVec2 pad(f.dp(st.padX), f.dp(st.padY));
        const ImVec2 t = textSize(font, text, 0);
        const ImVec2 size = atLeast(ImVec2(t.x + 2 * pad.x, t.y + 2 * pad.y), cs);
        if (p.draw) {
            ImGui::SetCursorScreenPos(p.at);
            ImGui::PushFont(font);
            ImGui::PushStyleColor(ImGuiCol_Button, st.bg.vec4());
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(st.bg, 0.08f));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(st.bg, -0.12f));
            ImGui::PushStyleColor(ImGuiCol_Text, st.fg.vec4());
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
            ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, f.dp(st.radius));
            // ImGui hides what follows ## but hashes the whole string, so buttons with the same
            // text need different ids, and a button whose text changes counts as a new item.
            if (ImGui::Button((text + "##" + id).c_str(), size)) c.click();
            // The counts must match the pushes above, or the style leaks into whatever is drawn
            // next.
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor(4);
            ImGui::PopFont();
            f.note("button:" + text, p.at, size, st.bg.u32());
        }
        return size;
    };
}

// ImGui calls this when the typed text no longer fits the buffer. Resizing may move the string's
// storage, so Buf has to be pointed at the new place before ImGui writes on.
int resizeEditor(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(d->UserData);
        s->resize(static_cast<size_t>(d->BufTextLen));
        d->Buf = s->data();
    }
    return 0;
}

// The editor box: as wide as it is given, one line of body text high with
// 9 dp free on every side, on a field-coloured background.
Widget editorBox(const Frame& f, editor& ed, const char* id) {
    return [&f, &ed, id](const Pass& p, const Constraints& cs) {
        ImFont* font = f.th.font(bodySize);
        const float pad = f.dp(9);
        const ImVec2 size = atLeast(ImVec2(cs.max.x, font->FontSize + 2 * pad), cs);
        if (p.draw) {
            // Masked text is not handed to the fonts: the password flag below shows asterisks in
            // its place.
            if (!ed.masked) f.th.fonts().note(ed.text);
            ImGui::SetCursorScreenPos(p.at);
            ImGui::PushFont(font);
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
            ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, f.dp(6));
            ImGui::SetNextItemWidth(size.x);
            ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
            if (ed.masked) flags |= ImGuiInputTextFlags_Password;
            // Without this flag a true result means an edit, which needs no action here since
            // ImGui writes into ed.text itself.
            if (ed.onReturn) flags |= ImGuiInputTextFlags_EnterReturnsTrue;
            // With EnterReturnsTrue, true means Return was pressed.
            if (ImGui::InputText(id, ed.text.data(), ed.text.capacity() + 1, flags, resizeEditor,
                                 &ed.text) &&
                ed.onReturn) {
                ed.onReturn->click();
            }
            ImGui::PopStyleVar(2);
            ImGui::PopFont();
            f.note(std::string("editor:") + id, p.at, size);
        }
        return size;
    };
}

}  // namespace

// Does nothing unless a trace is being kept. The entry holds two corners, not a corner and a size:
// at (10, 20) with size 30 by 5 is stored as (10, 20) and (40, 25).
void Frame::note(std::string what, ImVec2 at, ImVec2 size, ImU32 color) const {
    if (trace) trace->push_back({std::move(what), at, at + size, color});
}

// Works on UTF-8 bytes and changes only a to z and the three umlauts; other characters pass
// unchanged, so "größe" becomes "GRÖßE".
std::string upperTitle(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch >= 'a' && ch <= 'z') {
            out += static_cast<char>(ch - 'a' + 'A');
        } else if (ch == 0xC3 && i + 1 < s.size() &&
                   (s[i + 1] == '\xA4' || s[i + 1] == '\xB6' || s[i + 1] == '\xBC')) {
            out += '\xC3';  // ä ö ü become Ä Ö Ü
            // The capitals lie 0x20 lower in the second byte: ä is C3 A4 and Ä is C3 84. The extra
            // step of i then skips that byte, which has been written already.
            out += static_cast<char>(s[i + 1] - 0x20);
            i++;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

Widget label(const Frame& f, std::string text, float sp, color c) {
    return [&f, text = std::move(text), sp, c](const Pass& p, const Constraints& cs) {
        // Without room nothing is drawn. A wrap width of 0 would also switch wrapping off and
        // measure the text as one long line.
        if (cs.max.x < 1) return cs.min;
        ImFont* font = f.th.font(sp);
        ImVec2 s = textSize(font, text, cs.max.x);
        // Rounding up can pass the limit: a text 100.2 wide under a maximum of 100.5 measures 101
        // and is brought back to 100.5. The height is not limited.
        s = atLeast(ImVec2(std::min(s.x, cs.max.x), s.y), cs);
        if (p.draw) {
            f.th.fonts().note(text);
            // The wrap width must be the one used for measuring, or the lines would break
            // elsewhere than the size allows for. Whole pixels keep the glyphs sharp.
            ImGui::GetWindowDrawList()->AddText(
                font, font->FontSize, ImVec2(std::floor(p.at.x), std::floor(p.at.y)), c.u32(),
                text.data(), text.data() + text.size(), cs.max.x);
            f.note("label:" + text, p.at, s, c.u32());
        }
        return s;
    };
}

// Has no size of its own: it covers exactly the minimum it is given, and draws nothing when either
// side of that is zero.
Widget fillRRect(const Frame& f, color c, float radius) {
    return [&f, c, radius](const Pass& p, const Constraints& cs) {
        if (p.draw && cs.min.x > 0 && cs.min.y > 0) {
            ImGui::GetWindowDrawList()->AddRectFilled(p.at, p.at + cs.min, c.u32(), f.dp(radius));
        }
        return cs.min;
    };
}

Widget spacer(const Frame& f, float n) {
    return gap(0, f.dp(n));
}
Widget spacerW(const Frame& f, float n) {
    return gap(f.dp(n), 0);
}
Widget filler() {
    return gap(0, 0);
}

// Takes the whole maximum width, so it needs a bounded one; a larger minimum height makes it
// thicker than 1 dp.
Widget line(const Frame& f) {
    return [&f](const Pass& p, const Constraints& cs) {
        const ImVec2 size(cs.max.x, std::max(f.dp(1), cs.min.y));
        if (p.draw) ImGui::GetWindowDrawList()->AddRectFilled(p.at, p.at + size, lineColor.u32());
        return size;
    };
}

// The circle sits in the top left corner of its area, even when the minimum makes that area
// larger; the trace gets the circle's own square.
Widget circle(const Frame& f, float diameter, color c) {
    return [&f, diameter, c](const Pass& p, const Constraints& cs) {
        const float d = f.dp(diameter);
        const ImVec2 size = atLeast(ImVec2(d, d), cs);
        if (p.draw) {
            ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.at.x + d / 2, p.at.y + d / 2),
                                                        d / 2, c.u32());
            f.note("circle", p.at, ImVec2(d, d), c.u32());
        }
        return size;
    };
}

// With fill the body takes the height left under the title, otherwise its own. The label receives
// a capitalised copy, so the title can still be moved into the closure, and the trace shows it as
// it was given.
Widget card(const Frame& f, std::string title, Widget body, bool fill) {
    Widget front = inset(f.dp(14), flexColumn({
                                       rigid(label(f, upperTitle(title), titleSize, accentColor)),
                                       rigid(spacer(f, 10)),
                                       fill ? flexed(1, std::move(body)) : rigid(std::move(body)),
                                   }));
    Widget layers = stack(fillRRect(f, cardColor, 10), std::move(front));
    return [&f, title = std::move(title), layers = std::move(layers)](const Pass& p,
                                                                      const Constraints& cs) {
        if (!p.draw) return layers(p, cs);
        // Content that does not fit the card's height is cut off at its edge.
        ImGui::PushClipRect(p.at, p.at + cs.max, true);
        const ImVec2 size = layers(p, cs);
        ImGui::PopClipRect();
        f.note("card:" + title, p.at, size, cardColor.u32());
        return size;
    };
}

// The id is kept as a bare pointer, so its characters must live as long as the widget. In the
// trace the field comes after its own label and editor.
Widget field(const Frame& f, std::string text, editor& ed, const char* id) {
    Widget inner = flexColumn({
        rigid(inset(0, 0, f.dp(5), 0, label(f, text, smallSize, mutedColor))),
        rigid(editorBox(f, ed, id)),
    });
    return [&f, text = std::move(text), inner = inset(0, f.dp(10), 0, 0, std::move(inner))](
               const Pass& p, const Constraints& cs) {
        const ImVec2 size = inner(p, cs);
        if (p.draw) f.note("field:" + text, p.at, size);
        return size;
    };
}

// Where a dp is one pixel, a text of 40 by 14 gives a button of 72 by 34; quietButton makes 60 by
// 24 of the same text size.
Widget button(const Frame& f, clickable& c, std::string text, std::string id) {
    return textButton(f, c, std::move(text), std::move(id),
                      {smallSize, accentColor, onAccentColor, 6, 10, 16});
}

Widget quietButton(const Frame& f, clickable& c, std::string text, std::string id) {
    return textButton(f, c, std::move(text), std::move(id),
                      {quietSize, fieldColor, mutedColor, 5, 5, 10});
}

Widget chip(const Frame& f, std::string text, color c) {
    return stack(fillRRect(f, fieldColor, 5), inset(f.dp(3), f.dp(8), f.dp(3), f.dp(8),
                                                    label(f, std::move(text), titleSize, c)));
}

Widget statusPill(const Frame& f, color c, std::string text) {
    return stack(fillRRect(f, cardColor, 12),
                 inset(f.dp(6), f.dp(12), f.dp(6), f.dp(12),
                       flexRow({rigid(circle(f, 8, c)), rigid(spacerW(f, 8)),
                                rigid(label(f, std::move(text), quietSize, textColor))},
                               Align::Middle)));
}

// The separator belongs to the row below it, so the first row has none and nothing follows the
// last; rows must be numbered from 0.
Widget row(const Frame& f, size_t index, Widget content) {
    std::vector<FlexEntry> entries;
    if (index > 0) entries.push_back(rigid(line(f)));
    entries.push_back(rigid(inset(f.dp(7), 0, f.dp(7), 0, std::move(content))));
    return flexColumn(std::move(entries));
}

// A click flips state and sets toggled, which is never cleared here: the caller has to reset it
// after acting on it.
Widget checkBox(const Frame& f, bool& state, bool& toggled, std::string text, const char* id) {
    return [&f, &state, &toggled, text = std::move(text), id](const Pass& p,
                                                              const Constraints& cs) {
        const float icon = f.dp(26), space = f.dp(6);
        ImFont* font = f.th.font(smallSize);
        // The text wraps in what the icon and the space leave, 168 of 200 pixels at one pixel per
        // dp. The floor of 1 matters because 0 would turn wrapping off.
        const ImVec2 t = textSize(font, text, std::max(cs.max.x - icon - space, 1.f));
        const ImVec2 size = atLeast(ImVec2(icon + space + t.x, std::max(icon, t.y)), cs);
        if (!p.draw) return size;
        ImGui::SetCursorScreenPos(p.at);
        // The whole area takes the click, text included. The flip comes before the drawing below,
        // so this frame already shows the new state.
        if (ImGui::InvisibleButton(id, size)) {
            state = !state;
            toggled = true;
        }
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The box of the icon: 20 of its 26 dp, like the usual check box glyphs.
        const float inner = f.dp(3), side = icon - 2 * inner;
        // Centres the icon on the height: beside text 40 pixels high, at one pixel per dp, the box
        // starts 7 + 3 = 10 below the top.
        const ImVec2 b0(p.at.x + inner, p.at.y + (size.y - icon) / 2 + inner);
        const ImVec2 b1 = b0 + ImVec2(side, side);
        if (state) {
            dl->AddRectFilled(b0, b1, accentColor.u32(), f.dp(2));
            const ImVec2 pts[] = {b0 + ImVec2(side * 0.2f, side * 0.52f),
                                  b0 + ImVec2(side * 0.42f, side * 0.74f),
                                  b0 + ImVec2(side * 0.8f, side * 0.3f)};
            dl->AddPolyline(pts, 3, cardColor.u32(), ImDrawFlags_None, f.dp(2.5f));
        } else {
            // A stroke is centred on its path, so moving the path in by half its width keeps the
            // outer edge where the filled box has it.
            const float w = f.dp(2);
            dl->AddRect(b0 + ImVec2(w / 2, w / 2), b1 - ImVec2(w / 2, w / 2), accentColor.u32(),
                        f.dp(2), 0, w);
        }
        f.note(state ? "checkbox:on" : "checkbox:off", p.at, ImVec2(icon, icon), accentColor.u32());
        const ImVec2 at(p.at.x + icon + space, p.at.y + std::floor((size.y - t.y) / 2));
        dl->AddText(font, font->FontSize, at, textColor.u32(), text.data(),
                    text.data() + text.size(), std::max(cs.max.x - icon - space, 1.f));
        f.note("label:" + text, at, t, textColor.u32());
        return size;
    };
}

// Fills all of cs.max, which must be bounded. Drawing calls element several times for an index,
// once or twice to measure and again to place it, so it must build the same widget each time.
Widget scrollList(const Frame& f, const char* id, size_t count,
                  std::function<Widget(size_t)> element) {
    return [&f, id, count, element = std::move(element)](const Pass& p, const Constraints& cs) {
        const ImVec2 size = cs.max;
        if (!p.draw || size.x < 1 || size.y < 1) return size;
        // Every element's height at a width; the scroll indicator takes its
        // room only when the elements do not fit, decided in this frame.
        std::vector<float> heights(count);
        auto measureAll = [&](float width) {
            float total = 0;
            for (size_t i = 0; i < count; i++) {
                heights[i] = measure(element(i), {ImVec2(width, 0), ImVec2(width, FLT_MAX)}).y;
                total += heights[i];
            }
            return total;
        };
        float width = size.x;
        float total = measureAll(width);
        // An exact fit does not scroll. Elements are measured again at the narrower width, as
        // their text may wrap into more lines and change the heights.
        const bool scrolls = total > size.y;
        if (scrolls) {
            width = std::max(size.x - ImGui::GetStyle().ScrollbarSize, 1.f);
            total = measureAll(width);
        }
        ImGui::SetCursorScreenPos(p.at);
        // Elements out of view are not placed, so ImGui could not work out the scroll range from
        // what is drawn and has to be told the full height.
        ImGui::SetNextWindowContentSize(ImVec2(width, total));
        const ImGuiWindowFlags flags =
            scrolls ? ImGuiWindowFlags_AlwaysVerticalScrollbar
                    : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
        if (ImGui::BeginChild(id, size, false, flags)) {
            const float top = ImGui::GetScrollY();
            const ImVec2 origin = ImGui::GetCursorScreenPos();
            float y = 0;
            // Places only what overlaps the view: with elements 60 high, a view of 200 and a
            // scroll of 100, the loop skips element 0, places 1 to 4 and stops at 5, which starts
            // at 300. The origin already includes the scroll offset, so top is not subtracted
            // again.
            for (size_t i = 0; i < count && y < top + size.y; i++) {
                if (y + heights[i] > top) {
                    place(element(i), ImVec2(origin.x, origin.y + y),
                          {ImVec2(width, 0), ImVec2(width, heights[i])});
                }
                y += heights[i];
            }
        }
        // ImGui requires this call even when BeginChild returned false.
        ImGui::EndChild();
        f.note(std::string("list:") + id, p.at, size);
        return size;
    };
}

}  // namespace vq::ui
