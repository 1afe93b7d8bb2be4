#include <OstralAdmin/Updates/UpdateController.h>
#include <OstralAdmin/Views/UpdateViews.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralShellKit/UpdateScreens.h>

namespace ostral::views {

UpdateRequiredView::UpdateRequiredView(UpdateController& updates)
    : updates_(updates) {
    installShellStyle();
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    root_ = own(page);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(column), 40);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(column, TRUE);

    GtkWidget* symbol =
        gtk_image_new_from_icon_name("software-update-available-symbolic", GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(symbol), 44);
    addStyleClass(symbol, "ostral-accent");
    GtkWidget* title = gtk_label_new("Update required");
    addStyleClass(title, "ostral-title3");
    message_ = gtk_label_new("");
    gtk_label_set_justify(GTK_LABEL(message_), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message_), 60);
    addStyleClass(message_, "ostral-secondary");
    button_ = gtk_button_new_with_label("");
    addStyleClass(button_, "ostral-prominent");
    addStyleClass(button_, "ostral-large");
    caption_ = gtk_label_new("");
    addStyleClass(caption_, "ostral-caption");
    addStyleClass(caption_, "ostral-secondary");
    gtk_widget_set_no_show_all(caption_, TRUE);
    footer_ = gtk_label_new("");
    addStyleClass(footer_, "ostral-caption");
    addStyleClass(footer_, "ostral-secondary");

    for (GtkWidget* item : {symbol, title, message_, button_, caption_, footer_}) {
        gtk_widget_set_halign(item, GTK_ALIGN_CENTER);
        gtk_box_pack_start(GTK_BOX(column), item, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(page), column, TRUE, TRUE, 0);
    gtk_widget_show_all(page);

    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(button_, "clicked", [this](GtkButton*) {
            if (updates_.readyVersion().get()) {
                updates_.install();
            } else {
                updates_.checkNow();
            }
        }));
    auto shown = [this](const auto&) { show(); };
    observers_.push_back(updates_.readyVersion().observe(shown));
    observers_.push_back(updates_.enabled().observe(shown));
    observers_.push_back(updates_.requiredVersion().observe(shown));
    show();
}

void UpdateRequiredView::show() {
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
    g_object_set(row, "margin-start", 14, "margin-end", 14, "margin-top", 7, "margin-bottom", 7,
                 nullptr);
    GtkWidget* symbol = gtk_image_new_from_icon_name("software-update-available-symbolic",
                                                     GTK_ICON_SIZE_SMALL_TOOLBAR);
    addStyleClass(symbol, "ostral-accent");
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
    gtk_box_pack_end(GTK_BOX(row), relaunch, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), prompt, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), row, TRUE, TRUE, 0);
    gtk_widget_show_all(row);
    gtk_widget_set_no_show_all(bar, TRUE);

    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        relaunch, "clicked", [this](GtkButton*) { updates_.install(); }));
    observer_ = updates_.readyVersion().observe([this](const auto&) { show(); });
    show();
}

void UpdateReadyBar::show() {
    const auto bar = UpdateScreens::readyBar(updates_.readyVersion().get());
    if (bar) {
        gtk_label_set_text(GTK_LABEL(message_), bar->message.c_str());
    }
    gtk_widget_set_visible(root_.get(), bar.has_value());
}

} // namespace ostral::views
