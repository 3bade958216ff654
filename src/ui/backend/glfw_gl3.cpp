// The Linux window system: GLFW windows with an OpenGL 3.0 context, drawn by
// ImGui's GLFW and OpenGL 3 backends. The event loop waits in glfwWaitEvents
// and is woken from other threads by glfwPostEmptyEvent; nothing wakes it on
// a timer.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "ui/backend/input_queue.h"
#include "ui/backend/toolkit.h"

namespace vq::ui::backend {

namespace {

// GLFW reports errors through one callback for the whole process, without a
// way to pass an object; its last message is kept for the call that failed.
std::mutex glfwErrorMu;
std::string glfwLastError;

void onGlfwError(int code, const char* text) {
    std::lock_guard lock(glfwErrorMu);
    glfwLastError = fmt::format("{} (GLFW error {:#x})", text ? text : "unknown", code);
}

std::string lastError() {
    std::lock_guard lock(glfwErrorMu);
    return glfwLastError.empty() ? std::string("unknown error") : glfwLastError;
}

class glfwWindow : public Window {
public:
    glfwWindow(GLFWwindow* w, ImGuiContext* ctx, Theme& th) : win_(w), ctx_(ctx), th_(th) {}

    ~glfwWindow() override {
        ImGui::SetCurrentContext(ctx_);
        glfwMakeContextCurrent(win_);
        if (glReady) ImGui_ImplOpenGL3_Shutdown();
        if (glfwReady) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(ctx_);
        glfwMakeContextCurrent(nullptr);
        glfwDestroyWindow(win_);
    }

    void installCallbacks() {
        glfwSetWindowUserPointer(win_, this);
        // ImGui's GLFW backend is given every input event by these, which
        // also note that a frame is due.
        glfwSetKeyCallback(win_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
            self(w)->feed({input::key, action, key, scancode, mods, 0, 0, 0});
        });
        glfwSetCharCallback(win_, [](GLFWwindow* w, unsigned int c) {
            self(w)->feed({input::character, 0, 0, 0, 0, c, 0, 0});
        });
        glfwSetMouseButtonCallback(win_, [](GLFWwindow* w, int button, int action, int mods) {
            self(w)->feed({input::button, action, button, 0, mods, 0, 0, 0});
        });
        glfwSetScrollCallback(win_, [](GLFWwindow* w, double x, double y) {
            self(w)->feed({input::scroll, 0, 0, 0, 0, 0, x, y});
        });
        glfwSetCursorPosCallback(win_, [](GLFWwindow* w, double x, double y) {
            self(w)->feed({input::move, 0, 0, 0, 0, 0, x, y});
        });
        glfwSetCursorEnterCallback(win_, [](GLFWwindow* w, int entered) {
            ImGui_ImplGlfw_CursorEnterCallback(w, entered);
            self(w)->ev_.input = true;
        });
        glfwSetWindowFocusCallback(win_, [](GLFWwindow* w, int focused) {
            ImGui_ImplGlfw_WindowFocusCallback(w, focused);
            self(w)->ev_.input = true;
        });
        glfwSetFramebufferSizeCallback(
            win_, [](GLFWwindow* w, int, int) { self(w)->ev_.exposed = true; });
        glfwSetWindowRefreshCallback(win_, [](GLFWwindow* w) { self(w)->ev_.exposed = true; });
        glfwSetWindowContentScaleCallback(
            win_, [](GLFWwindow* w, float, float) { self(w)->ev_.exposed = true; });
        glfwSetWindowIconifyCallback(win_, [](GLFWwindow* w, int iconified) {
            if (iconified) self(w)->ev_.minimised = true;
        });
        glfwSetWindowCloseCallback(win_, [](GLFWwindow* w) {
            self(w)->ev_.closeRequested = true;
            glfwSetWindowShouldClose(w, GLFW_FALSE);
        });
    }

    events wait(bool block) override {
        ImGui::SetCurrentContext(ctx_);
        if (block && !queue_.frameDue()) {
            glfwWaitEvents();
        } else {
            glfwPollEvents();
        }
        events ev = std::exchange(ev_, {});
        if (queue_.takeFrameDue()) ev.input = true;
        return ev;
    }

    float contentScale() override {
        float x = 1, y = 1;
        glfwGetWindowContentScale(win_, &x, &y);
        return x > 0 ? x : 1;
    }

    void beginFrame() override {
        ImGui::SetCurrentContext(ctx_);
        glfwMakeContextCurrent(win_);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        // The buttons and the pointer as of the events this frame was fed,
        // not as the system has them now (input_queue.h).
        state_.apply(ImGui::GetIO());
        ImGui::NewFrame();
    }

