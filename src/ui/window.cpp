#include "ui/window.h"

#include <algorithm>

#include "ui/gui.h"
#include "util/log.h"

namespace vq::ui {

WindowMode::WindowMode(std::shared_ptr<engine::Engine> e, std::shared_ptr<Saver> saver,
                       backend::Toolkit& tk)
    : e_(std::move(e)), saver_(std::move(saver)), tk_(tk) {}

std::shared_ptr<WindowMode::handle> WindowMode::get() {
    std::lock_guard lock(mu);
    return w;
}

void WindowMode::set(std::shared_ptr<handle> h) {
    std::lock_guard lock(mu);
    w = std::move(h);
}

void WindowMode::openWindow() {
    if (auto h = get()) {
        h->raise = true;
        tk_.wake();
        return;
    }
    {
        std::lock_guard lock(qmu);
        if (request) return;  // one waits already: this one is dropped
        request = true;
    }
    qcv.notify_one();
}

void WindowMode::invalidate() {
    if (auto h = get()) {
        h->frame = true;
        tk_.wake();
    }
}

bool WindowMode::windowOpenForTest() {
    return get() != nullptr;
}

void WindowMode::stopForTest() {
    {
        std::lock_guard lock(qmu);
        stop = true;
    }
    qcv.notify_all();
    if (auto h = get()) h->close = true;
    tk_.wake();
}

void WindowMode::windowTask(std::unique_ptr<Theme> theme) {
    if (!theme) theme = newTheme();
    const backend::windowOptions opts{windowTitle, windowWidth, windowHeight, windowMinWidth,
                                      windowMinHeight};
    for (;;) {
        {
            std::unique_lock lock(qmu);
            qcv.wait(lock, [&] { return request || stop; });
            if (stop) return;
            request = false;
        }
        theme->useScale(tk_.primaryScale());
        Status st = ok();
        if (auto win = tk_.open(opts, *theme)) {
            windows_++;
            auto h = std::make_shared<handle>();
            set(h);
            st = runWindow(**win, *h, *theme);
            set(nullptr);
        } else {
            st = win.error();
        }
        if (!st) logf("window: {}", st.error());
        {
            std::lock_guard lock(qmu);
            if (stop) return;
        }
        if (!tray_) {
            // Nothing could bring a window back: the process ends with it.
            saver_->saveAndExit(st ? 0 : 1);
        }
    }
}

Status WindowMode::runWindow(backend::Window& win, handle& h, Theme& th) {
    ui u(e_, th, [s = saver_] { s->save(); });
    // Frames are drawn only when something asks for one: two after input
    // (ImGui settles clicks and hovering in the second), one after an engine
    // change, a resize or an uncovering, and one more while clicks wait for
    // handleInput or new characters were added to the fonts.
    int frames = 2;
    for (;;) {
        const backend::events ev = win.wait(frames == 0);
        if (h.close || ev.closeRequested) return ok();
        if (ev.minimised && tray_) return ok();  // the tray brings it back
        if (h.raise.exchange(false)) {
            win.raise();
            frames = std::max(frames, 1);
        }
        if (ev.input) frames = 2;
        if (ev.exposed || h.frame.exchange(false)) frames = std::max(frames, 1);
        if (frames == 0) continue;
        frames--;
        if (th.useScale(win.contentScale())) win.themeChanged();
        win.beginFrame();
        u.frame();
        win.endFrame(bgColor);
        frames_++;
        if (onFrame_) onFrame_(u);
        if (u.pendingInput()) frames = std::max(frames, 1);
        if (th.fonts().addNoted()) {
            win.themeChanged();
            frames = std::max(frames, 1);
        }
    }
}

}  // namespace vq::ui
