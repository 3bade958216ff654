#include "bench/procstat.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vq::bench {

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int64_t statusField(const std::string& status, const std::string& key) {
    const size_t at = status.find(key + ":");
    if (at == std::string::npos) return 0;
    size_t i = at + key.size() + 1;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) i++;
    int64_t v = 0;
    std::from_chars(status.data() + i, status.data() + status.size(), v);
    return v;
}

}  // namespace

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

procFigures figuresOf(const std::string& pid, int64_t clkTck) {
    procFigures s;
    const std::string stat = readText("/proc/" + pid + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 <= stat.size()) {
        // After the command name: state is field 3; utime and stime are 14 and 15.
        std::vector<std::string_view> f;
        std::string_view rest(stat);
        rest.remove_prefix(paren + 2);
        while (!rest.empty()) {
            const size_t sp = rest.find(' ');
            f.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        if (f.size() > 12) {
            int64_t ut = 0, st = 0;
            std::from_chars(f[11].data(), f[11].data() + f[11].size(), ut);
            std::from_chars(f[12].data(), f[12].data() + f[12].size(), st);
            s.cpuSeconds = double(ut + st) / double(clkTck);
        }
    }
    const std::string status = readText("/proc/" + pid + "/status");
    s.rssKiB = statusField(status, "VmRSS");
    s.hwmKiB = statusField(status, "VmHWM");
    s.threads = statusField(status, "Threads");
    return s;
}

}  // namespace vq::bench
