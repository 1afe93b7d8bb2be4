/*
 * Builds the lock page once and keeps it in step with the idle lock. show rereads the lock's
 * unlocking flag and last error, then sets the button's label and sensitivity, the focus and the
 * error label from them. It runs at construction and again on every change of either observable.
 * unlock hands the typed password to the lock as a spawned task and empties the field at once,
 * while Sign Out spawns the session's sign-out task. The signal connections and subscriptions are
 * kept in member vectors, so they last as long as the view.
 */
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Views/LockView.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralAdmin/Workstation/IdleLock.h>

#include <string>

namespace ostral::views {

LockView::LockView(IdleLock& lock, SessionController& session)
    : lock_(lock)
    , session_(session) {
    installShellStyle();
    GtkWidget* symbol = makeSymbol("system-lock-screen-symbolic", 40, "ostral-secondary");
    GtkWidget* title = gtk_label_new("Ostral Admin is locked");
    addStyleClass(title, "ostral-title3");
    GtkWidget* note = gtk_label_new("Calls still ring while it's locked.");
    addStyleClass(note, "ostral-callout");
    addStyleClass(note, "ostral-secondary");
    password_ = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password_), FALSE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(password_), "Password");
    gtk_widget_set_size_request(password_, 220, -1);
    button_ = gtk_button_new_with_label("Unlock");
    gtk_widget_set_size_request(button_, 220, -1);
    addStyleClass(button_, "ostral-prominent");
    addStyleClass(button_, "ostral-large");
    error_ = gtk_label_new("");
    addStyleClass(error_, "ostral-callout");
    addStyleClass(error_, "ostral-error");
    // With no-show-all set, a show-all on the page cannot reveal the empty error label; only show
    // decides whether it is visible.
    gtk_widget_set_no_show_all(error_, TRUE);
    GtkWidget* signOut = gtk_button_new_with_label("Sign Out");
    gtk_button_set_relief(GTK_BUTTON(signOut), GTK_RELIEF_NONE);
    gtk_widget_set_margin_top(signOut, 6);

    root_ = own(makeCenteredPage({symbol, title, note, password_, button_, error_, signOut},
                                 "ostral-lock"));

    signals_.push_back(support::connectSignal<void(GtkButton*)>(button_, "clicked",
                                                                [this](GtkButton*) { unlock(); }));
    signals_.push_back(support::connectSignal<void(GtkEntry*)>(password_, "activate",
                                                               [this](GtkEntry*) { unlock(); }));
    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(signOut, "clicked", [this](GtkButton*) {
            // Sign Out goes straight to the session without a password and stays usable even while
            // an unlock is under way.
            support::spawn(session_.weak_from_this(), session_.signOut());
        }));
    // One handler serves both observables and ignores the values passed to it: show rereads both,
    // so the order in which they change does not matter.
    auto shown = [this](const auto&) { show(); };
    observers_.push_back(lock_.unlocking().observe(shown));
    observers_.push_back(lock_.lastError().observe(shown));
    show();
}

void LockView::show() {
    // For example, after Enter the button reads "Unlocking…" and both the button and the field are
    // disabled; when the attempt ends with an error, both come back and the message appears under
    // them.
    const bool unlocking = lock_.unlocking().get();
    gtk_button_set_label(GTK_BUTTON(button_), unlocking ? "Unlocking…" : "Unlock");
    gtk_widget_set_sensitive(button_, !unlocking);
    gtk_widget_set_sensitive(password_, !unlocking);
    if (!unlocking) {
        // The field lost the keyboard while it was disabled; the person types the next try.
        focus();
    }
    const auto& message = lock_.lastError().get();
    // When there is no error, the text is cleared and the label hidden; an error that is present
    // is shown even if its text is empty.
    gtk_label_set_text(GTK_LABEL(error_), message.value_or("").c_str());
    gtk_widget_set_visible(error_, message.has_value());
}

void LockView::unlock() {
    // Both the button and Enter lead here, so a second attempt while one is running is refused
    // even if a widget is still enabled.
    if (lock_.unlocking().get()) {
        return;
    }
    // gtk_entry_get_text returns the entry's own buffer, so the password is copied before the
    // field is cleared; the field is empty as soon as the attempt starts.
    std::string secret = gtk_entry_get_text(GTK_ENTRY(password_));
    gtk_entry_set_text(GTK_ENTRY(password_), "");
    support::spawn(lock_.weak_from_this(), lock_.unlock(std::move(secret)));
}

void LockView::focus() {
    gtk_widget_grab_focus(password_);
}

} // namespace ostral::views
