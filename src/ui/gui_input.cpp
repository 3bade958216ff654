// What the buttons and the check box do. Every change goes through the
// engine in one locked step (UpdateConfig, AddPeer, RemovePeer), so a change
// made at the same time elsewhere (the tray) is never undone, and is then
// saved.
#include "ui/gui.h"
#include "util/strings.h"

namespace vq::ui {

ui::ui(std::shared_ptr<engine::Engine> engine, Theme& theme, SaveFunc save)
    : e(std::move(engine)), th(theme), save_(std::move(save)) {
    const engine::Config c = e->Config();
    relay.text = c.Relay;
    chann.text = c.Channel;
    pass.text = c.Pass;
    pass.masked = true;
    offer = c.Offer;
    // Return in a field does what the button beside it does.
    relay.onReturn = chann.onReturn = pass.onReturn = &apply;
    peer.onReturn = &add;
}

void ui::handleInput() {
    if (apply.clicked()) {
        const std::string r = trimSpace(relay.text);
        std::string ch = trimSpace(chann.text);
        if (ch.empty()) {
            ch = engine::defaultChannel;
            chann.text = ch;
        }
        const std::string pw = pass.text;  // exactly as typed
        const bool of = offer;
        e->UpdateConfig([&](engine::Config& c) {
            c.Relay = r;
            c.Channel = ch;
            c.Pass = pw;
            c.Offer = of;
        });
        save_();
    }
    if (offerToggled) {
        offerToggled = false;
        const bool of = offer;
        e->UpdateConfig([&](engine::Config& c) { c.Offer = of; });
        save_();
    }
    if (add.clicked()) {
        const std::string p = trimSpace(peer.text);
        if (!p.empty()) {
            e->AddPeer(p);
            peer.text.clear();
            save_();
        }
    }
}

bool ui::pendingInput() const {
    if (apply.pending || add.pending || offerToggled) return true;
    for (const auto& [text, c] : drop) {
        if (c.pending) return true;
    }
    return false;
}

}  // namespace vq::ui
