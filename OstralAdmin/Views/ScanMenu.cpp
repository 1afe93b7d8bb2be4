/*
 * Pops up a GtkMenu of scanners at the pointer inside the anchor's toplevel window and reports
 * which item was picked, or none, through the closed callback. Each report goes through
 * closeLater(), an idle source that first tears the menu down and then calls closed once with
 * picked_. An item's activate signal sets picked_, and it arrives after the menu's deactivate, so
 * the report has to wait for the idle pass. self_ is a shared pointer that the destructor nulls,
 * which tells a pending idle callback that the menu is gone.
 */
#include <OstralAdmin/Views/ScanMenu.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace ostral::views {

namespace {

// The items' texts: a device's label, with its name where two devices share a label.
std::vector<std::string> itemTexts(const std::vector<ScannerDevice>& devices) {
    // For example, the labels "Office", "Office" and "Lab" become "Office (name1)", "Office
    // (name2)" and "Lab".
    std::map<std::string, int> uses;
    for (const auto& device : devices) {
        ++uses[device.label];
    }
    std::vector<std::string> texts;
    texts.reserve(devices.size());
    for (const auto& device : devices) {
        texts.push_back(uses[device.label] > 1 ? device.label + " (" + device.name + ")"
                                               : device.label);
    }
    return texts;
}

} // namespace

GtkScanMenu::GtkScanMenu(GtkWidget* anchor) {
    g_weak_ref_init(&anchor_, anchor);
}

GtkScanMenu::~GtkScanMenu() {
    *self_ = nullptr;
    dismiss();
    g_weak_ref_clear(&anchor_);
}

void GtkScanMenu::popUp(const std::vector<ScannerDevice>& devices,
                        std::function<void(std::optional<std::size_t>)> closed) {
    // A previous popup is dropped without a report, because dismiss() clears closed_ first.
    dismiss();
    closed_ = std::move(closed);
    picked_.reset();

    // g_weak_ref_get returns a new reference, or null once the anchor is destroyed.
    auto anchor = support::GObjectPtr<GtkWidget>(static_cast<GtkWidget*>(g_weak_ref_get(&anchor_)),
                                                 support::kAdopt);
    GtkWidget* toplevel = anchor ? gtk_widget_get_toplevel(anchor.get()) : nullptr;
    GdkWindow* window = toplevel != nullptr && gtk_widget_get_realized(toplevel)
                            ? gtk_widget_get_window(toplevel)
                            : nullptr;
    // With no window or no devices, the closed callback later gets nullopt.
    if (window == nullptr || devices.empty()) {
        closeLater();
        return;
    }

    // g_object_ref_sink takes the floating reference, so menu_ owns the menu.
    menu_ =
        support::GObjectPtr<GtkMenu>(GTK_MENU(g_object_ref_sink(gtk_menu_new())), support::kAdopt);
    const auto texts = itemTexts(devices);
    for (std::size_t index = 0; index < texts.size(); ++index) {
        GtkWidget* item = gtk_menu_item_new_with_label(texts[index].c_str());
        gtk_widget_set_name(item, ("scanner-" + std::to_string(index)).c_str());
        signals_.push_back(support::connectSignal<void(GtkMenuItem*)>(
            item, "activate", [this, index](GtkMenuItem*) { picked_ = index; }));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_.get()));
    // A click activates its item after the menu is deactivated; the report waits for it.
    signals_.push_back(support::connectSignal<void(GtkMenuShell*)>(
        menu_.get(), "deactivate", [this](GtkMenuShell*) { closeLater(); }));

    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    if (pointer != nullptr) {
        gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    }
    // For example, in an 800-pixel-wide window a pointer at x = -20 gives 0 and one at x = 900
    // gives 799. The max(…, 0) keeps the upper bound from falling below the lower bound for a
    // zero-size window.
    x = std::clamp(x, 0, std::max(gdk_window_get_width(window) - 1, 0));
    y = std::clamp(y, 0, std::max(gdk_window_get_height(window) - 1, 0));
    const GdkRectangle at{x, y, 1, 1};
    // A page's request comes with no event of the person's: the menu is opened as if by a click
    // at the pointer, so that GTK has a device and a window to take the grab for.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event is given its own reference.
    trigger->button.window = GDK_WINDOW(g_object_ref(window));
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = GDK_BUTTON_PRIMARY;
    if (pointer != nullptr) {
        gdk_event_set_device(trigger, pointer);
    }
    gtk_menu_popup_at_rect(menu_.get(), window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
    // Without the pointer's grab (another program holds it) GTK does not show the menu.
    if (!gtk_widget_get_visible(GTK_WIDGET(menu_.get()))) {
        log_.error("scan menu not shown: the pointer is held by another program");
        closeLater();
        return;
    }
    log_.info("scan menu shown items={}", devices.size());
}

void GtkScanMenu::dismiss() {
    // Cleared first, so tearing the menu down reports nothing.
    closed_ = nullptr;
    if (closeSource_ != 0) {
        g_source_remove(std::exchange(closeSource_, 0));
    }
    closeMenu();
}

void GtkScanMenu::closeMenu() {
    if (!menu_) {
        return;
    }
    // menu_ is moved out first so that a re-entrant call finds no menu. The signals are dropped
    // before popdown, so the deactivate handler cannot schedule another report.
    auto menu = std::move(menu_);
    signals_.clear();
    gtk_menu_popdown(menu.get());
    gtk_widget_destroy(GTK_WIDGET(menu.get()));
}

void GtkScanMenu::closeLater() {
    // At most one report is pending at any time.
    if (closeSource_ != 0) {
        return;
    }
    // The guard is heap-allocated and is freed by the source's destroy notify, whether the source
    // runs or is removed.
    auto* guard = new std::weak_ptr<GtkScanMenu*>(self_);
    closeSource_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto self = static_cast<std::weak_ptr<GtkScanMenu*>*>(data)->lock();
            if (!self || *self == nullptr) {
                return G_SOURCE_REMOVE;
            }
            GtkScanMenu* menu = *self;
            // Reset before closed runs, so a popUp() made from inside the callback can schedule
            // its own report.
            menu->closeSource_ = 0;
            menu->closeMenu();
            // The callback is taken out before it runs, so it runs only once, and a closed_ that
            // popUp() sets during the call survives.
            if (auto closed = std::exchange(menu->closed_, nullptr)) {
                closed(menu->picked_);
            }
            return G_SOURCE_REMOVE;
        },
        guard, [](gpointer data) { delete static_cast<std::weak_ptr<GtkScanMenu*>*>(data); });
}

} // namespace ostral::views
