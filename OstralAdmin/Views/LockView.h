#pragma once

#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <vector>

namespace ostral {

class IdleLock;
class SessionController;

namespace views {

// The lock screen laid over a shell window while the idle lock is locked: what happened, that
// calls still ring, the desktop user's password with the unlock button, the message of a failed
// attempt, and "Sign Out". Main thread only.
class LockView {
public:
    LockView(IdleLock& lock, SessionController& session);
    LockView(const LockView&) = delete;
    LockView& operator=(const LockView&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }
    void focus();

private:
    void show();
    void unlock();

    IdleLock& lock_;
    SessionController& session_;
    support::GObjectPtr<GtkWidget> root_;
    GtkWidget* password_ = nullptr;
    GtkWidget* button_ = nullptr;
    GtkWidget* error_ = nullptr;
    std::vector<support::SignalConnection> signals_;
    std::vector<support::Subscription> observers_;
};

} // namespace views
} // namespace ostral
