// assert: VQ_ASSERT for programmer mistakes. Never for bytes from outside.
#pragma once

namespace vq {
[[noreturn]] void assertFailed(const char* cond, const char* why, const char* file, int line);
}

#define VQ_ASSERT(cond, why)                                             \
    do {                                                                 \
        if (!(cond)) ::vq::assertFailed(#cond, why, __FILE__, __LINE__); \
    } while (0)
