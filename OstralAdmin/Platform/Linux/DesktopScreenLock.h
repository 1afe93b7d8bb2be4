#pragma once

#include <OstralAdmin/Platform/UnlockServices.h>

#include <memory>

namespace ostral {

// The desktop locking its screen: logind's Lock signal for this session (all sessions when the
// process does not know its own) on the system bus, and the screen saver's ActiveChanged(true)
// on the session bus. Only the owners of those names are heard. A bus that is missing is
// logged once and leaves the other. Main thread only.
class DesktopScreenLock final : public ScreenLockMonitor {
public:
    DesktopScreenLock();
    ~DesktopScreenLock() override;
    DesktopScreenLock(const DesktopScreenLock&) = delete;
    DesktopScreenLock& operator=(const DesktopScreenLock&) = delete;

    support::Subscription observeScreenLocked(std::function<void()> observer) override;

    // Whether both buses are being listened to (for tests, which must not signal before).
    bool isListening() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace ostral
