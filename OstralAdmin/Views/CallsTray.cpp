/*
 * A tray indicator whose icon and menu come from the call center's and the updater's observables.
 * start subscribes to each of them, and any change schedules one idle refresh. refresh builds a
 * CallsMenuState, derives the icon and the menu from it through CallSurfaces, and touches the
 * indicator only for whichever of the two differs from what is shown. Menu items keep their
 * connections in itemSignals_; plain rows go to choose, and the line-mode toggles start
 * setLineMode on the call center.
 */
#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Updates/UpdateStatus.h>
#include <OstralAdmin/Views/CallsTray.h>
#include <Support/Task.h>

#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace ostral::views {

CallsTray::CallsTray(CallCenter& center, UpdateStatus& updates, CallsTrayActions actions,
                     const std::string& iconDirectory)
    : center_(center)
    , updates_(updates)
    , actions_(std::move(actions)) {
    // The first icon is the one for the off, not-ringing state; the first refresh in start
    // replaces it when the state differs.
    const CallSurfaces::TrayIcon icon =
        CallSurfaces::trayIcon(ReceivingState::off, /*ringing=*/false);
    // Without a StatusNotifierItem host the indicator falls back to an XEmbed icon, and on the
    // way looks for its icon folder in GTK's icon theme, reading past the end of the theme's
    // search path when the folder is not there. With the folder in the path it finds it.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme != nullptr) {
        gtk_icon_theme_append_search_path(theme, iconDirectory.c_str());
    }
    indicator_ =
        app_indicator_new_with_path("com.ostral.admin", icon.name.c_str(),
                                    APP_INDICATOR_CATEGORY_COMMUNICATIONS, iconDirectory.c_str());
    app_indicator_set_title(indicator_, "Ostral Admin");
    menu_ = gtk_menu_new();
    // gtk_menu_new returns a floating reference. Sinking it gives the tray its own reference,
    // which the destructor releases after destroying the menu.
    g_object_ref_sink(menu_);
}

// Subscriptions and item connections are dropped, and any pending idle refresh is removed, before
// the indicator and the menu go, so no callback reaches this object during teardown.
CallsTray::~CallsTray() {
    observers_.clear();
    itemSignals_.clear();
    if (pendingRefresh_ != 0) {
        g_source_remove(pendingRefresh_);
    }
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void CallsTray::start() {
    auto later = [this](const auto&) { refreshSoon(); };
    observers_.push_back(center_.output().observe(later));
    observers_.push_back(center_.receivingState().observe(later));
    observers_.push_back(center_.prefs().observe(later));
    observers_.push_back(center_.config().observe(later));
    observers_.push_back(center_.notificationsAllowed().observe(later));
    observers_.push_back(center_.userId().observe(later));
    observers_.push_back(updates_.readyVersion().observe(later));
    observers_.push_back(updates_.enabled().observe(later));
    refresh();
    // The menu is attached after the first refresh, so it already has rows when the indicator
    // becomes active.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

CallSurfaces::CallsMenuState CallsTray::state() const {
    const CallOutput& output = center_.output().get();
    return CallSurfaces::CallsMenuState{
        .receiving = center_.receivingState().get(),
        .signedIn = center_.userId().get().has_value(),
        .notificationsAllowed = center_.notificationsAllowed().get(),
        .panel = output.panel,
        .config = center_.config().get(),
        .prefs = center_.prefs().get(),
        .readyVersion = updates_.readyVersion().get(),
        .updatesEnabled = updates_.enabled().get(),
    };
}

// Several of the observed values change together (a call rings: the output, then the contexts);
// the menu is rebuilt once for them, from the main loop, which also keeps a rebuild from ever
// running inside the handler of an item it destroys.
void CallsTray::refreshSoon() {
    // At most one idle source exists at a time, and changes made before it runs are folded into
    // it. The handler clears pendingRefresh_ before it calls refresh, so a change made during
    // refresh schedules a new one.
    if (pendingRefresh_ != 0) {
        return;
    }
    pendingRefresh_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<CallsTray*>(data);
            self->pendingRefresh_ = 0;
            self->refresh();
            return G_SOURCE_REMOVE;
        },
        this);
}

void CallsTray::refresh() {
    const CallSurfaces::CallsMenuState now = state();
    const CallSurfaces::TrayIcon icon =
        CallSurfaces::trayIcon(now.receiving, center_.output().get().tone.has_value());
    // The icon and the menu are compared by value, so an unchanged state neither sets the icon
    // again nor rebuilds the menu.
    if (icon != shownIcon_) {
        shownIcon_ = icon;
        app_indicator_set_icon_full(indicator_, icon.name.c_str(), icon.description.c_str());
        log_.info("tray icon {}", icon.name);
    }
    CallSurfaces::CallsMenu menu = CallSurfaces::callsMenu(now);
    if (menu != shownMenu_) {
        rebuildMenu(menu);
        shownMenu_ = std::move(menu);
    }
}

