// registry: read-only access to the current user's part of the Windows
// registry. On other systems there is no registry and every read fails.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace vq::platform {

// Reads the 32-bit integer value named value under the key of the current
// user's hive (e.g. "Software\\Microsoft\\..."). Fails when the key cannot be
// opened, the value is missing or is not a 32-bit integer.
Result<uint32_t> readUserRegistryDword(const std::string& key, const std::string& value);

}  // namespace vq::platform
