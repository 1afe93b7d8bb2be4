#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace ostral::views {

// Windows that must not show while the shell is locked (the document viewers): the ones on
// screen are hidden when it locks and brought back to the front when it unlocks. A window added
// while locked stays hidden until then; a window destroyed meanwhile simply drops out. Locking
// also hides every dialog of the application that is on screen then (the page's dialogs, file
// choosers, print and save dialogs: any window that belongs to another) and closes its open
// menus, so that nothing the lock covers can be seen or used; the dialogs come back with the
// unlock. Holds no reference to the windows. Main thread only.
class LockHiddenWindows {
public:
    LockHiddenWindows() = default;
    ~LockHiddenWindows();
    LockHiddenWindows(const LockHiddenWindows&) = delete;
    LockHiddenWindows& operator=(const LockHiddenWindows&) = delete;

    void add(GtkWindow* window);
    void setLocked(bool locked);

private:
    struct Entry {
        GtkWindow* window;
        bool hidden;
        // Hidden by the lock only, as a dialog; forgotten after the unlock.
        bool dialog = false;
    };

    static void onDestroyed(gpointer data, GObject* window);
    void hide(Entry& entry);
    void hideDialogs();
    bool known(GtkWindow* window) const;

    std::vector<Entry> windows_;
    bool locked_ = false;
};

} // namespace ostral::views
