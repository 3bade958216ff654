// strings: small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace vq {

// s without white space at both ends.
inline std::string trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace vq
