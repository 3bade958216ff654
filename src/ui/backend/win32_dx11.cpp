// The Windows window system: Win32 windows drawn with Direct3D 11 (see
// win32_window.h). The event loop blocks in GetMessageW and is woken from
// other threads by a message posted to a hidden message-only window of the
// main thread; nothing wakes it on a timer.
#include <backends/imgui_impl_win32.h>
#include <windows.h>

#include <atomic>
#include <cmath>

#include "platform/winerr.h"
#include "ui/backend/toolkit.h"
#include "ui/backend/win32_window.h"

namespace vq::ui::backend {

namespace {

constexpr wchar_t wakeClass[] = L"VelloquinWake";
constexpr UINT wakeMessage = WM_APP + 1;

// The hidden window that wake messages are posted to: it belongs to the main
// thread, so a message to it ends GetMessageW there, whatever window is open.
LRESULT CALLBACK wakeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == wakeMessage) {
        auto* flag = reinterpret_cast<std::atomic<bool>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (flag) flag->exchange(false);  // after it, wakes post anew
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

class win32Toolkit : public Toolkit {
public:
    explicit win32Toolkit(HWND wake) : wake_(wake) {
        SetWindowLongPtrW(wake_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&posted_));
    }
    ~win32Toolkit() override { DestroyWindow(wake_); }

    float primaryScale() override {
        HMONITOR m = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
        const float s = ImGui_ImplWin32_GetDpiScaleForMonitor(m);
        return s > 0 ? s : 1;
    }

    Result<std::unique_ptr<Window>> open(const windowOptions& o, Theme& th) override {
        const float s = th.scale();
        return openWin32Window(o, th,
                               win32OuterSize(static_cast<int>(std::lround(o.minWidth * s)),
                                              static_cast<int>(std::lround(o.minHeight * s))));
    }

    void wake() override {
        // One message at a time: the loop takes everything there is anyway.
        if (!posted_.exchange(true)) PostMessageW(wake_, wakeMessage, 0, 0);
    }

private:
    HWND wake_;
    std::atomic<bool> posted_{false};
};

}  // namespace

Result<std::unique_ptr<Toolkit>> Toolkit::init() {
    ImGui_ImplWin32_EnableDpiAwareness();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = win32Proc;
        wc.hInstance = inst;
        // The program's icon resource (number 1), where it has one.
        wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
        wc.lpszClassName = win32WindowClass;
        WNDCLASSEXW wake{};
        wake.cbSize = sizeof wake;
        wake.lpfnWndProc = wakeProc;
        wake.hInstance = inst;
        wake.lpszClassName = wakeClass;
        if (!RegisterClassExW(&wc) || !RegisterClassExW(&wake)) {
            return errorf("no window system: RegisterClassExW failed ({})", GetLastError());
        }
        registered = true;
    }
    // A desktop without a display (Wine without one) still takes
    // message-only windows, but no others: a hidden one tells.
    HWND probe =
        CreateWindowExW(0, wakeClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, inst, nullptr);
    if (!probe) return errorf("no window system: {}", platform::windowCreateError(GetLastError()));
    DestroyWindow(probe);
    HWND w =
        CreateWindowExW(0, wakeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    if (!w) return errorf("no window system: {}", platform::windowCreateError(GetLastError()));
    return std::unique_ptr<Toolkit>(new win32Toolkit(w));
}

}  // namespace vq::ui::backend
