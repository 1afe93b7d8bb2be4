#include <OstralAdmin/Workstation/LockHold.h>

#include <utility>

namespace ostral {

LockHold::LockHold(support::Observable<bool>& locked, UserSource currentUser)
    : locked_(locked)
    , currentUser_(std::move(currentUser)) {
    lockObserver_ = locked_.observe([this](bool nowLocked) {
        if (!nowLocked) {
            release();
        }
    });
}

void LockHold::run(std::string what, std::function<void()> action) {
    if (!locked_.get() && held_.empty()) {
        action();
        return;
    }
    log_.info("held while locked: {}", what);
    held_.push_back({std::move(what), currentUser_(), std::move(action)});
}

void LockHold::release() {
    // One at a time from the front: what an action starts queues behind the rest, and a lock
    // that comes back meanwhile keeps the rest held.
    while (!held_.empty() && !locked_.get()) {
        Held next = std::move(held_.front());
        held_.pop_front();
        const std::optional<std::string> user = currentUser_();
        if (!user || user != next.user) {
            log_.notice("dropped after unlock: {} (the session changed)", next.what);
            continue;
        }
        log_.info("delivered after unlock: {}", next.what);
        next.action();
    }
}

} // namespace ostral
