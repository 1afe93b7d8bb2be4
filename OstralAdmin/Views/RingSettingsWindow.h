#pragma once

#include <OstralShellKit/CallSurfaces.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Task.h>

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

class AudioSystem;
class CallCenter;
class LaunchAtLogin;
class SearchHotkey;
class UpdateStatus;

namespace views {

// What the ring settings window changes. The references outlive the window.
struct RingSettingsServices {
    CallCenter& calls;
    AudioSystem& audio;
    UpdateStatus& updates;
    LaunchAtLogin& launchAtLogin;
    SearchHotkey& hotkey;
    // Opens the desktop's notification settings; empty where the desktop has none.
    std::function<void()> openNotificationSettings;
};

// The ring settings window: opening at login and the search key, the version and updates, the
// output device and volume with a test ring, each line's mode, and a way to the desktop's
// notification settings while notifications are off. It keeps only what is being edited;
// everything it changes goes through the call center and the services. Main thread only.
class RingSettingsWindow : public std::enable_shared_from_this<RingSettingsWindow> {
public:
    explicit RingSettingsWindow(RingSettingsServices services);
    ~RingSettingsWindow();
    RingSettingsWindow(const RingSettingsWindow&) = delete;
    RingSettingsWindow& operator=(const RingSettingsWindow&) = delete;

    // Shows the window (made on first use) with the saved device and volume, and brings it
    // forward.
    void present();
    GtkWindow* window() const noexcept { return GTK_WINDOW(window_.get()); }

private:
    void build();
    GtkWidget* section(const char* title);
    void loadSaved();
    void showDevices();
    void showGeneral();
    void showLines();
    // The lines follow the call center from the main loop: a change may come from inside the
    // handler of a segment that showing them again destroys.
    void showLinesSoon();
    void showNotifications();
    void save();
    support::Task<void> runSave(std::optional<std::string> deviceUID, double volume);
    support::Task<void> runLineMode(LineMode mode, std::vector<std::string> lines);

    RingSettingsServices services_;
    support::GObjectPtr<GtkWidget> window_;
    // General
    GtkWidget* loginToggle_ = nullptr;
    GtkWidget* loginApproval_ = nullptr;
    GtkWidget* loginStatus_ = nullptr;
    GtkWidget* hotkeyToggle_ = nullptr;
    GtkWidget* hotkeyNote_ = nullptr;
    // Shown where this desktop offers neither service.
    GtkWidget* unavailable_ = nullptr;
    GtkWidget* updateButton_ = nullptr;
    // Ringing
    GtkWidget* devicePicker_ = nullptr;
    GtkWidget* volume_ = nullptr;
    GtkWidget* saveButton_ = nullptr;
    GtkWidget* status_ = nullptr;
    // Your lines
    GtkWidget* linesBox_ = nullptr;
    GtkWidget* lineStatus_ = nullptr;
    // Notifications
    GtkWidget* notificationsSection_ = nullptr;

    std::vector<CallSurfaces::DeviceChoice> devices_;
    std::optional<std::string> deviceUID_;
    bool saving_ = false;
    guint pendingLines_ = 0;
    // Set while the window moves its own controls, so that their handlers do not act.
    bool updating_ = false;
    std::vector<support::SignalConnection> signals_;
    std::vector<support::SignalConnection> lineSignals_;
    std::vector<support::Subscription> observers_;
    const support::Logger log_{support::kAppSubsystem, "settings"};
};

} // namespace views
} // namespace ostral
