#pragma once

#include <OstralAdmin/Session/SessionBackend.h>

#include <memory>

namespace ostral {

// SessionBackend over the application's backend client.
class SupabaseSessionBackend final : public SessionBackend {
public:
    explicit SupabaseSessionBackend(std::shared_ptr<supabase::Client> client);

    support::AsyncStream<supabase::AuthStateChange> authStateChanges() override;
    std::optional<supabase::Session> storedSession() const override;
    support::Task<supabase::Result<supabase::Session>> validSession() override;
    support::Task<supabase::Result<void>> signIn(std::string email, std::string password) override;
    support::Task<void> signOut() override;
    support::Task<void> refreshSession() override;
    support::Task<void> setSession(std::string accessToken, std::string refreshToken) override;
    void startAutoRefresh() override;
    // Passes the id as upper-case UUID text, as the backend's uuid column compares either case.
    support::Task<supabase::Result<StaffAccess>> staffAccess(std::string userId) override;

    std::shared_ptr<supabase::Client> client() const override { return client_; }

private:
    std::shared_ptr<supabase::Client> client_;
};

} // namespace ostral
