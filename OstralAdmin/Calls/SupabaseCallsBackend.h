#pragma once

#include <OstralAdmin/Calls/CallsBackend.h>
#include <Supabase/Client.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace ostral {

// The call center's backend operations over the shell's one backend client: the tables
// `shell_config`, `staff_shell_prefs` and `live_call_acks`, and the database function
// `call_context`.
class SupabaseCallsBackend final : public CallsBackend {
public:
    explicit SupabaseCallsBackend(std::shared_ptr<supabase::Client> client);

    support::Task<supabase::Result<ShellConfig>> loadShellConfig() override;
    support::Task<supabase::Result<std::optional<StaffShellPrefs>>>
    loadStaffShellPrefs(std::string userId) override;
    support::Task<supabase::Result<void>> insertAcknowledgement(std::string callId) override;
    support::Task<supabase::Result<std::size_t>>
    updateStaffShellPrefs(std::string userId, StaffShellPrefsChange change) override;
    support::Task<supabase::Result<CallContext>> callContext(std::string callId) override;

    // How the backend's answers are read and a change is written, apart from the requests.
    // The rows of `shell_config` (columns "key,value").
    static supabase::Result<ShellConfig> readShellConfig(const nlohmann::json& rows);
    // The rows of `staff_shell_prefs` for one staff member (columns
    // "lines,ring_device,ring_volume,line_modes"); the first row, none when there is none.
    static supabase::Result<std::optional<StaffShellPrefs>>
    readStaffShellPrefs(const nlohmann::json& rows);
    // The rows an update of `staff_shell_prefs` changed, each with its "user_id" alone.
    static supabase::Result<std::size_t> readChangedRows(const nlohmann::json& rows);
    // The answer of `call_context`.
    static supabase::Result<CallContext> readCallContext(const nlohmann::json& answer);
    // The columns of `staff_shell_prefs` that `change` writes.
    static nlohmann::json columnsOf(const StaffShellPrefsChange& change);

private:
    std::shared_ptr<supabase::Client> client_;
};

} // namespace ostral
