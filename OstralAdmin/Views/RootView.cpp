#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Views/RootView.h>
#include <OstralAdmin/Views/Widgets.h>

#include <utility>

namespace ostral::views {

RootView::RootView(ShellEnvironment& env, std::optional<PortalWindowRequest> request,
                   std::weak_ptr<PortalWindow> host)
    : env_(env)
    , request_(std::move(request))
    , host_(std::move(host)) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);
    root_ = own(box);
    gtk_widget_show(box);
    phaseObserver_ = env_.session.phase().observeAndCall([this](const Phase& phase) {
        // The update floor comes with the updater; until then no version is required.
        show(ShellScreens::screen(phase, false));
    });
}

void RootView::show(ShellScreens::Screen screen) {
    if (shown_ && screen == screen_) {
        return;
    }
    shown_ = true;
    screen_ = screen;
    if (current_ != nullptr) {
        gtk_container_remove(GTK_CONTAINER(root_.get()), current_);
        current_ = nullptr;
    }
    navObserver_.unsubscribe();
    signIn_.reset();
    reconnecting_.reset();
    shell_.reset();

    switch (screen) {
    case ShellScreens::Screen::progress:
    case ShellScreens::Screen::updateRequired: {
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
    gtk_box_pack_start(GTK_BOX(root_.get()), current_, TRUE, TRUE, 0);
    gtk_widget_show(current_);
    if (shell_) {
        navObserver_ = shell_->nav().observeAndCall(
            [this](const ShellNavigation& nav) { title_.set(nav.title()); });
    } else {
        title_.set("Ostral Admin");
    }
    focus();
}

void RootView::focus() {
    if (signIn_) {
        signIn_->focus();
    } else if (shell_) {
        shell_->focusPage();
    }
}

} // namespace ostral::views
