// The window task with a window system of the test's own: one window at a
// time, the open queue, raising, minimising, frames only when asked.
#include "ui/window.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "ui/guitest.h"
#include "util/log.h"

namespace vq::ui {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The events and the wake flag live here rather than in the window, so a test can push and wake
// without holding the window, which the task owns. mu guards them and the counters, since the test
// thread and the window task both use them.
class fakeToolkit : public backend::Toolkit {
public:
    std::mutex mu;
    std::condition_variable cv;
    std::deque<backend::events> queued;  // for the open window
    // Stays set until the next wait() takes it, so a wake that comes while a frame is being drawn
    // is not lost.
    bool woken = false;
    int opened = 0, raises = 0, frames = 0;
    // Tests write it without the lock, so it has to be set before the task starts.
    bool failOpen = false;

    float primaryScale() override { return 1; }
    Result<std::unique_ptr<backend::Window>> open(const backend::windowOptions& o,
                                                  Theme& th) override;
    void wake() override {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_all();
    }
    void push(backend::events ev) {
        std::lock_guard lock(mu);
        queued.push_back(ev);
        cv.notify_all();
    }
    int count(int fakeToolkit::*what) {
        std::lock_guard lock(mu);
        return this->*what;
    }
};

// A window that draws into a headless ImGui context.
class fakeWindow : public backend::Window {
public:
    // The context borrows the theme's font atlas, so the theme must outlive the window. It is made
    // current by hand because CreateContext leaves an already current context in place, and GetIO
    // and GetStyle act on the current one.
    fakeWindow(fakeToolkit& tk, Theme& th) : tk_(tk) {
        ctx_ = ImGui::CreateContext(th.fonts().atlas());
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from writing its settings file into the working directory.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(900, 840);
        io.DeltaTime = 1.f / 60;
        th.applyStyle(ImGui::GetStyle());
    }
    ~fakeWindow() override { ImGui::DestroyContext(ctx_); }

    // Hands out one event per call, so two pushed events reach runWindow in two turns of its loop,
    // in order. A wake without an event returns an empty result, after which runWindow looks at
    // the flags of its handle. With block false it returns at once, which lets frames still owed
    // be drawn.
    backend::events wait(bool block) override {
        std::unique_lock lock(tk_.mu);
        if (block) tk_.cv.wait(lock, [&] { return tk_.woken || !tk_.queued.empty(); });
        tk_.woken = false;
        if (tk_.queued.empty()) return {};
        const backend::events ev = tk_.queued.front();
        tk_.queued.pop_front();
        return ev;
    }
    float contentScale() override { return 1; }
    void beginFrame() override {
        ImGui::SetCurrentContext(ctx_);
        ImGui::NewFrame();
    }
    void endFrame(color) override {
        ImGui::Render();
        std::lock_guard lock(tk_.mu);
        tk_.frames++;
    }
    void themeChanged() override {}
    void raise() override {
        std::lock_guard lock(tk_.mu);
        tk_.raises++;
    }

private:
    fakeToolkit& tk_;
    ImGuiContext* ctx_;
};

// Runs on the window task. A failed attempt counts in opened too, whereas WindowMode counts only
// windows that did open.
Result<std::unique_ptr<backend::Window>> fakeToolkit::open(const backend::windowOptions& o,
                                                           Theme& th) {
    EXPECT_EQ(o.title, "Velloquin");
    EXPECT_EQ(o.width, 900);
    EXPECT_EQ(o.height, 840);
    EXPECT_EQ(o.minWidth, 660);
    EXPECT_EQ(o.minHeight, 520);
    std::lock_guard lock(mu);
    opened++;
    if (failOpen) return errorf("no display");
    // mu is still held here and is not recursive, so the fakeWindow constructor must not lock it.
    return std::unique_ptr<backend::Window>(new fakeWindow(*this, th));
}

backend::events closeEvent() {
    backend::events ev;
    ev.closeRequested = true;
    return ev;
}
backend::events minimiseEvent() {
    backend::events ev;
    ev.minimised = true;
    return ev;
}
backend::events inputEvent() {
    backend::events ev;
    ev.input = true;
    return ev;
}

// The window mode around a fake window system, its task on a thread.
struct Running {
    // Declared first and so destroyed last: mode keeps a reference to it.
    fakeToolkit tk;
    guitest::SettingsFile file;
    std::shared_ptr<engine::Engine> e = engine::Engine::create(engine::defaultConfig());
    std::atomic<int> exits{0};
    std::atomic<int> exitStatus{-1};
    // Stands in for ending the process: it records the status and returns, so the task goes back
    // to waiting for a request. The status is stored before the count, so a test that has seen
    // exits == 1 reads the status belonging to it.
    std::shared_ptr<Saver> saver = std::make_shared<Saver>(e, file.writer(), [this](int st) {
        exitStatus = st;
        exits++;
    });
    std::shared_ptr<WindowMode> mode = std::make_shared<WindowMode>(e, saver, tk);
    std::thread task;
    std::mutex relayMu;
    std::string relayShown;  // the relay editor of the last frame

