#pragma once

#include <OstralAdmin/App/Desk.h>
#include <OstralAdmin/Platform/Linux/DesktopIdleTime.h>
#include <OstralAdmin/Platform/Linux/DesktopScreenLock.h>
#include <OstralAdmin/Platform/Linux/FileLockMark.h>
#include <OstralAdmin/Platform/Linux/GioWorkspace.h>
#include <OstralAdmin/Platform/Linux/KeyFileDefaults.h>
#include <OstralAdmin/Platform/Linux/PamAuthenticator.h>
#include <OstralAdmin/Platform/Linux/SelfUpdater.h>
#include <OstralAdmin/Platform/Linux/X11KeyGrab.h>
#include <OstralAdmin/Platform/Linux/XdgAutostart.h>
#include <OstralAdmin/Platform/WorkstationSettings.h>
#include <OstralAdmin/Updates/ReleaseWatcher.h>
#include <OstralAdmin/Updates/UpdateController.h>
#include <OstralAdmin/Views/CallsTray.h>
#include <OstralAdmin/Views/LockHiddenWindows.h>
#include <OstralAdmin/Views/RingSettingsWindow.h>
#include <OstralAdmin/Views/ShellEnvironment.h>
#include <OstralAdmin/Views/ShellWindows.h>
#include <OstralAdmin/Views/UpdateViews.h>
#include <OstralAdmin/Web/PortalWebContext.h>
#include <OstralAdmin/Windows/DocumentRequests.h>
#include <OstralAdmin/Windows/WindowRouter.h>
#include <OstralAdmin/Workstation/GlobalHotkey.h>
#include <OstralAdmin/Workstation/IdleLock.h>
#include <OstralAdmin/Workstation/LockHold.h>
#include <OstralAdmin/Workstation/PresenceReporter.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Task.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {

// Where the application finds its backend and portal, and keeps its data. The build's settings
// unless the command line names the local backend of a developer or a test.
struct AppSettings {
    std::string backendURL;
    std::string anonKey;
    std::string portalURL;
    // Cookies and local storage of the portal; absent: kept in memory only.
    std::optional<std::string> webDataDirectory;
    // Writes the portal's console messages to standard output (a developer's aid).
    bool webConsoleToStdout = false;
    // The update feed; empty: no updates.
    std::string updateFeedURL;
    // The version this build runs as: its own, unless a developer's build is told otherwise.
    std::string version;

    static AppSettings fromBuild();
};

// The application: owns one of each controller for the whole run, starts them in order when
// the application has launched, wires them to each other and to the windows, and answers the
// application's activation, files handed to it and its menu commands. Main thread only.
class AppDelegate {
public:
    AppDelegate(GtkApplication* app, AppSettings settings);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The start-up sequence, once the application has launched.
    void launched();
    // The application was activated: the first time it opens the main window, later it brings
    // the main window (or the window worked in last) forward.
    void activate();
    // The program to start in place of this one once the application has quit: an update
    // installed with a relaunch.
    const std::optional<std::filesystem::path>& relaunchInto() const noexcept {
        return relaunchInto_;
    }
    // Files handed to the application or dropped on a window outside the page.
    void open(const std::vector<std::filesystem::path>& files);

    WindowRouter& router() { return *router_; }
    Desk& desk() { return *desk_; }

private:
    class Documents;

    void installMenus();
    void startCallSurfaces();
    void openRingSettings();
    void installActions();
    void updateActions();
    void watchPhase();
    void wireLock();
    // Quits, unless the desk is locked: then the lock screen says why not.
    void quit();
    void prepareToplevel(views::ShellToplevel& toplevel);
    support::Task<void> deliverDropped(std::vector<DockDrop::Url> urls);

    // The start-up slots of the services that come later; each fills its own.
    void startUpdates();
    void startReleaseWatcher();
    void startHotkey();
    void startIdleLock();
    void startPresence();
    void offerLaunchAtLogin();

    GtkApplication* app_;
    AppSettings settings_;
    DeskPlatform platform_;
    std::shared_ptr<PortalWebContext> web_;
    std::unique_ptr<WebKitWebsiteDataStore> websiteData_;
    std::shared_ptr<GioWorkspace> workspace_;
    std::unique_ptr<views::ShellWindows> windows_;
    std::shared_ptr<WindowRouter> router_;
    std::unique_ptr<Desk> desk_;
    std::unique_ptr<Documents> documents_;
    std::unique_ptr<views::ShellEnvironment> environment_;
    support::MainLoopTimerSource updateTimers_;
    std::shared_ptr<SelfUpdater> updater_;
    UpdateController updates_;
    KeyFileDefaults defaults_;
    X11KeyGrab keyGrab_;
    XdgAutostart autostart_;
    LaunchAtLoginItem launchAtLogin_{autostart_};
    GlobalHotkey hotkey_{defaults_, keyGrab_};
    DesktopIdleTime idleTime_;
    PamAuthenticator authenticator_;
    DesktopScreenLock screenLock_;
    FileLockMark lockMark_;
    // The document viewers, out of sight while the shell is locked.
    views::LockHiddenWindows lockHidden_;
    std::shared_ptr<IdleLock> lock_;
    // What the page starts, and files for it, while the desk is locked.
    std::unique_ptr<LockHold> hold_;
    support::Subscription configObserver_;
    std::shared_ptr<PresenceReporter> presence_;
    std::shared_ptr<ReleaseWatcher> releases_;
    std::unique_ptr<views::UpdateCheckWindow> checkWindow_;
    std::shared_ptr<views::CallsTray> tray_;
    std::shared_ptr<views::RingSettingsWindow> ringSettings_;
    std::optional<std::filesystem::path> relaunchInto_;
    bool activated_ = false;
    bool launchedOnce_ = false;
    std::optional<Phase> lastPhase_;
    support::Subscription phaseObserver_;
    support::Subscription updatesObserver_;
    std::vector<support::SignalConnection> actionSignals_;
    support::Logger log_{support::kAppSubsystem, "app"};
    support::Logger dropLog_{support::kAppSubsystem, "dock-drop"};
};

} // namespace ostral
