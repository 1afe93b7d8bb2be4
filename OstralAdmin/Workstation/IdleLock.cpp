/*
 * Decides when the shell locks and unlocks, and writes each change to disk under the user's id.
 * `start` reads the previous run's mark, spawns a 15-second loop that calls `check`, and follows
 * sleep and screen-lock events through weak pointers. `phaseChanged` weighs the stored mark
 * against the restored session. `lock` writes the locked mark before publishing, and `unlock`
 * waits on the owner authenticator. Every change of `locked_` passes through `setLocked`, which
 * clears `provisional_` on unlock and calls `onChange`.
 */
#include <OstralAdmin/Workstation/IdleLock.h>
#include <Support/Awaitables.h>

#include <chrono>
#include <utility>

namespace ostral {

IdleLock::IdleLock(Parts parts)
    : parts_(parts) {}

void IdleLock::start() {
    if (started_) {
        return;
    }
    started_ = true;
    if (parts_.marks != nullptr) {
        // Read before any phase change, so `phaseChanged` still sees the previous run's state when
        // the session is restored.
        previousMark_ = parts_.marks->read();
    }
    timer_ = support::spawn(weak_from_this(), loop());
    const std::weak_ptr<IdleLock> weak = weak_from_this();
    sleepObserver_ = parts_.sleep.observeSleep([weak] {
        if (auto self = weak.lock()) {
            self->sleepComing();
        }
    });
    screenObserver_ = parts_.screen.observeScreenLocked([weak] {
        if (auto self = weak.lock()) {
            self->lockIfEnabled("screen-locked");
        }
    });
}

support::Task<void> IdleLock::loop() {
    while (true) {
        co_await support::sleepFor(parts_.timers, std::chrono::seconds(15));
        check();
    }
}

void IdleLock::check() {
    // Reconnecting keeps the session, and the lock with it.
    const bool session = phase_ ? *phase_ != Phase::signedOut : isSignedIn();
    // Example: while the phase is `reconnecting`, `session` stays true and a held lock is kept;
    // only `signedOut` clears it.
    if (!session) {
        setLocked(false);
        return;
    }
    const IdleLockConfig settings = config();
    if (!isSignedIn() || !settings.enabled || locked_.get()) {
        return;
    }
    // Unknown idle time counts as zero, so it never locks. With an interval of 300, the lock is
    // taken once input stopped 300 seconds ago.
    if (parts_.idle.secondsSinceInput().value_or(0.0) >= settings.interval()) {
        lock("idle");
    }
}

void IdleLock::phaseChanged(Phase phase) {
    phase_ = phase;
    switch (phase) {
    case Phase::starting:
    case Phase::reconnecting:
        return;
    case Phase::signedOut:
        restoring_ = false;
        provisional_ = false;
        if (parts_.marks != nullptr) {
            parts_.marks->remove();
        }
        if (locked_.get()) {
            log_.info("unlocked: signed out");
        }
        lastError_.set(std::nullopt);
        setLocked(false);
        return;
    case Phase::signedIn:
        break;
    }
    if (!restoring_) {
        // A new sign-in: the person has just given the password.
        if (!locked_.get()) {
            mark(LockMark::State::unlocked);
        }
        return;
    }
    // The session came back from storage without a password, so the previous run's mark decides.
    restoring_ = false;
    const std::optional<std::string> user = userId();
    // The mark counts only when it names this same user; a mark for another user, or none, leaves
    // the decision to the configuration.
    const bool known = previousMark_ && user && previousMark_->userId == *user;
    if (known && previousMark_->state == LockMark::State::unlocked) {
        return;
    }
    // A locked mark for this user locks whatever the configuration says. With no usable mark, the
    // lock is taken only when enabled and is flagged provisional.
    if (known) {
        lock("restart");
    } else if (config().enabled) {
        lock("restart");
        provisional_ = locked_.get();
    }
}

void IdleLock::configChanged() {
    // Only a provisional lock is released here; locks for idleness, sleep or the menu wait for the
    // password.
    if (provisional_ && locked_.get() && !config().enabled) {
        provisional_ = false;
        log_.info("unlocked: the idle lock is off");
        mark(LockMark::State::unlocked);
        setLocked(false);
    }
}

bool IdleLock::refuseQuit() {
    if (!locked_.get()) {
        return false;
    }
    log_.info("quit refused: locked");
    lastError_.set(std::string(quitRefusedText));
    return true;
}

void IdleLock::lockIfEnabled(const std::string& reason) {
    if (config().enabled) {
        lock(reason);
    }
}

void IdleLock::sleepComing() {
    lockIfEnabled("mac-sleep");
    // The computer may sleep once the lock is on the screen, so that it wakes up locked; at
    // once when there is nothing to lock.
    const std::weak_ptr<IdleLock> weak = weak_from_this();
    // Goes through a weak pointer because `afterDrawn` may call it later.
    auto ready = [weak] {
        if (auto self = weak.lock()) {
            self->parts_.sleep.readyForSleep();
        }
    };
    if (locked_.get()) {
        afterDrawn(std::move(ready));
    } else {
        ready();
    }
}

void IdleLock::lock(const std::string& reason) {
    if (!isSignedIn() || locked_.get()) {
        return;
    }
    log_.info("locked: {}", reason);
    lastError_.set(std::nullopt);
    // On disk before it shows: a desk that ends from here on starts locked.
    mark(LockMark::State::locked);
    setLocked(true);
}

void IdleLock::mark(LockMark::State state) {
    if (parts_.marks == nullptr) {
        return;
    }
    const std::optional<std::string> user = userId();
    // Without a user id, nothing is written and the mark already on disk stays.
    if (!user) {
        return;
    }
    parts_.marks->write({state, *user});
}

void IdleLock::setLocked(bool value) {
    // Repeated values are ignored, so `onChange` fires once per real change.
    if (locked_.get() == value) {
        return;
    }
    if (!value) {
        provisional_ = false;
    }
    locked_.set(value);
    if (onChange) {
        onChange(value);
    }
}

support::Task<void> IdleLock::unlock(std::string secret) {
    // Returns at once while unlocked or while an attempt is pending, so only one attempt runs at a
    // time.
    if (!locked_.get() || unlocking_.get()) {
        co_return;
    }
    unlocking_.set(true);
    if (const auto why = parts_.authenticator.unavailableReason()) {
        log_.error("unlock unavailable: {}", why->empty() ? "-" : *why);
        lastError_.set(std::string(unavailableText));
        // `unlocking_` is reset on every exit path so that the next attempt can start.
        unlocking_.set(false);
        co_return;
    }
    const OwnerAuthenticator::Outcome outcome =
        co_await parts_.authenticator.authenticate(std::move(secret));
    switch (outcome.kind) {
    case OwnerAuthenticator::Outcome::Kind::confirmed:
        // Signing out while the password was checked has unlocked already.
        if (locked_.get()) {
            lastError_.set(std::nullopt);
            mark(LockMark::State::unlocked);
            setLocked(false);
            log_.info("unlocked");
        }
        break;
    // A cancelled prompt clears the message and leaves the lock as it was.
    case OwnerAuthenticator::Outcome::Kind::cancelled:
        lastError_.set(std::nullopt);
        break;
    case OwnerAuthenticator::Outcome::Kind::refused:
        lastError_.set(std::string(failedText));
        break;
    }
    unlocking_.set(false);
}

} // namespace ostral