void CallsTray::rebuildMenu(const CallSurfaces::CallsMenu& menu) {
    // Connections are cleared before the items are destroyed, and every child item, submenus
    // included, is replaced.
    itemSignals_.clear();
    gtk_container_foreach(
        GTK_CONTAINER(menu_), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
        nullptr);
    using Kind = CallSurfaces::MenuRow::Kind;
    for (const CallSurfaces::MenuRow& row : menu.rows) {
        GtkWidget* item = nullptr;
        if (row.kind == Kind::divider) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(row.label.c_str());
            gtk_widget_set_sensitive(item, row.enabled);
        }
        // The lines row carries a submenu with one entry per mode group and a separator after the
        // first group only; three groups, for example, give entry, separator, entry, entry.
        if (row.kind == Kind::lines) {
            GtkWidget* submenu = gtk_menu_new();
            bool first = true;
            for (const CallSurfaces::LineModeGroup& group : menu.lines) {
                GtkWidget* entry = gtk_menu_item_new_with_label(group.title.c_str());
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), makeModeSubmenu(group));
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
                if (first) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                    first = false;
                }
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        } else if (row.kind == Kind::quit) {
            // The shortcut is the application's (its windows take Ctrl+Q); the menu shows it.
            // An accelerator of the item itself would stay in its group after every rebuild.
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), GDK_KEY_q,
                                      GDK_CONTROL_MASK);
        }
        // Divider, lines and text rows get no activate handler; every other kind goes to choose
        // with its own copy of the row.
        if (row.kind != Kind::divider && row.kind != Kind::lines && row.kind != Kind::text) {
            itemSignals_.push_back(support::connectSignal<void(GtkMenuItem*)>(
                item, "activate", [this, row](GtkMenuItem*) { choose(row); }));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
}

GtkWidget* CallsTray::makeModeSubmenu(const CallSurfaces::LineModeGroup& group) {
    GtkWidget* submenu = gtk_menu_new();
    for (const CallSurfaces::ModeToggle& toggle : group.toggles) {
        GtkWidget* item = gtk_check_menu_item_new_with_label(toggle.label.c_str());
        // These items are drawn as radio items but belong to no radio group, so each one toggles
        // itself when activated; the handler therefore clears shownMenu_.
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), toggle.on);
        itemSignals_.push_back(support::connectSignal<void(GtkMenuItem*)>(
            item, "activate",
            [this, mode = toggle.mode, saves = toggle.saves, lines = group.lines](GtkMenuItem*) {
                if (saves) {
                    // The task is handed to spawn along with a weak pointer to the call center.
                    // The coroutine's by-value parameters live in its frame, so the mode and the
                    // keys stay valid after this handler returns.
                    support::spawn(center_.weak_from_this(),
                                   [](CallCenter& center, LineMode chosen,
                                      std::vector<std::string> keys) -> support::Task<void> {
                                       co_await center.setLineMode(chosen, std::move(keys));
                                   }(center_, mode, lines));
                }
                // The item toggled itself; the menu shows the modes in force again.
                shownMenu_.reset();
                refreshSoon();
            }));
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
    }
    return submenu;
}

// Reached only from the activate handlers that rebuildMenu connects.
void CallsTray::choose(const CallSurfaces::MenuRow& row) {
    using Kind = CallSurfaces::MenuRow::Kind;
    switch (row.kind) {
    case Kind::call:
        // A call row without a call id opens nothing.
        if (row.call) {
            center_.openCard(*row.call, "panel-open");
        }
        break;
    case Kind::openMain:
        actions_.showMain();
        break;
    case Kind::ringSettings:
        // For both the settings row and the user update check, actions_.activate runs before the
        // action itself.
        actions_.activate();
        actions_.openSettings();
        break;
    case Kind::testRing:
        center_.testRing(std::nullopt, std::nullopt);
        break;
    case Kind::installUpdate:
        updates_.install();
        break;
    case Kind::checkForUpdates:
        actions_.activate();
        updates_.checkNow();
        break;
    case Kind::quit:
        actions_.quit();
        break;
    // These kinds never get a handler in rebuildMenu; they are listed so that the switch covers
    // every kind.
    case Kind::text:
    case Kind::divider:
    case Kind::lines:
        break;
    }
}

} // namespace ostral::views
