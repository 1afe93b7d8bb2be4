#pragma once

#include <OstralAdmin/Platform/IdleTime.h>
#include <OstralAdmin/Platform/Linux/X11IdleTime.h>

#include <chrono>
#include <memory>

namespace ostral {

// The desktop's idle monitor on the session bus (org.gnome.Mutter.IdleMonitor, the core
// monitor), for sessions whose input the X server does not see. It is asked in the background
// every `interval`, so that reading it never waits on the bus; the answer is at most that old.
// Until the first answer, and while the monitor does not answer, it cannot tell (logged once per
// outage). Main thread only.
class BusIdleMonitor final : public IdleTime {
public:
    explicit BusIdleMonitor(std::chrono::milliseconds interval = std::chrono::seconds(5));
    ~BusIdleMonitor() override;
    BusIdleMonitor(const BusIdleMonitor&) = delete;
    BusIdleMonitor& operator=(const BusIdleMonitor&) = delete;

    std::optional<double> secondsSinceInput() const override;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// The idle time of this desktop session. On X the X server's own counter; on Wayland, whose
// compositor does not tell X clients about input, and wherever X cannot tell, the desktop's
// idle monitor on the bus. A Wayland session never falls back to the X counter, which would
// count only the input of X windows and call the desk idle while someone types. Main thread
// only.
class DesktopIdleTime final : public IdleTime {
public:
    DesktopIdleTime();

    std::optional<double> secondsSinceInput() const override;

private:
    std::unique_ptr<X11IdleTime> x11_;
    std::unique_ptr<BusIdleMonitor> bus_;
};

} // namespace ostral
