// The process's threads and descriptors on Linux, counted in /proc/self,
// and the limits on its threads from its resource limits, /proc/sys and its
// control group.
#include <sys/resource.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/usage.h"
#include "util/bytes.h"

namespace vq::platform {
namespace {

std::optional<size_t> entriesIn(const char* dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
    if (ec) return std::nullopt;
    return n;
}

// A small file's text; none when it cannot be read (a sandbox may hide
// /proc/sys).
std::optional<std::string> textOf(const std::string& path) {
    auto b = readFile(path);
    if (!b) return std::nullopt;
    return toString(*b);
}

std::optional<size_t> limitIn(const std::string& path) {
    const auto t = textOf(path);
    return t ? parseTaskLimit(*t) : std::nullopt;
}

}  // namespace

ThreadLimits threadLimits() {
    ThreadLimits l;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        l.userTasks = static_cast<size_t>(lim.rlim_cur);
    l.threadsMax = limitIn("/proc/sys/kernel/threads-max");
    l.pidMax = limitIn("/proc/sys/kernel/pid_max");
    if (const auto groups = textOf("/proc/self/cgroup")) {
        for (const std::string& f : pidsMaxFiles(*groups)) {
            const auto n = limitIn(f);
            if (n && (!l.groupTasks || *n < *l.groupTasks)) l.groupTasks = n;
        }
    }
    return l;
}

ProcessUsage ownUsage() {
    ProcessUsage u;
    u.threads = entriesIn("/proc/self/task");
    // The listing's own descriptor is among those it lists.
    if (auto fds = entriesIn("/proc/self/fd"); fds && *fds > 0) u.descriptors = *fds - 1;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        u.descriptorLimit = static_cast<size_t>(lim.rlim_cur);
    return u;
}

}  // namespace vq::platform
