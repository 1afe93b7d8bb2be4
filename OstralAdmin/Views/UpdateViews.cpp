/*
 * Provides three update views driven by UpdateController and Updater observables, each handing its
 * decisions to UpdateScreens and applying the result to its widgets. UpdateRequiredView and
 * UpdateReadyBar redraw through show whenever an observed value changes, and once during
 * construction because observe does not call back immediately. UpdateCheckWindow is a toplevel
 * that hides instead of closing and follows Updater::userCheck. It comes forward only when a check
 * enters the checking stage. Its destructor drops the subscription and the signals before
 * destroying the window, so no handler runs against a destroyed window.
 */
#include <OstralAdmin/Platform/Updater.h>
#include <OstralAdmin/Updates/UpdateController.h>
#include <OstralAdmin/Views/UpdateViews.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralShellKit/UpdateScreens.h>

namespace ostral::views {

UpdateRequiredView::UpdateRequiredView(UpdateController& updates)
    : updates_(updates) {
    installShellStyle();
    GtkWidget* symbol = makeSymbol("software-update-available-symbolic", 44, "ostral-accent");
    GtkWidget* title = gtk_label_new("Update required");
    addStyleClass(title, "ostral-title3");
    message_ = gtk_label_new("");
    gtk_label_set_justify(GTK_LABEL(message_), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
    // Wrapping with a limit of 60 characters keeps a long message from widening the centred
    // column.
    gtk_label_set_max_width_chars(GTK_LABEL(message_), 60);
    addStyleClass(message_, "ostral-secondary");
    button_ = gtk_button_new_with_label("");
    addStyleClass(button_, "ostral-prominent");
    addStyleClass(button_, "ostral-large");
    caption_ = gtk_label_new("");
    addStyleClass(caption_, "ostral-caption");
    addStyleClass(caption_, "ostral-secondary");
    // makeCenteredPage calls show_all, and this keeps the caption out of it; show toggles the
    // caption afterwards.
    gtk_widget_set_no_show_all(caption_, TRUE);
    footer_ = gtk_label_new("");
    addStyleClass(footer_, "ostral-caption");
    addStyleClass(footer_, "ostral-secondary");

    // makeCenteredPage centres every item horizontally, in the order given, and shows them all.
    root_ = own(makeCenteredPage({symbol, title, message_, button_, caption_, footer_}));

    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(button_, "clicked", [this](GtkButton*) {
            // With a ready version present, the button installs it; otherwise it starts a new
            // check.
            if (updates_.readyVersion().get()) {
                updates_.install();
            } else {
                updates_.checkNow();
            }
        }));
    // One generic lambda serves three observables of different value types. It ignores the value,
    // because show re-reads all three.
    auto shown = [this](const auto&) { show(); };
    observers_.push_back(updates_.readyVersion().observe(shown));
    observers_.push_back(updates_.enabled().observe(shown));
    observers_.push_back(updates_.requiredVersion().observe(shown));
    show();
}

void UpdateRequiredView::show() {
    // A missing required version is passed on as a default-constructed ShellVersion.
    const auto screen = UpdateScreens::required(
        updates_.requiredVersion().get().value_or(ShellVersion{}), updates_.versionText(),
        updates_.readyVersion().get(), updates_.enabled().get());
    gtk_label_set_text(GTK_LABEL(message_), screen.message.c_str());
    gtk_button_set_label(GTK_BUTTON(button_), screen.button.c_str());
    gtk_widget_set_sensitive(button_, screen.buttonEnabled);
    gtk_label_set_text(GTK_LABEL(caption_), screen.caption.value_or("").c_str());
    gtk_widget_set_visible(caption_, screen.caption.has_value());
    gtk_label_set_text(GTK_LABEL(footer_), screen.footer.c_str());
}

// can_default is set here rather than at construction, so the button becomes the default only when
// the view is focused.
void UpdateRequiredView::focus() {
    // Return presses the button, as the window's default action.
    gtk_widget_set_can_default(button_, TRUE);
    gtk_widget_grab_default(button_);
    gtk_widget_grab_focus(button_);
}

UpdateReadyBar::UpdateReadyBar(UpdateController& updates)
    : updates_(updates) {
    installShellStyle();
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    addStyleClass(bar, "ostral-ready-bar");
    root_ = own(bar);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    // The property list passed to g_object_set must end with nullptr.
    g_object_set(row, "margin-start", 14, "margin-end", 14, "margin-top", 7, "margin-bottom", 7,
                 nullptr);
    GtkWidget* symbol = gtk_image_new_from_icon_name("software-update-available-symbolic",
                                                     GTK_ICON_SIZE_SMALL_TOOLBAR);
    addStyleClass(symbol, "ostral-accent");
    // Only the prompt and the button text are taken from this result; show fills in the message
    // each time.
    const auto texts = *UpdateScreens::readyBar("");
    message_ = gtk_label_new("");
    addStyleClass(message_, "ostral-callout");
    GtkWidget* prompt = gtk_label_new(texts.prompt.c_str());
    addStyleClass(prompt, "ostral-callout");
    addStyleClass(prompt, "ostral-secondary");
    GtkWidget* relaunch = gtk_button_new_with_label(texts.button.c_str());
    addStyleClass(relaunch, "ostral-prominent");
    gtk_box_pack_start(GTK_BOX(row), symbol, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), message_, FALSE, FALSE, 0);
    // pack_end places the first widget packed at the far right, so Relaunch ends up rightmost with
    // the prompt to its left.
    gtk_box_pack_end(GTK_BOX(row), relaunch, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), prompt, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), row, TRUE, TRUE, 0);
    gtk_widget_show_all(row);
    // Applied after the row is shown, so a show_all on any ancestor leaves the bar hidden; only
    // show sets its visibility.
    gtk_widget_set_no_show_all(bar, TRUE);

    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        relaunch, "clicked", [this](GtkButton*) { updates_.install(); }));
    observer_ = updates_.readyVersion().observe([this](const auto&) { show(); });
    show();
}

