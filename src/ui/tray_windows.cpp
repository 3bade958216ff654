// The tray on Windows: an icon in the notification area (Shell_NotifyIconW)
// owned by a hidden top-level window on a thread of its own, which runs the
// window's message loop. A hidden top-level window rather than a
// message-only one, because only top-level windows hear the broadcasts
// "TaskbarCreated" (Explorer restarted: the icon must be added again) and
// WM_SETTINGCHANGE (the taskbar's theme may have changed). Only that thread
// touches the icon and the menu; other threads post messages to the window.
// Clicks go to the click task (tray_menu), so a settings write never stalls
// the menu.
#include "ui/tray_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/signals.h"
#include "platform/thread.h"
#include "platform/winerr.h"
#include "ui/icon.h"
#include "util/log.h"

namespace vq::ui {
namespace {

// How long startTray waits for the tray's thread to make its window, and
// then for the notification area to take the icon; without one yet (at
// logon before Explorer) the icon comes later, and the window need not wait.
constexpr std::chrono::seconds trayStartWait{15};
constexpr std::chrono::seconds trayIconWait{2};
// The menu runs Win32's own loops on this thread.
constexpr size_t trayStackSize = 1 << 20;
constexpr wchar_t trayWindowClass[] = L"VelloquinTray";
// Tests: the notification area refuses icons, as before Explorer runs.
std::atomic<bool> refuseIcons{false};

// The window's own messages besides trayNotifyMessage.
constexpr UINT applyMessage = WM_APP + 2;   // bring the icon in line with the engine
constexpr UINT removeMessage = WM_APP + 3;  // take the icon away for good (quit)
constexpr UINT stopMessage = WM_APP + 4;    // take the icon away and end the thread
constexpr UINT tipMessage = WM_APP + 5;     // tests: copy the tooltip to *(std::wstring*)lParam
constexpr UINT iconMessage = WM_APP + 6;    // tests: copy the icon to *(HICON*)lParam

// The thread's answer to startTray, which waits for it.
struct startup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;       // the window is made, or cannot be
    bool iconTried = false;  // the notification area has answered the icon
    bool abandoned = false;  // startTray stopped waiting
    std::string problem;     // empty: the window is up
};

class windowsTray final : public Tray {
public:
    windowsTray(std::shared_ptr<engine::Engine> e, std::function<bool()> light)
        : e_(std::move(e)), light_(std::move(light)) {}

