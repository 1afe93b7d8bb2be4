#include <OstralAdmin/Platform/Linux/X11KeyGrab.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>

#include <array>

namespace ostral {

namespace {

// The modifiers the grab is made with, and the lock keys it must not depend on.
constexpr unsigned int kModifiers = ControlMask | Mod1Mask;
constexpr std::array<unsigned int, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The first error the server reported while errors are being collected. Xlib's error handler is
// one per process, so it is set only around the calls whose errors are wanted, on the main
// thread, and put back afterwards.
int gFirstError = 0;

int collectError(Display*, XErrorEvent* event) {
    if (gFirstError == 0) {
        gFirstError = event->error_code;
    }
    return 0;
}

} // namespace

struct X11KeyGrab::Connection {
    Display* display = nullptr;
    Window root = 0;
    KeyCode keycode = 0;
};

X11KeyGrab::X11KeyGrab() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return;
    }
    connection_ = std::make_unique<Connection>();
    connection_->display = display;
    connection_->root = DefaultRootWindow(display);
    connection_->keycode = XKeysymToKeycode(display, XK_space);
    // Releases of a held key are not reported as release-and-press pairs.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    watch_ = g_unix_fd_add(
        ConnectionNumber(display), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            static_cast<X11KeyGrab*>(self)->readEvents();
            return G_SOURCE_CONTINUE;
        },
        this);
}

X11KeyGrab::~X11KeyGrab() {
    if (watch_ != 0) {
        g_source_remove(watch_);
    }
    if (connection_) {
        release();
        XCloseDisplay(connection_->display);
    }
}

bool X11KeyGrab::available() const {
    return connection_ != nullptr;
}

GlobalKeyGrab::Outcome X11KeyGrab::grab() {
    if (!connection_) {
        return Outcome{Outcome::Kind::failed, -1};
    }
    if (held_) {
        return Outcome{Outcome::Kind::grabbed, 0};
    }
    Display* display = connection_->display;
    XSync(display, False);
    gFirstError = 0;
    auto* previous = XSetErrorHandler(collectError);
    for (const unsigned int variant : kLockVariants) {
        XGrabKey(display, connection_->keycode, kModifiers | variant, connection_->root, False,
                 GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    const int error = gFirstError;
    // XSync may have read events into Xlib's queue, which the descriptor no longer announces.
    readEvents();
    if (error == 0) {
        held_ = true;
        return Outcome{Outcome::Kind::grabbed, 0};
    }
    // Whatever part of the grab did succeed is let go again.
    held_ = true;
    release();
    return Outcome{error == BadAccess ? Outcome::Kind::heldElsewhere : Outcome::Kind::failed,
                   error};
}

void X11KeyGrab::release() {
    if (!connection_ || !held_) {
        return;
    }
    held_ = false;
    Display* display = connection_->display;
    gFirstError = 0;
    auto* previous = XSetErrorHandler(collectError);
    for (const unsigned int variant : kLockVariants) {
        XUngrabKey(display, connection_->keycode, kModifiers | variant, connection_->root);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    readEvents();
}

support::Subscription X11KeyGrab::observePresses(std::function<void()> observer) {
    return presses_.connect(std::move(observer));
}

void X11KeyGrab::readEvents() {
    Display* display = connection_->display;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress && event.xkey.keycode == connection_->keycode &&
            (event.xkey.state & kModifiers) == kModifiers) {
            presses_.emit();
        }
    }
}

} // namespace ostral
