#pragma once

#include <Supabase/Error.h>
#include <Support/Task.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ostral {

// The backend operations of the call center, answered as the backend sent them (JSON) or with
// the error that prevented it; an error keeps the server's code ("23505" for a duplicate).
// Ids are passed as lower-case canonical UUID text. Main thread only.
class CallsBackend {
public:
    virtual ~CallsBackend() = default;

    // The rows of `shell_config`, columns "key,value".
    virtual support::Task<supabase::Result<nlohmann::json>> loadShellConfig() = 0;
    // The `staff_shell_prefs` rows of `userId`, columns "lines,ring_device,ring_volume,line_modes".
    virtual support::Task<supabase::Result<nlohmann::json>>
    loadStaffShellPrefs(std::string userId) = 0;
    // Inserts {"call_id": callId} into `live_call_acks` without asking for the row back.
    virtual support::Task<supabase::Result<void>> insertAcknowledgement(std::string callId) = 0;
    // Updates the `staff_shell_prefs` row of `userId` with `changes`; the changed rows with their
    // "user_id" alone.
    virtual support::Task<supabase::Result<nlohmann::json>>
    updateStaffShellPrefs(std::string userId, nlohmann::json changes) = 0;
    // The database function `call_context` for one call ({"p_call_id": callId}).
    virtual support::Task<supabase::Result<nlohmann::json>> callContext(std::string callId) = 0;

protected:
    CallsBackend() = default;
    CallsBackend(const CallsBackend&) = default;
    CallsBackend& operator=(const CallsBackend&) = default;
};

} // namespace ostral
