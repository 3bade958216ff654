// The process's threads and descriptors on Linux, counted in /proc/self.
#include <sys/resource.h>

#include <filesystem>

#include "platform/usage.h"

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

}  // namespace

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
