// main: the entry point. Sets up the logger and dispatches on the first
// argument.
#include <string_view>

#include "cmd/commands.h"
#include "util/log.h"
#include "util/version.h"

namespace vq::cmd {

const char usageText[] =
    "velloquin - play Warcraft III LAN games over the internet\n"
    "\n"
    "  velloquin                     open the window (default)\n"
    "  velloquin relay -listen :7112 run the relay on a server\n"
    "  velloquin daemon [flags]      run without a window\n"
    "  velloquin probe               dump the local game's GAMEINFO packet\n"
    "  velloquin fakegame            pretend to be a LAN host, for testing\n"
    "  velloquin selftest            end to end check without Warcraft III\n"
    "  velloquin icon -out f.png     write the app icon, used by the build\n"
    "  velloquin zoom -distance N    patch Warcraft III's camera distance\n";

// Returns the process's exit status: 0 for a command that ran or a request for help, 2 for an
// unknown command. A command may also end the process itself with another status.
int dispatch(const Args& argv) {
    if (argv.empty()) {
        guiCmd({});
        return 0;
    }
    const std::string_view cmd = argv[0];
    // The command sees only its own arguments: "relay -listen :7112" hands on "-listen" and
    // ":7112". The list is not empty here, so skipping one element is valid.
    const Args rest(argv.begin() + 1, argv.end());
    struct Entry {
        std::string_view name;
        void (*run)(const Args&);
    };
    static const Entry table[] = {
        {"relay", relayCmd},       {"daemon", daemonCmd},     {"probe", probeCmd},
        {"fakegame", fakegameCmd}, {"selftest", selftestCmd}, {"icon", iconCmd},
        {"zoom", zoomCmd},         {"gui", guiCmd},
    };
    for (const Entry& e : table) {
        if (cmd == e.name) {
            e.run(rest);
            return 0;
        }
    }
    // Not in the usage text, which stays as the players know it.
    if (cmd == "version" || cmd == "--version") {
        writeStdout(fmt::format("velloquin {}\n", versionText()));
        return 0;
    }
    // Help and unknown commands print the same text and differ only in status. A flag in first
    // place, such as "-listen", counts as an unknown command.
    writeStdout(usageText);
    if (cmd == "-h" || cmd == "help" || cmd == "--help") return 0;
    return 2;
}

}  // namespace vq::cmd
