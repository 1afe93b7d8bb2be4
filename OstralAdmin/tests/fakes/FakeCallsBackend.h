#pragma once

#include <OstralAdmin/Calls/CallsBackend.h>
#include <Support/Promise.h>
#include <Support/Task.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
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

// The call center's backend, scripted by the test. Records what it was asked.
class FakeCallsBackend final : public CallsBackend {
public:
    FakeCallsBackend() {
        config.answer = [this] { return supabase::Result<nlohmann::json>(configRows); };
        prefs.answer = [this] { return supabase::Result<nlohmann::json>(prefsRows); };
        ack.answer = [] { return supabase::Result<void>(); };
        update.answer = [this] {
            return supabase::Result<nlohmann::json>(
                prefsRows.empty() ? nlohmann::json::array()
                                  : nlohmann::json::array({{{"user_id", lastUpdatedUser}}}));
        };
        context.answer = [] {
            return supabase::Result<nlohmann::json>(nlohmann::json{
                {"fields", nlohmann::json::array({{{"label", "Caller"}, {"value", "Jane"}}})}});
        };
    }

    support::Task<supabase::Result<nlohmann::json>> loadShellConfig() override {
        return config.run();
    }
    support::Task<supabase::Result<nlohmann::json>>
    loadStaffShellPrefs(std::string userId) override {
        prefsUsers.push_back(std::move(userId));
        return prefs.run();
    }
    support::Task<supabase::Result<void>> insertAcknowledgement(std::string callId) override {
        ackedCalls.push_back(std::move(callId));
        return ack.run();
    }
    support::Task<supabase::Result<nlohmann::json>>
    updateStaffShellPrefs(std::string userId, nlohmann::json changes) override {
        lastUpdatedUser = userId;
        updates.push_back(std::move(changes));
        return update.run();
    }
    support::Task<supabase::Result<nlohmann::json>> callContext(std::string callId) override {
        contextCalls.push_back(std::move(callId));
        return context.run();
    }

    // What the tables hold: the `shell_config` rows and the staff member's prefs rows.
    nlohmann::json configRows = nlohmann::json::array();
    nlohmann::json prefsRows = nlohmann::json::array();

    FakeOperation<nlohmann::json> config;
    FakeOperation<nlohmann::json> prefs;
    FakeOperation<void> ack;
    FakeOperation<nlohmann::json> update;
    FakeOperation<nlohmann::json> context;

    std::vector<std::string> prefsUsers;
    std::vector<std::string> ackedCalls;
    std::vector<nlohmann::json> updates;
    std::vector<std::string> contextCalls;
    std::string lastUpdatedUser;
};

} // namespace ostral::fakes
