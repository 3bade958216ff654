// The window mode's start: the relay argument, the start log, the tray's
// actions and updates, and the search for Game.dll.
#include "ui/guicmd.h"

#include "ui/guitest.h"
#include "util/version.h"

namespace vq::ui {
namespace {

using testing::eventually;

// The options as every command takes them; what is refused ends the
// process (see the command line's tests).
TEST(GuiCmd, RelayOption) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> want;
    };
    // One or two dashes, and the value as its own word or after "=". The last case keeps a relay
    // set to the empty string apart from no relay at all, which is why the field is optional.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"-relay", "other:7112"}, "other:7112"},
        {{"-relay=other:7112"}, "other:7112"},
        {{"--relay", "other"}, "other"},
        {{"-relay="}, ""},
    };
    for (const Case& tc : cases) {
        // Indexing args[0] of the empty case would be undefined, hence the fixed name.
        SCOPED_TRACE(tc.args.empty() ? "none" : tc.args[0]);
        EXPECT_EQ(parseGuiOptions(tc.args).relay, tc.want);
    }
}

// Just enough of a toolkit for startWindowMode to build its WindowMode; opening a window reports
// an error instead of needing a display.
class stubToolkit : public backend::Toolkit {
public:
    float primaryScale() override { return 1; }
    Result<std::unique_ptr<backend::Window>> open(const backend::windowOptions&, Theme&) override {
        return errorf("no windows here");
    }
    void wake() override {}
};

class countingTray : public Tray {
public:
    std::atomic<int> updates{0};
    void update() override { updates++; }
};

// Runs the real startWindowMode with its dependencies replaced. The closures capture this, so the
// fixture has to stay where it was built. m is declared last and therefore destroyed first, while
// the file and toolkit it uses still exist.
struct Started {
    guitest::SettingsFile file;
    stubToolkit tk;
    std::shared_ptr<countingTray> tray;
    TrayActions actions;
    // -1 means that exit was never called; quitting from the tray stores 0.
    std::atomic<int> exitStatus{-1};
    std::string problem;
    std::string found;
    windowMode m;

    Started(guiOptions options, bool withTray, std::string gameDLL = "",
            std::string loadProblem = "")
        : problem(std::move(loadProblem)), found(std::move(gameDLL)) {
        windowModeDeps deps;
        deps.load = [this](std::string* p) {
            *p = problem;
            engine::Config c = engine::defaultConfig();
            c.Relay = "127.0.0.1:1";
            c.GameAddr = "";
            c.AdvertiseTo = "";
            return c;
        };
        deps.write = file.writer();
        deps.exit = [this](int st) { exitStatus = st; };
        // The search runs on a thread of its own that may outlive this
        // fixture, so it keeps its own copy of the answer.
        deps.findGameDLL = [found = found] { return found; };
        // Keeps the actions, so that a test can call them as a tray menu would. Returning null
        // plays the desktop without a tray.
        deps.startTray = [this, withTray](std::shared_ptr<engine::Engine>,
                                          TrayActions a) -> std::shared_ptr<Tray> {
            actions = std::move(a);
            if (!withTray) return nullptr;
            tray = std::make_shared<countingTray>();
            return tray;
        };
        // Signal handling belongs to the whole process, so the tests leave it out.
        deps.watchSignals = false;
        auto r = startWindowMode(options, deps, tk);
        // The ASSERT macros return from the function and cannot be used in a constructor. After a
        // failure m.e stays null, which is why the tests check it before going on.
        if (!r) {
            ADD_FAILURE() << r.error().msg;
            return;
        }
        m = std::move(*r);
    }
    ~Started() {
        if (m.e) engine::engineForTest::stop(*m.e);
    }
};

