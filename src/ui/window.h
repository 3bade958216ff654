// window: the windows of the window mode. Holds the open window (current),
// the open queue of one request, and the window task, which opens one window
// at a time and runs it until it is closed. The window system wants its
// windows and events on the main thread, so the window task runs there; other
// threads only ask (openWindow, invalidate), and never wait for the window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "ui/backend/toolkit.h"
#include "ui/saver.h"
#include "ui/theme.h"

namespace vq::ui {

class ui;

class WindowMode {
public:
    // The open queue starts with one request, so the first window opens at once.
    WindowMode(std::shared_ptr<engine::Engine> e, std::shared_ptr<Saver> saver,
               backend::Toolkit& tk);

    // Whether a tray can bring the window back. Without one, closing the
    // window saves and ends the process, and minimising only minimises.
    void setTray(bool present) { tray_ = present; }

    // Raises the open window, or else asks for one without waiting; while a
    // request waits already, another is dropped. Any thread.
    void openWindow();
    // Asks the open window, if any, for a new frame. Any thread.
    void invalidate();

    // The window task, on the main thread: builds the theme (unless given),
    // then opens a window for each request and runs it until it closes.
    // Returns only after stopForTest.
    void windowTask(std::unique_ptr<Theme> theme = nullptr);

    // For tests and the benchmark.
    void stopForTest();
    // Called on the window task after each frame with the window's ui.
    void onFrameForTest(std::function<void(ui&)> f) { onFrame_ = std::move(f); }
    bool windowOpenForTest();
    uint64_t framesForTest() const { return frames_.load(); }
    uint64_t windowsForTest() const { return windows_.load(); }

private:
    // The open window as other threads see it: what they asked of it.
    struct handle {
        std::atomic<bool> frame{false}, raise{false}, close{false};
    };
    std::shared_ptr<handle> get();
    void set(std::shared_ptr<handle> h);
    // Runs one window until it is closed; the error that ended it, if any.
    Status runWindow(backend::Window& w, handle& h, Theme& th);

    const std::shared_ptr<engine::Engine> e_;
    const std::shared_ptr<Saver> saver_;
    backend::Toolkit& tk_;
    std::atomic<bool> tray_{true};

    std::mutex mu;  // guards w (current)
    std::shared_ptr<handle> w;

    std::mutex qmu;  // guards the open queue and stop
    std::condition_variable qcv;
    bool request = true;
    bool stop = false;

    std::atomic<uint64_t> frames_{0}, windows_{0};
    std::function<void(ui&)> onFrame_;
};

}  // namespace vq::ui
