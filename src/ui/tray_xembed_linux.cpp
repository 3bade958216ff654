// The XEmbed check stands alone because the X11 headers define macros
// (Status, None, Bool) that clash with ordinary names elsewhere.
// clang-format off
// The header first: after the X11 headers, Status is int.
#include "ui/tray_linux.h"

#include <gdk/gdkx.h>
// clang-format on

#include <string>

namespace vq::ui {

bool xembedTrayPresent() {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return false;
    Display* x = gdk_x11_display_get_xdisplay(d);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(d, name.c_str())) != None;
}

}  // namespace vq::ui
