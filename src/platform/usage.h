// usage: what the calling process holds now (its threads and open
// descriptors), for a server's metrics page. Owns nothing.
#pragma once

#include <cstddef>
#include <optional>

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

}  // namespace vq::platform
