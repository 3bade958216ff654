// loadrounds: one round of each of load_bench's measurements over one path
// (bench/loadpaths.h): the players, what they measure, and the figures of
// the round.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "bench/benchutil.h"
#include "bench/loadpaths.h"
#include "bench/procstat.h"

namespace vq::bench {

// Round trips in milliseconds; the counts over 10 and 30 ms.
struct pingStats {
    double median = 0, p99 = 0, max = 0;
    size_t over10 = 0, over30 = 0, count = 0, failed = 0;
};

// (1) B's pings of 64 bytes 1 ms apart while A echoes bulk data.
pingStats holRound(const loadPath& p, int pings);
// (2) B's pings every 10 ms while A receives mapBytes through the shaped
// upload, its router queue fair or not; the map's time in *mapSeconds.
pingStats uploadRound(const loadPath& p, bool fair, size_t mapBytes, double* mapSeconds);

struct lobbyResult {
    std::vector<procCost> procs;
    double seconds = 0;
    size_t roundTrips = 0;
    pingStats rtt;
};
// (3) players each sending 64 bytes every 50 ms; the path's processes'
// costs over the duration.
lobbyResult lobbyRound(const loadPath& p, int players, std::chrono::milliseconds duration);

// (4) joins one after another, connect to the first echoed byte, in
// microseconds.
std::vector<double> joinRound(const loadPath& p, int joins, loadPaths& lp);

}  // namespace vq::bench
