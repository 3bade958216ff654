// The window on a real X display (Xvfb with Mesa's software OpenGL and the
// openbox window manager): the palette on screen, typing and clicking,
// minimising, closing, and requests to end the process.
#include <algorithm>
#include <thread>
#include <tuple>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "ui/guitest.h"
#include "ui/window.h"
#include "ui/x11test.h"

namespace vq::ui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using x11test::countColor;

const std::string connected = "Verbunden mit 127.0.0.1:7112, Kanal \"public\"";

// Where the window draws what, from the same frame drawn headless.
std::vector<tracedBox> layoutOf(const std::string& relayState) {
    auto e = engine::Engine::create(engine::defaultConfig());
    guitest::Headless h(ImVec2(windowWidth, windowHeight));
    ui u(e, *h.th, [] {});
    std::vector<tracedBox> trace;
    u.trace = &trace;
    engine::Snapshot s;
    s.RelayState = relayState;
    h.frame([&] { u.layout(s); });
    return trace;
}

const tracedBox& boxOf(const std::vector<tracedBox>& trace, const std::string& what) {
    for (const tracedBox& b : trace) {
        if (b.what == what) return b;
    }
    ADD_FAILURE() << "not drawn: " << what;
    return trace.front();
}

testing::Pixel pixelAt(const testing::Image& img, ImVec2 p) {
    return img.at(static_cast<int>(p.x), static_cast<int>(p.y));
}

bool near(const testing::Pixel& p, color c, int tolerance) {
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
           std::abs(p.b - c.b) <= tolerance;
}

// An engine with something to show: two games, two peers, a few log lines.
std::shared_ptr<engine::Engine> busyEngine() {
    engine::Config c = engine::defaultConfig();
    c.Relay = "127.0.0.1:7112";
    c.GameAddr = "";
    c.AdvertiseTo = "";  // announces nothing
    c.Peers = std::vector<std::string>{"127.0.0.1:6220", "127.0.0.1:6221"};
    // Proxy ports from the system's free ones, so that this test needs no
    // lock on the fixed range.
    engine::engineTimings t;
    {
        auto a = platform::listenTcp("127.0.0.1:0");
        auto b = platform::listenTcp("127.0.0.1:0");
        if (a && b) {
            t.firstProxyPort = std::min((*a)->addr().port, (*b)->addr().port);
            t.lastProxyPort = std::max((*a)->addr().port, (*b)->addr().port);
        }
    }
    auto e = engine::Engine::create(c, t);
    e->logf("Einstellungen übernommen: Relay {}, Kanal {}", c.Relay, c.Channel);
    e->logf("Zoom-Tasten nicht möglich: {}", liveZoomError());
    lan::gameInfo g;
    g.Raw = {1, 2, 3};
    for (const auto& [key, name, source] :
         {std::tuple{"Direkt:127.0.0.1:6220", "Bastis Inselkampf", "127.0.0.1:6220"},
          std::tuple{"Relay:g1", "DotA 6.83d – nur Profis", "Relay"}}) {
        g.Name = name;
        engine::engineForTest::ensureAdvert(*e, key, source, g, nullptr);
    }
    e->logf("Spiel im Kanal: {}", "DotA 6.83d – nur Profis");
    engine::engineForTest::setRelayState(*e, connected);
    return e;
}

// The system's OpenGL driver (Mesa, with LLVM) keeps a few blocks until the
// process ends that the leak checker cannot trace to it once the driver is
// unloaded: allocations of this thread while a window runs are not checked.
struct driverLeaksIgnored {
#if defined(__SANITIZE_ADDRESS__)
    driverLeaksIgnored() {
        __lsan_disable();
    }
    ~driverLeaksIgnored() {
        __lsan_enable();
    }
#endif
};

struct WindowRun {
    driverLeaksIgnored ignored;  // first: the last to go
    std::shared_ptr<engine::Engine> e;
    guitest::SettingsFile file;
    std::shared_ptr<Saver> saver;
    std::unique_ptr<backend::Toolkit> tk;
    std::shared_ptr<WindowMode> mode;

