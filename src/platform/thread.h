// thread: starting detached threads with small stacks, so that a server can
// run one thread per connection for thousands of connections.
#pragma once

#include <cstddef>
#include <functional>

#include "util/result.h"

namespace vq::platform {

constexpr size_t smallStack = 256 * 1024;

// Starts fn on a new detached thread with the given stack size. Fails when
// the system cannot make another thread; fn is then not run.
Status spawn(std::function<void()> fn, size_t stackSize = smallStack);

}  // namespace vq::platform
