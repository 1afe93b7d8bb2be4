#pragma once

#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <vector>

namespace ostral {

class SessionController;

namespace views {

// A full-window brand background with one centred card, the frame of the sign-in and
// reconnecting screens. `card` is the card's content.
support::GObjectPtr<GtkWidget> makeBrandFrame(GtkWidget* card);

// The sign-in screen: email, password, the session controller's message and the button. Its
// fields start empty each time a new one is made. Main thread only.
class SignInView {
public:
    explicit SignInView(SessionController& session);
    SignInView(const SignInView&) = delete;
    SignInView& operator=(const SignInView&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }
    // Puts the keyboard focus into the first empty field.
    void focus();

private:
    void refresh();
    void submit(bool fromButton);

    SessionController& session_;
    support::GObjectPtr<GtkWidget> root_;
    GtkWidget* email_ = nullptr;
    GtkWidget* password_ = nullptr;
    GtkWidget* error_ = nullptr;
    GtkWidget* button_ = nullptr;
    std::vector<support::SignalConnection> signals_;
    support::Subscription errorObserver_;
    support::Subscription workingObserver_;
};

// The reconnecting screen: the shell lost its backend and keeps trying; "Sign Out" and "Try
// Again". Main thread only.
class ReconnectingView {
public:
    explicit ReconnectingView(SessionController& session);
    ReconnectingView(const ReconnectingView&) = delete;
    ReconnectingView& operator=(const ReconnectingView&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }

private:
    support::GObjectPtr<GtkWidget> root_;
    std::vector<support::SignalConnection> signals_;
};

} // namespace views
} // namespace ostral
