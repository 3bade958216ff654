// commands: the handlers that the entry point dispatches to, one per mode.
// Each takes the arguments after the command word. A handler that returns
// ends the process with status 0; others end it themselves.
#pragma once

#include <string>
#include <vector>

#include "ui/guientry.h"
#include "ui/iconcmd.h"
#include "zoom/zoom.h"

namespace vq::cmd {

using Args = std::vector<std::string>;

extern const char usageText[];

// Runs the mode that the command line names and returns the exit status.
int dispatch(const Args& argv);

using ui::guiCmd;
void relayCmd(const Args& args);
void daemonCmd(const Args& args);
void probeCmd(const Args& args);
void fakegameCmd(const Args& args);
void selftestCmd(const Args& args);
using ui::iconCmd;
using zoom::zoomCmd;

}  // namespace vq::cmd
