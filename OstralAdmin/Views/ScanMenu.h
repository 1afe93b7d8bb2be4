#pragma once

#include <OstralAdmin/Platform/Scanners.h>
#include <Support/GObjectPtr.h>
#include <Support/GSignal.h>
#include <Support/Log.h>

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostral::views {

// The scan menu as a GtkMenu: one item per scanner, popped up at the mouse pointer within the
// window of `anchor` (the portal's web view). A bridge message starts it, so there is no click
// event to pop up from; the pointer's position is asked of the seat instead. A pointer outside
// the window puts the menu at the nearest point inside. Main thread only.
//
// `closed` runs from an idle callback after the menu has gone, so that the item a click chose
// (activated after the menu is deactivated) is known; a menu that cannot be shown (no window,
// no pointer grab) reports nothing chosen. dismiss() reports nothing.
class GtkScanMenu final : public ScanMenu {
public:
    explicit GtkScanMenu(GtkWidget* anchor);
    ~GtkScanMenu() override;
    GtkScanMenu(const GtkScanMenu&) = delete;
    GtkScanMenu& operator=(const GtkScanMenu&) = delete;

    void popUp(const std::vector<ScannerDevice>& devices,
               std::function<void(std::optional<std::size_t> picked)> closed) override;
    void dismiss() override;

    // The menu that is up (for tests), or null.
    GtkWidget* menu() const noexcept { return GTK_WIDGET(menu_.get()); }

private:
    // Reports the menu closed on the next idle pass, with whatever was picked by then.
    void closeLater();
    void closeMenu();

    GWeakRef anchor_;
    support::GObjectPtr<GtkMenu> menu_;
    std::vector<support::SignalConnection> signals_;
    std::optional<std::size_t> picked_;
    std::function<void(std::optional<std::size_t>)> closed_;
    guint closeSource_ = 0;
    // Tells the idle callback whether this menu still lives.
    std::shared_ptr<GtkScanMenu*> self_ = std::make_shared<GtkScanMenu*>(this);
    support::Logger log_{support::kAppSubsystem, "scan"};
};

} // namespace ostral::views
