#pragma once

#include <OstralShellKit/PresenceStatus.h>
#include <Supabase/Error.h>
#include <Support/Task.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {

// One row of `staff_presence`, keyed on the staff member and the kind of client.
struct PresenceRow {
    // Lower-case UUID text.
    std::string userId;
    std::string client;
    PresenceStatus status = PresenceStatus::online;
    std::vector<std::string> lines;
    // Left out of the row when absent.
    std::optional<std::string> appVersion;

    bool operator==(const PresenceRow&) const = default;
};

// Where the presence reporter writes. Main thread only.
class PresenceBackend {
public:
    virtual ~PresenceBackend() = default;

    // Inserts the row, or replaces the one of the same staff member and client.
    virtual support::Task<supabase::Result<void>> upsertPresence(PresenceRow row) = 0;
};

} // namespace ostral
