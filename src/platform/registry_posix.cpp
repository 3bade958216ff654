/*
 * Each read fails here with an error that names the key.
 */
#include "platform/registry.h"

namespace vq::platform {

Result<uint32_t> readUserRegistryDword(const std::string& key, const std::string&) {
    return errorf("open registry key {}: no registry on this system", key);
}

}  // namespace vq::platform
