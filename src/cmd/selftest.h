// selftest: the end-to-end check without the game. In one process it runs a
// fake hosting game, a relay, a hosting engine and a watching engine, then
// plays a second player's game: waits for the re-announced game, connects to
// the announced proxy port and sends bytes that must come back through
// watcher, relay, host and fake game; then the same again through encrypted
// relay connections (the relay has a key of its own). Finally the relay
// must turn away a wrong channel password.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace vq::cmd {

struct selftestSettings {
    std::string channel = "selftest";
    // Passwords of the throwaway channel on the test's own relay.
    std::string pass = "kestrel";
    std::string wrongPass = "marmot";
    std::chrono::milliseconds announcementWait{30000};
    std::chrono::milliseconds tunnelTimeout{5000};    // connect, and the read deadline
    std::chrono::milliseconds passwordTimeout{5000};  // connect, and the read deadline
    engine::engineTimings timings;
};

constexpr const char* selftestGameName = "SelfTest Game";
constexpr const char* selftestPayload = "velloquin selftest";

// Runs the checks, passing each OK line to ok. Returns the failure line of
// the first check that fails, or nothing when all passed.
std::optional<std::string> runSelftest(const selftestSettings& s,
                                       const std::function<void(const std::string&)>& ok);

}  // namespace vq::cmd
