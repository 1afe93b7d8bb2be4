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
    timer_ = support::spawn(weak_from_this(), loop());
    const std::weak_ptr<IdleLock> weak = weak_from_this();
    sleepObserver_ = parts_.sleep.observeSleep([weak] {
        if (auto self = weak.lock()) {
            self->lockIfEnabled("mac-sleep");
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
    if (!isSignedIn()) {
        setLocked(false);
        return;
    }
    const IdleLockConfig settings = config();
    if (!settings.enabled || locked_.get()) {
        return;
    }
    if (parts_.idle.secondsSinceInput().value_or(0.0) >= settings.interval()) {
        lock("idle");
    }
}

void IdleLock::lockIfEnabled(const std::string& reason) {
    if (config().enabled) {
        lock(reason);
    }
}

void IdleLock::lock(const std::string& reason) {
    if (!isSignedIn() || locked_.get()) {
        return;
    }
    log_.info("locked: {}", reason);
    lastError_.set(std::nullopt);
    setLocked(true);
}

void IdleLock::setLocked(bool value) {
    if (locked_.get() == value) {
        return;
    }
    locked_.set(value);
    if (onChange) {
        onChange(value);
    }
}

support::Task<void> IdleLock::unlock(std::string secret) {
    if (!locked_.get() || unlocking_.get()) {
        co_return;
    }
    unlocking_.set(true);
    if (const auto why = parts_.authenticator.unavailableReason()) {
        log_.error("unlock unavailable: {}", why->empty() ? "-" : *why);
        lastError_.set(std::string(unavailableText));
        unlocking_.set(false);
        co_return;
    }
    const OwnerAuthenticator::Outcome outcome =
        co_await parts_.authenticator.authenticate(std::move(secret));
    switch (outcome.kind) {
    case OwnerAuthenticator::Outcome::Kind::confirmed:
        lastError_.set(std::nullopt);
        setLocked(false);
        log_.info("unlocked");
        break;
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
