// process: starting another program with its output captured. Used by tests
// and tools that drive the velloquin binary itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vq::platform {

class Process {
public:
    // Starts argv[0] with the arguments; standard input is empty, standard
    // output and standard error are captured.
    static Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv);
    ~Process();  // kills the process if it still runs

    // Reads output until text appears in standard output or standard error,
    // the process ends, or the timeout passes; true when it appeared.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

    // Reads whatever output arrives within the wait.
    void readFor(std::chrono::milliseconds wait) { pump(wait); }

    struct Exit {
        int status = -1;  // exit status; 128 + signal number when killed
        bool timedOut = false;
    };
    // Waits up to the timeout for the end, reading output; true when it
    // ended. The process runs on otherwise.
    bool endsWithin(std::chrono::milliseconds timeout);
    // Waits for the end, reading all output; kills the process on timeout.
    Exit wait(std::chrono::milliseconds timeout);
    void kill();

    // The system's id of the process, for looking at it from outside.
    long pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    Process() = default;
    // Reads whatever output is there, waiting up to the timeout for some;
    // false when both streams have ended.
    bool pump(std::chrono::milliseconds timeout);
    // After kill(): waits for the end and records the status a kill gives.
    void reapKilled();

    long pid_ = -1;
    intptr_t proc_ = 0;  // the process handle, where the system has one
    intptr_t outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    bool exited_ = false;
    int status_ = -1;
};

// What a running process holds: its threads and its open descriptors, each
// named as the system shows its target (a path, "socket:[1234]",
// "pipe:[5678]"). Read from /proc, so only where there is one.
struct Holdings {
    size_t threads = 0;
    std::vector<std::string> files;  // in the order of the descriptors
};
Result<Holdings> holdingsOf(long pid);

}  // namespace vq::platform
