// The tray on Linux: an ayatana app indicator (a StatusNotifierItem whose
// menu is exported over D-Bus, or an XEmbed icon where the panel has only
// that), run by GTK on a thread of its own. Only that thread touches GTK;
// other threads reach it through g_idle_add. Clicks go to the click task
// (tray_menu), so a settings write never stalls the menu.
#include "ui/tray_linux.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/engine.h"
#include "platform/thread.h"
#include "ui/tray.h"
#include "ui/tray_menu.h"
#include "util/log.h"

namespace vq::ui {
namespace {

// How long startTray waits for the GTK thread to say whether there is a
// notification area; a desktop that does not answer by then has none.
constexpr std::chrono::seconds trayDetectWait{15};
constexpr int busCallTimeoutMs = 5000;
// GTK's own code expects an ordinary thread stack.
constexpr size_t gtkStackSize = 8 << 20;
constexpr char itemKey[] = "velloquin-item";

// Why GTK cannot show an icon here; empty when it can. Initialises GTK on
// the calling thread, which then is the GTK thread.
std::string findNotificationArea() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        std::string why = std::string("no session bus: ") + (err ? err->message : "unknown error");
        g_clear_error(&err);
        return why;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        g_object_unref(bus);
        return "GTK cannot open the display";
    }
    bool watcher = false;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, busCallTimeoutMs, nullptr, &err);
    if (r != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        watcher = owned;
        g_variant_unref(r);
    }
    g_clear_error(&err);
    g_object_unref(bus);
    if (watcher || xembedTrayPresent()) return "";
    return "no notification area (no StatusNotifierWatcher on the session bus, no XEmbed tray on "
           "the display)";
}

// The GTK thread's answer to startTray, which waits for it.
struct detection {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;  // startTray stopped waiting
    std::string problem;     // empty: there is a notification area
};

class linuxTray final : public Tray {
public:
    linuxTray(std::shared_ptr<engine::Engine> e, std::unique_ptr<trayClicks> clicks)
        : e_(std::move(e)), clicks_(std::move(clicks)) {}

    void update() override {
        if (!built_.load()) return;
        // One pending idle at a time: it reads the engine when it runs, so
        // changes that arrive meanwhile are shown by it.
        if (pending_.exchange(true)) return;
        g_idle_add(&linuxTray::applyIdle, this);
    }

    // The GTK thread: finds the notification area, builds the icon and
    // runs GTK's loop, which never ends while the process runs.
    void run(const std::shared_ptr<detection>& d) {
        std::string problem = findNotificationArea();
        {
            std::lock_guard lock(d->mu);
            if (d->abandoned) return;
            d->problem = problem;
            d->done = true;
        }
        d->cv.notify_all();
        if (!problem.empty()) return;
        ready();
        gtk_main();
        exitProcess(0);
    }

private:
    void ready() {
        auto icon = writeTrayIcon();
        if (!icon) vq::logf("tray: icon file: {}", icon.error());
        indicator_ = app_indicator_new("velloquin", icon ? icon->c_str() : "velloquin",
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, trayTitle);

        GtkWidget* menu = gtk_menu_new();
        GtkWidget* open = nullptr;
        GtkWidget* status = nullptr;
        GtkWidget* offer = nullptr;
        for (const trayMenuEntry& m : trayMenu) {
            GtkWidget* w;
            if (m.separator) {
                w = gtk_separator_menu_item_new();
            } else if (m.checkItem) {
                w = gtk_check_menu_item_new_with_label(m.title);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e_->Config().Offer);
            } else {
                w = gtk_menu_item_new_with_label(m.title);
            }
            if (!m.separator) {
                if (*m.tooltip != '\0') gtk_widget_set_tooltip_text(w, m.tooltip);
                gtk_widget_set_sensitive(w, m.enabled);
                g_object_set_data(G_OBJECT(w), itemKey,
                                  GINT_TO_POINTER(static_cast<int>(m.item) + 1));
                const gulong h =
                    g_signal_connect(w, "activate", G_CALLBACK(&linuxTray::onActivate), this);
                if (m.item == trayItem::open) open = w;
                if (m.item == trayItem::status) status = w;
                if (m.item == trayItem::offer) {
                    offer = w;
                    offerHandler_ = h;
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // The indicator takes no left click (hosts open the menu there); a
        // middle click opens the window where the host passes it on.
        app_indicator_set_secondary_activate_target(indicator_, open);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

        // Both items exist before update may schedule anything.
        statusItem_ = status;
        offerItem_ = offer;
        built_.store(true);
        apply();
    }

    // Brings the status line, the title (the hosts' tooltip) and the check
    // mark in line with the engine. GTK thread only.
    void apply() {
        const trayView v = trayViewOf(*e_);
        if (!shown_ || shown_->status != v.status) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(statusItem_), v.status.c_str());
        }
        if (!shown_ || shown_->tooltip != v.tooltip)
            app_indicator_set_title(indicator_, v.tooltip.c_str());
        if (!shown_ || shown_->offer != v.offer) setOfferMark(v.offer);
        shown_ = v;
    }

    // Setting the mark activates the item in GTK; that is no click.
    void setOfferMark(bool on) {
        g_signal_handler_block(offerItem_, offerHandler_);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(offerItem_), on);
        g_signal_handler_unblock(offerItem_, offerHandler_);
    }

    static gboolean applyIdle(gpointer self) {
        auto* t = static_cast<linuxTray*>(self);
        t->pending_.store(false);
        t->apply();
        return G_SOURCE_REMOVE;
    }

    static void onActivate(GtkMenuItem* w, gpointer self) {
        auto* t = static_cast<linuxTray*>(self);
        const auto item =
            static_cast<trayItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), itemKey)) - 1);
        if (item == trayItem::offer) {
            // GTK has flipped the mark already; only the engine's state sets
            // it, once the click task has changed it.
            t->setOfferMark(!gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)));
        }
        if (!t->clicks_->post(item)) vq::logf("tray: click dropped, too many waiting");
    }

    const std::shared_ptr<engine::Engine> e_;
    const std::unique_ptr<trayClicks> clicks_;
    std::atomic<bool> built_{false};    // the menu exists; set once on the GTK thread
    std::atomic<bool> pending_{false};  // an applyIdle is scheduled
    // GTK thread only.
    AppIndicator* indicator_ = nullptr;
    GtkWidget* statusItem_ = nullptr;
    GtkWidget* offerItem_ = nullptr;
    gulong offerHandler_ = 0;
    std::optional<trayView> shown_;
};

}  // namespace

// Once per process: GTK runs on the first caller's thread.
std::shared_ptr<Tray> startTray(std::shared_ptr<engine::Engine> e, TrayActions actions) {
    auto clicks = trayClicks::start(e, std::move(actions));
    if (!clicks) {
        vq::logf("tray: {}", clicks.error());
        return nullptr;
    }
    auto t = std::make_shared<linuxTray>(std::move(e), std::move(*clicks));
    auto d = std::make_shared<detection>();
    if (Status st = platform::spawn([t, d] { t->run(d); }, gtkStackSize); !st) {
        vq::logf("tray: start the GTK thread: {}", st.error());
        return nullptr;
    }
    std::unique_lock lock(d->mu);
    if (!d->cv.wait_for(lock, trayDetectWait, [&] { return d->done; })) {
        d->abandoned = true;
        vq::logf("tray: the desktop did not answer within {} s", trayDetectWait.count());
        return nullptr;
    }
    if (!d->problem.empty()) {
        vq::logf("tray: {}", d->problem);
        return nullptr;
    }
    return t;
}

}  // namespace vq::ui
