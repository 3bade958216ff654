// blocks: the building blocks that every card of the window is made of
// (card, field, button, quiet button, chip, status pill, list row, divider
// line, spacers, check box, scrolling list), with the palette, radii, margins
// and text sizes of the theme. Lengths are given in dp and text sizes in sp;
// the blocks turn them into pixels at the theme's scale.
#pragma once

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/flex.h"
#include "ui/theme.h"

namespace vq::ui {

// A box that a block drew, kept when a test asks for them.
struct tracedBox {
    std::string what;  // "card:Verbindung", "label:<text>", "pill-dot", …
    ImVec2 min, max;
    ImU32 color = 0;
};

// What the blocks of one frame share.
struct Frame {
    Theme& th;
    std::vector<tracedBox>* trace = nullptr;  // null outside tests

    float dp(float v) const { return th.dp(v); }
    void note(std::string what, ImVec2 at, ImVec2 size, ImU32 color = 0) const;
};

// A click target whose clicks are handled at a later point of the frame
// cycle than the one that saw them.
struct clickable {
    int pending = 0;
    void click() { pending++; }
    // Whether it was clicked since the last call.
    bool clicked() {
        const bool c = pending > 0;
        pending = 0;
        return c;
    }
};

// A single-line text editor's contents; masked shows every character as "*".
// Return in the editor clicks onReturn, if set.
struct editor {
    std::string text;
    bool masked = false;
    clickable* onReturn = nullptr;
};

// Text in the face at a size, wrapping onto further lines where it does not fit.
Widget label(const Frame& f, std::string text, float sp, color c);
Widget fillRRect(const Frame& f, color c, float radius);
Widget spacer(const Frame& f, float n);
Widget spacerW(const Frame& f, float n);
Widget line(const Frame& f);
// A filler that takes whatever space it is given (as a weighted entry).
Widget filler();
Widget circle(const Frame& f, float diameter, color c);

// A card: background with round corners, and 14 dp inside it the title in
// upper case over the body. With fill the body takes all the height the card
// is given (for the scrolling lists).
Widget card(const Frame& f, std::string title, Widget body, bool fill = false);
// A labelled editor with 10 dp free on its right; id names the editor.
Widget field(const Frame& f, std::string label, editor& ed, const char* id);
// The text button in the accent colour, and the quiet one for list rows.
Widget button(const Frame& f, clickable& c, std::string text, std::string id);
Widget quietButton(const Frame& f, clickable& c, std::string text, std::string id);
Widget chip(const Frame& f, std::string text, color c);
Widget statusPill(const Frame& f, color c, std::string text);
// A list element: a divider line above it unless it is the first, and
// 7 dp free above and below the content.
Widget row(const Frame& f, size_t index, Widget content);
// A check box with its label; clicking either toggles state and sets toggled.
Widget checkBox(const Frame& f, bool& state, bool& toggled, std::string text, const char* id);
// A vertical list that takes all the space it is given, scrolls, and draws
// only the elements in view. id names its scroll position.
Widget scrollList(const Frame& f, const char* id, size_t count,
                  std::function<Widget(size_t)> element);

// The title as drawn on a card: upper case.
std::string upperTitle(const std::string& s);

}  // namespace vq::ui
