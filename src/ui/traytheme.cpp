/*
 * Tells a dark taskbar from a light one by one registry lookup, keeping no state here.
 */
#include "ui/traytheme.h"

#include "platform/registry.h"

namespace vq::ui {

bool windowsDarkTray() {
    auto light = platform::readUserRegistryDword(
        "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        "SystemUsesLightTheme");
    return !light || *light == 0;
}

}  // namespace vq::ui
