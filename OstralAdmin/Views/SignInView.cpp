/*
 * Builds the sign-in and reconnecting screens, each a centred card inside the brand frame, and
 * connects them to SessionController. SignInView passes the entries' text and the session's
 * isWorking state through ShellScreens::signInForm, which decides the button's label and whether
 * it is enabled. refresh reruns on every keystroke and whenever loginError or isWorking changes.
 * submit asks the same form whether it may proceed before spawning session_.signIn.
 * ReconnectingView only offers Sign Out and Try Again, spawning those session tasks in the same
 * way.
 */
#include <OstralAdmin/Session/SessionController.h>
#include <OstralAdmin/Views/SignInView.h>
#include <OstralAdmin/Views/Widgets.h>
#include <OstralShellKit/ShellScreens.h>
#include <Support/Task.h>

#include <string>

namespace ostral::views {

namespace {

constexpr int kCardWidth = 360;
// Gap in pixels between the card's children.
constexpr int kSpacing = 14;

// Vertical by default and centred on both axes, so the card stays in the middle of the brand frame
// however large the window is.
GtkWidget* makeCard(GtkOrientation orientation = GTK_ORIENTATION_VERTICAL) {
    GtkWidget* card = gtk_box_new(orientation, kSpacing);
    addStyleClass(card, "ostral-card");
    // The style sheet pads the card by 28 px on every side.
    gtk_widget_set_size_request(card, kCardWidth, -1);
    gtk_widget_set_halign(card, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(card, GTK_ALIGN_CENTER);
    return card;
}

// Through the style sheet, the two classes give a blue background, white text, and a minimum
// height of 34 px.
GtkWidget* makeProminentButton(const char* label) {
    GtkWidget* button = gtk_button_new_with_label(label);
    addStyleClass(button, "ostral-prominent");
    addStyleClass(button, "ostral-large");
    return button;
}

} // namespace

// installShellStyle is called first because the frame and the card rely on its classes. The event
// box expands both ways, so the brand background fills the whole window.
support::GObjectPtr<GtkWidget> makeBrandFrame(GtkWidget* card) {
    installShellStyle();
    GtkWidget* background = gtk_event_box_new();
    addStyleClass(background, "ostral-brand");
    gtk_widget_set_hexpand(background, TRUE);
    gtk_widget_set_vexpand(background, TRUE);
    gtk_container_add(GTK_CONTAINER(background), card);
    return own(background);
}

SignInView::SignInView(SessionController& session)
    : session_(session) {
    GtkWidget* card = makeCard();
    GtkWidget* title = makeLabel("Ostral Admin", "ostral-title");
    GtkWidget* subtitle = makeLabel("Sign in with your Ostral staff account.", "ostral-secondary");

    email_ = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(email_), "Email");
    gtk_entry_set_input_purpose(GTK_ENTRY(email_), GTK_INPUT_PURPOSE_EMAIL);
    // Return here must not trigger a default button; the activate handler below moves focus to the
    // password field instead.
    gtk_entry_set_activates_default(GTK_ENTRY(email_), FALSE);

    password_ = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(password_), "Password");
    gtk_entry_set_visibility(GTK_ENTRY(password_), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password_), GTK_INPUT_PURPOSE_PASSWORD);

    error_ = makeLabel("", "ostral-error");
    addStyleClass(error_, "ostral-callout");
    // Hidden from show_all at the end of the constructor; refresh shows it only while the session
    // holds a message.
    gtk_widget_set_no_show_all(error_, TRUE);

    button_ = makeProminentButton("Sign In");
    gtk_widget_set_hexpand(button_, TRUE);
    // Lets the window make the button its default widget.
    gtk_widget_set_can_default(button_, TRUE);

    for (GtkWidget* child : {title, subtitle, email_, password_, error_, button_}) {
        gtk_box_pack_start(GTK_BOX(card), child, FALSE, FALSE, 0);
    }
    root_ = makeBrandFrame(card);

    signals_.push_back(support::connectSignal<void(GtkEditable*)>(
        email_, "changed", [this](GtkEditable*) { refresh(); }));
    signals_.push_back(support::connectSignal<void(GtkEditable*)>(
        password_, "changed", [this](GtkEditable*) { refresh(); }));
    // Return in the email field moves on to the password, as people expect of a sign-in form.
    signals_.push_back(support::connectSignal<void(GtkEntry*)>(
        email_, "activate", [this](GtkEntry*) { gtk_widget_grab_focus(password_); }));
    // Return in the password field submits with fromButton false, so the form's canSubmit decides
    // rather than buttonEnabled.
    signals_.push_back(support::connectSignal<void(GtkEntry*)>(
        password_, "activate", [this](GtkEntry*) { submit(false); }));
    signals_.push_back(support::connectSignal<void(GtkButton*)>(
        button_, "clicked", [this](GtkButton*) { submit(true); }));

    // The error observer calls refresh immediately, while the working observer waits for a change.
    // The explicit refresh after show_all covers both.
    errorObserver_ = session_.loginError().observeAndCall(
        [this](const std::optional<std::string>&) { refresh(); });
    workingObserver_ = session_.isWorking().observe([this](const bool&) { refresh(); });
    gtk_widget_show_all(root_.get());
    refresh();
}

