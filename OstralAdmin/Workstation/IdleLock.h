#pragma once

#include <OstralAdmin/Platform/IdleTime.h>
#include <OstralAdmin/Platform/LockMarkStore.h>
#include <OstralAdmin/Platform/SleepMonitor.h>
#include <OstralAdmin/Platform/UnlockServices.h>
#include <OstralShellKit/Phase.h>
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
// out ends it at once. Calls keep ringing meanwhile.
//
// The lock is the desk's state, not a screen: it is marked on disk before it shows, so a desk that
// ends while locked starts locked again with its stored session, and a desk whose mark is missing
// or unreadable starts locked while the company's setting enables the lock. Losing the
// connection does not unlock it; only the password or signing out does. Main thread only.
class IdleLock : public std::enable_shared_from_this<IdleLock> {
public:
    static constexpr double checkInterval = 15.0;
    static constexpr const char* unavailableText =
        "This computer can't confirm it's you. Sign out and sign back in.";
    static constexpr const char* failedText = "Couldn't unlock. Try again.";
    static constexpr const char* quitRefusedText =
        "Ostral Admin stays open while it's locked. Unlock it to quit.";

    struct Parts {
        const IdleTime& idle;
        SleepMonitor& sleep;
        ScreenLockMonitor& screen;
        OwnerAuthenticator& authenticator;
        support::TimerSource& timers;
        // Where the lock is marked across runs; none: nothing is kept.
        LockMarkStore* marks = nullptr;
    };

    explicit IdleLock(Parts parts);

    support::Observable<bool>& locked() { return locked_; }
    support::Observable<bool>& unlocking() { return unlocking_; }
    support::Observable<std::optional<std::string>>& lastError() { return lastError_; }

    // The idle-lock settings in force; the standard ones until connected.
    std::function<IdleLockConfig()> config = [] { return IdleLockConfig::standard; };
    std::function<bool()> isSignedIn = [] { return false; };
    // The signed-in user's id, which the mark on disk names.
    std::function<std::optional<std::string>()> userId = [] {
        return std::optional<std::string>();
    };
    // Told after every change of `locked`, with the new value.
    std::function<void(bool)> onChange;
    // Calls its argument once the lock screen has been drawn; until connected, at once.
    std::function<void(std::function<void()>)> afterDrawn = [](const std::function<void()>& then) {
        then();
    };

    // Reads the mark of the previous run, starts the 15-second check and follows sleep and the
    // desktop's screen lock; runs once.
    void start();
    // The session's phase changed: a restored session takes the lock of the previous run back, a
    // new sign-in starts unlocked, and signing out unlocks at once.
    void phaseChanged(Phase phase);
    // The company's setting changed: a lock taken at start only because the mark was missing
    // is let go once the setting turns out to be off.
    void configChanged();
    // Quitting was asked for: refused with a message while locked (true), allowed otherwise.
    bool refuseQuit();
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
    void mark(LockMark::State state);
    void sleepComing();

    Parts parts_;
    support::Observable<bool> locked_{false};
    support::Observable<bool> unlocking_{false};
    support::Observable<std::optional<std::string>> lastError_{std::nullopt};
    bool started_ = false;
    // Until the first sign-in or sign-out after start, the phase comes from the stored session.
    bool restoring_ = true;
    // The session's phase as last told; until then, whether someone is signed in decides.
    std::optional<Phase> phase_;
    std::optional<LockMark> previousMark_;
    // Locked at start only because the mark of the previous run was missing or unreadable.
    bool provisional_ = false;
    support::ScopedTask timer_;
    support::Subscription sleepObserver_;
    support::Subscription screenObserver_;
    const support::Logger log_{support::kAppSubsystem, "lock"};
};

} // namespace ostral
