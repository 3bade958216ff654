// The window mode of a build without a window backend (the Windows build
// until its Win32 backend lands): every command works, the window does not.
#include "ui/guientry.h"
#include "util/log.h"

namespace vq::ui {

void guiCmd(const std::vector<std::string>&) {
    fatalf(
        "window: the window is not built into this version for Windows yet; the commands work "
        "(velloquin -h lists them)");
}

}  // namespace vq::ui
