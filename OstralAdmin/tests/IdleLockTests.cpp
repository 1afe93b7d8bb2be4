/*
 * Tests IdleLock with fakes for idle time, sleep, screen locking, owner authentication, the lock
 * mark store and virtual time. make() builds a lock as the application does at start: it reads
 * settings, sign-in state and user id through lambdas over fixture fields, records each onChange
 * with the mark write last made, then starts the lock. tick() advances 15 seconds and runs pending
 * work, which lets the periodic idle check run. The tests cover when the lock engages,
 * one-at-a-time unlock through the authenticator, how the mark restores lock state after a
 * restart, and how quit and sleep defer to the lock.
 */
#include <OstralAdmin/Workstation/IdleLock.h>
#include <Support/Awaitables.h>
#include <Support/Log.h>
#include <Support/MainContext.h>
#include <Support/Signal.h>
#include <Support/VirtualTime.h>

#include <fakes/FakeSystemMonitors.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using namespace std::chrono_literals;
using Kind = OwnerAuthenticator::Outcome::Kind;

class SetIdleTime final : public IdleTime {
public:
    // Returns whatever the test last set; the lock compares it against the configured idle limit
    // at each tick.
    std::optional<double> secondsSinceInput() const override { return seconds; }
    double seconds = 0.0;
};

class FakeScreenLock final : public ScreenLockMonitor {
public:
    // Each observer is connected to `locks`, so `locks.emit()` acts as the system reporting a
    // locked screen.
    support::Subscription observeScreenLocked(std::function<void()> observer) override {
        return locks.connect(std::move(observer));
    }
    support::Signal<> locks;
};

// Answers after a second of virtual time, so that a test can press again meanwhile.
class FakeAuthenticator final : public OwnerAuthenticator {
public:
    // Holds the timer source by reference, so the fixture's VirtualTime must outlive it; it is
    // declared before the authenticator for that reason.
    explicit FakeAuthenticator(support::TimerSource& timers)
        : timers_(timers) {}

    std::optional<std::string> unavailableReason() const override { return unavailable; }
    support::Task<Outcome> authenticate(std::string secret) override {
        // The secret is recorded before the one-second wait, so `secrets` lists every attempt that
        // reached the authenticator, finished or not.
        secrets.push_back(secret);
        co_await support::sleepFor(timers_, std::chrono::seconds(1));
        co_return Outcome{next, "pam says so"};
    }

    std::optional<std::string> unavailable;
    Kind next = Kind::confirmed;
    std::vector<std::string> secrets;

private:
    support::TimerSource& timers_;
};

// The mark on disk, in memory; what it held at each change is in `writes`.
class FakeLockMarks final : public LockMarkStore {
public:
    std::optional<LockMark> read() const override { return mark; }
    // Always reports success and records each state as text, so tests can check the order of
    // writes against lock changes.
    bool write(const LockMark& value) override {
        mark = value;
        writes.push_back(value.state == LockMark::State::locked ? "locked" : "unlocked");
        return true;
    }
    void remove() override {
        mark.reset();
        writes.emplace_back("removed");
    }

    std::optional<LockMark> mark;
    std::vector<std::string> writes;
};

class IdleLockTest : public ::testing::Test {
protected:
    // Tests that call make() again replace `lock` with a new one that reads whatever mark `marks`
    // holds at that moment.
    IdleLockTest() { make(); }

    // A new lock as the application makes it at start, reading `marks` as it finds them.
    void make() {
        lock = std::make_shared<IdleLock>(IdleLock::Parts{
            .idle = idle,
            .sleep = sleep,
            .screen = screen,
            .authenticator = authenticator,
            .timers = time,
            .marks = &marks,
        });
        // These lambdas read the fixture fields at each call, so changing `settings`, `signedIn`
        // or `user` takes effect at the next check without rebuilding the lock.
        lock->config = [this] { return settings; };
        lock->isSignedIn = [this] { return signedIn; };
        lock->userId = [this] {
            return signedIn ? std::optional<std::string>(user) : std::nullopt;
        };
        lock->onChange = [this](bool value) {
            changes.push_back(value);
            // Stores the latest mark write, or "" if none, at the moment of the change; this is
            // how a test proves the mark was written before the change was reported.
            marksAtChange.push_back(marks.writes.empty() ? "" : marks.writes.back());
        };
        lock->start();
    }