    ~windowsTray() override {
        // The click in progress may still ask the window to remove the icon.
        clicks_.reset();
        if (HWND w = hwnd_.load()) PostMessageW(w, stopMessage, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    void update() override {
        if (!built_.load()) return;
        // One pending apply at a time: it reads the engine when it runs, so
        // changes that arrive meanwhile are shown by it.
        if (pending_.exchange(true)) return;
        // A null window would post to the calling thread instead.
        HWND w = hwnd_.load();
        if (w == nullptr || !PostMessageW(w, applyMessage, 0, 0)) pending_.store(false);
    }

    // Starts the thread and waits until it has put the icon up or failed.
    Status start(TrayActions actions) {
        auto clicks = trayClicks::start(e_, quitRemovesIcon(std::move(actions)));
        if (!clicks) return clicks.error();
        clicks_ = std::move(*clicks);
        auto s = std::make_shared<startup>();
        auto t = platform::Thread::start([this, s] { run(s); }, trayStackSize);
        if (!t) return wrap("start the tray's thread", t.error());
        thread_ = std::move(*t);
        std::unique_lock lock(s->mu);
        if (!s->cv.wait_for(lock, trayStartWait, [&] { return s->done; })) {
            s->abandoned = true;
            return errorf("the notification area did not answer within {} s",
                          trayStartWait.count());
        }
        if (!s->problem.empty()) return errorf("{}", s->problem);
        s->cv.wait_for(lock, trayIconWait, [&] { return s->iconTried; });
        return Ok{};
    }

    HWND window() const { return hwnd_.load(); }
    bool light() const { return shownLight_.load(); }

private:
    // "Beenden" takes the icon away before the process ends, or it would
    // stay in the notification area until the mouse passes over it.
    TrayActions quitRemovesIcon(TrayActions a) {
        a.quit = [this, quit = a.quit, save = a.save] {
            if (quit) {
                removeIcon();
                quit();
                return;
            }
            traySave(*e_, TrayActions{{}, {}, save});
            removeIcon();
            exitProcess(0);
        };
        return a;
    }

    void removeIcon() {
        if (HWND w = hwnd_.load()) SendMessageW(w, removeMessage, 0, 0);
    }

    void run(const std::shared_ptr<startup>& s) {
        std::string problem = setUp();
        {
            std::lock_guard lock(s->mu);
            if (s->abandoned && problem.empty()) problem = "abandoned";
            s->problem = problem;
            s->done = true;
        }
        s->cv.notify_all();
        if (!problem.empty()) {
            tearDown();
            return;
        }
        // The window is up; update may post from here on. The icon comes
        // when the notification area takes it: at logon the program may
        // start before Explorer, whose "TaskbarCreated" then brings it.
        built_.store(true);
        if (!addIcon()) vq::logf("tray: no notification area yet; the icon comes with it");
        {
            std::lock_guard lock(s->mu);
            s->iconTried = true;
        }
        s->cv.notify_all();
        apply();
        MSG msg;
        for (;;) {
            const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
            if (r == 0) break;  // WM_QUIT: posted only when stopping
            if (r == -1) {
                vq::logf("tray: {}", platform::winErrorText(GetLastError()));
                exitProcess(0);  // the loop cannot go on: the tray ends, so does the process
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        tearDown();
    }

    // Makes the window and the icon's image; the reason when it cannot.
    std::string setUp() {
        const HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &windowsTray::windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = trayWindowClass;
        // Registered once per process; a second tray (tests) finds it there.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return "register the tray's window class: " + platform::winErrorText(GetLastError());
        }
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        // Never shown; a title of its own, so that it is not taken for the
        // program's window, which is called "Velloquin".
        HWND w = CreateWindowExW(0, trayWindowClass, L"Velloquin tray", WS_OVERLAPPED, 0, 0, 0, 0,
                                 nullptr, nullptr, inst, this);
        if (w == nullptr) {
            return "make the tray's window: " + platform::windowCreateError(GetLastError());
        }
        hwnd_.store(w);
        // Explorer's broadcast also reaches a program that runs elevated.
        if (taskbarCreated_ != 0) {
            ChangeWindowMessageFilterEx(w, taskbarCreated_, MSGFLT_ALLOW, nullptr);
        }
        return makeIcon(light_());
    }

    void tearDown() {
        if (added_) notify(NIM_DELETE, 0);
        added_ = false;
        if (HWND w = hwnd_.exchange(nullptr)) DestroyWindow(w);
        if (icon_ != nullptr) DestroyIcon(icon_);
        icon_ = nullptr;
    }

    // Makes the icon of the glyph in the colour that light asks for, drawn
    // at the size Windows gives small icons (16 pixels at 100 %, more at
    // higher scaling) rather than scaled down; the reason when it cannot.
    std::string makeIcon(bool light) {
        int size = GetSystemMetrics(SM_CXSMICON);
        if (size <= 0) size = 16;
        const Bytes ico = trayIconFor(light, size);
        auto png = icoImage(ico);
        if (!png) return "the tray icon could not be drawn";
        HICON h = CreateIconFromResourceEx(const_cast<BYTE*>(png->data()),
                                           static_cast<DWORD>(png->size()), TRUE, 0x00030000, size,
                                           size, LR_DEFAULTCOLOR);
        if (h == nullptr) return "make the tray icon: " + platform::winErrorText(GetLastError());
        if (icon_ != nullptr) DestroyIcon(icon_);
        icon_ = h;
        iconSize_ = size;
        shownLight_.store(light);
        return "";
    }

    bool notify(DWORD op, UINT flags) {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = hwnd_.load();
        d.uID = trayIconId;
        d.uFlags = flags;
        d.uCallbackMessage = trayNotifyMessage;
        d.hIcon = icon_;
        const std::wstring tip = trayTipText(shown_ ? shown_->tooltip : trayTitle);
        tip.copy(d.szTip, trayTipCapacity - 1);
        if (op == NIM_ADD && refuseIcons.load()) return false;
        if (Shell_NotifyIconW(op, &d) == FALSE) return false;
        if (flags & NIF_TIP) tip_ = tip;
        return true;
    }

    bool addIcon() {
        added_ = notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP);
        return added_;
    }

    // Brings the tooltip in line with the engine and keeps the view that the
    // menu shows. Tray thread only.
    void apply() {
        pending_.store(false);
        const trayView v = trayViewOf(*e_);
        const bool tipChanged = !shown_ || shown_->tooltip != v.tooltip;
        shown_ = v;
        if (added_ && tipChanged) notify(NIM_MODIFY, NIF_TIP);
    }

    // A change of the system's settings may be the taskbar's theme, or the
    // scaling that gives small icons their size.
    void settingsChanged() {
        const bool light = light_();
        if (light == shownLight_.load() && iconSize_ == GetSystemMetrics(SM_CXSMICON)) return;
        if (std::string p = makeIcon(light); !p.empty()) {
            vq::logf("tray: {}", p);
            return;
        }
        if (added_) notify(NIM_MODIFY, NIF_ICON);
    }

    void showMenu() {
        apply();
        HMENU menu = CreatePopupMenu();
        if (menu == nullptr) return;
        for (const winMenuLine& l : winTrayMenu(*shown_)) {
            UINT flags = l.separator ? MF_SEPARATOR : MF_STRING;
            if (!l.enabled && !l.separator) flags |= MF_GRAYED;
            if (l.checked) flags |= MF_CHECKED;
            AppendMenuW(menu, flags, l.id, l.separator ? nullptr : l.title.c_str());
        }
        POINT at{};
        GetCursorPos(&at);
        // Without the window in front the menu does not close when the user
        // clicks elsewhere; the empty message after it lets a second
        // right-click open it again at once.
        HWND w = hwnd_.load();
        SetForegroundWindow(w);
        const UINT id = static_cast<UINT>(TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, w, nullptr));
        PostMessageW(w, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (id != 0) command(id);
    }

    void command(unsigned id) {
        auto item = trayItemOfCommand(id);
        if (!item || *item == trayItem::status) return;
        if (!clicks_->post(*item)) vq::logf("tray: click dropped, too many waiting");
    }

    LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case trayNotifyMessage:
                switch (LOWORD(lp)) {
                    case WM_LBUTTONUP:
                    case NIN_SELECT:
                    case NIN_KEYSELECT:
                        command(trayCommandId(trayItem::open));
                        break;
                    case WM_RBUTTONUP:
                    case WM_CONTEXTMENU:
                        showMenu();
                        break;
                }
                return 0;
            case WM_COMMAND:
                command(LOWORD(wp));
                return 0;
            case applyMessage:
                apply();
                return 0;
            case removeMessage:
                if (added_) notify(NIM_DELETE, 0);
                added_ = false;
                removed_ = true;
                return 0;
            case stopMessage:
                PostQuitMessage(0);
                return 0;
            case tipMessage:
                *reinterpret_cast<std::wstring*>(lp) = tip_;
                return 0;
            case iconMessage:
                *reinterpret_cast<HICON*>(lp) = icon_;
                return 0;
            case WM_SETTINGCHANGE:
                settingsChanged();
                break;
            case WM_QUERYENDSESSION:
                return TRUE;  // the settings are saved when the session ends
            case WM_ENDSESSION:
                // Logoff or shutdown: saved and ended as after SIGTERM, before
                // this returns and the system ends the process.
                if (wp) platform::stopRequested("WM_ENDSESSION");
                return 0;
            case WM_CLOSE:
                // Only "Beenden" ends the tray; a request to close this hidden
                // window (e.g. from taskkill) would leave an icon without owner.
                return 0;
        }
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
            // Explorer started, or restarted: its notification area knows no
            // icons.
            if (!removed_) {
                settingsChanged();
                if (!addIcon()) vq::logf("tray: the new notification area refused the icon");
            }
            return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* t = reinterpret_cast<windowsTray*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        if (t == nullptr) return DefWindowProcW(w, msg, wp, lp);
        return t->handle(w, msg, wp, lp);
    }

