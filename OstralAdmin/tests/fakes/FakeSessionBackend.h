/*
 * Gives the session controller scripted answers and counts every call it makes. Auth events pass
 * through the changes_ stream: push() writes to it, authStateChanges() returns it, and signOut()
 * also pushes signedOut there. validSession() takes its answers one at a time from a queue.
 * staffAccess() can be held back by profileGate until the test sets it.
 */
#pragma once

#include <OstralAdmin/Session/SessionBackend.h>
#include <Support/Promise.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostral::fakes {

// The backend of the session controller, scripted by the test: it pushes auth events by hand,
// sets what the calls answer, and reads back what was called.
class FakeSessionBackend final : public SessionBackend {
public:
    support::AsyncStream<supabase::AuthStateChange> authStateChanges() override {
        ++streamsOpened;
        // Returns the changes_ member that push() writes to, so events the test pushes go out
        // through what this returns.
        return changes_;
    }
    std::optional<supabase::Session> storedSession() const override { return stored; }

    support::Task<supabase::Result<supabase::Session>> validSession() override {
        ++validSessionCalls;
        // With nothing queued, every call reports the transport error from offline(), so a test
        // that queues no sessions sees the backend unreachable.
        if (validSessions.empty()) {
            co_return offline();
        }
        // Each call uses up one queued answer, oldest first.
        supabase::Result<supabase::Session> next = std::move(validSessions.front());
        validSessions.pop_front();
        co_return next;
    }

    support::Task<supabase::Result<void>> signIn(std::string email, std::string password) override {
        signIns.emplace_back(std::move(email), std::move(password));
        co_return signInResult;
    }

    // Like the real client: forgets the stored session and reports signed out.
    support::Task<void> signOut() override {
        ++signOutCalls;
        // The stored session is cleared before signedOut is pushed, so storedSession() is already
        // empty when that event is handled.
        stored.reset();
        push(supabase::AuthChangeEvent::signedOut);
        co_return;
    }

    support::Task<void> refreshSession() override {
        ++refreshCalls;
        co_return;
    }

    support::Task<void> setSession(std::string accessToken, std::string refreshToken) override {
        adoptedPairs.emplace_back(std::move(accessToken), std::move(refreshToken));
        co_return;
    }

    void startAutoRefresh() override { ++autoRefreshStarts; }

    support::Task<supabase::Result<StaffAccess>> staffAccess(std::string userId) override {
        profileReads.push_back(std::move(userId));
        if (profileGate) {
            // Waits on a local copy, which stays in scope even if the test resets or replaces
            // profileGate during the wait.
            const support::Promise<bool> gate = *profileGate;
            co_await gate.value();
        }
        co_return profile;
    }

    // No real client stands behind this fake, so callers get null.
    std::shared_ptr<supabase::Client> client() const override { return nullptr; }

    void push(supabase::AuthChangeEvent event,
              std::optional<supabase::Session> session = std::nullopt) {
        changes_.push(supabase::AuthStateChange{event, std::move(session)});
    }

    static supabase::Error offline() {
        supabase::Error error;
        error.kind = supabase::Error::Kind::transport;
        error.message = "Could not connect";
        return error;
    }

    // What the calls answer.
    std::optional<supabase::Session> stored;
    std::deque<supabase::Result<supabase::Session>> validSessions;
    supabase::Result<void> signInResult;
    supabase::Result<StaffAccess> profile = StaffAccess{"admin"};
    // When set, profile reads wait until the test sets it.
    std::optional<support::Promise<bool>> profileGate;

    // What was called.
    int streamsOpened = 0;
    int validSessionCalls = 0;
    std::vector<std::pair<std::string, std::string>> signIns;
    int signOutCalls = 0;
    int refreshCalls = 0;
    std::vector<std::pair<std::string, std::string>> adoptedPairs;
    int autoRefreshStarts = 0;
    std::vector<std::string> profileReads;

private:
    support::AsyncStream<supabase::AuthStateChange> changes_;
};

} // namespace ostral::fakes
