// A build without a tray facility: the desktop shows no icon.
#include "ui/tray.h"

namespace vq::ui {

std::shared_ptr<Tray> startTray(std::shared_ptr<engine::Engine>, TrayActions) {
    return nullptr;
}

}  // namespace vq::ui
