// tray_windows: the Windows tray's pieces that are tested on their own: the
// menu as Win32 shows it, the command numbers of its items, the icon image
// inside trayIcon()'s ICO and the tooltip text; and a start that takes the
// glyph's lightness from a given function, with hooks for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/tray.h"
#include "ui/tray_menu.h"
#include "util/bytes.h"

namespace vq::ui {

// The message the notification area sends to the tray's window for the
// icon's mouse events (WM_APP + 1), and the icon's number there.
constexpr unsigned trayNotifyMessage = 0x8000 + 1;
constexpr unsigned trayIconId = 1;

// The longest tooltip the notification area takes, in UTF-16 units with the
// terminating zero.
constexpr size_t trayTipCapacity = 128;

// One line of the popup menu as Win32 shows it.
struct winMenuLine {
    bool separator = false;
    unsigned id = 0;  // the command number, 0 for separators
    std::wstring title;
    bool enabled = true;
    bool checked = false;
    bool operator==(const winMenuLine&) const = default;
};

// The menu for the view: trayMenu's lines, the status line titled with the
// view's status and the check item marked as the view says. Win32 menus have
// no tooltips, so the items' tooltips are not shown.
std::vector<winMenuLine> winTrayMenu(const trayView& v);

// The command number of an item (never 0, which TrackPopupMenu returns when
// nothing was chosen), and the item of a command number.
unsigned trayCommandId(trayItem item);
std::optional<trayItem> trayItemOfCommand(unsigned id);

// The tray glyph as an ICO of the size in pixels, light or dark whatever the
// theme; trayIcon() at trayIconSize.
Bytes trayIconFor(bool light, int size);

// The image that the first entry of an ICO file holds (trayIcon()'s PNG);
// none when the bytes are no ICO or the entry lies outside them.
std::optional<std::span<const uint8_t>> icoImage(const Bytes& ico);

// The tooltip as UTF-16, cut to fit trayTipCapacity without splitting a
// character.
std::wstring trayTipText(const std::string& tip);

// startTray with the glyph's lightness taken from light (lightGlyph() in the
// program) when the icon is made and again after every change of the
// system's settings.
std::shared_ptr<Tray> startWindowsTray(std::shared_ptr<engine::Engine> e, TrayActions actions,
                                       std::function<bool()> light);

// For tests, on a tray of startWindowsTray: its icon (an HICON), its hidden
// window (an HWND),
// whether the icon it shows has the light glyph, and the tooltip it last
// gave the notification area.
uintptr_t trayIconForTest(Tray& t);
// While set, the notification area refuses new icons, as at logon before
// Explorer runs.
void trayRefuseIconsForTest(bool refuse);
uintptr_t trayWindowForTest(Tray& t);
bool trayLightForTest(Tray& t);
std::wstring trayTipForTest(Tray& t);

}  // namespace vq::ui