void UpdateReadyBar::show() {
    const auto bar = UpdateScreens::readyBar(updates_.readyVersion().get());
    // With no bar, the old message is left in place but hidden along with the bar.
    if (bar) {
        gtk_label_set_text(GTK_LABEL(message_), bar->message.c_str());
    }
    gtk_widget_set_visible(root_.get(), bar.has_value());
}

// The window is not shown here; it first appears when a check reaches the checking stage.
UpdateCheckWindow::UpdateCheckWindow(Updater& updater, UpdateController& updates)
    : updater_(updater)
    , updates_(updates) {
    installShellStyle();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = own(window);
    gtk_window_set_title(GTK_WINDOW(window), "Software Update");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 380, -1);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(column), 20);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    spinner_ = gtk_spinner_new();
    // The spinner and Relaunch stay out of show_all below; show sets their visibility for each
    // stage.
    gtk_widget_set_no_show_all(spinner_, TRUE);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    message_ = makeLabel("", "ostral-semibold");
    detail_ = makeLabel("", "ostral-secondary");
    gtk_label_set_max_width_chars(GTK_LABEL(detail_), 48);
    gtk_box_pack_start(GTK_BOX(texts), message_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), detail_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), spinner_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    close_ = gtk_button_new_with_label("OK");
    relaunch_ = gtk_button_new_with_label("Relaunch");
    addStyleClass(relaunch_, "ostral-prominent");
    gtk_widget_set_no_show_all(relaunch_, TRUE);
    gtk_box_pack_start(GTK_BOX(buttons), close_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), relaunch_, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    gtk_widget_show_all(column);

    // Returning TRUE stops the default destroy, so closing only hides the window and the member
    // pointers stay valid for later checks.
    signals_.push_back(support::connectSignal<gboolean(GtkWidget*, GdkEvent*)>(
        window, "delete-event", [](GtkWidget* widget, GdkEvent*) {
            gtk_widget_hide(widget);
            return gboolean(TRUE);
        }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        close_, "clicked", [this](GtkButton*) { gtk_widget_hide(window_.get()); }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        relaunch_, "clicked", [this](GtkButton*) { updates_.install(); }));
    // present is true only for the checking stage, so the window is raised once when a check
    // starts. Later stages update its content without raising a window the person has hidden.
    observer_ = updater_.userCheck().observe([this](const Updater::UserCheck& check) {
        show(check.stage == Updater::UserCheck::Stage::checking);
    });
}

UpdateCheckWindow::~UpdateCheckWindow() {
    observer_.unsubscribe();
    signals_.clear();
    gtk_widget_destroy(window_.get());
}

void UpdateCheckWindow::show(bool present) {
    using Stage = Updater::UserCheck::Stage;
    const Updater::UserCheck& check = updater_.userCheck().get();
    // An idle check changes nothing; the window keeps its last content.
    if (check.stage == Stage::idle) {
        return;
    }
    // Maps the Updater stage to the screen stage. Idle and checking both fall through to checking,
    // though idle has already returned above.
    const auto stage = [&check] {
        switch (check.stage) {
        case Stage::upToDate:
            return UpdateScreens::CheckStage::upToDate;
        case Stage::downloading:
            return UpdateScreens::CheckStage::downloading;
        case Stage::ready:
            return UpdateScreens::CheckStage::ready;
        case Stage::failed:
            return UpdateScreens::CheckStage::failed;
        case Stage::idle:
        case Stage::checking:
            break;
        }
        return UpdateScreens::CheckStage::checking;
    }();
    const auto model = UpdateScreens::checkWindow(stage, check.detail, updates_.versionText());
    gtk_label_set_text(GTK_LABEL(message_), model.message.c_str());
    gtk_label_set_text(GTK_LABEL(detail_), model.detail.c_str());
    // The detail line takes no space when its text is empty.
    gtk_widget_set_visible(detail_, !model.detail.empty());
    gtk_widget_set_visible(spinner_, model.spinner);
    if (model.spinner) {
        gtk_spinner_start(GTK_SPINNER(spinner_));
    } else {
        gtk_spinner_stop(GTK_SPINNER(spinner_));
    }
    gtk_button_set_label(GTK_BUTTON(close_), model.close.c_str());
    // Relaunch is shown only when the model carries a relaunch value.
    gtk_widget_set_visible(relaunch_, model.relaunch.has_value());
    if (present) {
        gtk_window_present(GTK_WINDOW(window_.get()));
    }
}

} // namespace ostral::views
