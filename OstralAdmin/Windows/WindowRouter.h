#pragma once

#include <OstralAdmin/Calls/PortalTabOpener.h>
#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralShellKit/DockDrop.h>
#include <OstralShellKit/PortalWindowRequest.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Signal.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
    // ... implementation's own
};

} // namespace ostral
