// engine_testaccess: the way into an Engine's loop operations for test code
// (unit tests and the test programs of other folders); the program itself
// reaches them only through the loops.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/advert.h"
#include "engine/engine.h"

namespace vq::engine {

// The operations of the loops, which the program reaches only through the
// loops themselves.
struct engineForTest {
    static void changed(Engine& e) { e.changed(); }
    static void setRelayState(Engine& e, const std::string& text) { e.setRelayState(text); }
    static void ensureAdvert(Engine& e, const std::string& key, const std::string& source,
                             const lan::gameInfo& info, DialFunc dial) {
        e.ensureAdvert(key, source, info, std::move(dial));
    }
    static void removeAdverts(Engine& e, const AdvertRule& rule) { e.removeAdverts(rule); }
    static std::shared_ptr<const lan::gameInfo> local(Engine& e) {
        std::lock_guard lock(e.mu);
        return e.local;
    }
    static void stop(Engine& e) { e.stop(); }
    // Loops started and not yet returned.
    static int runningLoops(Engine& e) {
        std::lock_guard lock(e.stopMu);
        return e.runningLoops;
    }
};

}  // namespace vq::engine
