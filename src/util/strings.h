// strings: small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace vq {

// c with the letters A-Z turned into a-z; any other character unchanged.
template <class Char>
constexpr Char lowerASCII(Char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// s with the letters A-Z turned into a-z. Also for the wide names of the
// Windows file system.
template <class Char>
std::basic_string<Char> lowerASCII(std::basic_string<Char> s) {
    for (Char& c : s) c = lowerASCII(c);
    return s;
}

// s without white space at both ends.
inline std::string trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace vq
