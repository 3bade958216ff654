// tray: the notification-area icon of the window mode and its menu
// ("Fenster öffnen", the disabled relay status line, the check item
// "Eigenes Spiel anbieten", "Beenden"). The tray runs its own event loop on a
// thread of its own and lives until the process ends.
#pragma once

#include <functional>
#include <memory>

namespace vq::engine {
class Engine;
}

namespace vq::ui {

class Tray {
public:
    virtual ~Tray() = default;
    // Brings the status line, the tooltip and the check mark in line with
    // the engine. Safe from any thread, also before the menu exists (then it
    // does nothing; the menu shows the right state once it is built).
    virtual void update() = 0;
};

// What the tray's items do besides what the tray does itself.
struct TrayActions {
    std::function<void()> open;  // left click and "Fenster öffnen": open or raise the window
    std::function<void()> quit;  // "Beenden": save the settings and end the process with status 0
    // Saves the engine's current configuration, one save at a time with the
    // window's, so that the file ends with the latest values. Unset: the
    // tray saves by itself.
    std::function<void()> save = {};
};

// Puts the icon up and returns at once, before the menu exists. Returns null
// when this desktop has no notification area to show an icon in.
std::shared_ptr<Tray> startTray(std::shared_ptr<engine::Engine> e, TrayActions actions);

}  // namespace vq::ui
