// What both systems share of the limits on threads: the least of them and
// the reading of the files Linux tells them in (pure text work).
#include "platform/usage.h"

#include <algorithm>
#include <charconv>

namespace vq::platform {

std::optional<size_t> ThreadLimits::least() const {
    std::optional<size_t> out;
    for (const auto& l : {userTasks, threadsMax, pidMax, groupTasks}) {
        if (l && (!out || *l < *out)) out = l;
    }
    return out;
}

std::optional<size_t> parseTaskLimit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::vector<std::string> pidsMaxFiles(std::string_view procSelfCgroup) {
    // Lines "id:controllers:path"; the v2 line has id 0 and no controllers.
    std::string root, path;
    while (!procSelfCgroup.empty()) {
        const size_t nl = procSelfCgroup.find('\n');
        std::string_view line = procSelfCgroup.substr(0, nl);
        procSelfCgroup.remove_prefix(nl == std::string_view::npos ? procSelfCgroup.size() : nl + 1);
        const size_t a = line.find(':');
        const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string_view at = line.substr(b + 1);
        if (at.empty() || at[0] != '/') continue;
        bool pids = false;
        for (size_t i = 0; i <= controllers.size();) {
            const size_t comma = std::min(controllers.find(',', i), controllers.size());
            pids = pids || controllers.substr(i, comma - i) == "pids";
            i = comma + 1;
        }
        if (pids) {  // v1's pids hierarchy holds the limit, whatever v2 says
            root = "/sys/fs/cgroup/pids";
            path = at;
            break;
        }
        if (line.substr(0, a) == "0" && controllers.empty()) {
            root = "/sys/fs/cgroup";
            path = at;
        }
    }
    std::vector<std::string> out;
    if (root.empty()) return out;
    // The root group has no pids.max: it is the system's.
    while (path.size() > 1) {
        if (path.back() == '/') {
            path.pop_back();
            continue;
        }
        out.push_back(root + path + "/pids.max");
        path.resize(path.rfind('/'));
    }
    return out;
}

}  // namespace vq::platform
