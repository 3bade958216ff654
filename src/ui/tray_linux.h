// tray_linux: the Linux tray's helpers: where the icon file goes (tested
// without a desktop) and whether the X display has an XEmbed tray.
#pragma once

#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace vq::ui {

// A folder for the tray's icon that only this user can change: "velloquin"
// in $XDG_RUNTIME_DIR, else "velloquin-<uid>" in $TMPDIR or /tmp, else a
// fresh folder with a random name there. A folder that exists is used only
// when it is a real folder (no symbolic link) of this user that nobody else
// may write to or read.
Result<std::string> trayIconFolder();

// Writes the 32-pixel tray glyph in the colour that suits the panel as a PNG
// into trayIconFolder(); returns its absolute path.
Result<std::string> writeTrayIcon();

// Whether the X display that GTK opened has an XEmbed system tray (an owner
// of the selection _NET_SYSTEM_TRAY_S<screen>); false on other displays.
// Only on the GTK thread, after GTK is initialised.
bool xembedTrayPresent();

}  // namespace vq::ui
