// toolkit: the window system under the window mode: native windows, each
// with an ImGui context of its own, their events, and drawing ImGui's frames
// into them. One implementation per system (GLFW with OpenGL 3 on Linux,
// Win32 with Direct3D 11 on Windows); nothing above this header knows which.
// Everything here runs on the main thread, except Toolkit::wake.
#pragma once

#include <memory>
#include <string>

#include "ui/theme.h"
#include "util/result.h"

namespace vq::ui::backend {

// What happened to a window since the last look.
struct events {
    bool closeRequested = false;  // the user closed it
    bool minimised = false;       // it was minimised
    bool input = false;           // keyboard, mouse or focus
    bool exposed = false;         // resized, uncovered or moved to another scale
};

class Window {
public:
    virtual ~Window() = default;  // destroys the window and its ImGui context

    // Takes the window's events; with block, waits until there is one or
    // Toolkit::wake is called.
    virtual events wait(bool block) = 0;
    // The content scale of the monitor the window is on.
    virtual float contentScale() = 0;
    // Starts an ImGui frame in the window's context (ImGui::NewFrame).
    virtual void beginFrame() = 0;
    // Ends it, draws it over the colour and shows it.
    virtual void endFrame(color background) = 0;
    // The theme's fonts or scale changed: takes its style and atlas anew.
    virtual void themeChanged() = 0;
    // Restores the window if it is minimised and brings it to the front.
    virtual void raise() = 0;
};

struct windowOptions {
    std::string title;
    float width, height, minWidth, minHeight;  // dp
};

class Toolkit {
public:
    // Connects to the window system; fails when there is none (no display).
    static Result<std::unique_ptr<Toolkit>> init();
    virtual ~Toolkit() = default;  // disconnects; no window may be open

    // The content scale of the primary monitor, for a window about to open.
    virtual float primaryScale() = 0;
    // Opens a window at the theme's scale.
    virtual Result<std::unique_ptr<Window>> open(const windowOptions& o, Theme& th) = 0;
    // Ends the wait of the open window. Any thread.
    virtual void wake() = 0;
};

}  // namespace vq::ui::backend
