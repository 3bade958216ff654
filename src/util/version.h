// version: the program's version as the build made it. The project's
// version, and the git commit the program was built from when it was built
// from a checkout: "0.1.0", "0.1.0+1a2b3c4d5", or "0.1.0+1a2b3c4d5.dirty"
// when tracked files differed from that commit. Written into a unit of its
// own at every build (cmake/version.cmake), so a new commit rebuilds only
// that unit and what links it.
#pragma once

#include <string_view>

namespace vq {

std::string_view versionText();

}  // namespace vq
