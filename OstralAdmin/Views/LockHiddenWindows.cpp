/*
 * Keeps a list of windows, tracked by weak reference, so that a lock hides them and an unlock
 * brings back only the ones it hid. add registers a window and hides it at once if the shell is
 * already locked. setLocked walks the list, and on locking also sweeps the application's visible
 * toplevels through hideDialogs, taking in transient dialogs and cancelling popup menus. Each
 * entry's hidden flag records whether this object took the window off screen. Its dialog flag
 * marks an entry kept for one lock only, which is dropped again, with its weak reference, on
 * unlock.
 */
#include <OstralAdmin/Views/LockHiddenWindows.h>

#include <algorithm>

namespace ostral::views {

// Every listed entry still holds a weak reference with this object as its data; removing them
// stops onDestroyed from reaching a tracker that no longer exists.
LockHiddenWindows::~LockHiddenWindows() {
    for (const Entry& entry : windows_) {
        g_object_weak_unref(G_OBJECT(entry.window), &LockHiddenWindows::onDestroyed, this);
    }
}

bool LockHiddenWindows::known(GtkWindow* window) const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [window](const Entry& e) { return e.window == window; });
}

// A null or already tracked window is ignored, so each window has at most one entry and one weak
// reference.
void LockHiddenWindows::add(GtkWindow* window) {
    if (window == nullptr || known(window)) {
        return;
    }
    g_object_weak_ref(G_OBJECT(window), &LockHiddenWindows::onDestroyed, this);
    windows_.push_back({window, false});
    if (locked_) {
        hide(windows_.back());
    }
}

// Repeating the current state does nothing, so a second unlock cannot present the windows twice.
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
    if (locked) {
        hideDialogs();
        return;
    }
    // Dialog entries belong to this lock only; their weak reference is removed before they are
    // erased, so a later destruction no longer touches this list.
    std::erase_if(windows_, [this](const Entry& entry) {
        if (entry.dialog) {
            g_object_weak_unref(G_OBJECT(entry.window), &LockHiddenWindows::onDestroyed, this);
        }
        return entry.dialog;
    });
}

void LockHiddenWindows::hideDialogs() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // Hidden windows stay as they are, and tracked ones (viewers, or dialogs taken at this
        // lock) are not added twice.
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) || known(window)) {
            continue;
        }
        // An open menu (the scan menu at the pointer, a context menu) lives in a popup window
        // of its own; it is cancelled, as if the person had pressed Escape.
        if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
            if (child != nullptr && GTK_IS_MENU(child)) {
                gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
            }
            continue;
        }
        // Only a window transient for another counts as a dialog; an independent toplevel such as
        // a main window stays visible.
        if (gtk_window_get_transient_for(window) == nullptr) {
            continue;
        }
        g_object_weak_ref(G_OBJECT(window), &LockHiddenWindows::onDestroyed, this);
        windows_.push_back({window, false, true});
        hide(windows_.back());
    }
    // The list itself is freed; the windows in it are not unreferenced, since the list holds no
    // references of its own.
    g_list_free(toplevels);
}

void LockHiddenWindows::hide(Entry& entry) {
    // A window the person had closed (hidden) before the lock stays closed afterwards.
    if (gtk_widget_get_visible(GTK_WIDGET(entry.window))) {
        entry.hidden = true;
        gtk_widget_hide(GTK_WIDGET(entry.window));
    }
}

// GObject calls this as the window is finalized, so the pointer is only compared, never used as a
// window.
void LockHiddenWindows::onDestroyed(gpointer data, GObject* window) {
    auto& windows = static_cast<LockHiddenWindows*>(data)->windows_;
    std::erase_if(windows, [window](const Entry& e) { return G_OBJECT(e.window) == window; });
}

} // namespace ostral::views
