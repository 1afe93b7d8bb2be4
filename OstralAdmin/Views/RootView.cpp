/*
 * Builds a GtkOverlay holding a vertical box, puts exactly one screen widget in that box, and
 * rebuilds it when the session phase or the required version changes. show() tears down whichever
 * view owned the previous widget and makes the new one, then calls showLock(), which lays a
 * LockView over the box only while the lock is locked and the portal shows. showLock() also calls
 * showTitle(), so the title follows each screen, navigation and lock change. Focus goes to the
 * lock view when there is one, otherwise to the current screen.
 */
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Updates/UpdateController.h>
#include <OstralAdmin/Views/RootView.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralAdmin/Workstation/IdleLock.h>

#include <utility>

namespace ostral::views {

RootView::RootView(ShellEnvironment& env, std::optional<PortalWindowRequest> request,
                   std::weak_ptr<PortalWindow> host)
    : env_(env)
    , request_(std::move(request))
    , host_(std::move(host)) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_hexpand(overlay, TRUE);
    gtk_widget_set_vexpand(overlay, TRUE);
    root_ = own(overlay);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(overlay), box_);
    gtk_widget_show_all(overlay);
    // Each phase change re-derives the screen; show() returns early when the screen is unchanged,
    // so repeated notifications do not rebuild the view.
    phaseObserver_ = env_.session.phase().observe([this](const Phase&) { showCurrent(); });
    if (env_.updates != nullptr) {
        requiredObserver_ = env_.updates->requiredVersion().observe(
            [this](const std::optional<ShellVersion>&) { showCurrent(); });
    }
    // Runs before the lock observer is subscribed; show() still calls showLock(), so a lock that
    // is already locked covers the portal from the start.
    showCurrent();
    if (env_.lock != nullptr) {
        lockObserver_ = env_.lock->locked().observe([this](bool) { showLock(); });
    }
}

void RootView::showLock() {
    // The lock covers only the portal. If the phase leaves the shell screen while the lock is
    // still locked, for example on sign-out, the overlay is removed and the sign-in screen takes
    // focus.
    const bool locked =
        env_.lock != nullptr && env_.lock->locked().get() && screen_ == ShellScreens::Screen::shell;
    if (locked && !lockView_) {
        lockView_ = std::make_unique<LockView>(*env_.lock, env_.session);
        gtk_overlay_add_overlay(GTK_OVERLAY(root_.get()), lockView_->widget());
        // Nothing reaches the portal underneath, the keyboard included.
        gtk_widget_set_sensitive(box_, FALSE);
        lockView_->focus();
    } else if (!locked && lockView_) {
        // The widget is taken out of the overlay before the LockView that made it is destroyed.
        gtk_container_remove(GTK_CONTAINER(root_.get()), lockView_->widget());
        lockView_.reset();
        gtk_widget_set_sensitive(box_, TRUE);
        focus();
    }
    showTitle();
}

void RootView::showTitle() {
    // A locked window says nothing of the page under the lock, in its title or its tab.
    title_.set(shell_ && !lockView_ ? shell_->nav().get().title() : std::string("Ostral Admin"));
}

void RootView::showCurrent() {
    const bool updateRequired =
        env_.updates != nullptr && env_.updates->requiredVersion().get().has_value();
    show(ShellScreens::screen(env_.session.phase().get(), updateRequired));
}

void RootView::show(ShellScreens::Screen screen) {
    // shown_ makes the first call build a screen even when it equals the default screen_, which is
    // progress.
    if (shown_ && screen == screen_) {
        return;
    }
    shown_ = true;
    screen_ = screen;
    // The old widget leaves the box before the views that made it are reset below.
    if (current_ != nullptr) {
        gtk_container_remove(GTK_CONTAINER(box_), current_);
        current_ = nullptr;
    }
    // Dropped before shell_ is reset, so no title update can reach a destroyed ShellWindow.
    navObserver_.unsubscribe();
    signIn_.reset();
    reconnecting_.reset();
    shell_.reset();
    updateRequired_.reset();

    switch (screen) {
    case ShellScreens::Screen::updateRequired:
        if (env_.updates != nullptr) {
            updateRequired_ = std::make_unique<UpdateRequiredView>(*env_.updates);
            current_ = updateRequired_->widget();
            break;
        }
        // Without an updates controller the update-required screen cannot be built, so a spinner
        // shows instead.
        [[fallthrough]];
    case ShellScreens::Screen::progress: {
        GtkWidget* spinner = gtk_spinner_new();
        gtk_spinner_start(GTK_SPINNER(spinner));
        gtk_widget_set_size_request(spinner, 32, 32);
        gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
        current_ = spinner;
        break;
    }
    case ShellScreens::Screen::signIn:
        signIn_ = std::make_unique<SignInView>(env_.session);
        current_ = signIn_->widget();
        break;
    case ShellScreens::Screen::reconnecting:
        reconnecting_ = std::make_unique<ReconnectingView>(env_.session);
        current_ = reconnecting_->widget();
        break;
    case ShellScreens::Screen::shell:
        shell_ = std::make_unique<ShellWindow>(env_, request_, host_);
        current_ = shell_->widget();
        break;
    }
    gtk_box_pack_start(GTK_BOX(box_), current_, TRUE, TRUE, 0);
    gtk_widget_show(current_);
    // The title now follows the new portal's sidebar selection.
    if (shell_) {
        navObserver_ =
            shell_->nav().observeAndCall([this](const ShellNavigation&) { showTitle(); });
    }
    // Shows the title too.
    showLock();
    // When the lock is up, showLock() has already put focus on the lock view.
    if (!lockView_) {
        focus();
    }
}

void RootView::focus() {
    if (lockView_) {
        lockView_->focus();
    } else if (signIn_) {
        signIn_->focus();
    } else if (shell_) {
        shell_->focusPage();
    } else if (updateRequired_) {
        updateRequired_->focus();
    }
}

} // namespace ostral::views
