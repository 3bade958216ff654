// The frame: the outer margin, the header and the five cards, and the body
// of the card "Verbindung".
#include "ui/gui.h"

namespace vq::ui {

// Compares the first 9 bytes, the length of the word. A shorter state gives a shorter piece and so
// badColor; more text after the word does not matter.
color pillColor(std::string_view relayState) {
    return relayState.substr(0, 9) == "Verbunden" ? okColor : badColor;
}

void ui::frame() {
    handleInput();
    layout(e->State());
}

// Builds the whole widget tree anew for each frame; nothing is drawn until place runs it.
void ui::layout(const engine::Snapshot& s) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::Begin("##window", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
    // The window has the NoBackground flag, so the background is painted here, first, beneath all
    // the widgets.
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), display, bgColor.u32());
    const Frame f{th, trace};
    const float m = f.dp(16);
    // With m at 16, a 900 by 840 display leaves 868 by 808. A display smaller than both margins
    // gives 0 instead of a negative size.
    const ImVec2 inner(std::max(display.x - 2 * m, 0.f), std::max(display.y - 2 * m, 0.f));
    // Entries of their own height are measured first, top to bottom; the two
    // lists share what is left 1.4 : 1.
    const Widget w = flexColumn({
        rigid(header(f, s)),
        rigid(spacer(f, 14)),
        rigid(card(f, "Verbindung", connection(f, s))),
        rigid(spacer(f, 12)),
        flexed(1.4f, card(f, "Spiele im Kanal", gameList(f, s), true)),
        rigid(spacer(f, 12)),
        rigid(card(f, "Direkt gegen IP", peersPanel(f, s))),
        rigid(spacer(f, 12)),
        rigid(card(f, "Kamera-Zoom", zoomPanel(f))),
        rigid(spacer(f, 12)),
        flexed(1, card(f, "Protokoll", logPanel(f, s), true)),
    });
    // In a low window the entries of their own height may need more than there is; the clip keeps
    // them out of the bottom margin.
    ImGui::PushClipRect(ImVec2(m, m), ImVec2(m + inner.x, m + inner.y), true);
    // Minimum and maximum are equal, so the column is given exactly the inner area. If the rigid
    // entries leave 480 pixels, the games card gets 280 and the log card 200.
    place(w, ImVec2(m, m), exactly(inner));
    ImGui::PopClipRect();
    ImGui::End();
}

// The weighted filler takes all the width the rigid entries leave, which pushes the status pill to
// the right edge.
Widget ui::header(const Frame& f, const engine::Snapshot& s) {
    return flexRow(
        {
            rigid(label(f, "Velloquin", displaySize, textColor)),
            rigid(spacerW(f, 12)),
            rigid(label(f, "Warcraft III im LAN, über das Internet", smallSize, mutedColor)),
            flexed(1, filler()),
            rigid(statusPill(f, pillColor(s.RelayState), s.RelayState)),
        },
        Align::Middle);
}

// If the button leaves 700 pixels, the fields get 300, 200 and 200. Align::End lines the button up
// with the bottom of the taller fields, and its inset of 1 dp lifts it slightly off that edge.
Widget ui::connection(const Frame& f, const engine::Snapshot& s) {
    // The button takes its own width first; the fields share the rest 3 : 2 : 2.
    Widget fields = flexRow(
        {
            flexed(3, field(f, "Relay", relay, "##relay")),
            flexed(2, field(f, "Kanal", chann, "##channel")),
            flexed(2, field(f, "Passwort (leer = public)", pass, "##pass")),
            rigid(inset(0, 0, f.dp(1), 0, button(f, apply, "Übernehmen", "apply"))),
        },
        Align::End);
    // Either way there is exactly one widget, so the row below keeps its three entries whether or
    // not a game is open.
    Widget own = s.LocalGame.empty() ? label(f, "Kein eigenes Spiel offen", smallSize, mutedColor)
                                     : chip(f, s.LocalGame, okColor);
    Widget offerRow = flexRow(
        {
            rigid(checkBox(f, offer, offerToggled, "Eigenes Spiel anbieten", "##offer")),
            rigid(spacerW(f, 14)),
            rigid(std::move(own)),
        },
        Align::Middle);
    return flexColumn({rigid(std::move(fields)), rigid(spacer(f, 12)), rigid(std::move(offerRow))});
}

}  // namespace vq::ui