    void endFrame(color bg) override {
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(win_, &w, &h);
        glViewport(0, 0, w, h);
        const ImVec4 c = bg.vec4();
        glClearColor(c.x, c.y, c.z, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(win_);
        // What was held back reaches ImGui now, up to the next event that
        // needs a frame of its own.
        queue_.frameDrawn([this](const input& in) { deliver(in); });
    }

    void themeChanged() override {
        ImGui::SetCurrentContext(ctx_);
        glfwMakeContextCurrent(win_);
        th_.applyStyle(ImGui::GetStyle());
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }

    void raise() override {
        if (glfwGetWindowAttrib(win_, GLFW_ICONIFIED)) glfwRestoreWindow(win_);
        glfwShowWindow(win_);
        glfwFocusWindow(win_);
    }

private:
    static glfwWindow* self(GLFWwindow* w) {
        return static_cast<glfwWindow*>(glfwGetWindowUserPointer(w));
    }

    // One input event, in the order the window system gave them.
    struct input {
        enum kind { key, character, button, scroll, move } what;
        int action, code, scancode, mods;  // key and button: GLFW's
        unsigned int c;                    // character
        double dx, dy;                     // scroll; move: the pointer's position
    };

    // Every input event goes through the queue, which holds some back for
    // after the next frame (input_queue.h).
    void feed(const input& in) {
        ev_.input = true;
        std::optional<inputChange> change;
        if ((in.what == input::key || in.what == input::button) && in.action != GLFW_REPEAT) {
            change = inputChange{in.what == input::key ? in.code : -1 - in.code,
                                 in.action == GLFW_RELEASE};
        }
        queue_.feed(in, change, [this](const input& e) { deliver(e); });
    }

    // Hands the event to ImGui's GLFW backend.
    void deliver(const input& in) {
        switch (in.what) {
            case input::key:
                ImGui_ImplGlfw_KeyCallback(win_, in.code, in.scancode, in.action, in.mods);
                break;
            case input::character:
                ImGui_ImplGlfw_CharCallback(win_, in.c);
                break;
            case input::button:
                state_.button(in.code, in.action == GLFW_PRESS);
                ImGui_ImplGlfw_MouseButtonCallback(win_, in.code, in.action, in.mods);
                break;
            case input::move:
                state_.pointer(ImVec2(static_cast<float>(in.dx), static_cast<float>(in.dy)));
                break;
            case input::scroll:
                ImGui_ImplGlfw_ScrollCallback(win_, in.dx, in.dy);
                break;
        }
    }

    GLFWwindow* win_;
    ImGuiContext* ctx_;
    Theme& th_;
    events ev_;
    inputQueue<input> queue_;
    inputState state_;

public:
    bool glfwReady = false, glReady = false;  // which ImGui backends are set up
};

class glfwToolkit : public Toolkit {
public:
    ~glfwToolkit() override { glfwTerminate(); }

    float primaryScale() override {
        float x = 1, y = 1;
        if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &x, &y);
        return x > 0 ? x : 1;
    }

    Result<std::unique_ptr<Window>> open(const windowOptions& o, Theme& th) override {
        const float s = th.scale();
        glfwDefaultWindowHints();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        GLFWwindow* w = glfwCreateWindow(static_cast<int>(std::lround(o.width * s)),
                                         static_cast<int>(std::lround(o.height * s)),
                                         o.title.c_str(), nullptr, nullptr);
        if (!w) return errorf("open the window: {}", lastError());
        glfwSetWindowSizeLimits(w, static_cast<int>(std::lround(o.minWidth * s)),
                                static_cast<int>(std::lround(o.minHeight * s)), GLFW_DONT_CARE,
                                GLFW_DONT_CARE);
        glfwMakeContextCurrent(w);
        glfwSwapInterval(1);

        ImGuiContext* ctx = ImGui::CreateContext(th.fonts().atlas());
        ImGui::SetCurrentContext(ctx);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing of the window is stored
        io.LogFilename = nullptr;
        io.ConfigInputTextCursorBlink = false;  // a blinking cursor would need a timer
        th.applyStyle(ImGui::GetStyle());
        auto win = std::make_unique<glfwWindow>(w, ctx, th);
        win->installCallbacks();
        win->glfwReady = ImGui_ImplGlfw_InitForOpenGL(w, false);
        win->glReady = ImGui_ImplOpenGL3_Init("#version 130");
        if (!win->glfwReady || !win->glReady) return errorf("open the window: no OpenGL 3.0");
        return std::unique_ptr<Window>(std::move(win));
    }

    void wake() override { glfwPostEmptyEvent(); }
};

}  // namespace

Result<std::unique_ptr<Toolkit>> Toolkit::init() {
    glfwSetErrorCallback(onGlfwError);
    if (!glfwInit()) return errorf("no window system: {}", lastError());
    return std::unique_ptr<Toolkit>(new glfwToolkit);
}

}  // namespace vq::ui::backend

#if defined(__SANITIZE_THREAD__)
// The OpenGL driver (Mesa's *_dri.so, with its own render and disk-cache
// threads) is not built with ThreadSanitizer, which cannot see how those
// threads synchronise and reports the driver's own work as races. Reports
// with the driver on either stack are left out; every program that opens a
// window links this file.
extern "C" const char* __tsan_default_suppressions() {
    return "race:*_dri.so\n";
}
#endif
