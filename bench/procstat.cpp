#include "bench/procstat.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vq::bench {

procSample sampleProcess(long pid) {
    procSample s;
    std::error_code ec;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const long tid = std::atol(e.path().filename().c_str());
        procSample::thread t;
        std::ifstream(e.path() / "schedstat") >> t.cpuNs;
        std::ifstream status(e.path() / "status");
        std::string key;
        uint64_t v = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> v;
                t.switches += v;
            }
        }
        s.threads[tid] = t;
    }
    return s;
}

procCost costBetween(const procSample& before, const procSample& after) {
    procCost c;
    c.threads = after.threads.size();
    uint64_t ns = 0;
    for (const auto& [tid, t] : after.threads) {
        auto it = before.threads.find(tid);
        const procSample::thread zero;
        const procSample::thread& b = it == before.threads.end() ? zero : it->second;
        ns += t.cpuNs >= b.cpuNs ? t.cpuNs - b.cpuNs : 0;
        c.switches += t.switches >= b.switches ? t.switches - b.switches : 0;
    }
    c.cpuMs = double(ns) / 1e6;
    return c;
}

}  // namespace vq::bench
