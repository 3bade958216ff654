// signals: the operating system's requests that the process end (SIGINT and
// SIGTERM on Linux, for example when the session logs out), turned into one
// call on a thread of the program's own, where it may take locks and write
// files like any other code.
#pragma once

#include <functional>
#include <string>

#include "util/result.h"

namespace vq::platform {

// From now on, a request to end the process no longer ends it: onStop is
// called instead, once per request, on a thread that this starts, with the
// request's name ("SIGTERM"). Call it once, before the process starts any
// other thread: threads started later inherit that the requests are held
// for this one, so no blocking call elsewhere is interrupted by them.
Status watchStopRequests(std::function<void(const std::string& name)> onStop);

// A request to end the process that came another way (Windows tells a
// program's windows that the session ends): calls onStop of
// watchStopRequests with the name on this thread, before returning, since
// the system may end the process once the caller returns. False when no
// onStop is set.
bool stopRequested(const std::string& name);

}  // namespace vq::platform
