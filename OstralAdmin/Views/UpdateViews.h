#pragma once

#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <vector>

namespace ostral {

class UpdateController;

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

} // namespace views
} // namespace ostral
