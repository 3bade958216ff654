// tray_menu: what the tray shows and what its items do, apart from any
// notification-area facility. Holds the menu's texts and order, turns the
// engine's state into the status line, tooltip and check mark, and runs the
// click task that performs the items' actions one click at a time. The
// backends (tray_linux, tray_windows) only draw this and post clicks.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/thread.h"
#include "ui/tray.h"

namespace vq::engine {
class Engine;
}

namespace vq::ui {

// The icon's tooltip until the first update; afterwards it is followed by
// ": " and the status line.
constexpr char trayTitle[] = "Velloquin";
constexpr char trayStatusConnected[] = "Relay verbunden";
constexpr char trayStatusEncrypted[] = "Relay verbunden, verschlüsselt";
constexpr char trayStatusDisconnected[] = "Relay getrennt";

enum class trayItem { open, status, offer, quit };

// One line of the menu, top to bottom.
struct trayMenuEntry {
    bool separator;
    trayItem item;        // not used for separators
    const char* title;    // the status line starts with an empty title
    const char* tooltip;  // empty: none
    bool enabled;
    bool checkItem;
};

inline constexpr trayMenuEntry trayMenu[] = {
    {false, trayItem::open, "Fenster öffnen", "Manager anzeigen", true, false},
    {false, trayItem::status, "", "", false, false},
    {true, trayItem::status, "", "", false, false},
    {false, trayItem::offer, "Eigenes Spiel anbieten", "", true, true},
    {true, trayItem::status, "", "", false, false},
    {false, trayItem::quit, "Beenden", "Velloquin beenden", true, false},
};

// What the tray shows for one state of the engine.
struct trayView {
    std::string status;   // the status line
    std::string tooltip;  // "Velloquin: " and the status line
    bool offer = false;   // the check mark of "Eigenes Spiel anbieten"
    bool operator==(const trayView&) const = default;
};

// "Relay verbunden" for a relay state that begins with "Verbunden", else
// "Relay getrennt".
std::string trayStatusText(std::string_view relayState);

// The view of the engine's current state and configuration.
trayView trayViewOf(engine::Engine& e);

// Writes the engine's current configuration to the settings file through
// the window mode's save action (one save at a time with the window's), or,
// without one, directly; a failure becomes one engine log line.
void traySave(engine::Engine& e, const TrayActions& actions = {});

// Turns offering the own game on or off in one locked step on the engine
// (a change made meanwhile elsewhere is kept), then saves.
void toggleOffer(engine::Engine& e, const TrayActions& actions = {});

// What a click on the item does: "Fenster öffnen" opens the window, the
// check item toggles offering, "Beenden" runs the quit action. The status
// line does nothing.
void trayClick(trayItem item, engine::Engine& e, const TrayActions& actions);

// The click task: performs posted clicks one at a time, in order, on a
// thread of its own, so that the facility's event loop never waits for a
// settings write or the window. Lives as long as its owner (the tray lives
// until the process ends); the destructor finishes the click in progress,
// drops the waiting ones and joins.
class trayClicks {
public:
    // Waiting clicks beyond this are dropped: only a person clicks here.
    static constexpr size_t maxWaiting = 8;

    static Result<std::unique_ptr<trayClicks>> start(std::shared_ptr<engine::Engine> e,
                                                     TrayActions actions);
    ~trayClicks();
    trayClicks(const trayClicks&) = delete;
    trayClicks& operator=(const trayClicks&) = delete;

    // Queues a click without waiting; false when it was dropped.
    bool post(trayItem item);

private:
    trayClicks(std::shared_ptr<engine::Engine> e, TrayActions actions);
    void clickLoop();

    const std::shared_ptr<engine::Engine> e_;
    const TrayActions actions_;
    std::mutex mu;  // guards waiting and stop
    std::condition_variable cv;
    std::deque<trayItem> waiting;
    bool stop = false;
    platform::Thread thread_;  // last: joined before the fields above go
};

}  // namespace vq::ui
