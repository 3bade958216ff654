/*
 * Takes the arguments as they come and tells whether standard error is the journal's stream by
 * comparing its device and inode with JOURNAL_STREAM.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/console.h"
#include "platform/env.h"

namespace vq::platform {

std::vector<std::string> startProcess(int argc, char** argv) {
    // Needs argc of at least 1, since the range starts after the program's name.
    return std::vector<std::string>(argv + 1, argv + argc);
}

namespace {

// A decimal number and nothing else.
bool parseWhole(std::string_view s, unsigned long long& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end check refuses trailing text such as "12x"; an empty string already fails in
    // from_chars.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool stderrIsJournal() {
    const auto v = getEnv("JOURNAL_STREAM");
    if (!v) return false;
    const std::string_view s = *v;
    const size_t colon = s.find(':');
    unsigned long long dev = 0, ino = 0;
    if (colon == std::string_view::npos || !parseWhole(s.substr(0, colon), dev) ||
        !parseWhole(s.substr(colon + 1), ino)) {
        return false;
    }
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    // Both must match, as an inode number is unique only within its device.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace vq::platform
