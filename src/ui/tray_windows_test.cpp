// The Windows tray: its pure pieces, and the real icon in the notification
// area of the Wine desktop, driven by posting to the tray's window the
// messages that the notification area and Explorer send.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "ui/tray_windows.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "platform/signals.h"
#include "testing/testing.h"
#include "ui/icon.h"

namespace vq::ui {
namespace {

TEST(TrayWindows, MenuLines) {
    struct Case {
        const char* name;
        trayView view;
        const wchar_t* status;
        bool checked;
    };
    const Case cases[] = {
        {"connected, offering",
         {"Relay verbunden", "Velloquin: Relay verbunden", true},
         L"Relay verbunden",
         true},
        {"disconnected",
         {"Relay getrennt", "Velloquin: Relay getrennt", false},
         L"Relay getrennt",
         false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::vector<winMenuLine> want = {
            {false, trayCommandId(trayItem::open), L"Fenster \u00f6ffnen", true, false},
            {false, trayCommandId(trayItem::status), tc.status, false, false},
            {true, 0, {}, false, false},
            {false, trayCommandId(trayItem::offer), L"Eigenes Spiel anbieten", true, tc.checked},
            {true, 0, {}, false, false},
            {false, trayCommandId(trayItem::quit), L"Beenden", true, false},
        };
        EXPECT_EQ(winTrayMenu(tc.view), want);
    }
}

TEST(TrayWindows, CommandIds) {
    for (trayItem item : {trayItem::open, trayItem::status, trayItem::offer, trayItem::quit}) {
        SCOPED_TRACE(static_cast<int>(item));
        EXPECT_NE(trayCommandId(item), 0u);  // 0: TrackPopupMenu's "nothing chosen"
        EXPECT_EQ(trayItemOfCommand(trayCommandId(item)), item);
    }
    for (unsigned id : {0u, 5u, 0xFFFFu}) EXPECT_EQ(trayItemOfCommand(id), std::nullopt);
}

// The icon is trayIcon()'s, light or dark as the theme asks.
TEST(TrayWindows, IconFollowsTheGlyphChoice) {
    for (bool light : {true, false}) {
        SCOPED_TRACE(light);
        testing::ScopedEnv env(trayIconEnv, light ? "light" : "dark");
        EXPECT_EQ(trayIconFor(light, trayIconSize), trayIcon());
        EXPECT_NE(trayIconFor(!light, trayIconSize), trayIcon());
    }
}

TEST(TrayWindows, IcoImage) {
    const Bytes png = iconPNG(trayIconSize, darkTrayColor);
    const Bytes ico = icoWrap(png, trayIconSize);
    auto image = icoImage(ico);
    ASSERT_TRUE(image);
    EXPECT_EQ(Bytes(image->begin(), image->end()), png);

    auto changed = [&](size_t at, uint8_t v) {
        Bytes b = ico;
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes ico;
    };
    const Case bad[] = {
        {"empty", {}},
        {"header only", Bytes(ico.begin(), ico.begin() + 22)},
        {"image cut short", Bytes(ico.begin(), ico.end() - 1)},
        {"cursor, not icon", changed(2, 2)},
        {"no images", changed(4, 0)},
        {"image length 0",
         [&] {
             Bytes b = ico;
             for (size_t i = 14; i < 18; i++) b[i] = 0;
             return b;
         }()},
        {"offset inside the header", changed(18, 6)},
        {"offset far outside", changed(21, 0xFF)},
        {"length far outside", changed(17, 0xFF)},
    };
    for (const Case& tc : bad) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(icoImage(tc.ico), std::nullopt);
    }
}

TEST(TrayWindows, TipText) {
    const std::string g(trayTipCapacity - 2, 'g');
    struct Case {
        const char* name;
        std::string tip;
        std::wstring want;
    };
    const Case cases[] = {
        {"short", "Velloquin: Relay getrennt", L"Velloquin: Relay getrennt"},
        {"umlaut", "\xc3\xb6", L"\u00f6"},
        {"longest that fits", g + "x", std::wstring(g.begin(), g.end()) + L"x"},
        {"cut", g + "xyz", std::wstring(g.begin(), g.end()) + L"x"},
        // U+1F309 takes two UTF-16 units: only one would fit.
        {"no half character", g + "\xf0\x9f\x8c\x89", std::wstring(g.begin(), g.end())},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(trayTipText(tc.tip), tc.want);
    }
}

engine::Config quietConfig() {
    engine::Config c = engine::defaultConfig();
    c.Relay = "";
    c.Offer = false;
    c.GameAddr = "";
    c.AdvertiseTo = "";
    return c;
}

// Whether the notification area holds the icon of the window.
bool iconShown(HWND w) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = w;
    d.uID = trayIconId;
    d.uFlags = 0;  // changes nothing; fails when the icon is not there
    return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

// The popup menu that the thread shows, if any.
HWND popupMenuOf(DWORD thread) {
    struct search {
        DWORD thread;
        HWND found = nullptr;
    } s{thread};
    EnumThreadWindows(
        thread,
        [](HWND w, LPARAM p) -> BOOL {
            wchar_t cls[16] = {};
            GetClassNameW(w, cls, 16);
            if (std::wstring(cls) != L"#32768" || !IsWindowVisible(w)) return TRUE;
            reinterpret_cast<search*>(p)->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

struct menuItem {
    std::wstring title;
    bool grayed, checked;
    bool operator==(const menuItem&) const = default;
};

void PrintTo(const menuItem& m, std::ostream* os) {
    *os << '"';
    for (wchar_t c : m.title) {
        if (c >= 0x20 && c < 0x7F) {
            *os << char(c);
        } else {
            *os << "\\u" << std::hex << unsigned(c) << std::dec;
        }
    }
    *os << '"' << (m.grayed ? " grayed" : "") << (m.checked ? " checked" : "");
}

std::vector<menuItem> itemsOf(HMENU m) {
    std::vector<menuItem> items;
    for (int i = 0; i < GetMenuItemCount(m); i++) {
        wchar_t title[64] = {};
        GetMenuStringW(m, UINT(i), title, 64, MF_BYPOSITION);
        const UINT st = GetMenuState(m, UINT(i), MF_BYPOSITION);
        // Whether a separator counts as grayed is the system's business.
        const bool separator = (st & MF_SEPARATOR) != 0;
        items.push_back({title, !separator && (st & MF_GRAYED) != 0, (st & MF_CHECKED) != 0});
    }
    return items;
}

// A tray over an engine that reaches nothing, with its actions recorded.
struct liveTray {
    std::shared_ptr<engine::Engine> e = engine::Engine::create(quietConfig());
    std::atomic<int> opens{0}, quits{0}, saves{0};
    std::atomic<bool> light{false};
    std::shared_ptr<Tray> tray;
    HWND window = nullptr;

    liveTray() {
        TrayActions a;
        a.open = [this] { opens++; };
        a.quit = [this] { quits++; };
        a.save = [this] { saves++; };
        tray = startWindowsTray(e, a, [this] { return light.load(); });
        if (tray) window = reinterpret_cast<HWND>(trayWindowForTest(*tray));
    }
    void post(UINT msg, WPARAM wp, LPARAM lp) const {
        ASSERT_TRUE(PostMessageW(window, msg, wp, lp));
    }
    void mouse(UINT event) const { post(trayNotifyMessage, trayIconId, event); }
    void choose(trayItem item) const { post(WM_COMMAND, trayCommandId(item), 0); }
};

TEST(TrayWindowsDesktop, IconClicksAndMenu) {
    liveTray t;
    ASSERT_TRUE(t.tray) << "no notification area on the Wine desktop";
    ASSERT_NE(t.window, nullptr);
    EXPECT_TRUE(iconShown(t.window));
    EXPECT_FALSE(trayLightForTest(*t.tray));

    // Left click and "Fenster öffnen" open the window.
    t.mouse(WM_LBUTTONUP);
    EXPECT_TRUE(testing::eventually([&] { return t.opens.load() == 1; }));
    t.choose(trayItem::open);
    EXPECT_TRUE(testing::eventually([&] { return t.opens.load() == 2; }));

    // The check item turns offering on through the engine and saves; the
    // status line does nothing.
    t.choose(trayItem::status);
    t.choose(trayItem::offer);
    EXPECT_TRUE(testing::eventually([&] { return t.saves.load() == 1; }));
    EXPECT_TRUE(t.e->Config().Offer);

    // The right button shows the menu with the engine's state.
    engine::engineForTest::setRelayState(*t.e, "Verbunden mit 127.0.0.1:7112, Kanal \"x\"");
    t.tray->update();
    const DWORD thread = GetWindowThreadProcessId(t.window, nullptr);
    t.mouse(WM_RBUTTONUP);
    HWND popup = nullptr;
    ASSERT_TRUE(testing::eventually([&] { return (popup = popupMenuOf(thread)) != nullptr; }));
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    ASSERT_NE(menu, nullptr);
    const std::vector<menuItem> want = {
        {L"Fenster \u00f6ffnen", false, false},
        {L"Relay verbunden", true, false},
        {L"", false, false},
        {L"Eigenes Spiel anbieten", false, true},
        {L"", false, false},
        {L"Beenden", false, false},
    };
    EXPECT_EQ(itemsOf(menu), want);
    // Choosing from the menu: down to the first item, which opens the window.
    PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(testing::eventually([&] { return t.opens.load() == 3; }));
    EXPECT_TRUE(testing::eventually([&] { return popupMenuOf(thread) == nullptr; }));
    EXPECT_EQ(t.quits.load(), 0);

    // Stopping takes the icon away.
    HWND w = t.window;
    t.tray.reset();
    EXPECT_FALSE(iconShown(w));
    EXPECT_FALSE(IsWindow(w));
}

// Engine changes reach the tooltip through update, from any thread, also
// when they follow each other closely.
TEST(TrayWindowsDesktop, TooltipFollowsTheEngine) {
    liveTray t;
    ASSERT_TRUE(t.tray);
    // The first update belongs to the start: "Velloquin" alone only until then.
    EXPECT_TRUE(testing::eventually(
        [&] { return trayTipForTest(*t.tray) == L"Velloquin: Relay getrennt"; }));
    struct Case {
        const char* relayState;
        const wchar_t* tip;
    };
    const Case cases[] = {
        {"Verbunden mit 127.0.0.1:7112, Kanal \"x\"", L"Velloquin: Relay verbunden"},
        {"Getrennt: EOF", L"Velloquin: Relay getrennt"},
        {"Verbunden mit 127.0.0.1:7112, Kanal \"y\"", L"Velloquin: Relay verbunden"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.relayState);
        engine::engineForTest::setRelayState(*t.e, tc.relayState);
        t.tray->update();
        EXPECT_TRUE(testing::eventually([&] { return trayTipForTest(*t.tray) == tc.tip; }));
    }
}

// Explorer restarted: its new notification area knows no icons until the
// tray adds its own again, after the broadcast "TaskbarCreated".
TEST(TrayWindowsDesktop, IconComesBackAfterExplorerRestart) {
    liveTray t;
    ASSERT_TRUE(t.tray);
    const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = t.window;
    d.uID = trayIconId;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    ASSERT_FALSE(iconShown(t.window));
    t.post(taskbarCreated, 0, 0);
    EXPECT_TRUE(testing::eventually([&] { return iconShown(t.window); }));

    // After "Beenden" the icon is gone for good.
    t.choose(trayItem::quit);
    EXPECT_TRUE(testing::eventually([&] { return t.quits.load() == 1; }));
    EXPECT_FALSE(iconShown(t.window));
    t.post(taskbarCreated, 0, 0);
    t.mouse(WM_LBUTTONUP);  // handled after the broadcast
    EXPECT_TRUE(testing::eventually([&] { return t.opens.load() == 1; }));
    EXPECT_FALSE(iconShown(t.window));
}

// Started before Explorer (at logon): the tray starts at once without its
// icon, which it adds when "TaskbarCreated" says that the notification area
// is there. It once waited and then counted as no tray at all.
TEST(TrayWindowsDesktop, IconComesWithTheNotificationArea) {
    trayRefuseIconsForTest(true);
    const auto start = std::chrono::steady_clock::now();
    liveTray t;
    trayRefuseIconsForTest(false);
    ASSERT_TRUE(t.tray);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(iconShown(t.window));
    t.post(RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(testing::eventually([&] { return iconShown(t.window); }));
}

// The icon is drawn at the size Windows asks small icons to have, not
// scaled down by the notification area from a larger one.
TEST(TrayWindowsDesktop, IconHasTheSmallIconSize) {
    liveTray t;
    ASSERT_TRUE(t.tray);
    auto icon = reinterpret_cast<HICON>(trayIconForTest(*t.tray));
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    ASSERT_NE(GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm), 0);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXSMICON));
}

// Logoff and shutdown reach a windowed program as WM_QUERYENDSESSION and
// WM_ENDSESSION: the tray's window hands the end to the same place as a
// request to end the process (which saves and ends it in the window mode).
TEST(TrayWindowsDesktop, EndOfSessionIsAStopRequest) {
    static std::atomic<int> stops{0};
    static std::mutex nameMu;
    static std::string name;
    ASSERT_TRUE(platform::watchStopRequests([](const std::string& n) {
        std::lock_guard lock(nameMu);
        name = n;
        stops++;
    }));
    liveTray t;
    ASSERT_TRUE(t.tray);
    EXPECT_EQ(SendMessageW(t.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(t.window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // another program refused
    EXPECT_EQ(stops.load(), 0);
    SendMessageW(t.window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(stops.load(), 1);
    std::lock_guard lock(nameMu);
    EXPECT_EQ(name, "WM_ENDSESSION");
}

// The glyph follows the taskbar's theme when the system's settings change.
TEST(TrayWindowsDesktop, GlyphFollowsTheTheme) {
    liveTray t;
    ASSERT_TRUE(t.tray);
    for (bool light : {true, false, true}) {
        SCOPED_TRACE(light);
        t.light.store(light);
        // Sent, as the system does: a message that carries text cannot be posted.
        SendMessageTimeoutW(t.window, WM_SETTINGCHANGE, 0,
                            reinterpret_cast<LPARAM>(L"ImmersiveColorSet"), SMTO_BLOCK, 5000,
                            nullptr);
        EXPECT_TRUE(testing::eventually([&] { return trayLightForTest(*t.tray) == light; }));
        EXPECT_TRUE(iconShown(t.window));
    }
}

}  // namespace
}  // namespace vq::ui
