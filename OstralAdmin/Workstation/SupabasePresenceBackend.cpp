/*
 * Turns a presence row into a JSON object and upserts it into `staff_presence` through the backend
 * client. It resolves conflicts on the user and client columns, so each staff member keeps one row
 * per client. Any request error is passed back to the caller.
 */
#include <OstralAdmin/Workstation/SupabasePresenceBackend.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace ostral {

SupabasePresenceBackend::SupabasePresenceBackend(std::shared_ptr<supabase::Client> client)
    : client_(std::move(client)) {}

support::Task<supabase::Result<void>> SupabasePresenceBackend::upsertPresence(PresenceRow row) {
    // This local copy of the pointer keeps the client alive in the coroutine frame across the
    // await.
    const std::shared_ptr<supabase::Client> client = client_;
    // Built before the co_await: GCC 12 cannot keep a braced initializer list in a coroutine frame.
    nlohmann::json values = nlohmann::json::object();
    values["user_id"] = std::move(row.userId);
    values["client"] = std::move(row.client);
    values["status"] = std::string(row.status.rawValue());
    values["lines"] = std::move(row.lines);
    if (row.appVersion) {
        values["app_version"] = std::move(*row.appVersion);
    }
    supabase::Result<nlohmann::json> written = co_await client->from("staff_presence")
                                                   .upsert(std::move(values), "user_id,client")
                                                   .execute();
    if (!written) {
        co_return std::move(written).error();
    }
    co_return supabase::Result<void>();
}

} // namespace ostral