    explicit WindowRun(std::shared_ptr<engine::Engine> engine) : e(std::move(engine)) {
        saver = std::make_shared<Saver>(e, file.writer(), [](int) {});
        auto t = backend::Toolkit::init();
        if (!t) {
            ADD_FAILURE() << t.error().msg;
            return;
        }
        tk = std::move(*t);
        mode = std::make_shared<WindowMode>(e, saver, *tk);
        e->OnChange([m = std::weak_ptr<WindowMode>(mode)] {
            if (auto mode = m.lock()) mode->invalidate();
        });
    }
    // Runs the window task on this thread while driver runs on another.
    void run(const std::function<void()>& driver) {
        std::thread t([&] {
            driver();
            mode->stopForTest();
        });
        mode->windowTask(newTheme());
        t.join();
        e->OnChange(nullptr);
        engine::engineForTest::stop(*e);
    }
};

TEST(X11, ThePaletteOnScreen) {
    x11test::Display d;
    ASSERT_TRUE(d.ok());
    WindowRun w(busyEngine());
    ASSERT_TRUE(w.mode);
    // Both layouts before the window opens: ImGui's current context is one
    // for the whole process, and a headless frame drawn while the window
    // draws would take the window's context from under it.
    const auto layout = layoutOf(connected);
    const auto disconnectedLayout = layoutOf("Getrennt: EOF");
    w.run([&] {
        const std::string id = d.window("Velloquin");
        ASSERT_FALSE(id.empty());
        // The window's own area, taken until the server shows the drawn
        // frame (the first frames may still be on their way); the first one
        // is the picture in the README.
        auto client = [&](const std::string& path) { return d.capture(id, path); };
        const tracedBox& card = boxOf(layout, "card:Verbindung");
        const tracedBox& button = boxOf(layout, "button:Übernehmen");
        const ImVec2 dot = guitest::center(boxOf(layout, "circle"));
        std::optional<testing::Image> img;
        auto drawn = [&](color dotColor) {
            return img && img->width == windowWidth && img->height == windowHeight &&
                   pixelAt(*img, ImVec2(4, 4)) ==
                       testing::Pixel{bgColor.r, bgColor.g, bgColor.b, 255} &&
                   near(pixelAt(*img, dot), dotColor, 0);
        };
        ASSERT_TRUE(eventually(
            [&] {
                img = client("window.png");
                return drawn(okColor);
            },
            x11test::patience));
        EXPECT_TRUE(near(pixelAt(*img, ImVec2(card.min.x + 6, card.max.y - 6)), cardColor, 0));
        EXPECT_TRUE(
            near(pixelAt(*img, ImVec2(button.min.x + 4, button.min.y + 4)), accentColor, 0));
        // The title is drawn in the accent colour: its strongest pixel is close to it.
        const tracedBox& title = boxOf(layout, "label:VERBINDUNG");
        int best = 1000;
        for (int y = int(title.min.y); y < int(title.max.y); y++) {
            for (int x = int(title.min.x); x < int(title.max.x); x++) {
                const testing::Pixel p = img->at(x, y);
                best =
                    std::min(best, std::abs(p.r - accentColor.r) + std::abs(p.g - accentColor.g) +
                                       std::abs(p.b - accentColor.b));
            }
        }
        EXPECT_LT(best, 40);
        EXPECT_GT(countColor(*img, fieldColor.r, fieldColor.g, fieldColor.b), 5000u);

        // Disconnected: the next frame shows the dot in badColor. The pill
        // is as wide as its text, so the dot's place comes from that frame.
        engine::engineForTest::setRelayState(*w.e, "Getrennt: EOF");
        const ImVec2 badDot = guitest::center(boxOf(disconnectedLayout, "circle"));
        EXPECT_TRUE(eventually(
            [&] {
                img = client(w.file.dir / "disconnected.png");
                return img && near(pixelAt(*img, badDot), badColor, 0);
            },
            x11test::patience));
        ASSERT_TRUE(img);
        EXPECT_EQ(countColor(*img, okColor.r, okColor.g, okColor.b), 0u);
    });
}