    const std::shared_ptr<engine::Engine> e_;
    const std::function<bool()> light_;
    std::unique_ptr<trayClicks> clicks_;
    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<bool> built_{false};    // the icon is up; set once on the tray thread
    std::atomic<bool> pending_{false};  // an applyMessage is posted
    std::atomic<bool> shownLight_{false};
    // Tray thread only.
    UINT taskbarCreated_ = 0;
    HICON icon_ = nullptr;
    int iconSize_ = 0;      // pixels
    bool added_ = false;    // the notification area holds the icon
    bool removed_ = false;  // quitting: the icon is not added again
    std::optional<trayView> shown_;
    std::wstring tip_;         // the tooltip the notification area has
    platform::Thread thread_;  // last: joined before the fields above go
};

}  // namespace

std::shared_ptr<Tray> startWindowsTray(std::shared_ptr<engine::Engine> e, TrayActions actions,
                                       std::function<bool()> light) {
    auto t = std::make_shared<windowsTray>(std::move(e), std::move(light));
    if (Status st = t->start(std::move(actions)); !st) {
        vq::logf("tray: {}", st.error());
        return nullptr;
    }
    return t;
}

std::shared_ptr<Tray> startTray(std::shared_ptr<engine::Engine> e, TrayActions actions) {
    return startWindowsTray(std::move(e), std::move(actions), [] { return lightGlyph(); });
}

void trayRefuseIconsForTest(bool refuse) {
    refuseIcons.store(refuse);
}

uintptr_t trayIconForTest(Tray& t) {
    HICON icon = nullptr;
    SendMessageW(static_cast<windowsTray&>(t).window(), iconMessage, 0,
                 reinterpret_cast<LPARAM>(&icon));
    return reinterpret_cast<uintptr_t>(icon);
}

uintptr_t trayWindowForTest(Tray& t) {
    return reinterpret_cast<uintptr_t>(static_cast<windowsTray&>(t).window());
}

bool trayLightForTest(Tray& t) {
    return static_cast<windowsTray&>(t).light();
}

std::wstring trayTipForTest(Tray& t) {
    std::wstring tip;
    SendMessageW(static_cast<windowsTray&>(t).window(), tipMessage, 0,
                 reinterpret_cast<LPARAM>(&tip));
    return tip;
}

}  // namespace vq::ui
