#pragma once

#include <OstralAdmin/Platform/IdleTime.h>
#include <OstralAdmin/Platform/SleepMonitor.h>
#include <OstralAdmin/Platform/UnlockServices.h>
#include <OstralShellKit/ShellConfig.h>
#include <Support/Log.h>
#include <Support/Observable.h>
#include <Support/Task.h>
#include <Support/TimerSource.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostral {

// Hides the signed-in shell behind a lock screen: after the configured minutes without input,
// when the computer goes to sleep or the desktop locks its screen (these only while the
// configuration enables the lock), and on "Lock Now". The desktop's user unlocks it; signing
// out ends it at the next check. Calls keep ringing meanwhile. Main thread only.
class IdleLock : public std::enable_shared_from_this<IdleLock> {
public:
    static constexpr double checkInterval = 15.0;
    static constexpr const char* unavailableText =
        "This Mac can't confirm it's you. Sign out and sign back in.";
    static constexpr const char* failedText = "Couldn't unlock. Try again.";

    struct Parts {
        const IdleTime& idle;
        SleepMonitor& sleep;
        ScreenLockMonitor& screen;
        OwnerAuthenticator& authenticator;
        support::TimerSource& timers;
    };

    explicit IdleLock(Parts parts);

    support::Observable<bool>& locked() { return locked_; }
    support::Observable<bool>& unlocking() { return unlocking_; }
    support::Observable<std::optional<std::string>>& lastError() { return lastError_; }

    // The idle-lock settings in force; the standard ones until connected.
    std::function<IdleLockConfig()> config = [] { return IdleLockConfig::standard; };
    std::function<bool()> isSignedIn = [] { return false; };
    // Told after every change of `locked`, with the new value.
    std::function<void(bool)> onChange;

    // Starts the 15-second check and follows sleep and the desktop's screen lock; runs once.
    void start();
    // Locks whatever the configuration says (the "Lock Now" command: "menu").
    void lock(const std::string& reason);
    // Locks when the configuration enables the lock.
    void lockIfEnabled(const std::string& reason);
    // Confirms the desktop user with `secret` and unlocks; one attempt at a time.
    support::Task<void> unlock(std::string secret);
    // The periodic check: unlocks once nobody is signed in, locks after the idle minutes.
    void check();

private:
    support::Task<void> loop();
    void setLocked(bool value);

    Parts parts_;
    support::Observable<bool> locked_{false};
    support::Observable<bool> unlocking_{false};
    support::Observable<std::optional<std::string>> lastError_{std::nullopt};
    bool started_ = false;
    support::ScopedTask timer_;
    support::Subscription sleepObserver_;
    support::Subscription screenObserver_;
    const support::Logger log_{support::kAppSubsystem, "lock"};
};

} // namespace ostral