TEST(GuiCmd, RelayArgumentReachesEngineAndEditorButTheFileOnlyWithASave) {
    Started s(guiOptions{"127.0.0.1:2"}, true);
    ASSERT_TRUE(s.m.e);
    // The loaded settings say port 1, so port 2 can only come from the option.
    EXPECT_EQ(s.m.e->Config().Relay, "127.0.0.1:2");
    auto th = guitest::builtinTheme();
    ui u(s.m.e, *th, [saver = s.m.saver] { saver->save(); });
    EXPECT_EQ(u.relay.text, "127.0.0.1:2");
    // Starting with the option writes nothing; the file appears with the first save below, which
    // an unrelated change triggers.
    EXPECT_FALSE(s.file.exists());
    u.peer.text = "127.0.0.1:6205";  // any save writes it
    u.add.click();
    u.handleInput();
    EXPECT_EQ(s.file.read().Relay, "127.0.0.1:2");
}

TEST(GuiCmd, StartLog) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        Started s({}, tray);
        ASSERT_TRUE(s.m.e);
        EXPECT_EQ(guitest::countLines(
                      *s.m.e, fmt::format("Zoom-Tasten nicht möglich: {}", liveZoomMessage)),
                  1u);
        EXPECT_EQ(guitest::countLines(*s.m.e, fmt::format("Velloquin {} gestartet", versionText())),
                  1u);
        EXPECT_EQ(guitest::countLines(*s.m.e, noTrayMessage), tray ? 0u : 1u);
        EXPECT_EQ(s.m.tray != nullptr, tray);
    }
}

TEST(GuiCmd, ALoadProblemIsLogged) {
    Started s({}, true, "", "Einstellungen unlesbar, beiseitegelegt als settings.json.bad");
    ASSERT_TRUE(s.m.e);
    EXPECT_EQ(
        guitest::countLines(*s.m.e, "Einstellungen unlesbar, beiseitegelegt als settings.json.bad"),
        1u);
}

TEST(GuiCmd, TrayActionsAndUpdates) {
    Started s({}, true);
    ASSERT_TRUE(s.tray);
    // The start itself may already have caused updates, so only the difference counts.
    const int before = s.tray->updates;
    // The count is read right after this call without waiting, so the notification has to run from
    // the engine through OnChange to the tray before logLine returns.
    s.m.e->logLine("Direktverbindung hinzugefügt: 127.0.0.1:6205");
    EXPECT_GT(s.tray->updates, before);

    ASSERT_TRUE(s.actions.save);
    s.m.e->UpdateConfig([](engine::Config& c) { c.Offer = false; });
    s.actions.save();
    EXPECT_FALSE(s.file.read().Offer);

    // Changed in the engine only. Finding it in the file shows that quitting saves by itself; the
    // replaced exit returns, so the test can look.
    s.m.e->UpdateConfig([](engine::Config& c) { c.Channel = "quit-test"; });
    s.actions.quit();
    EXPECT_EQ(s.exitStatus, 0);
    EXPECT_EQ(s.file.read().Channel, "quit-test");

    ASSERT_TRUE(s.actions.open);
    s.actions.open();  // no window open: a request waits (none is served here)
}

TEST(GuiCmd, AFoundGameDLLIsSaved) {
    Started s({}, true, "/games/Warcraft III/Game.dll");
    ASSERT_TRUE(s.m.e);
    // The search runs on its own thread, so the result is polled for. That thread updates the
    // engine before it saves, so once the file has the path the engine's config can be checked
    // without waiting.
    EXPECT_TRUE(eventually([&] {
        return s.file.exists() && s.file.read().GameDLL == "/games/Warcraft III/Game.dll";
    }));
    EXPECT_EQ(s.m.e->Config().GameDLL, "/games/Warcraft III/Game.dll");

    Started none({}, true, "");
    ASSERT_TRUE(none.m.e);
    // An empty answer ends the search before any update or save. Absence can only be watched for a
    // while, so a passing run spends the full 300 ms here.
    EXPECT_FALSE(eventually([&] { return none.file.exists(); }, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace vq::ui
