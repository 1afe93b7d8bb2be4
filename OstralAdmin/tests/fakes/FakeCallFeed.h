#pragma once

#include <OstralAdmin/Calls/CallFeed.h>
#include <Support/Promise.h>
#include <Support/Task.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral::fakes {

// A call feed the test drives: it records starts and stops and hands the test's events to its
// listeners. A stop can be held open with `holdStops` until releaseStop(), and a start can report
// the status a real feed reports once it has subscribed (`statusOnStart`).
class FakeCallFeed final : public CallFeed {
public:
    support::Task<void> start(Uuid userId) override {
        calls.push_back("start " + userId.lowercased());
        open = true;
        if (statusOnStart) {
            emit(CallListenerEvents::Status{*statusOnStart});
        }
        co_return;
    }
    support::Task<void> stop() override {
        calls.push_back("stop");
        if (holdStops) {
            support::Promise<bool> gate;
            gates_.push_back(gate);
            co_await gate.value();
        }
        calls.push_back("stopped");
        open = false;
    }

    void emit(const CallListenerEvent& event) { events().emit(event); }

    std::size_t heldStops() const { return gates_.size(); }
    void releaseStop() {
        auto gate = gates_.front();
        gates_.erase(gates_.begin());
        gate.set(true);
    }

    bool holdStops = false;
    std::optional<bool> statusOnStart;
    bool open = false;
    // "start <user id>", "stop" (asked) and "stopped" (done), in order.
    std::vector<std::string> calls;

private:
    std::vector<support::Promise<bool>> gates_;
};

} // namespace ostral::fakes
