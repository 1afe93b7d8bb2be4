/*
 * Reports how long the X server has seen no keyboard or mouse input, through the XScreenSaver
 * extension on a display connection the constructor opens and the destructor closes. When the
 * display cannot be opened or lacks the extension, no connection is kept and every query answers
 * none.
 */
#include <OstralAdmin/Platform/Linux/X11IdleTime.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace ostral {

struct X11IdleTime::Connection {
    Display* display = nullptr;
    XScreenSaverInfo* info = nullptr;
};

X11IdleTime::X11IdleTime() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return;
    }
    int event = 0;
    int error = 0;
    if (!XScreenSaverQueryExtension(display, &event, &error)) {
        XCloseDisplay(display);
        return;
    }
    connection_ = std::make_unique<Connection>();
    connection_->display = display;
    connection_->info = XScreenSaverAllocInfo();
}

X11IdleTime::~X11IdleTime() {
    if (connection_) {
        XFree(connection_->info);
        XCloseDisplay(connection_->display);
    }
}

std::optional<double> X11IdleTime::secondsSinceInput() const {
    if (!connection_ || connection_->info == nullptr ||
        XScreenSaverQueryInfo(connection_->display, DefaultRootWindow(connection_->display),
                              connection_->info) == 0) {
        return std::nullopt;
    }
    // The server counts milliseconds: an idle of 2500 becomes 2.5 seconds.
    return static_cast<double>(connection_->info->idle) / 1000.0;
}

} // namespace ostral
