#pragma once

#include <Support/GSignal.h>

#include <webkit2/webkit2.h>

namespace ostral {

class LockHold;

// The page's alert, confirm and prompt as modal GTK dialogs over the view's window, and its file
// chooser as the desktop's native one. The engine does not say which frame asks. Frames of other
// origins never get a script dialog: our web process extension answers their alert, confirm and
// prompt itself, at once and as dismissed. A file chooser opens only when the page's frames say
// that the person's activation is a portal frame's and no other frame's (a frame can ask for one
// only while it holds an activation); otherwise, or without an answer, it is refused. A dialog
// that is open when this object goes keeps its answer to the page. While the desk is locked, a
// script dialog waits for the unlock (and the page with it) and a file chooser is refused; a
// dialog already open is hidden with the lock by the application. Main thread only.
class PortalDialogs {
public:
    // `view` and `hold` (none: nothing waits) must outlive this object.
    explicit PortalDialogs(WebKitWebView* view, LockHold* hold = nullptr);
    PortalDialogs(const PortalDialogs&) = delete;
    PortalDialogs& operator=(const PortalDialogs&) = delete;

private:
    support::SignalConnection scriptDialog_;
    support::SignalConnection fileChooser_;
};

} // namespace ostral
