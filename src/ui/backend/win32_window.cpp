// The Windows window: a Win32 window drawn with Direct3D 11 by ImGui's
// Win32 and DirectX 11 backends, its messages turned into the toolkit's
// events and ImGui's input.
#include "ui/backend/win32_window.h"

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>

#include <cmath>
#include <optional>
#include <utility>

#include "platform/signals.h"
#include "platform/winerr.h"
#include "ui/backend/dx11.h"
#include "ui/backend/input_queue.h"

// Declared by ImGui's Win32 backend for its users to copy.
IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wParam,
                                                      LPARAM lParam);

namespace vq::ui::backend {

namespace {

class win32Window : public Window {
public:
    win32Window(Theme& th, SIZE minimum) : th_(th), min_(minimum) {}

    ~win32Window() override {
        if (ctx_) {
            ImGui::SetCurrentContext(ctx_);
            if (dxReady_) ImGui_ImplDX11_Shutdown();
            if (win32Ready_) ImGui_ImplWin32_Shutdown();
        }
        ready_ = false;
        if (hwnd_) {
            // Its last messages go to the system's handling alone.
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            DestroyWindow(hwnd_);
        }
        if (ctx_) ImGui::DestroyContext(ctx_);
    }

    // Makes the native window, its device and its ImGui context.
    Status create(const windowOptions& o, float scale) {
        const SIZE outer = win32OuterSize(static_cast<int>(std::lround(o.width * scale)),
                                          static_cast<int>(std::lround(o.height * scale)));
        hwnd_ = CreateWindowExW(0, win32WindowClass, platform::widen(o.title).c_str(),
                                WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, outer.cx,
                                outer.cy, nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (!hwnd_) {
            return errorf("open the window: {}", platform::windowCreateError(GetLastError()));
        }
        if (Status st = dx_.create(hwnd_); !st) return st;

        ctx_ = ImGui::CreateContext(th_.fonts().atlas());
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing of the window is stored
        io.LogFilename = nullptr;
        io.ConfigInputTextCursorBlink = false;  // a blinking cursor would need a timer
        th_.applyStyle(ImGui::GetStyle());
        win32Ready_ = ImGui_ImplWin32_Init(hwnd_);
        dxReady_ = win32Ready_ && ImGui_ImplDX11_Init(dx_.device(), dx_.context());
        if (!win32Ready_ || !dxReady_) return errorf("open the window: ImGui's backends failed");
        ready_ = true;
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        UpdateWindow(hwnd_);
        return ok();
    }

    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) {
            LRESULT result = 0;
            if (self->handle(msg, wp, lp, &result)) return result;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    events wait(bool block) override {
        ImGui::SetCurrentContext(ctx_);
        MSG m;
        if (block && !queue_.frameDue() && !pending()) {
            if (GetMessageW(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        events ev = std::exchange(ev_, {});
        if (queue_.takeFrameDue()) ev.input = true;
        return ev;
    }

    float contentScale() override {
        const float s = ImGui_ImplWin32_GetDpiScaleForHwnd(hwnd_);
        return s > 0 ? s : 1;
    }

    void beginFrame() override {
        ImGui::SetCurrentContext(ctx_);
        ImGui_ImplDX11_NewFrame();
        ImGui_ImplWin32_NewFrame();
        // The buttons, the pointer and the modifiers as of the messages this
        // frame was fed, not as the system has them now (input_queue.h).
        ImGuiIO& io = ImGui::GetIO();
        state_.apply(io);
        io.KeyCtrl = ctrl_;
        io.KeyShift = shift_;
        io.KeyAlt = alt_;
        ImGui::NewFrame();
    }

    void endFrame(color bg) override {
        ImGui::Render();
        RECT r{};
        GetClientRect(hwnd_, &r);
        if (dx_.target(r.right - r.left, r.bottom - r.top)) {
            const ImVec4 c = bg.vec4();
            const float rgba[4] = {c.x, c.y, c.z, 1};
            dx_.clear(rgba);
            ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
            dx_.present();
        }
        // What was held back reaches ImGui now, up to the next event that
        // needs a frame of its own.
        queue_.frameDrawn([this](const input& in) { deliver(in); });
    }

    void themeChanged() override {
        ImGui::SetCurrentContext(ctx_);
        th_.applyStyle(ImGui::GetStyle());
        // The next frame makes the font texture anew from the atlas.
        ImGui_ImplDX11_InvalidateDeviceObjects();
    }

    void raise() override {
        if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
    }

private:
    // One input message, in the order the system gave them.
    struct input {
        UINT msg;
        WPARAM wp;
        LPARAM lp;
    };
    bool pending() const { return ev_.closeRequested || ev_.minimised || ev_.exposed; }

    // The window's own messages; true when handled, with the result.
    bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
        switch (msg) {
            case WM_CLOSE:
                ev_.closeRequested = true;  // the window mode decides
                return true;
            case WM_QUERYENDSESSION:
                *result = TRUE;  // the settings are saved when the session ends
                return true;
            case WM_ENDSESSION:
                // Logoff or shutdown: saved and ended as after SIGTERM, before
                // this returns and the system ends the process.
                if (wp) platform::stopRequested("WM_ENDSESSION");
                return true;
            case WM_SIZE:
                if (wp == SIZE_MINIMIZED) {
                    ev_.minimised = true;
                } else {
                    ev_.exposed = true;
                }
                return false;
            case WM_PAINT:
                ValidateRect(hwnd_, nullptr);
                ev_.exposed = true;
                return true;
            case WM_ERASEBKGND:
                *result = 1;  // every frame paints the whole client area
                return true;
            case WM_DPICHANGED: {
                const RECT* r = reinterpret_cast<const RECT*>(lp);
                SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left,
                             r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
                ev_.exposed = true;
                return true;
            }
            case WM_GETMINMAXINFO: {
                auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
                mm->ptMinTrackSize.x = min_.cx;
                mm->ptMinTrackSize.y = min_.cy;
                return true;
            }
            case WM_SYSCOMMAND:
                // Alt alone would open the (absent) window menu and stop input.
                return (wp & 0xFFF0) == SC_KEYMENU;
            case WM_SETCURSOR:
                if (!ready_) return false;
                ImGui::SetCurrentContext(ctx_);
                if (ImGui_ImplWin32_WndProcHandler(hwnd_, msg, wp, lp)) {
                    *result = TRUE;
                    return true;
                }
                return false;
            case WM_KEYDOWN:
            case WM_KEYUP:
            case WM_SYSKEYDOWN:
            case WM_SYSKEYUP:
            case WM_CHAR:
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
            case WM_LBUTTONUP:
            case WM_RBUTTONDOWN:
            case WM_RBUTTONDBLCLK:
            case WM_RBUTTONUP:
            case WM_MBUTTONDOWN:
            case WM_MBUTTONDBLCLK:
            case WM_MBUTTONUP:
            case WM_XBUTTONDOWN:
            case WM_XBUTTONDBLCLK:
            case WM_XBUTTONUP:
            case WM_MOUSEWHEEL:
            case WM_MOUSEHWHEEL:
            case WM_MOUSEMOVE:
            case WM_MOUSELEAVE:
            case WM_SETFOCUS:
            case WM_KILLFOCUS:
                if (!ready_) return false;
                feed({msg, wp, lp});
                // Key messages go on to the system (Alt+F4 closes the window).
                return msg != WM_SYSKEYDOWN && msg != WM_SYSKEYUP && msg != WM_KEYDOWN &&
                       msg != WM_KEYUP;
            default:
                return false;
        }
    }

    // Which button a button message is about (0 left, 1 right, 2 middle,
    // 3 and 4 the side buttons), and whether it went down; -1 for others.
    static int buttonOf(const input& in, bool* down) {
        switch (in.msg) {
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
                *down = true;
                return 0;
            case WM_RBUTTONDOWN:
            case WM_RBUTTONDBLCLK:
                *down = true;
                return 1;
            case WM_MBUTTONDOWN:
            case WM_MBUTTONDBLCLK:
                *down = true;
                return 2;
            case WM_XBUTTONDOWN:
            case WM_XBUTTONDBLCLK:
                *down = true;
                return GET_XBUTTON_WPARAM(in.wp) == XBUTTON1 ? 3 : 4;
            case WM_LBUTTONUP:
                *down = false;
                return 0;
            case WM_RBUTTONUP:
                *down = false;
                return 1;
            case WM_MBUTTONUP:
                *down = false;
                return 2;
            case WM_XBUTTONUP:
                *down = false;
                return GET_XBUTTON_WPARAM(in.wp) == XBUTTON1 ? 3 : 4;
            default:
                return -1;
        }
    }

    static bool keyDown(const input& in) { return in.msg == WM_KEYDOWN || in.msg == WM_SYSKEYDOWN; }
    static bool keyUp(const input& in) { return in.msg == WM_KEYUP || in.msg == WM_SYSKEYUP; }

    // Every input message goes through the queue, which holds some back for
    // after the next frame (input_queue.h).
    void feed(const input& in) {
        ev_.input = true;
        bool buttonDown = false;
        const int button = buttonOf(in, &buttonDown);
        // Bit 30 of a key-down: the key was down already (auto-repeat).
        const bool repeat = keyDown(in) && (in.lp & (1 << 30)) != 0;
        std::optional<inputChange> change;
        if ((keyDown(in) || keyUp(in) || button >= 0) && !repeat) {
            change = inputChange{button >= 0 ? -1 - button : static_cast<int>(in.wp),
                                 keyUp(in) || (button >= 0 && !buttonDown)};
        }
        queue_.feed(in, change, [this](const input& e) { deliver(e); });
    }

    // Hands the message to ImGui's Win32 backend.
    void deliver(const input& in) {
        ImGui::SetCurrentContext(ctx_);
        ImGui_ImplWin32_WndProcHandler(hwnd_, in.msg, in.wp, in.lp);
        if (keyDown(in) || keyUp(in)) {
            // The backend asks the system for the modifiers' state, which is
            // that of the newest message, not of this one.
            const bool down = keyDown(in);
            if (in.wp == VK_CONTROL) ctrl_ = down;
            if (in.wp == VK_SHIFT) shift_ = down;
            if (in.wp == VK_MENU) alt_ = down;
            ImGuiIO& io = ImGui::GetIO();
            io.KeyCtrl = ctrl_;
            io.KeyShift = shift_;
            io.KeyAlt = alt_;
        }
        bool buttonDown = false;
        if (const int button = buttonOf(in, &buttonDown); button >= 0)
            state_.button(button, buttonDown);
        if (in.msg == WM_MOUSEMOVE) {
            state_.pointer(ImVec2(static_cast<float>(static_cast<short>(LOWORD(in.lp))),
                                  static_cast<float>(static_cast<short>(HIWORD(in.lp)))));
        }
        if (in.msg == WM_KILLFOCUS) ctrl_ = shift_ = alt_ = false;
    }

    Theme& th_;
    SIZE min_;
    HWND hwnd_ = nullptr;
    ImGuiContext* ctx_ = nullptr;
    dx11Target dx_;
    bool win32Ready_ = false, dxReady_ = false;  // which ImGui backends are set up
    bool ready_ = false;                         // input goes to ImGui
    events ev_;
    inputQueue<input> queue_;
    inputState state_;
    // The modifiers as of the messages passed on so far.
    bool ctrl_ = false, shift_ = false, alt_ = false;
};
}  // namespace

LRESULT CALLBACK win32Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return win32Window::proc(hwnd, msg, wp, lp);
}

SIZE win32OuterSize(int width, int height) {
    RECT r{0, 0, width, height};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

Result<std::unique_ptr<Window>> openWin32Window(const windowOptions& o, Theme& th, SIZE minimum) {
    auto win = std::make_unique<win32Window>(th, minimum);
    if (Status st = win->create(o, th.scale()); !st) return st.error();
    return std::unique_ptr<Window>(std::move(win));
}

}  // namespace vq::ui::backend
