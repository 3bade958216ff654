// tray_testapp: runs the tray over an engine as the window mode does (the
// engine's changes reach update, "Beenden" saves and ends with status 0),
// for tray_dbus_test.py. The engine's loops are not started: the script sets
// the relay state through standard input, one command a line:
//   state <text>   the engine's relay state becomes <text>
// End of input ends the program. Prints "tray up" once the tray is started,
// "no tray" (exit status 3) when the desktop has no notification area,
// "open" for the open action and "quit" for the quit action.
#include <iostream>
#include <string>

#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "settings/settings.h"
#include "ui/tray.h"
#include "util/log.h"

using namespace vq;

int main() {
    auto e = engine::Engine::create(settings::loadSettings());
    ui::TrayActions actions;
    actions.open = [] { writeStdout("open\n"); };
    actions.quit = [e] {
        if (Status st = settings::saveSettings(e->Config()); !st) logf("save: {}", st.error());
        for (const std::string& line : e->State().Logs) writeStderr(line + "\n");
        writeStdout("quit\n");
        exitProcess(0);
    };
    auto tray = ui::startTray(e, actions);
    if (!tray) {
        writeStdout("no tray\n");
        exitProcess(3);
    }
    e->OnChange([tray] { tray->update(); });
    // Most likely before the menu exists: must do nothing and do no harm.
    tray->update();
    writeStdout("tray up\n");

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("state ", 0) == 0) engine::engineForTest::setRelayState(*e, line.substr(6));
    }
    exitProcess(0);
}
