#pragma once

#include <OstralAdmin/Session/SessionSource.h>

#include <optional>
#include <string>

namespace ostral::fakes {

// The session controller as the test sets it: a phase and a session.
class FakeSessionSource final : public SessionSource {
public:
    support::Observable<Phase>& phase() override { return phase_; }
    support::Observable<std::optional<supabase::Session>>& session() override { return session_; }
    support::Task<void> refreshIfSignedIn() override {
        ++refreshes;
        co_return;
    }

    // Signs `userId` in: the session first, then the phase, as the session controller does.
    void signIn(const std::string& userId) {
        supabase::Session session;
        session.accessToken = "access-" + userId;
        session.refreshToken = "refresh-" + userId;
        session.user.id = userId;
        session_.set(session);
        phase_.set(Phase::signedIn);
    }
    void signOut() {
        phase_.set(Phase::signedOut);
        session_.set(std::nullopt);
    }

    int refreshes = 0;

private:
    support::Observable<Phase> phase_{Phase::starting};
    support::Observable<std::optional<supabase::Session>> session_{std::nullopt};
};

} // namespace ostral::fakes
