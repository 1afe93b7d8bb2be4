#pragma once

#include <OstralAdmin/Platform/GlobalKeyGrab.h>
#include <Support/Signal.h>

#include <glib.h>

#include <memory>

namespace ostral {

// Control+Alt+Space grabbed on the X root window, on a connection to the display of its own, in
// every combination with Caps Lock and Num Lock so that those do not get in the way. A grab that
// the server refuses with BadAccess is held by another client. Without an X display it is
// unavailable and grabs nothing. Main thread only.
class X11KeyGrab final : public GlobalKeyGrab {
public:
    X11KeyGrab();
    ~X11KeyGrab() override;
    X11KeyGrab(const X11KeyGrab&) = delete;
    X11KeyGrab& operator=(const X11KeyGrab&) = delete;

    bool available() const override;
    Outcome grab() override;
    void release() override;
    support::Subscription observePresses(std::function<void()> observer) override;

private:
    struct Connection;

    void readEvents();

    std::unique_ptr<Connection> connection_;
    guint watch_ = 0;
    bool held_ = false;
    support::Signal<> presses_;
};

} // namespace ostral
