// traytheme: whether the Windows taskbar is dark, from the current user's
// theme setting ("SystemUsesLightTheme"). Without a registry, the key or the
// value, the taskbar counts as dark.
#pragma once

namespace vq::ui {

bool windowsDarkTray();

}  // namespace vq::ui
