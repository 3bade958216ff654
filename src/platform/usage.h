// usage: what the calling process holds now (its threads and open
// descriptors), for a server's metrics page, and the limits on the threads
// it may start. Owns nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

// Each figure is missing where the system does not tell it.
struct ProcessUsage {
    std::optional<size_t> threads;
    // Open file descriptors; on Windows the process's open handles of every
    // kind (sockets, files, events, threads).
    std::optional<size_t> descriptors;
    // The soft limit on open descriptors in force; Windows has none.
    std::optional<size_t> descriptorLimit;
};

// Counts anew on every call; costs a look at every thread and descriptor,
// so it is meant for a scrape every few seconds, not for a hot path.
ProcessUsage ownUsage();

// What bounds the threads the process may have, each where the system tells
// it (Linux; Windows tells none). Every thread takes a task of the system.
struct ThreadLimits {
    // RLIMIT_NPROC's soft limit: the processes and threads of the user.
    std::optional<size_t> userTasks;
    // /proc/sys/kernel/threads-max and pid_max: the system's in all.
    std::optional<size_t> threadsMax, pidMax;
    // The least pids.max of the process's control group and those above it
    // (systemd's TasksMax).
    std::optional<size_t> groupTasks;

    // The least of them; none when none is known.
    std::optional<size_t> least() const;
};

// Reads them anew (a few small files).
ThreadLimits threadLimits();

// A limit as the system writes it ("4915\n"); none for "max" (no limit) and
// for text that is no number.
std::optional<size_t> parseTaskLimit(std::string_view text);
// The pids.max files of the control group that /proc/self/cgroup's text
// names, from the process's own group up to the one below the root
// (cgroup v2's line "0::/path", or v1's pids line "N:pids:/path" below
// /sys/fs/cgroup/pids).
std::vector<std::string> pidsMaxFiles(std::string_view procSelfCgroup);

}  // namespace vq::platform
