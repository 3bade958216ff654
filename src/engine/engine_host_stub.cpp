// Hosting through the relay needs the stream multiplexer, which is not part
// of this build yet; until then the hosting loop does nothing.
#include "engine/engine.h"

namespace vq::engine {
void Engine::hostLoop() {}
}  // namespace vq::engine
