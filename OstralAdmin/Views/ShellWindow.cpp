/*
 * Builds one portal workspace: a toolbar with back, forward and reload buttons, a sidebar, and a
 * detail overlay that holds the web controller's widget, with an error card and, when an update
 * source exists, an update bar layered above it. The constructor lays out the widgets and then
 * calls createController. That method picks the start URL, makes the controller, and wires its
 * load states, bridge commands and window requests. It also follows the session token and the ring
 * state, so the page hears only real changes. Registration with the router waits for an idle
 * callback, which the destructor cancels if it is still pending before it drops the subscriptions.
 */
#include <OstralAdmin/Calls/CallCenter.h>
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Views/ShellWindow.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralAdmin/Web/PortalWebController.h>
#include <OstralAdmin/Windows/WindowRouter.h>
#include <OstralAdmin/Workstation/LockHold.h>

#include <utility>

namespace ostral::views {

namespace {

// Starting position of the paned divider, in pixels, so the sidebar opens this wide.
constexpr int kSidebarWidth = 220;

// Flat, unfocusable icon button for the toolbar: with focus off, a click does not pull keyboard
// focus away from the page.
GtkWidget* makeToolButton(const char* icon, const char* help) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, help);
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

// The session's access token, or nothing when there is no session; the session observer compares
// these so a session change that keeps the same token is not passed to the page.
std::optional<std::string> accessToken(const std::optional<supabase::Session>& session) {
    if (!session) {
        return std::nullopt;
    }
    return session->accessToken;
}

} // namespace

ShellWindow::ShellWindow(ShellEnvironment& env, std::optional<PortalWindowRequest> request,
                         std::weak_ptr<PortalWindow> host)
    : env_(env)
    , request_(std::move(request))
    , host_(std::move(host)) {
    installShellStyle();
    GtkWidget* toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
    gtk_container_set_border_width(GTK_CONTAINER(toolbar), 4);
    back_ = makeToolButton("go-previous-symbolic", "Back");
    forward_ = makeToolButton("go-next-symbolic", "Forward");
    GtkWidget* reloadButton = makeToolButton("view-refresh-symbolic", "Reload");
    for (GtkWidget* button : {back_, forward_, reloadButton}) {
        gtk_box_pack_start(GTK_BOX(toolbar), button, FALSE, FALSE, 0);
    }
    // Each button forwards to the matching member, which does nothing while no controller exists.
    signals_.push_back(support::connectSignal<void(GtkButton*)>(back_, "clicked",
                                                                [this](GtkButton*) { goBack(); }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        forward_, "clicked", [this](GtkButton*) { goForward(); }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(reloadButton, "clicked",
                                                                [this](GtkButton*) { reload(); }));

    // The sidebar reads nav_ and hands chosen paths to the controller; a pick made before
    // createController has run is dropped.
    sidebar_ = std::make_unique<SidebarView>(nav_, [this](const std::string& path) {
        if (controller_) {
            controller_->navigate(path);
        }
    });

    // The overlay's main child is the controller's widget, added in createController; the error
    // card and the update bar float above it.
    detail_ = gtk_overlay_new();
    gtk_widget_set_hexpand(detail_, TRUE);
    gtk_widget_set_vexpand(detail_, TRUE);

    errorLabel_ = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(errorLabel_), TRUE);
    gtk_label_set_justify(GTK_LABEL(errorLabel_), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(errorLabel_), 48);
    GtkWidget* retry = gtk_button_new_with_label("Try Again");
    gtk_widget_set_halign(retry, GTK_ALIGN_CENTER);
    errorCard_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    addStyleClass(errorCard_, "ostral-error-card");
    gtk_widget_set_halign(errorCard_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(errorCard_, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(errorCard_), errorLabel_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(errorCard_), retry, FALSE, FALSE, 0);
    // no_show_all keeps the show_all at the end of the constructor from revealing the card; its
    // label and button are shown here so that only the card's own visibility, set in
    // showLoadError, decides whether it appears.
    gtk_widget_set_no_show_all(errorCard_, TRUE);
    gtk_widget_show(errorLabel_);
    gtk_widget_show(retry);
    gtk_overlay_add_overlay(GTK_OVERLAY(detail_), errorCard_);
    // Try Again hides the card before reloading; a new failure shows it again through loadStates.
    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(retry, "clicked", [this](GtkButton*) {
            showLoadError(std::nullopt);
            reload();
        }));

    // Along the top of the page while a downloaded update waits.
    if (env_.updates != nullptr) {
        // Made only when an update source exists; the START alignment keeps the bar from
        // stretching over the whole page.
        readyBar_ = std::make_unique<UpdateReadyBar>(*env_.updates);
        gtk_widget_set_valign(readyBar_->widget(), GTK_ALIGN_START);
        gtk_overlay_add_overlay(GTK_OVERLAY(detail_), readyBar_->widget());
    }

    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    // The sidebar side neither resizes nor shrinks below its request, while the detail side takes
    // any extra width.
    gtk_paned_pack1(GTK_PANED(paned), sidebar_->widget(), FALSE, FALSE);
    gtk_paned_pack2(GTK_PANED(paned), detail_, TRUE, FALSE);
    gtk_paned_set_position(GTK_PANED(paned), kSidebarWidth);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), toolbar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                       0);
    gtk_box_pack_start(GTK_BOX(box), paned, TRUE, TRUE, 0);
    root_ = own(box);

    // The controller comes after detail_ exists, because its widget is added there; show_all then
    // shows it along with the rest.
    createController();
    gtk_widget_show_all(root_.get());
}

