// env: the process environment.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace vq::platform {

// The variable's value, or nothing when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// Sets or removes a variable. Not safe while other threads read the
// environment; meant for start-up and tests.
Status setEnv(const std::string& name, const std::string& value);
Status unsetEnv(const std::string& name);

}  // namespace vq::platform
