// The bodies of the cards "Spiele im Kanal", "Direkt gegen IP",
// "Kamera-Zoom" and "Protokoll".
#include "lan/w3gs.h"
#include "ui/gui.h"

namespace vq::ui {

namespace {
// Formatted once during static initialization, not in every frame; taking the number from
// lan::standardGamePort keeps the text in step with that value.
const std::string peerFieldLabel =
    fmt::format("IP oder Host (Port {}, wenn keiner angegeben ist)", lan::standardGamePort);
}  // namespace

// An empty list returns the hint alone and never reaches scrollList. Otherwise the row callback
// holds f and s by reference, so it must not be called after either is gone.
Widget ui::gameList(const Frame& f, const engine::Snapshot& s) {
    if (s.Games.empty()) {
        return label(f,
                     "Keine. Sobald jemand im Kanal hostet, erscheint das Spiel hier und in der "
                     "LAN-Liste des Spiels.",
                     smallSize, mutedColor);
    }
    return scrollList(f, games, s.Games.size(), [&f, &s](size_t i) {
        const engine::Entry& g = s.Games[i];
        return row(f, i,
                   flexRow(
                       {
                           rigid(label(f, g.Name, bodySize, textColor)),
                           flexed(1, filler()),
                           rigid(chip(f, g.Source, mutedColor)),
                           rigid(spacerW(f, 6)),
                           rigid(chip(f, "Port " + std::to_string(g.Port), mutedColor)),
                       },
                       Align::Middle));
    });
}

Widget ui::peersPanel(const Frame& f, const engine::Snapshot& s) {
    std::vector<FlexEntry> entries;
    entries.push_back(rigid(flexRow(
        {
            flexed(1, field(f, peerFieldLabel, peer, "##peer")),
            rigid(inset(0, 0, f.dp(1), 0, button(f, add, "Hinzufügen", "add"))),
        },
        Align::End)));
    for (size_t i = 0; i < s.Peers.size(); i++) {
        const std::string& text = s.Peers[i];
        // Looked up by the entry's text, not its index, so the click state stays with its entry
        // when a removal shifts the rows. Equal entries share one clickable.
        clickable& remove = drop[text];
        if (remove.clicked()) {
            // Removes every equal entry; this row still shows, and the
            // engine's notification brings the frame without it.
            e->RemovePeer(text);
            // Comes after RemovePeer, so that what is saved no longer holds the entry.
            save_();
        }
        // The button's id carries the index because the text may repeat: two equal entries in rows
        // 0 and 1 get "drop0" and "drop1".
        entries.push_back(rigid(
            row(f, i,
                flexRow(
                    {
                        rigid(label(f, text, bodySize, textColor)),
                        flexed(1, filler()),
                        rigid(quietButton(f, remove, "entfernen", "drop" + std::to_string(i))),
                    },
                    Align::Middle))));
    }
    return flexColumn(std::move(entries));
}

Widget ui::zoomPanel(const Frame& f) {
    return flexColumn({
        rigid(label(f,
                    "Im laufenden Spiel: Strg und Plus zoomt heraus, Strg und Minus wieder heran, "
                    "Strg und 0 setzt "
                    "auf 1650 zurück.",
                    bodySize, textColor)),
        rigid(spacer(f, 8)),
        rigid(label(
            f,
            "Das geht ohne Änderung an den Spieldateien. Was dabei passiert, steht im Protokoll.",
            smallSize, mutedColor)),
    });
}

Widget ui::logPanel(const Frame& f, const engine::Snapshot& s) {
    // Newest line first, so the list scrolled to the top shows the newest.
    const size_t n = s.Logs.size();
    // With n = 3, row 0 shows Logs[2] and row 2 shows Logs[0]. The callback relies on i < n: the
    // subtraction is unsigned and would wrap otherwise.
    return scrollList(f, logs, n, [&f, &s, n](size_t i) {
        return inset(0, 0, f.dp(3), 0, label(f, s.Logs[n - 1 - i], smallSize, mutedColor));
    });
}

}  // namespace vq::ui
