/*
 * Turns engine state into the tray's texts and carries out menu clicks away from the thread that
 * receives them. A click enters through post, waits in a queue guarded by mu, and clickLoop hands
 * it to trayClick, which opens the window, flips the offer setting and saves, or quits. The view
 * functions take no part in that queue and read the engine afresh on each call.
 */
#include "ui/tray_menu.h"

#include "engine/engine.h"
#include "settings/settings.h"
#include "util/log.h"

namespace vq::ui {

std::string trayStatusText(std::string_view relayState) {
    // The prefix decides first: a state that ends with the encrypted mark but does not begin with
    // "Verbunden" still counts as disconnected.
    if (!relayState.starts_with("Verbunden")) return trayStatusDisconnected;
    return relayState.ends_with(engine::relayEncryptedMark) ? trayStatusEncrypted
                                                            : trayStatusConnected;
}

trayView trayViewOf(engine::Engine& e) {
    trayView v;
    v.status = trayStatusText(e.State().RelayState);
    v.tooltip = std::string(trayTitle) + ": " + v.status;
    v.offer = e.Config().Offer;
    return v;
}

void traySave(engine::Engine& e, const TrayActions& actions) {
    if (actions.save) {
        actions.save();
        return;
    }
    if (Status st = settings::saveSettings(e.Config()); !st) {
        e.logf("Einstellungen nicht gespeichert: {}", st.error());
    }
}

void toggleOffer(engine::Engine& e, const TrayActions& actions) {
    // Flips the value found at the time of the update, so two queued clicks cancel out.
    e.UpdateConfig([](engine::Config& c) { c.Offer = !c.Offer; });
    traySave(e, actions);
}

void trayClick(trayItem item, engine::Engine& e, const TrayActions& actions) {
    switch (item) {
        case trayItem::open:
            if (actions.open) actions.open();
            break;
        case trayItem::offer:
            toggleOffer(e, actions);
            break;
        case trayItem::quit:
            // The window mode saves and ends the process there. Without a quit
            // action the process still ends, as the menu promises.
            if (actions.quit) {
                actions.quit();
            } else {
                traySave(e, actions);
                exitProcess(0);
            }
            break;
        case trayItem::status:
            break;
    }
}

trayClicks::trayClicks(std::shared_ptr<engine::Engine> e, TrayActions actions)
    : e_(std::move(e)), actions_(std::move(actions)) {}

Result<std::unique_ptr<trayClicks>> trayClicks::start(std::shared_ptr<engine::Engine> e,
                                                      TrayActions actions) {
    std::unique_ptr<trayClicks> c(new trayClicks(std::move(e), std::move(actions)));
    // The loop gets a bare pointer, valid because the object stays at its heap address when the
    // unique_ptr moves and its destructor joins the thread.
    auto t = platform::Thread::start([p = c.get()] { p->clickLoop(); });
    if (!t) return wrap("start the tray's click task", t.error());
    c->thread_ = std::move(*t);
    return c;
}

trayClicks::~trayClicks() {
    {
        std::lock_guard lock(mu);
        stop = true;
        waiting.clear();
    }
    cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool trayClicks::post(trayItem item) {
    {
        std::lock_guard lock(mu);
        // A click being performed has already left the queue, so eight can wait behind it.
        if (stop || waiting.size() >= maxWaiting) return false;
        waiting.push_back(item);
    }
    cv.notify_one();
    return true;
}

void trayClicks::clickLoop() {
    for (;;) {
        trayItem item;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stop || !waiting.empty(); });
            // Checked before the queue, so stopping wins over waiting clicks.
            if (stop) return;
            item = waiting.front();
            waiting.pop_front();
        }
        // Runs with mu released, so post can queue clicks during a slow save.
        trayClick(item, *e_, actions_);
    }
}

}  // namespace vq::ui
