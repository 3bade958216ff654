// guicmd: the window mode, what velloquin does without a command word (or
// with "gui"). Loads the settings, starts one engine, puts up the tray and
// runs the window task on the main thread until the process ends: through
// the tray's "Beenden", a request of the system to end it (SIGINT, SIGTERM,
// the end of the session on Windows), or, on a desktop without a tray, the
// closing of the window. Each of those saves the settings first. One runs
// per user: a second start opens the first one's window and ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "ui/backend/toolkit.h"
#include "ui/guientry.h"
#include "ui/saver.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace vq::ui {

// The window mode's options, after the command word "gui".
struct guiOptions {
    // For this run in place of the settings file's; written with the next
    // save of any kind.
    std::optional<std::string> relay;
};
// Parses them as every command does: "-h" prints the option list and ends
// the process with status 0, an unknown option or a word left over prints
// the error and the list and ends it with status 2.
guiOptions parseGuiOptions(const std::vector<std::string>& args);

// What the window mode takes from the rest of the program; tests replace it.
struct windowModeDeps {
    std::function<engine::Config(std::string* problem)> load;
    Saver::WriteFunc write;
    Saver::ExitFunc exit;
    std::function<std::string()> findGameDLL;
    std::function<std::shared_ptr<Tray>(std::shared_ptr<engine::Engine>, TrayActions)> startTray;
    bool watchSignals = true;  // SIGINT and SIGTERM save and end the process
    engine::engineTimings timings;
};
windowModeDeps defaultDeps();

// The parts of a running window mode; they live until the process ends.
struct windowMode {
    std::shared_ptr<engine::Engine> e;
    std::shared_ptr<Saver> saver;
    std::shared_ptr<WindowMode> mode;
    std::shared_ptr<Tray> tray;  // null on a desktop without a tray
};

// Everything of the window mode up to the window task, which the caller runs
// on the main thread (mode->windowTask()).
Result<windowMode> startWindowMode(const guiOptions& o, windowModeDeps deps, backend::Toolkit& tk);

// The engine log line of a desktop without a tray.
constexpr char noTrayMessage[] =
    "Kein Infobereich für das Tray-Symbol: Schließen des Fensters beendet Velloquin";

}  // namespace vq::ui
