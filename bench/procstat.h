// procstat: what a running process has cost, read from /proc (Linux only):
// processor time of its threads from /proc/PID/task/*/schedstat (in
// nanoseconds, unlike the ticks of /proc/PID/stat), its threads and their
// context switches; and, for the relay benchmarks, the whole process's
// processor time, memory and threads, which cost a few reads however many
// threads it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vq::bench {

struct procSample {
    // Per thread id: processor time (ns) and context switches so far.
    struct thread {
        uint64_t cpuNs = 0;
        uint64_t switches = 0;
    };
    std::map<long, thread> threads;
};

procSample sampleProcess(long pid);

// What happened between two samples: threads that ended in between are
// missed, threads that began count from their start.
struct procCost {
    double cpuMs = 0;
    uint64_t switches = 0;
    size_t threads = 0;  // in the later sample
};
procCost costBetween(const procSample& before, const procSample& after);

// The process's figures at one time, from /proc/PID/stat and status; pid
// may be "self". Zero where the file could not be read.
struct procFigures {
    double cpuSeconds = 0;  // user + system, in clkTck ticks a second
    int64_t rssKiB = 0, hwmKiB = 0, threads = 0;
};
procFigures figuresOf(const std::string& pid, int64_t clkTck);

}  // namespace vq::bench
