#pragma once

#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <vector>

namespace ostral {

class UpdateController;
class Updater;

namespace views {

// The screen a signed-in window shows instead of the portal while the running build is below
// the required version: what is needed and what this desk has, the button that updates, and that
// calls still ring. Main thread only.
class UpdateRequiredView {
public:
    explicit UpdateRequiredView(UpdateController& updates);
    UpdateRequiredView(const UpdateRequiredView&) = delete;
    UpdateRequiredView& operator=(const UpdateRequiredView&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }
    void focus();

private:
    void show();

    UpdateController& updates_;
    support::GObjectPtr<GtkWidget> root_;
    GtkWidget* message_ = nullptr;
    GtkWidget* button_ = nullptr;
    GtkWidget* caption_ = nullptr;
    GtkWidget* footer_ = nullptr;
    std::vector<support::SignalConnection> signals_;
    std::vector<support::Subscription> observers_;
};

// The bar along the top of a shell window while a downloaded update waits; it takes no space
// otherwise. Main thread only.
class UpdateReadyBar {
public:
    explicit UpdateReadyBar(UpdateController& updates);
    UpdateReadyBar(const UpdateReadyBar&) = delete;
    UpdateReadyBar& operator=(const UpdateReadyBar&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }

private:
    void show();

    UpdateController& updates_;
    support::GObjectPtr<GtkWidget> root_;
    GtkWidget* message_ = nullptr;
    std::vector<support::SignalConnection> signals_;
    support::Subscription observer_;
};

// The small window of a check for updates the person asked for: it comes forward when the
// check starts and follows it to its outcome (up to date, downloading, ready with Relaunch, or
// why it failed). Closing it only hides it. Main thread only.
class UpdateCheckWindow {
public:
    UpdateCheckWindow(Updater& updater, UpdateController& updates);
    ~UpdateCheckWindow();
    UpdateCheckWindow(const UpdateCheckWindow&) = delete;
    UpdateCheckWindow& operator=(const UpdateCheckWindow&) = delete;

    GtkWindow* window() const noexcept { return GTK_WINDOW(window_.get()); }

private:
    void show(bool present);

    Updater& updater_;
    UpdateController& updates_;
    support::GObjectPtr<GtkWidget> window_;
    GtkWidget* spinner_ = nullptr;
    GtkWidget* message_ = nullptr;
    GtkWidget* detail_ = nullptr;
    GtkWidget* relaunch_ = nullptr;
    GtkWidget* close_ = nullptr;
    std::vector<support::SignalConnection> signals_;
    support::Subscription observer_;
};

} // namespace views
} // namespace ostral