    // Signs in with the form, not with a session stored by an earlier run.
    void signInAnew() {
        // Passing through signedOut makes the following signedIn count as a new sign-in, which
        // writes an unlocked mark for the user.
        lock->phaseChanged(Phase::signedOut);
        lock->phaseChanged(Phase::signedIn);
    }

    void tick() {
        time.advance(15s);
        support::runPending();
    }

    void unlockWith(const std::string& secret) {
        // The task is kept in `tasks` because the authenticator sleeps a second, so the attempt
        // must outlive this call until time is advanced.
        tasks.push_back(support::spawn(lock->unlock(secret)));
        support::runPending();
    }

    SetIdleTime idle;
    fakes::FakeSleepMonitor sleep;
    FakeScreenLock screen;
    support::VirtualTime time;
    FakeAuthenticator authenticator{time};
    // Enabled with a limit of 15; the first test shows 899 idle seconds do not lock and 900 do.
    IdleLockConfig settings{true, 15};
    bool signedIn = true;
    std::string user = "7d7c5a3e-0000-4000-8000-000000000001";
    FakeLockMarks marks;
    std::vector<bool> changes;
    std::vector<std::string> marksAtChange;
    std::vector<support::ScopedTask> tasks;
    std::shared_ptr<IdleLock> lock;
};

// Each case first signs out and ticks, which unlocks. Idle is set to 0 when enabled, so only the
// trigger can lock, and to 5000 when disabled, so a disabled idle check cannot lock. Lock Now
// locks even when disabled.
TEST_F(IdleLockTest, LocksAfterTheIdleMinutesAndOnSleepOrScreenLockOnlyWhenEnabled) {
    idle.seconds = 899;
    tick();
    EXPECT_FALSE(lock->locked().get());
    idle.seconds = 900;
    tick();
    EXPECT_TRUE(lock->locked().get());
    EXPECT_EQ(changes, std::vector<bool>{true});

    struct Case {
        std::string name;
        bool enabled;
        std::function<void()> trigger;
        bool locks;
    };
    const std::vector<Case> cases = {
        {"sleep", true, [this] { sleep.sleep(); }, true},
        {"screen locked", true, [this] { screen.locks.emit(); }, true},
        {"sleep, disabled", false, [this] { sleep.sleep(); }, false},
        {"screen locked, disabled", false, [this] { screen.locks.emit(); }, false},
        {"idle, disabled", false, [this] { tick(); }, false},
        {"Lock Now, disabled", false, [this] { lock->lock("menu"); }, true},
    };
    for (const auto& c : cases) {
        signedIn = false;
        tick(); // signed out: the next check unlocks
        ASSERT_FALSE(lock->locked().get()) << c.name;
        signedIn = true;
        settings = IdleLockConfig(c.enabled, 15);
        idle.seconds = c.enabled ? 0 : 5000;
        c.trigger();
        EXPECT_EQ(lock->locked().get(), c.locks) << c.name;
    }
}

// While signed out, neither Lock Now nor a long idle time locks. Once locked, further locks and
// sleep give no second change and no second log line.
TEST_F(IdleLockTest, NothingLocksSignedOutAndASecondLockIsSilent) {
    support::LogCapture log;
    signedIn = false;
    lock->lock("menu");
    idle.seconds = 10'000;
    tick();
    EXPECT_FALSE(lock->locked().get());
    EXPECT_TRUE(changes.empty());

    signedIn = true;
    lock->lock("menu");
    lock->lock("menu");
    sleep.sleep();
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_TRUE(log.contains("locked: menu"));
    EXPECT_FALSE(log.contains("locked: mac-sleep"));
}

