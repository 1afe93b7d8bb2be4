#pragma once

#include <Support/Log.h>
#include <Support/Observable.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace ostral {

// What the page starts while the desk is locked (notifications, scans, launches, dials, windows)
// and what would reach the page (files, scan results) waits here, in the order it came, and is
// carried out once the desk is unlocked, but only for the person who was signed in when it came:
// after a sign-out or a change of user it is dropped with a log line. Main thread only.
class LockHold {
public:
    using UserSource = std::function<std::optional<std::string>()>;

    // `locked` and `currentUser` must outlive the hold.
    LockHold(support::Observable<bool>& locked, UserSource currentUser);
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

    // Runs `action` at once while unlocked; while locked, keeps it until unlock. `what` names it
    // in the log.
    void run(std::string what, std::function<void()> action);
    bool holding() const { return locked_.get(); }
    std::size_t heldCount() const { return held_.size(); }

private:
    struct Held {
        std::string what;
        std::optional<std::string> user;
        std::function<void()> action;
    };

    void release();

    support::Observable<bool>& locked_;
    UserSource currentUser_;
    std::deque<Held> held_;
    support::Subscription lockObserver_;
    const support::Logger log_{support::kAppSubsystem, "lock"};
};

} // namespace ostral
