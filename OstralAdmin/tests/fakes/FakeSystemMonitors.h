#pragma once

#include <OstralAdmin/Platform/NetworkMonitor.h>
#include <OstralAdmin/Platform/SleepMonitor.h>
#include <OstralAdmin/Platform/WebsiteDataStore.h>
#include <Support/Observable.h>

namespace ostral::fakes {

// A network path the test switches by hand.
class FakeNetworkMonitor final : public NetworkMonitor {
public:
    bool isNetworkUp() const override { return up_; }
    support::Subscription observe(std::function<void(bool up)> observer) override {
        return reports_.observe(
            [observer = std::move(observer)](const Report& report) { observer(report.up); });
    }

    // Reports `up` to every observer, even when it did not change.
    void report(bool up) {
        up_ = up;
        reports_.set(Report{up, ++serial_});
    }

private:
    struct Report {
        bool up = true;
        int serial = 0;
        bool operator==(const Report&) const = default;
    };
    bool up_ = true;
    int serial_ = 0;
    support::Observable<Report> reports_{Report{}};
};

// Sleep and wake on the test's command.
class FakeSleepMonitor final : public SleepMonitor {
public:
    support::Subscription observeWake(std::function<void()> observer) override {
        return wakes_.observe([observer = std::move(observer)](const int&) { observer(); });
    }
    support::Subscription observeSleep(std::function<void()> observer) override {
        return sleeps_.observe([observer = std::move(observer)](const int&) { observer(); });
    }

    void readyForSleep() override { ++readies; }

    void wake() { wakes_.set(wakes_.get() + 1); }
    void sleep() { sleeps_.set(sleeps_.get() + 1); }
    // How often the computer was let go to sleep.
    int readies = 0;
    std::size_t wakeObservers() const { return wakes_.observerCount(); }

private:
    support::Observable<int> wakes_{0};
    support::Observable<int> sleeps_{0};
};

// Counts removals of the website data.
class FakeWebsiteDataStore final : public WebsiteDataStore {
public:
    support::Task<void> removeAllData() override {
        ++removals;
        co_return;
    }

    int removals = 0;
};

} // namespace ostral::fakes
