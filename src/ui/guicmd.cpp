#include "ui/guicmd.h"

#include <mutex>
#include <thread>

#include "platform/instance.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "settings/settings.h"
#include "ui/gui.h"
#include "util/log.h"
#include "util/options.h"
#include "util/version.h"
#include "zoom/zoom.h"

namespace vq::ui {

namespace {
// The search walks whole folder trees.
constexpr size_t searchStack = 1024 * 1024;
// One window mode per user, under this name; a holder that is just
// starting gets this long to answer a second start.
constexpr char instanceName[] = "velloquin";
constexpr std::chrono::seconds instanceWait{5};

// Where a later start's word goes: to the window mode once it exists.
// Before that, the first window is about to open anyway.
struct laterStarts {
    std::mutex mu;
    std::weak_ptr<WindowMode> mode;  // guarded by mu

    void open() {
        std::shared_ptr<WindowMode> m;
        {
            std::lock_guard lock(mu);
            m = mode.lock();
        }
        if (m) m->openWindow();
    }
};
}  // namespace

guiOptions parseGuiOptions(const std::vector<std::string>& args) {
    FlagSet fs("gui");
    const std::string* relay =
        fs.String("relay", "", "relay address for this run (saved with the next change)");
    fs.parse(args);
    guiOptions o;
    if (fs.isSet("relay")) o.relay = *relay;
    return o;
}

windowModeDeps defaultDeps() {
    windowModeDeps d;
    d.load = [](std::string* problem) { return settings::loadSettings(problem); };
    d.write = [](const engine::Config& c) { return settings::saveSettings(c); };
    d.exit = [](int status) { exitProcess(status); };
    d.findGameDLL = [] { return zoom::findGameDLL(); };
    d.startTray = startTray;
    return d;
}

Result<windowMode> startWindowMode(const guiOptions& o, windowModeDeps deps, backend::Toolkit& tk) {
    std::string problem;
    engine::Config c = deps.load(&problem);
    // Not written here: the next save of any kind writes it.
    if (o.relay) c.Relay = *o.relay;
    windowMode m;
    m.e = engine::Engine::create(c, deps.timings);
    m.e->logf("Velloquin {} gestartet", versionText());
    m.saver = std::make_shared<Saver>(m.e, deps.write, deps.exit);
    if (deps.watchSignals) {
        // Before any thread starts, so that every later one leaves the
        // requests to the watcher.
        Status st = platform::watchStopRequests(
            [saver = m.saver](const std::string&) { saver->saveAndExit(); });
        if (!st) return wrap("watch for stop requests", st.error());
    }
    m.e->Start();
    if (!problem.empty()) m.e->logLine(problem);
    if (c.GameDLL.empty()) {
        Status st = platform::spawn(
            [e = m.e, saver = m.saver, find = deps.findGameDLL] {
                const std::string path = find();
                if (path.empty()) return;
                e->UpdateConfig([&](engine::Config& cur) { cur.GameDLL = path; });
                saver->save();
            },
            searchStack);
        if (!st) m.e->logf("Game.dll wird nicht gesucht: {}", st.error());
    }
    m.e->logf("Zoom-Tasten nicht möglich: {}", liveZoomError());

    m.mode = std::make_shared<WindowMode>(m.e, m.saver, tk);
    std::weak_ptr<WindowMode> weakMode = m.mode;
    TrayActions actions{
        [weakMode] {
            if (auto mode = weakMode.lock()) mode->openWindow();
        },
        [saver = m.saver] { saver->saveAndExit(); },
        [saver = m.saver] { saver->save(); },
    };
    m.tray = deps.startTray(m.e, std::move(actions));
    if (!m.tray) {
        m.mode->setTray(false);
        m.e->logLine(noTrayMessage);
    }
    std::weak_ptr<Tray> weakTray = m.tray;
    m.e->OnChange([weakMode, weakTray] {
        if (auto mode = weakMode.lock()) mode->invalidate();
        if (auto tray = weakTray.lock()) tray->update();
    });
    return m;
}

void guiCmd(const std::vector<std::string>& args) {
    const guiOptions o = parseGuiOptions(args);
    // A second start (a second double-click) brings the running one's
    // window up and ends, instead of a second engine that announces every
    // game twice. The lock is held until the process ends.
    auto later = std::make_shared<laterStarts>();
    auto claim = platform::claimInstance(
        instanceName, [later] { later->open(); }, instanceWait);
    if (claim && !claim->lock) exitProcess(0);
    if (!claim) logf("window: no check for a running Velloquin: {}", claim.error());
    auto tk = backend::Toolkit::init();
    if (!tk) fatalf("window: {}", tk.error());
    auto m = startWindowMode(o, defaultDeps(), **tk);
    if (!m) fatalf("window: {}", m.error());
    {
        std::lock_guard lock(later->mu);
        later->mode = m->mode;
    }
    m->mode->windowTask();
    // The window task returns only in tests; the process ends elsewhere.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vq::ui
