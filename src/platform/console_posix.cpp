/*
 * Returns copies of the arguments and leaves the standard streams alone.
 */
#include "platform/console.h"

namespace vq::platform {

std::vector<std::string> startProcess(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace vq::platform
