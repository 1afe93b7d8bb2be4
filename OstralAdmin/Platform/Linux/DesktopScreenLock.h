#pragma once

#include <OstralAdmin/Platform/UnlockServices.h>

#include <memory>

namespace ostral {

// The desktop locking its screen, on whichever desktop: on the system bus logind's Lock signal
// for this session and the session's LockedHint turning true (all sessions when the process
// does not know its own); on the session bus ActiveChanged(true) of the freedesktop screen saver
// and of GNOME's (org.gnome.ScreenSaver). Only the owners of those names are heard. A bus that
// is missing is logged once and leaves the other. Main thread only.
class DesktopScreenLock final : public ScreenLockMonitor {
public:
    DesktopScreenLock();
    ~DesktopScreenLock() override;
    DesktopScreenLock(const DesktopScreenLock&) = delete;
    DesktopScreenLock& operator=(const DesktopScreenLock&) = delete;

    support::Subscription observeScreenLocked(std::function<void()> observer) override;

    // Whether every signal above is being listened to on both buses (for tests, which must not
    // signal before).
    bool isListening() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

} // namespace ostral
