// daemon: the headless mode. Runs one engine from the default configuration
// and its flags and prints every engine log line once, in order, and the
// relay state whenever it changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "engine/engine.h"
#include "util/result.h"

namespace vq::cmd {

// Where the daemon takes the channel password from when -pass is not given:
// the environment, unlike the command line, is not visible to other users.
constexpr const char* passEnv = "VELLOQUIN_PASS";

// The configuration that daemon's flags describe; exits on bad flags and on
// addresses the engine could not use.
engine::Config daemonConfig(const Args& args);

// Refuses a relay, game or announcement address without a valid port, and a
// peer with a malformed address (a peer without a port is fine). Empty
// addresses switch their part off; names are not resolved here.
Status checkAddresses(const engine::Config& c);

// Splits a comma-separated list, trimming each piece and dropping empty ones.
std::vector<std::string> splitPeers(const std::string& text);

// Prints the engine's log lines that it has not printed before, then the
// relay state when it differs from the one shown last ("Relay: " and the
// state), through the process logger. Calls are serialised, so concurrent
// notifications neither repeat nor skip a line; lines past the engine's
// 200-line window are found by the engine's running line count.
class LogPrinter {
public:
    // The engine's relay state at this point counts as shown.
    explicit LogPrinter(engine::Engine& e);
    void operator()();

    // The lines a snapshot holds that come after `printed` lines; advances it.
    static std::vector<std::string> newLines(const engine::Snapshot& s, uint64_t& printed);
    // The line for the snapshot's relay state if it is not `shown`; updates it.
    static std::optional<std::string> stateLine(const engine::Snapshot& s, std::string& shown);

private:
    engine::Engine& e_;
    std::mutex mu;
    uint64_t printed = 0;    // guarded by mu
    std::string shownState;  // guarded by mu
};

}  // namespace vq::cmd
