// Commands whose modes are not part of this build yet.
#include "cmd/commands.h"

namespace vq::cmd {

void guiCmd(const Args&) { notBuiltYet("gui"); }

}  // namespace vq::cmd