// With the email empty, focus goes to email. Otherwise it goes to the password field, even when
// that field already has text.
void SignInView::focus() {
    const bool emailEmpty = gtk_entry_get_text_length(GTK_ENTRY(email_)) == 0;
    gtk_widget_grab_focus(emailEmpty ? email_ : password_);
}

void SignInView::refresh() {
    const ShellScreens::SignInForm form = ShellScreens::signInForm(
        gtk_entry_get_text(GTK_ENTRY(email_)), gtk_entry_get_text(GTK_ENTRY(password_)),
        session_.isWorking().get());
    gtk_button_set_label(GTK_BUTTON(button_), form.buttonLabel.c_str());
    gtk_widget_set_sensitive(button_, form.buttonEnabled);
    const auto& message = session_.loginError().get();
    // The label's text is empty when there is no message. Visibility follows has_value alone, so
    // an empty-string message still shows the callout.
    gtk_label_set_text(GTK_LABEL(error_), message.value_or("").c_str());
    gtk_widget_set_visible(error_, message.has_value());
}

void SignInView::submit(bool fromButton) {
    // The text is copied into strings, read once, and then moved into signIn.
    std::string email = gtk_entry_get_text(GTK_ENTRY(email_));
    std::string password = gtk_entry_get_text(GTK_ENTRY(password_));
    const ShellScreens::SignInForm form =
        ShellScreens::signInForm(email, password, session_.isWorking().get());
    // The button and Return are gated by different flags from the same form, so the two can
    // disagree only where signInForm makes them disagree.
    if (fromButton ? !form.buttonEnabled : !form.canSubmit) {
        return;
    }
    // weak_from_this requires the controller to be owned by a shared_ptr. The task goes to spawn
    // together with that weak reference.
    support::spawn(session_.weak_from_this(),
                   session_.signIn(std::move(email), std::move(password)));
}

// session is not stored; the handlers capture it by reference, so the controller must outlive this
// view's buttons.
ReconnectingView::ReconnectingView(SessionController& session) {
    GtkWidget* card = makeCard();
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_widget_set_size_request(spinner, 24, 24);
    GtkWidget* title = gtk_label_new("Reconnecting to Ostral…");
    addStyleClass(title, "ostral-title3");
    GtkWidget* text = gtk_label_new("Check your internet connection. Your sign-in is saved.");
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    addStyleClass(text, "ostral-secondary");
    addStyleClass(text, "ostral-callout");

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    GtkWidget* signOut = gtk_button_new_with_label("Sign Out");
    GtkWidget* retry = makeProminentButton("Try Again");
    gtk_box_pack_start(GTK_BOX(buttons), signOut, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), retry, FALSE, FALSE, 0);

    for (GtkWidget* child : {spinner, title, text, buttons}) {
        gtk_box_pack_start(GTK_BOX(card), child, FALSE, FALSE, 0);
    }
    root_ = makeBrandFrame(card);

    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(signOut, "clicked", [&session](GtkButton*) {
            support::spawn(session.weak_from_this(), session.signOut());
        }));
    signals_.push_back(
        support::connectSignal<void(GtkButton*)>(retry, "clicked", [&session](GtkButton*) {
            support::spawn(session.weak_from_this(), session.retryNow());
        }));
    gtk_widget_show_all(root_.get());
}

} // namespace ostral::views
