// syserr: the text of a system error number, as messages show it
// ("connection refused"). Internal to the platform layer.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace vq::platform {

inline std::string sysErrorText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace vq::platform
