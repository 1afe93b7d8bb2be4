#pragma once

#include <Support/Observable.h>
#include <Support/Task.h>

#include <functional>
#include <optional>
#include <string>

namespace ostral {

// Confirms that the person at the desk is the desktop's own user, to unlock the shell.
class OwnerAuthenticator {
public:
    struct Outcome {
        enum class Kind { confirmed, refused, cancelled };
        Kind kind = Kind::refused;
        // What the system said, for the log.
        std::string detail;
    };

    virtual ~OwnerAuthenticator() = default;

    // Why the owner cannot be confirmed on this system at all; none when they can.
    virtual std::optional<std::string> unavailableReason() const = 0;
    // Checks `secret` (the user's password) without holding up the main loop.
    virtual support::Task<Outcome> authenticate(std::string secret) = 0;
};

// The desktop's own screen lock: the session was locked, or the screen saver came on.
class ScreenLockMonitor {
public:
    virtual ~ScreenLockMonitor() = default;

    // Calls `observer` on the main thread each time the desktop locks its screen.
    virtual support::Subscription observeScreenLocked(std::function<void()> observer) = 0;
};

} // namespace ostral
