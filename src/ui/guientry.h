// guientry: the entry point of the window mode, apart from the window's own
// headers, so that the command dispatcher builds without the window toolkit.
#pragma once

#include <string>
#include <vector>

namespace vq::ui {

// The window mode; args are the arguments after the command word. Never returns.
[[noreturn]] void guiCmd(const std::vector<std::string>& args);

}  // namespace vq::ui