    // With start false a test can make requests or set failOpen before the task runs.
    explicit Running(bool tray = true, bool start = true) {
        mode->setTray(tray);
        // Set before the thread starts, because WindowMode keeps the callback without a lock. It
        // runs on the window task, hence the copy of the text under relayMu.
        mode->onFrameForTest([this](ui& u) {
            std::lock_guard lock(relayMu);
            relayShown = u.relay.text;
        });
        if (start) this->start();
    }
    void start() {
        task = std::thread([this] { mode->windowTask(guitest::builtinTheme()); });
    }
    ~Running() {
        // Must come before the join: windowTask returns only once stop is set. Joining here also
        // ends the task before the members it uses are destroyed.
        mode->stopForTest();
        if (task.joinable()) task.join();
    }
    bool open() { return mode->windowOpenForTest(); }
    std::string shown() {
        std::lock_guard lock(relayMu);
        return relayShown;
    }
};

// The request flag is true from construction, so both calls return early and the task finds one
// request, not three. After the close nothing is left, and the task blocks with opened at 1.
TEST(WindowMode, OneWaitingRequestAtMost) {
    Running r(true, false);
    // A request waits already (the first window's): these are dropped.
    r.mode->openWindow();
    r.mode->openWindow();
    r.start();
    ASSERT_TRUE(eventually([&] { return r.open(); }));
    r.tk.push(closeEvent());
    ASSERT_TRUE(eventually([&] { return !r.open(); }));
    EXPECT_FALSE(eventually([&] { return r.open(); }, 300ms));
    EXPECT_EQ(r.tk.count(&fakeToolkit::opened), 1);
    EXPECT_EQ(r.mode->windowsForTest(), 1u);
}

TEST(WindowMode, OpenRaisesTheOpenWindow) {
    Running r;
    ASSERT_TRUE(eventually([&] { return r.open(); }));
    r.mode->openWindow();
    // Waits for the first raise before asking again: raise is a flag, so two quick calls could
    // merge into a single raise.
    EXPECT_TRUE(eventually([&] { return r.tk.count(&fakeToolkit::raises) == 1; }));
    r.mode->openWindow();
    EXPECT_TRUE(eventually([&] { return r.tk.count(&fakeToolkit::raises) == 2; }));
    EXPECT_EQ(r.tk.count(&fakeToolkit::opened), 1);
}

TEST(WindowMode, MinimisingClosesAndANewWindowShowsTheCurrentConfiguration) {
    Running r;
    ASSERT_TRUE(eventually([&] { return r.open() && r.shown() == "localhost:7112"; }));
    r.tk.push(minimiseEvent());
    ASSERT_TRUE(eventually([&] { return !r.open(); }));
    // The engine goes on; the tray's open item brings a new window.
    r.e->UpdateConfig([](engine::Config& c) { c.Relay = "127.0.0.1:7113"; });
    r.mode->openWindow();
    // Each window gets a new ui, and the relay text is recorded after a frame, so the new address
    // shows that the second window has drawn.
    EXPECT_TRUE(eventually([&] { return r.open() && r.shown() == "127.0.0.1:7113"; }));
    EXPECT_EQ(r.mode->windowsForTest(), 2u);
    EXPECT_EQ(r.exits, 0);
}

TEST(WindowMode, WithoutATrayClosingSavesAndEnds) {
    Running r(false);
    ASSERT_TRUE(eventually([&] { return r.open(); }));
    r.tk.push(minimiseEvent());  // stays open: nothing could bring it back
    r.tk.push(inputEvent());
    EXPECT_TRUE(eventually([&] { return r.tk.count(&fakeToolkit::frames) >= 4; }));
    EXPECT_TRUE(r.open());
    // Neither the minimising nor the input may save; the file appears only with the close below.
    EXPECT_FALSE(r.file.exists());
    r.tk.push(closeEvent());
    ASSERT_TRUE(eventually([&] { return r.exits == 1; }));
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.file.exists());
}

// The error from open() is logged in both cases. With a tray the task then waits for another
// request, so exits stays 0; without one it calls saveAndExit(1).
TEST(WindowMode, AWindowThatCannotOpen) {
    struct Case {
        bool tray;
        int wantExits;
    };
    for (const Case tc : {Case{true, 0}, Case{false, 1}}) {
        SCOPED_TRACE(tc.tray);
        // Declared before r so that it is still there while the task, joined in r's destructor,
        // can log.
        testing::LogCapture log;
        Running r(tc.tray, false);
        r.tk.failOpen = true;
        r.start();
        ASSERT_TRUE(eventually([&] { return log.contains("window: no display"); }));
        EXPECT_TRUE(eventually([&] { return r.exits == tc.wantExits; }));
        if (!tc.tray) {
            EXPECT_EQ(r.exitStatus, 1);
        }
    }
}

// Traces the frame budget of runWindow: a new window draws 2, the engine change adds 1 for 3, and
// the input adds 2 for 5. Between these the budget is 0 and wait() blocks, so the count must hold
// still for 300 ms.
TEST(WindowMode, FramesOnlyWhenAsked) {
    Running r;
    // A weak pointer, because the mode owns the engine: a strong one in the engine's callback
    // would form a cycle and neither would be freed.
    r.e->OnChange([m = std::weak_ptr<WindowMode>(r.mode)] {
        if (auto mode = m.lock()) mode->invalidate();
    });
    auto frames = [&] { return r.tk.count(&fakeToolkit::frames); };
    ASSERT_TRUE(eventually([&] { return frames() == 2; }));
    EXPECT_FALSE(eventually([&] { return frames() > 2; }, 300ms));
    r.e->logLine("Direktverbindung hinzugefügt: 127.0.0.1:6205");  // an engine change: one frame
    EXPECT_TRUE(eventually([&] { return frames() == 3; }));
    r.tk.push(inputEvent());  // input: two
    EXPECT_TRUE(eventually([&] { return frames() == 5; }));
    EXPECT_FALSE(eventually([&] { return frames() > 5; }, 300ms));
}

}  // namespace
}  // namespace vq::ui
