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
    std::optional<double> secondsSinceInput() const override { return seconds; }
    double seconds = 0.0;
};

class FakeScreenLock final : public ScreenLockMonitor {
public:
    support::Subscription observeScreenLocked(std::function<void()> observer) override {
        return locks.connect(std::move(observer));
    }
    support::Signal<> locks;
};

// Answers after a second of virtual time, so that a test can press again meanwhile.
class FakeAuthenticator final : public OwnerAuthenticator {
public:
    explicit FakeAuthenticator(support::TimerSource& timers)
        : timers_(timers) {}

    std::optional<std::string> unavailableReason() const override { return unavailable; }
    support::Task<Outcome> authenticate(std::string secret) override {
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

class IdleLockTest : public ::testing::Test {
protected:
    IdleLockTest() {
        lock = std::make_shared<IdleLock>(IdleLock::Parts{
            .idle = idle,
            .sleep = sleep,
            .screen = screen,
            .authenticator = authenticator,
            .timers = time,
        });
        lock->config = [this] { return settings; };
        lock->isSignedIn = [this] { return signedIn; };
        lock->onChange = [this](bool value) { changes.push_back(value); };
        lock->start();
    }

    void tick() {
        time.advance(15s);
        support::runPending();
    }

    void unlockWith(const std::string& secret) {
        tasks.push_back(support::spawn(lock->unlock(secret)));
        support::runPending();
    }

    SetIdleTime idle;
    fakes::FakeSleepMonitor sleep;
    FakeScreenLock screen;
    support::VirtualTime time;
    FakeAuthenticator authenticator{time};
    IdleLockConfig settings{true, 15};
    bool signedIn = true;
    std::vector<bool> changes;
    std::vector<support::ScopedTask> tasks;
    std::shared_ptr<IdleLock> lock;
};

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

} // namespace
} // namespace ostral
