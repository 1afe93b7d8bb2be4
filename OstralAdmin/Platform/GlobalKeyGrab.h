#pragma once

#include <Support/Observable.h>

#include <functional>
#include <optional>
#include <string>

namespace ostral {

// The system-wide key combination of the application (Control+Alt+Space), held for it whichever
// application the person works in. Main thread only.
class GlobalKeyGrab {
public:
    struct Outcome {
        enum class Kind { grabbed, heldElsewhere, failed };
        Kind kind = Kind::failed;
        // The system's code for a failure, 0 when grabbed.
        int code = 0;
    };

    virtual ~GlobalKeyGrab() = default;

    // Whether this session has system-wide keys at all (an X display).
    virtual bool available() const = 0;
    // Takes the combination; another application holding it is told apart from other failures.
    virtual Outcome grab() = 0;
    // Lets the combination go; nothing happens when it is not held.
    virtual void release() = 0;
    // Calls `observer` on the main thread for each press of the combination while it is held.
    virtual support::Subscription observePresses(std::function<void()> observer) = 0;
};

// Starting the application when the user logs in, as the desktop keeps it.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;

    virtual bool isEnabled() const = 0;
    // Registers or removes the application's login item; none on success, otherwise what went
    // wrong, for the log.
    virtual std::optional<std::string> setEnabled(bool on) = 0;
};

} // namespace ostral
