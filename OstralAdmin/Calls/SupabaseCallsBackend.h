#pragma once

#include <OstralAdmin/Calls/CallsBackend.h>
#include <Supabase/Client.h>

#include <memory>

namespace ostral {

// The call center's backend operations over the shell's one backend client.
class SupabaseCallsBackend final : public CallsBackend {
public:
    explicit SupabaseCallsBackend(std::shared_ptr<supabase::Client> client);

    support::Task<supabase::Result<nlohmann::json>> loadShellConfig() override;
    support::Task<supabase::Result<nlohmann::json>>
    loadStaffShellPrefs(std::string userId) override;
    support::Task<supabase::Result<void>> insertAcknowledgement(std::string callId) override;
    support::Task<supabase::Result<nlohmann::json>>
    updateStaffShellPrefs(std::string userId, nlohmann::json changes) override;
    support::Task<supabase::Result<nlohmann::json>> callContext(std::string callId) override;

private:
    std::shared_ptr<supabase::Client> client_;
};

} // namespace ostral
