#pragma once

#include <Support/Observable.h>

#include <functional>

namespace ostral {

// The system's sleep and wake notifications. Main thread only.
class SleepMonitor {
public:
    virtual ~SleepMonitor() = default;

    // Calls `observer` on the main thread each time the computer has woken from sleep.
    virtual support::Subscription observeWake(std::function<void()> observer) = 0;
    // Calls `observer` on the main thread just before the computer goes to sleep.
    virtual support::Subscription observeSleep(std::function<void()> observer) = 0;
    // The computer may go to sleep now; the delay taken for it is let go.
    virtual void readyForSleep() {}
};

} // namespace ostral
