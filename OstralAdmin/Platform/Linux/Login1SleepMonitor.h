#pragma once

#include <OstralAdmin/Platform/SleepMonitor.h>

#include <memory>

namespace ostral {

// Sleep and wake from logind: org.freedesktop.login1.Manager's PrepareForSleep signal on the
// system bus, true before the computer sleeps and false once it has woken. Only the owner of
// org.freedesktop.login1 is listened to. Without a system bus it logs that once and stays quiet.
//
// It also holds a sleep delay (a logind "delay" inhibitor for "sleep"), so that the computer
// waits for readyForSleep() before it sleeps (logind waits at most its InhibitDelayMaxSec). The
// delay is taken once the bus is reached and again after each wake; readyForSleep() and the
// destructor let it go. A delay that cannot be taken is logged once, until one is taken again.
// Main thread only.
class Login1SleepMonitor final : public SleepMonitor {
public:
    // Connects to the system bus in the background; signals sent before that are missed.
    Login1SleepMonitor();
    ~Login1SleepMonitor() override;
    Login1SleepMonitor(const Login1SleepMonitor&) = delete;
    Login1SleepMonitor& operator=(const Login1SleepMonitor&) = delete;

    support::Subscription observeWake(std::function<void()> observer) override;
    support::Subscription observeSleep(std::function<void()> observer) override;
    void readyForSleep() override;

    // True once it listens to logind (for tests, which must not signal before).
    bool isListening() const;
    // Whether it holds logind's sleep delay now (for tests).
    bool holdsSleepDelay() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace ostral
