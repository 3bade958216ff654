// console: the process's standard streams and arguments as the commands need
// them. On Windows velloquin is a windowed program, which gets no console of
// its own: started from a console, its commands must still write there.
#pragma once

#include <string>
#include <vector>

namespace vq::platform {

// Prepares standard output and error, then returns the command-line
// arguments after the program's name as UTF-8. Call first thing in main.
// On Windows: streams already redirected to a file or pipe are used as they
// are; otherwise the streams go to the console of the parent process, if it
// has one; all of them write bytes unchanged (no text mode).
std::vector<std::string> startProcess(int argc, char** argv);

// Whether standard error goes to the systemd journal: systemd names the
// stream it connects a service's output to in JOURNAL_STREAM ("DEVICE:INODE",
// decimal), and standard error is still that stream (not redirected by a
// shell the service started). Always false on Windows.
bool stderrIsJournal();

}  // namespace vq::platform