// A second unlock pressed while the first is still waiting never reaches the authenticator. A
// refusal shows failedText, a cancel clears the message, and a confirmation unlocks and reports
// false.
TEST_F(IdleLockTest, UnlockingConfirmsTheUserOnceAtATime) {
    lock->lock("menu");
    authenticator.next = Kind::refused;
    unlockWith("wrong");
    EXPECT_TRUE(lock->unlocking().get());
    unlockWith("again"); // pressed while the first attempt runs: nothing
    time.advance(1s);
    support::runPending();
    EXPECT_EQ(authenticator.secrets, std::vector<std::string>{"wrong"});
    EXPECT_TRUE(lock->locked().get());
    EXPECT_FALSE(lock->unlocking().get());
    EXPECT_EQ(lock->lastError().get(), std::string(IdleLock::failedText));

    authenticator.next = Kind::cancelled;
    unlockWith("");
    time.advance(1s);
    support::runPending();
    EXPECT_TRUE(lock->locked().get());
    EXPECT_EQ(lock->lastError().get(), std::nullopt) << "cancelling shows nothing";

    authenticator.next = Kind::confirmed;
    unlockWith("right");
    time.advance(1s);
    support::runPending();
    EXPECT_FALSE(lock->locked().get());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// When the authenticator reports itself unavailable, the lock shows unavailableText at once, logs
// the reason and never calls authenticate. A fresh lock clears that old message.
TEST_F(IdleLockTest, AnUnavailableCheckSaysSoAndLockingClearsAnOldMessage) {
    support::LogCapture log;
    lock->lock("menu");
    authenticator.unavailable = "no PAM service";
    unlockWith("secret");
    EXPECT_EQ(lock->lastError().get(), std::string(IdleLock::unavailableText));
    EXPECT_TRUE(log.contains("unlock unavailable: no PAM service"));
    EXPECT_FALSE(lock->unlocking().get());
    EXPECT_TRUE(authenticator.secrets.empty());

    signedIn = false;
    tick();
    signedIn = true;
    lock->lock("menu");
    EXPECT_EQ(lock->lastError().get(), std::nullopt);
}

// A fresh sign-in writes an unlocked mark, and locking writes "locked" before onChange fires.
// Reconnecting does not unlock even though signedIn is false at the tick, while signedOut unlocks
// immediately and removes the mark.
TEST_F(IdleLockTest, TheLockIsMarkedBeforeItShowsAndSigningOutEndsItAtOnce) {
    signInAnew();
    EXPECT_EQ(marks.mark, (LockMark{LockMark::State::unlocked, user}));
    lock->lock("menu");
    EXPECT_EQ(marksAtChange, std::vector<std::string>{"locked"}) << "marked only after it showed";
    EXPECT_EQ(marks.mark, (LockMark{LockMark::State::locked, user}));

    // Losing the connection is no way out.
    signedIn = false;
    lock->phaseChanged(Phase::reconnecting);
    tick();
    EXPECT_TRUE(lock->locked().get());

    // Signing out from the lock screen unlocks there and then, and forgets the mark.
    lock->phaseChanged(Phase::signedOut);
    EXPECT_FALSE(lock->locked().get());
    EXPECT_EQ(marks.mark, std::nullopt);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    // A new sign-in starts unlocked, and the password unlocks a later lock for good.
    signedIn = true;
    lock->phaseChanged(Phase::signedIn);
    EXPECT_EQ(marks.mark, (LockMark{LockMark::State::unlocked, user}));
    lock->lock("menu");
    unlockWith("right");
    time.advance(1s);
    support::runPending();
    EXPECT_EQ(marks.mark, (LockMark{LockMark::State::unlocked, user}));
}

// The sequence starting, reconnecting, signedIn counts as restoring a session. A locked mark stays
// locked even when idle locking is off, and an unlocked mark for this user unlocks. No mark locks
// only when idle locking is enabled, and another user's mark locks.
TEST_F(IdleLockTest, ARestoredSessionComesBackAsTheLastRunLeftIt) {
    const std::string other = "7d7c5a3e-0000-4000-8000-000000000002";
    struct Case {
        std::string name;
        std::optional<LockMark> mark;
        bool enabled;
        bool locked;
    };
    const std::vector<Case> cases = {
        {"locked", LockMark{LockMark::State::locked, user}, true, true},
        {"locked, though the idle lock is off", LockMark{LockMark::State::locked, user}, false,
         true},
        {"unlocked", LockMark{LockMark::State::unlocked, user}, true, false},
        {"no mark, the idle lock on", std::nullopt, true, true},
        {"no mark, the idle lock off", std::nullopt, false, false},
        {"another user's mark", LockMark{LockMark::State::unlocked, other}, true, true},
    };
    for (const auto& c : cases) {
        marks.mark = c.mark;
        settings = IdleLockConfig(c.enabled, 15);
        make();
        lock->phaseChanged(Phase::starting);
        lock->phaseChanged(Phase::reconnecting);
        lock->phaseChanged(Phase::signedIn);
        EXPECT_EQ(lock->locked().get(), c.locked) << c.name;
        // Once past the start, signing in again is a new sign-in, never a restart.
        lock->phaseChanged(Phase::signedOut);
        lock->phaseChanged(Phase::signedIn);
        EXPECT_FALSE(lock->locked().get()) << c.name;
    }

    // A restart with the store empty (the setting's value not yet loaded, so the standard one)
    // locks; the company's setting, once it is known to be off, lets that lock go, but not a
    // lock the person asked for.
    marks.mark.reset();
    // The store is empty and the settings are standard, so the restore locks. configChanged() with
    // locking off releases that lock and writes an unlocked mark, but a lock made through
    // lock("menu") survives configChanged().
    settings = IdleLockConfig::standard;
    make();
    lock->phaseChanged(Phase::signedIn);
    ASSERT_TRUE(lock->locked().get());
    settings = IdleLockConfig(false, 15);
    lock->configChanged();
    EXPECT_FALSE(lock->locked().get());
    EXPECT_EQ(marks.mark, (LockMark{LockMark::State::unlocked, user}));
    lock->lock("menu");
    lock->configChanged();
    EXPECT_TRUE(lock->locked().get());
}

// Quit is refused only while locked. The refusal shows quitRefusedText and leaves the lock in
// place.
TEST_F(IdleLockTest, QuitIsRefusedOnlyWhileLocked) {
    signInAnew();
    EXPECT_FALSE(lock->refuseQuit());
    EXPECT_EQ(lock->lastError().get(), std::nullopt);
    lock->lock("menu");
    EXPECT_TRUE(lock->refuseQuit());
    EXPECT_EQ(lock->lastError().get(), std::string(IdleLock::quitRefusedText));
    EXPECT_TRUE(lock->locked().get());
}

// afterDrawn collects the continuations instead of running them. With locking off, sleep is let go
// at once. With locking on, `readies` stays at 1 until the collected continuation runs.
TEST_F(IdleLockTest, SleepWaitsUntilTheLockHasBeenDrawn) {
    std::vector<std::function<void()>> drawn;
    lock->afterDrawn = [&drawn](std::function<void()> then) { drawn.push_back(std::move(then)); };

    settings = IdleLockConfig(false, 15);
    sleep.sleep();
    EXPECT_EQ(sleep.readies, 1) << "nothing to lock: at once";
    EXPECT_TRUE(drawn.empty());

    settings = IdleLockConfig(true, 15);
    sleep.sleep();
    EXPECT_TRUE(lock->locked().get());
    EXPECT_EQ(sleep.readies, 1) << "let go before the lock was drawn";
    ASSERT_EQ(drawn.size(), 1u);
    drawn.front()();
    EXPECT_EQ(sleep.readies, 2);
}

} // namespace
} // namespace ostral
