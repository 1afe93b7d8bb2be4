#pragma once

#include <OstralShellKit/CallContext.h>
#include <OstralShellKit/Date.h>
#include <OstralShellKit/LineMode.h>
#include <OstralShellKit/ShellConfig.h>
#include <OstralShellKit/StaffShellPrefs.h>
#include <Supabase/Error.h>
#include <Support/Task.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace ostral {

// A change of one staff member's shell preferences: the parts present are written, together
// with the time of the change.
struct StaffShellPrefsChange {
    struct RingSettings {
        // None: the system's default output.
        std::optional<std::string> device;
        double volume = 1.0;

        bool operator==(const RingSettings&) const = default;
    };

    std::optional<RingSettings> ringSettings;
    // The mode of every line that does not ring; a line without an entry rings.
    std::optional<std::map<std::string, LineMode>> lineModes;
    Date updatedAt;

    bool operator==(const StaffShellPrefsChange&) const = default;
};

// The backend operations of the call center, answered as values or with the error that
// prevented them. An error keeps the server's code ("23505" for a duplicate); an answer that
// cannot be read is an error of kind `decoding` whose message is the reader's description of
// the fault. Ids are passed as lower-case canonical UUID text. Main thread only.
class CallsBackend {
public:
    virtual ~CallsBackend() = default;

    // The shell configuration.
    virtual support::Task<supabase::Result<ShellConfig>> loadShellConfig() = 0;
    // The preferences of `userId`; none when the staff member has none stored.
    virtual support::Task<supabase::Result<std::optional<StaffShellPrefs>>>
    loadStaffShellPrefs(std::string userId) = 0;
    // Records that the signed-in staff member handled the call.
    virtual support::Task<supabase::Result<void>> insertAcknowledgement(std::string callId) = 0;
    // Writes `change` to the preferences of `userId`; how many stored preferences it changed
    // (none when the staff member has none stored).
    virtual support::Task<supabase::Result<std::size_t>>
    updateStaffShellPrefs(std::string userId, StaffShellPrefsChange change) = 0;
    // What the backend knows about the caller of one call.
    virtual support::Task<supabase::Result<CallContext>> callContext(std::string callId) = 0;

protected:
    CallsBackend() = default;
    CallsBackend(const CallsBackend&) = default;
    CallsBackend& operator=(const CallsBackend&) = default;
};

} // namespace ostral
