#pragma once

#include <OstralAdmin/Views/LockView.h>
#include <OstralAdmin/Views/ShellEnvironment.h>
#include <OstralAdmin/Views/ShellWindow.h>
#include <OstralAdmin/Views/SignInView.h>
#include <OstralAdmin/Views/UpdateViews.h>
#include <OstralShellKit/PortalWindowRequest.h>
#include <OstralShellKit/ShellScreens.h>
#include <Support/GObjectPtr.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace ostral::views {

// The content of every shell window: a progress indicator while the shell starts, the sign-in
// or reconnecting screen, and once signed in the portal workspace, or the update-required screen
// while the running build is below the required version. Each screen is made anew
// when it is shown, so a sign-in form starts empty and a new sign-in loads the portal afresh.
// Main thread only.
class RootView {
public:
    RootView(ShellEnvironment& env, std::optional<PortalWindowRequest> request,
             std::weak_ptr<PortalWindow> host);
    RootView(const RootView&) = delete;
    RootView& operator=(const RootView&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }
    // The window's title: the selected sidebar item's, or "Ostral Admin" while locked or without
    // the portal.
    support::Observable<std::string>& title() noexcept { return title_; }
    ShellScreens::Screen screen() const noexcept { return screen_; }
    // The portal workspace while it shows.
    ShellWindow* shell() const noexcept { return shell_.get(); }
    // Puts the keyboard focus where a person would start typing.
    void focus();

private:
    void show(ShellScreens::Screen screen);
    // The screen for the current phase and required version.
    void showCurrent();
    // Lays the lock screen over the portal while the lock is locked, and takes it away after.
    void showLock();
    // The page's title, or the application's name while no page shows or the lock covers it.
    void showTitle();

    ShellEnvironment& env_;
    std::optional<PortalWindowRequest> request_;
    std::weak_ptr<PortalWindow> host_;
    support::GObjectPtr<GtkWidget> root_;
    ShellScreens::Screen screen_ = ShellScreens::Screen::progress;
    bool shown_ = false;
    GtkWidget* box_ = nullptr;
    GtkWidget* current_ = nullptr;
    std::unique_ptr<LockView> lockView_;
    support::Subscription lockObserver_;
    std::unique_ptr<SignInView> signIn_;
    std::unique_ptr<ReconnectingView> reconnecting_;
    std::unique_ptr<ShellWindow> shell_;
    std::unique_ptr<UpdateRequiredView> updateRequired_;
    support::Observable<std::string> title_{"Ostral Admin"};
    support::Subscription phaseObserver_;
    support::Subscription requiredObserver_;
    support::Subscription navObserver_;
};

} // namespace ostral::views
