// quote: text in double quotes with backslash escapes, the %q of messages.
// Printable UTF-8 stays as it is; quotes and backslashes get a backslash;
// \a \b \f \n \r \t \v are written as such; other control bytes and bytes
// that are not valid UTF-8 become \xNN; other non-printable code points
// become \uNNNN or \UNNNNNNNN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and
// sets len to the bytes used; an invalid or truncated sequence gives -1 with
// len 1. s must not be empty.
int32_t decodeRune(std::string_view s, size_t& len);

// Whether a code point counts as printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool isPrintRune(int32_t r);

}  // namespace vq