ShellWindow::~ShellWindow() {
    // The idle callback resets registerSource_ to 0 when it runs, so only a registration still
    // pending is removed here; otherwise it would later run on a destroyed view.
    if (registerSource_ != 0) {
        g_source_remove(registerSource_);
    }
    // The web view leaves with the window; the controller may outlive this view for a moment
    // (a task of its own), but it no longer reaches the window's state.
    subscriptions_.clear();
    // commands_ goes after the subscriptions, because the commands subscription dispatches into
    // it.
    commands_.reset();
}

void ShellWindow::createController() {
    // Runs once; a second call is a no-op.
    if (controller_) {
        return;
    }
    std::string startURL;
    // A request's path is resolved against the portal URL; when it does not resolve, or there is
    // no request, the start URL is whatever consumePendingURL returns for the portal URL.
    if (request_) {
        std::optional<std::string> resolved = resolvePortalURL(env_.portalURL, request_->path);
        startURL = resolved ? *resolved : env_.router.consumePendingURL(env_.portalURL);
    } else {
        startURL = env_.router.consumePendingURL(env_.portalURL);
    }
    controller_ = env_.makeController(startURL);
    // Seeded here so the session and ring observers below pass on only changes made after the
    // controller exists.
    lastAccessToken_ = accessToken(env_.session.session().get());
    ringActive_ = env_.calls.desktopRings();

    gtk_container_add(GTK_CONTAINER(detail_), controller_->widget());
    gtk_widget_set_hexpand(controller_->widget(), TRUE);
    gtk_widget_set_vexpand(controller_->widget(), TRUE);

    // ShellCommands shares the controller and nav_, and must exist before the commands
    // subscription that dispatches to it.
    commands_ = std::make_unique<ShellCommands>(env_.commands, nav_, controller_);
    subscriptions_.push_back(controller_->loadStates().connect(
        [this](const std::optional<std::string>& message) { showLoadError(message); }));
    subscriptions_.push_back(controller_->commands().connect(
        [this](const BridgeCommand& command) { commands_->dispatch(command); }));
    subscriptions_.push_back(
        controller_->openWindowRequests().connect([this](const std::string& path, bool asTab) {
            // path and asTab are copied and the router is captured by reference, so the open can
            // run later under the hold.
            auto open = [&router = env_.router, path, asTab] {
                if (asTab) {
                    router.openTab(path);
                } else {
                    router.openWindow(path);
                }
            };
            // With a hold, the open goes through its run with a label; otherwise the tab or window
            // opens at once.
            if (env_.commands.hold != nullptr) {
                env_.commands.hold->run(asTab ? "open tab" : "open window", std::move(open));
            } else {
                open();
            }
        }));
    subscriptions_.push_back(
        env_.session.session().observe([this](const std::optional<supabase::Session>& session) {
            std::optional<std::string> token = accessToken(session);
            // Equal tokens, including both absent, leave nothing for the page to learn; for
            // example, a session with no token observed twice sends nothing.
            if (token == lastAccessToken_) {
                return;
            }
            lastAccessToken_ = std::move(token);
            controller_->updateSession(session);
        }));
    // Any of these four inputs can change the ring outcome; each one only makes followRing re-read
    // desktopRings.
    subscriptions_.push_back(
        env_.calls.config().observe([this](const ShellConfig&) { followRing(); }));
    subscriptions_.push_back(env_.calls.prefs().observe(
        [this](const std::optional<StaffShellPrefs>&) { followRing(); }));
    subscriptions_.push_back(
        env_.calls.userId().observe([this](const std::optional<Uuid>&) { followRing(); }));
    subscriptions_.push_back(
        env_.calls.receivingState().observe([this](const ReceivingState&) { followRing(); }));

    registerLater();

    // Only a workspace made without a request takes the router's palette request and pending
    // files; the palette flag is reset before the palette opens, so it fires once.
    if (!request_) {
        if (env_.router.paletteRequested().get()) {
            env_.router.paletteRequested().set(false);
            controller_->openPalette();
        }
        if (std::optional<DockDrop::Plan> files = env_.router.takePendingFiles()) {
            controller_->deliverFiles(std::move(*files));
        }
    }
}

