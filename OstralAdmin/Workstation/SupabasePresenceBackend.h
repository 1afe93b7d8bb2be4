#pragma once

#include <OstralAdmin/Workstation/PresenceBackend.h>
#include <Supabase/Client.h>

#include <memory>

namespace ostral {

// Presence rows through the backend client's REST API, as the signed-in staff member.
class SupabasePresenceBackend final : public PresenceBackend {
public:
    explicit SupabasePresenceBackend(std::shared_ptr<supabase::Client> client);

    support::Task<supabase::Result<void>> upsertPresence(PresenceRow row) override;

private:
    std::shared_ptr<supabase::Client> client_;
};

} // namespace ostral
