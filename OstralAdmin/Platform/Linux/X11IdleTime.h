#pragma once

#include <OstralAdmin/Platform/IdleTime.h>

#include <memory>

namespace ostral {

// The X server's own idle counter (the XScreenSaver extension), read on a connection of its
// own. Without an X display or the extension it cannot tell. Main thread only.
class X11IdleTime final : public IdleTime {
public:
    X11IdleTime();
    ~X11IdleTime() override;
    X11IdleTime(const X11IdleTime&) = delete;
    X11IdleTime& operator=(const X11IdleTime&) = delete;

    std::optional<double> secondsSinceInput() const override;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace ostral