// The window registers once both its controller and its hosting window are known; the host is
// known from the start here, and the registration waits for the main loop so that the window
// is in its notebook and shown by then.
void ShellWindow::registerLater() {
    // this is passed with no destroy notify, so the destructor's removal of a pending source is
    // what keeps the callback off a dead view. The callback resets registerSource_ first; if the
    // host is gone by then, nothing is registered.
    registerSource_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<ShellWindow*>(data);
            self->registerSource_ = 0;
            if (auto host = self->host_.lock()) {
                self->env_.router.registerWindow(host, self->controller_, self->request_);
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void ShellWindow::showLoadError(const std::optional<std::string>& message) {
    // A message shows the card with that text; nullopt empties the label and hides the card.
    gtk_label_set_text(GTK_LABEL(errorLabel_), message.value_or("").c_str());
    gtk_widget_set_visible(errorCard_, message.has_value());
}

void ShellWindow::followRing() {
    // Only a change in desktopRings reaches the controller; ringActive_ holds the value last sent,
    // seeded in createController.
    const bool rings = env_.calls.desktopRings();
    if (rings == ringActive_) {
        return;
    }
    ringActive_ = rings;
    controller_->setRingActive(rings);
}

void ShellWindow::goBack() {
    if (controller_) {
        webkit_web_view_go_back(controller_->webView());
    }
}

void ShellWindow::goForward() {
    if (controller_) {
        webkit_web_view_go_forward(controller_->webView());
    }
}

void ShellWindow::reload() {
    if (controller_) {
        webkit_web_view_reload(controller_->webView());
    }
}

void ShellWindow::selectItem(std::size_t index) {
    // index is zero-based; an index past the end, for example 5 with three items, is ignored, as
    // is any pick before the controller exists.
    const auto& items = nav_.get().items;
    if (!controller_ || index >= items.size()) {
        return;
    }
    controller_->navigate(items[index].path);
}

void ShellWindow::focusPage() {
    if (controller_) {
        gtk_widget_grab_focus(controller_->widget());
    }
}

} // namespace ostral::views