TEST(X11, MinimisingClosesTheWindowAndTheEngineGoesOn) {
    x11test::Display d;
    ASSERT_TRUE(d.ok());
    engine::Config c = engine::defaultConfig();
    c.Relay = "";  // the channel watch says so at once
    c.GameAddr = "";
    c.AdvertiseTo = "";
    WindowRun w(engine::Engine::create(c));
    ASSERT_TRUE(w.mode);
    w.e->Start();
    w.run([&] {
        const std::string id = d.window("Velloquin");
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(eventually([&] { return w.mode->windowOpenForTest(); }, x11test::patience));
        x11test::run({"xdotool", "windowminimize", id});
        ASSERT_TRUE(eventually([&] { return !w.mode->windowOpenForTest(); }, x11test::patience));
        EXPECT_TRUE(eventually([&] { return !d.visible("Velloquin"); }, x11test::patience));
        // The engine runs on without a window.
        EXPECT_TRUE(eventually([&] { return w.e->State().RelayState == "Kein Relay eingestellt"; },
                               x11test::patience));
        w.e->AddPeer("127.0.0.1:6207");
        w.mode->openWindow();  // what the tray's "Fenster öffnen" does
        EXPECT_TRUE(
            eventually([&] { return w.mode->windowOpenForTest() && d.visible("Velloquin"); },
                       x11test::patience));
        EXPECT_EQ(w.mode->windowsForTest(), 2u);
    });
}

// The program itself, as a player starts it, on a desktop without a
// notification area: the session bus it is given does not exist, whatever
// bus the machine running the tests has (tray_dbus_test.py runs it with one).
struct Program {
    testing::ScratchDir config;
    std::string settings = config / "velloquin/settings.json";
    std::optional<testing::ScopedEnv> env, bus, run;
    x11test::Child vq;

    explicit Program(std::vector<std::string> args = {}) {
        env.emplace("XDG_CONFIG_HOME", config.path());
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (config / "no-bus"));
        // A runtime folder of its own: the one instance per user is per
        // folder, and tests run side by side.
        EXPECT_TRUE(platform::mkdirAll(config / "run", 0700));
        run.emplace("XDG_RUNTIME_DIR", config / "run");
        args.insert(args.begin(), {VELLOQUIN_BIN, "gui"});
        vq = x11test::Child::start(args);
    }
    std::optional<engine::Config> saved() const {
        if (!platform::readFile(settings)) return std::nullopt;
        return settings::loadSettingsFrom(settings);
    }
};

TEST(X11, TypingARelayAndApplyingWritesTheSettings) {
    x11test::Display d;
    ASSERT_TRUE(d.ok());
    Program p;
    const std::string id = d.window("Velloquin");
    ASSERT_FALSE(id.empty()) << p.vq.p->err();
    const auto layout = layoutOf("Nicht verbunden");
    const ImVec2 relay = guitest::center(boxOf(layout, "editor:##relay"));
    const ImVec2 apply = guitest::center(boxOf(layout, "button:Übernehmen"));
    auto click = [&](ImVec2 at) {
        x11test::run({"xdotool", "mousemove", "--window", id, std::to_string(int(at.x)),
                      std::to_string(int(at.y)), "click", "1"});
    };
    // Keys go to the window with the focus: wait until it has it, and has
    // drawn its widgets.
    x11test::run({"xdotool", "windowactivate", "--sync", id});
    ASSERT_TRUE(d.shows(id, 4, 4, {bgColor.r, bgColor.g, bgColor.b, 255}, p.config / "shot.png"));
    // On a loaded machine an input event can come before the window manager
    // has handed the window the focus; the whole edit is done again until it
    // arrives (select all and type replaces what an earlier try left).
    bool first = true;
    EXPECT_TRUE(eventually(
        [&] {
            x11test::run({"xdotool", "windowactivate", "--sync", id});
            click(relay);
            x11test::run({"xdotool", "key", "ctrl+a"});
            x11test::run({"xdotool", "type", "--delay", "20", " 127.0.0.1:7000 "});
            if (first) {
                EXPECT_FALSE(p.saved());
            }
            first = false;
            click(apply);
            return eventually([&] { return p.saved() && p.saved()->Relay == "127.0.0.1:7000"; },
                              5s);
        },
        x11test::patience))
        << (p.saved() ? p.saved()->Relay : "no file");
    EXPECT_EQ(p.vq.stop(), 0) << p.vq.p->err();
}

