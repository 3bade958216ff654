// Commands whose modes are not part of this build yet.
#include "cmd/commands.h"

namespace vq::cmd {

void guiCmd(const Args&) { notBuiltYet("gui"); }
void daemonCmd(const Args&) { notBuiltYet("daemon"); }
void selftestCmd(const Args&) { notBuiltYet("selftest"); }
void iconCmd(const Args&) { notBuiltYet("icon"); }
void zoomCmd(const Args&) { notBuiltYet("zoom"); }

}  // namespace vq::cmd
