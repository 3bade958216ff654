// iconcmd: the "icon" command, which writes the application icon (or the
// monochrome tray glyph) as PNG or ICO; the build makes the executable's icon
// with it.
#pragma once

#include <string>
#include <vector>

namespace vq::ui {

void iconCmd(const std::vector<std::string>& args);

}  // namespace vq::ui
