// The local game watch: keeps the engine's own game current.
#include "engine/engine.h"
#include "lan/discover.h"
#include "util/quote.h"

namespace vq::engine {

void Engine::localLoop() {
    const std::string gameAddr = Config().GameAddr;
    if (gameAddr.empty()) return;  // the own game is never looked for
    lan::discovery d(gameAddr, t_.probeAnswerWait);
    std::string lastName;
    while (!stopping()) {
        auto g = d.probe();
        std::shared_ptr<const lan::gameInfo> found;
        if (g) found = std::make_shared<const lan::gameInfo>(std::move(*g));
        {
            std::lock_guard lock(mu);
            local = found;
        }
        const std::string name = found ? found->Name : "";
        if (name != lastName) {
            if (!name.empty()) {
                logf("eigenes Spiel erkannt: {} (Port {})", quote(name), found->Port);
            } else {
                logf("kein eigenes Spiel mehr offen");
            }
            changed();
            lastName = name;
        }
        if (!sleepFor(t_.localProbePause)) return;
    }
}

}  // namespace vq::engine
