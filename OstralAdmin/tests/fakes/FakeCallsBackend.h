#pragma once

#include <OstralAdmin/Calls/CallsBackend.h>
#include <Support/Promise.h>
#include <Support/Task.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostral::fakes {

// One backend operation of the fake: answers at once with `answer`, or, while `hold` is set,
// keeps each request waiting until the test releases it with an answer of its own.
template <typename T>
class FakeOperation {
public:
    using Answer = supabase::Result<T>;

    std::function<Answer()> answer;
    bool hold = false;
    int calls = 0;

    support::Task<Answer> run() {
        ++calls;
        if (!hold) {
            co_return answer();
        }
        support::Promise<Answer> pending;
        held_.push_back(pending);
        co_return co_await pending.value();
    }

    std::size_t waiting() const { return held_.size(); }
    // Answers the oldest waiting request.
    void release(Answer value) {
        auto pending = held_.front();
        held_.pop_front();
        pending.set(std::move(value));
    }
    void releaseWithDefault() { release(answer()); }

private:
    std::deque<support::Promise<Answer>> held_;
};

inline supabase::Error backendError(std::string code = "", std::string message = "boom") {
    supabase::Error error;
    error.kind = code.empty() ? supabase::Error::Kind::transport : supabase::Error::Kind::api;
    error.status = code.empty() ? 0 : 409;
    error.code = std::move(code);
    error.message = std::move(message);
    return error;
}

// An answer the backend sent that could not be read, as the backend operations report it.
inline supabase::Error decodingError(std::string message = "typeMismatch: unreadable") {
    supabase::Error error;
    error.kind = supabase::Error::Kind::decoding;
    error.message = std::move(message);
    return error;
}

// The call center's backend, scripted by the test. Records what it was asked.
class FakeCallsBackend final : public CallsBackend {
public:
    FakeCallsBackend() {
        config.answer = [this] { return supabase::Result<ShellConfig>(shellConfig); };
        prefs.answer = [this] {
            return supabase::Result<std::optional<StaffShellPrefs>>(staffPrefs);
        };
        ack.answer = [] { return supabase::Result<void>(); };
        update.answer = [this] { return supabase::Result<std::size_t>(staffPrefs ? 1U : 0U); };
        context.answer = [] {
            return supabase::Result<CallContext>(CallContext{{{"Caller", "Jane"}}});
        };
    }

    support::Task<supabase::Result<ShellConfig>> loadShellConfig() override { return config.run(); }
    support::Task<supabase::Result<std::optional<StaffShellPrefs>>>
    loadStaffShellPrefs(std::string userId) override {
        prefsUsers.push_back(std::move(userId));
        return prefs.run();
    }
    support::Task<supabase::Result<void>> insertAcknowledgement(std::string callId) override {
        ackedCalls.push_back(std::move(callId));
        return ack.run();
    }
    support::Task<supabase::Result<std::size_t>>
    updateStaffShellPrefs(std::string userId, StaffShellPrefsChange change) override {
        updatedUsers.push_back(std::move(userId));
        updates.push_back(std::move(change));
        return update.run();
    }
    support::Task<supabase::Result<CallContext>> callContext(std::string callId) override {
        contextCalls.push_back(std::move(callId));
        return context.run();
    }

    // What the backend holds: the shell configuration and the staff member's preferences.
    ShellConfig shellConfig = ShellConfig::standard();
    std::optional<StaffShellPrefs> staffPrefs;

    FakeOperation<ShellConfig> config;
    FakeOperation<std::optional<StaffShellPrefs>> prefs;
    FakeOperation<void> ack;
    FakeOperation<std::size_t> update;
    FakeOperation<CallContext> context;

    std::vector<std::string> prefsUsers;
    std::vector<std::string> ackedCalls;
    std::vector<std::string> updatedUsers;
    std::vector<StaffShellPrefsChange> updates;
    std::vector<std::string> contextCalls;
};

} // namespace ostral::fakes
