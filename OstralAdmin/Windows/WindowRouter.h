#pragma once

#include <OstralAdmin/Calls/PortalTabOpener.h>
#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/DockDrop.h>
#include <OstralShellKit/PortalWindowRequest.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostral {

// The one place that knows which portal windows exist, which one the person worked in last, and
// how to bring something to them: the main window, a path, a tab, a new window, a window beside
// the current one, the command palette, dropped files. Requests that arrive while no portal
// window shows wait here for the main window's web controller. It holds windows and pages only
// weakly. Main thread only; lives for the whole run.
class WindowRouter final : public PortalTabOpener,
                           public std::enable_shared_from_this<WindowRouter> {
public:
    explicit WindowRouter(WindowSystem& system);
    ~WindowRouter() override;
    WindowRouter(const WindowRouter&) = delete;
    WindowRouter& operator=(const WindowRouter&) = delete;

    // A path to open in the main window when its web controller is created.
    support::Observable<std::optional<std::string>>& pendingPath() { return pendingPath_; }
    // The command palette should open when the main window's web controller is created.
    support::Observable<bool>& paletteRequested() { return paletteRequested_; }
    // A drop waiting for the main window's web controller; taken out by the caller.
    std::optional<DockDrop::Plan> takePendingFiles();

    // Installed by the first root view: open (or bring up) the main window; open an extra
    // portal window for a request.
    std::function<void()> openMainWindow;
    std::function<void(const PortalWindowRequest&)> openPortalWindow;

    void showMain(const std::optional<std::string>& path = std::nullopt);
    void requestPalette();
    void deliverFiles(DockDrop::Plan plan);
    void openTab(const std::optional<std::string>& path) override;
    void openWindow(const std::optional<std::string>& path = std::nullopt);
    void openBeside(const std::optional<std::string>& path);

    // Records a portal window (a request: an extra window) and places it.
    void registerWindow(const std::shared_ptr<PortalWindow>& window,
                        const std::shared_ptr<PortalPage>& page,
                        const std::optional<PortalWindowRequest>& request);
    // The start URL: the pending path resolved against `base` (once), else `base`.
    std::string consumePendingURL(const std::string& base);
    // Closes every registered window but the main one.
    void closeExtraWindows();

private:
    // A registered window. Both references are weak: the router never keeps a window or its page
    // alive, and an entry whose window or page has gone is pruned.
    struct Entry {
        std::weak_ptr<PortalWindow> window;
        std::weak_ptr<PortalPage> page;
        support::Subscription becameKey;
    };
    // A window's identity is the window object's address. An address can come back for a new
    // window once the old one is gone, which is why every lookup prunes first.
    using WindowId = const PortalWindow*;

    struct Front {
        std::shared_ptr<PortalWindow> window;
        std::shared_ptr<PortalPage> page;
    };

    // A beside window and the host tiled for it, kept until the beside window closes or is
    // placed again.
    struct Tiling {
        std::uint64_t number = 0;
        std::weak_ptr<PortalWindow> beside;
        std::weak_ptr<PortalWindow> host;
        WindowFrame before;
        WindowFrame tiled;
        support::Subscription willClose;
    };

    void prune();
    bool isLive(const Entry& entry) const;
    Entry* entryFor(WindowId id);
    void moveToFrontOfKeyOrder(WindowId id);
    std::optional<Front> frontWindow();
    void bringForward(PortalWindow& window);
    void openRequest(const std::optional<std::string>& path, bool asTab, bool beside);
    void placeBeside(const std::shared_ptr<PortalWindow>& host,
                     const std::shared_ptr<PortalWindow>& window);
    void besideWillClose(WindowId id, std::uint64_t number);

    WindowSystem& system_;
    support::Observable<std::optional<std::string>> pendingPath_;
    support::Observable<bool> paletteRequested_{false};
    std::optional<DockDrop::Plan> pendingFiles_;
    // In registration order: with no window in keyOrder_ showing, the first visible one here is
    // the front window.
    std::vector<std::pair<WindowId, Entry>> entries_;
    // Most recently key first.
    std::vector<WindowId> keyOrder_;
    std::map<Uuid, std::weak_ptr<PortalWindow>> tabHosts_;
    std::map<WindowId, Tiling> besideObservers_;
    std::uint64_t tilings_ = 0;
    const support::Logger log_{support::kAppSubsystem, "windows"};
};

} // namespace ostral
