#pragma once

#include <OstralShellKit/CallSurfaces.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostral {

class CallCenter;
class UpdateStatus;

namespace views {

// What the tray's menu asks of the application.
struct CallsTrayActions {
    // Brings the main window forward ("Open Ostral Admin").
    std::function<void()> showMain;
    // Opens the ring settings window.
    std::function<void()> openSettings;
    // Brings the application forward before a command that shows something.
    std::function<void()> activate;
    std::function<void()> quit;
};

// The tray item, always there while the application runs: its icon says whether the desk
// receives calls and whether something rings, and its menu lists the status, the ringing calls,
// the staff member's lines with their modes, and the everyday commands. It is a
// StatusNotifierItem whose menu the desktop reads over D-Bus. Main thread only.
class CallsTray : public std::enable_shared_from_this<CallsTray> {
public:
    // `iconDirectory` holds the application's tray icons.
    CallsTray(CallCenter& center, UpdateStatus& updates, CallsTrayActions actions,
              const std::string& iconDirectory);
    ~CallsTray();
    CallsTray(const CallsTray&) = delete;
    CallsTray& operator=(const CallsTray&) = delete;

    // Follows the call center and the updater from now on.
    void start();

private:
    CallSurfaces::CallsMenuState state() const;
    void refresh();
    void refreshSoon();
    void rebuildMenu(const CallSurfaces::CallsMenu& menu);
    GtkWidget* makeModeSubmenu(const CallSurfaces::LineModeGroup& group);
    void choose(const CallSurfaces::MenuRow& row);

    CallCenter& center_;
    UpdateStatus& updates_;
    CallsTrayActions actions_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::optional<CallSurfaces::CallsMenu> shownMenu_;
    std::optional<CallSurfaces::TrayIcon> shownIcon_;
    guint pendingRefresh_ = 0;
    std::vector<support::SignalConnection> itemSignals_;
    std::vector<support::Subscription> observers_;
    const support::Logger log_{support::kAppSubsystem, "calls"};
};

} // namespace views
} // namespace ostral
