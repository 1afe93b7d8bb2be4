#pragma once

#include <OstralAdmin/Views/ShellEnvironment.h>
#include <OstralAdmin/Views/SidebarView.h>
#include <OstralAdmin/Views/UpdateViews.h>
#include <OstralAdmin/Windows/PortalWindow.h>
#include <OstralAdmin/Windows/ShellCommands.h>
#include <OstralShellKit/PortalWindowRequest.h>
#include <OstralShellKit/ShellNavigation.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Signal.h>

#include <gtk/gtk.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral::views {

// The portal workspace of one window: the sidebar the page fills, the page's web view with the
// error card over it, and the toolbar. It makes the window's web controller when it is made,
// carries out the page's commands, keeps the page in step with the session and the ring, and
// registers the window with the router. Main thread only.
class ShellWindow {
public:
    ShellWindow(ShellEnvironment& env, std::optional<PortalWindowRequest> request,
                std::weak_ptr<PortalWindow> host);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }
    support::Observable<ShellNavigation>& nav() noexcept { return nav_; }

    void goBack();
    void goForward();
    void reload();
    // Ctrl+1 … Ctrl+9: the item at `index` in the page's order.
    void selectItem(std::size_t index);
    // Moves the keyboard focus into the page.
    void focusPage();

private:
    void createController();
    void registerLater();
    void showLoadError(const std::optional<std::string>& message);
    void followRing();

    ShellEnvironment& env_;
    std::optional<PortalWindowRequest> request_;
    std::weak_ptr<PortalWindow> host_;
    support::Observable<ShellNavigation> nav_;
    std::shared_ptr<PortalWebController> controller_;
    std::unique_ptr<ShellCommands> commands_;
    std::unique_ptr<SidebarView> sidebar_;
    std::unique_ptr<UpdateReadyBar> readyBar_;
    support::GObjectPtr<GtkWidget> root_;
    GtkWidget* detail_ = nullptr;
    GtkWidget* errorCard_ = nullptr;
    GtkWidget* errorLabel_ = nullptr;
    GtkWidget* back_ = nullptr;
    GtkWidget* forward_ = nullptr;
    std::optional<std::string> lastAccessToken_;
    bool ringActive_ = false;
    guint registerSource_ = 0;
    std::vector<support::SignalConnection> signals_;
    std::vector<support::Subscription> subscriptions_;
    support::Logger log_{support::kAppSubsystem, "windows"};
};

} // namespace ostral::views