TEST(X11, StopRequestsSaveAndEnd) {
    x11test::Display d;
    ASSERT_TRUE(d.ok());
    for (const char* sig : {"TERM", "INT"}) {
        SCOPED_TRACE(sig);
        Program p({"-relay", "127.0.0.1:1"});
        ASSERT_FALSE(d.window("Velloquin").empty()) << p.vq.p->err();
        EXPECT_FALSE(p.saved());  // -relay reaches the file only with a save
        EXPECT_EQ(p.vq.stop(sig), 0) << p.vq.p->err();
        ASSERT_TRUE(p.saved());
        EXPECT_EQ(p.saved()->Relay, "127.0.0.1:1");
    }
}

TEST(X11, WithoutATrayClosingTheWindowSavesAndEnds) {
    x11test::Display d;
    ASSERT_TRUE(d.ok());
    Program p;
    const std::string id = d.window("Velloquin");
    ASSERT_FALSE(id.empty()) << p.vq.p->err();
    // The window manager closes the active window on Alt+F4. A key that
    // comes before it has made the window active is lost, so it is sent
    // again until the program ends (the window may be gone by then).
    EXPECT_TRUE(eventually(
        [&] {
            x11test::attempt(
                {"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", "alt+F4"});
            return p.vq.p->endsWithin(3s);
        },
        x11test::patience));
    const auto ex = p.vq.p->wait(x11test::patience);
    EXPECT_EQ(ex.status, 0) << p.vq.p->err();
    EXPECT_TRUE(p.saved());
}

// A second start (a second double-click) brings the running instance's
// window up and ends with status 0, instead of a second engine that
// announces every game twice.
TEST(X11, ASecondStartOpensTheRunningWindow) {
    x11test::Display d;
    ASSERT_TRUE(d.ok());
    Program p;
    const std::string id = d.window("Velloquin");
    ASSERT_FALSE(id.empty()) << p.vq.p->err();
    // Without a tray, minimising only minimises.
    EXPECT_TRUE(eventually(
        [&] {
            x11test::attempt({"xdotool", "windowminimize", id});
            return !d.visible("Velloquin");
        },
        x11test::patience));
    x11test::Child second = x11test::Child::start({VELLOQUIN_BIN, "gui"});  // p's folders
    ASSERT_TRUE(second.p);
    const auto ex = second.p->wait(x11test::patience);
    EXPECT_EQ(ex.status, 0) << second.p->err();
    EXPECT_EQ(d.window("Velloquin"), id);
    const std::string all =
        x11test::run({"xdotool", "search", "--onlyvisible", "--name", "^Velloquin$"});
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_EQ(p.vq.stop(), 0) << p.vq.p->err();
}

// Without any display the program says so and ends, instead of running on
// with nothing to show.
TEST(X11, WithoutADisplay) {
    testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    testing::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    Program p;
    const auto ex = p.vq.p->wait(x11test::patience);
    EXPECT_EQ(ex.status, 1);
    EXPECT_NE(p.vq.p->err().find("window: no window system: "), std::string::npos) << p.vq.p->err();
    EXPECT_FALSE(p.saved());
}

}  // namespace
}  // namespace vq::ui
