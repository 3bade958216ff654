// result: the error value and the Result<T> that every fallible operation
// returns. Shaped like std::expected<T, Error> so it can be swapped for it
// under C++23.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace vq {

struct Error {
    // Only the distinctions that callers branch on.
    enum Code { Other, Eof, Timeout, Closed, Temporary };
    Code code = Other;
    std::string msg;

    bool isTimeout() const { return code == Timeout; }
    bool isEof() const { return code == Eof; }
};

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... a) {
    return Error{Error::Other, fmt::format(f, std::forward<A>(a)...)};
}

inline Error makeError(Error::Code code, std::string msg) {
    return Error{code, std::move(msg)};
}

// Adds context in front of the message and keeps the code.
inline Error wrap(const std::string& what, Error e) {
    e.msg = what + ": " + e.msg;
    return e;
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : v_(std::move(e)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Ok {};
using Status = Result<Ok>;

inline Status ok() {
    return Ok{};
}

}  // namespace vq

template <>
struct fmt::formatter<vq::Error> : fmt::formatter<std::string_view> {
    auto format(const vq::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.msg, ctx);
    }
};
