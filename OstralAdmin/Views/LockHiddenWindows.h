#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace ostral::views {

// Windows that must not show while the shell is locked (the document viewers): the ones on
// screen are hidden when it locks and brought back to the front when it unlocks. A window added
// while locked stays hidden until then; a window destroyed meanwhile simply drops out. Holds no
// reference to the windows. Main thread only.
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
    };

    static void onDestroyed(gpointer data, GObject* window);
    void hide(Entry& entry);

    std::vector<Entry> windows_;
    bool locked_ = false;
};

} // namespace ostral::views
