#include <OstralAdmin/Views/LockHiddenWindows.h>

#include <algorithm>

namespace ostral::views {

LockHiddenWindows::~LockHiddenWindows() {
    for (const Entry& entry : windows_) {
        g_object_weak_unref(G_OBJECT(entry.window), &LockHiddenWindows::onDestroyed, this);
    }
}

void LockHiddenWindows::add(GtkWindow* window) {
    if (window == nullptr || std::any_of(windows_.begin(), windows_.end(),
                                         [window](const Entry& e) { return e.window == window; })) {
        return;
    }
    g_object_weak_ref(G_OBJECT(window), &LockHiddenWindows::onDestroyed, this);
    windows_.push_back({window, false});
    if (locked_) {
        hide(windows_.back());
    }
}

void LockHiddenWindows::setLocked(bool locked) {
    if (locked == locked_) {
        return;
    }
    locked_ = locked;
    for (Entry& entry : windows_) {
        if (locked) {
            hide(entry);
        } else if (entry.hidden) {
            entry.hidden = false;
            gtk_window_present(entry.window);
        }
    }
}

void LockHiddenWindows::hide(Entry& entry) {
    // A window the person had closed (hidden) before the lock stays closed afterwards.
    if (gtk_widget_get_visible(GTK_WIDGET(entry.window))) {
        entry.hidden = true;
        gtk_widget_hide(GTK_WIDGET(entry.window));
    }
}

void LockHiddenWindows::onDestroyed(gpointer data, GObject* window) {
    auto& windows = static_cast<LockHiddenWindows*>(data)->windows_;
    std::erase_if(windows, [window](const Entry& e) { return G_OBJECT(e.window) == window; });
}

} // namespace ostral::views
