// The parts of files.h that std::filesystem answers alike on every system.
#include "platform/files.h"

#include <system_error>

#include "util/strings.h"

namespace vq::platform {

bool pathMissing(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(fsPath(path), ec).type() ==
           std::filesystem::file_type::not_found;
}

Result<bool> nameFree(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(fsPath(path), ec);
    if (st.type() == std::filesystem::file_type::not_found) return true;
    if (ec) return errorf("stat {}: {}", path, lowerASCII(ec.message()));
    return false;
}

}  // namespace vq::platform
