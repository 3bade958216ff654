/*
 * Reads and changes the process environment through the C library, putting the variable's name and
 * the errno text in the error of a failed change.
 */
#include <stdlib.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/syserr.h"

namespace vq::platform {

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer.
    return std::string(v);
}

Status setEnv(const std::string& name, const std::string& value) {
    // The 1 replaces a value already set; with 0 the old one would stay and the call still
    // succeed.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        return errorf("setenv {}: {}", name, sysErrorText(errno));
    }
    return ok();
}

Status unsetEnv(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) return errorf("unsetenv {}: {}", name, sysErrorText(errno));
    return ok();
}

}  // namespace vq::platform
