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

}  // namespace vq::platform
