#pragma once

#include <OstralShellKit/ShellNavigation.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Observable.h>

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace ostral::views {

// The window's sidebar: one section per group of the page's items, each row with the item's
// icon, title and badge, the selection following the navigation's selected path, and a spinner
// until the page has published its items. Main thread only.
class SidebarView {
public:
    SidebarView(support::Observable<ShellNavigation>& nav,
                std::function<void(const std::string&)> onSelect);
    SidebarView(const SidebarView&) = delete;
    SidebarView& operator=(const SidebarView&) = delete;

    GtkWidget* widget() const noexcept { return root_.get(); }

private:
    void show(const ShellNavigation& nav);
    void rebuild(const std::vector<ShellNavItem>& items, const ShellNavigation& nav);
    void select(const std::optional<std::string>& path);

    support::Observable<ShellNavigation>& nav_;
    std::function<void(const std::string&)> onSelect_;
    support::GObjectPtr<GtkWidget> root_;
    GtkWidget* list_ = nullptr;
    GtkWidget* spinner_ = nullptr;
    // The rows of items, in list order, with the path each stands for.
    std::vector<std::pair<GtkListBoxRow*, std::string>> rows_;
    std::vector<ShellNavItem> shownItems_;
    bool selecting_ = false;
    std::vector<support::SignalConnection> signals_;
    support::Subscription navObserver_;
};

} // namespace ostral::views
