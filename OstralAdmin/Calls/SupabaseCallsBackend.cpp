#include <OstralAdmin/Calls/SupabaseCallsBackend.h>

#include <utility>

namespace ostral {

using nlohmann::json;

SupabaseCallsBackend::SupabaseCallsBackend(std::shared_ptr<supabase::Client> client)
    : client_(std::move(client)) {}

// Each operation keeps its own reference to the client, so that a request under way survives
// the backend object.

support::Task<supabase::Result<json>> SupabaseCallsBackend::loadShellConfig() {
    const std::shared_ptr<supabase::Client> client = client_;
    co_return co_await client->from("shell_config").select("key,value").execute();
}

support::Task<supabase::Result<json>>
SupabaseCallsBackend::loadStaffShellPrefs(std::string userId) {
    const std::shared_ptr<supabase::Client> client = client_;
    co_return co_await client->from("staff_shell_prefs")
        .select("lines,ring_device,ring_volume,line_modes")
        .eq("user_id", std::move(userId))
        .execute();
}

support::Task<supabase::Result<void>>
SupabaseCallsBackend::insertAcknowledgement(std::string callId) {
    const std::shared_ptr<supabase::Client> client = client_;
    // Built before the co_await: GCC 12 cannot keep a braced initializer list in a coroutine frame.
    json row = json::object();
    row["call_id"] = std::move(callId);
    supabase::Result<json> inserted =
        co_await client->from("live_call_acks").insert(std::move(row)).execute();
    if (!inserted) {
        co_return std::move(inserted).error();
    }
    co_return supabase::Result<void>();
}

support::Task<supabase::Result<json>>
SupabaseCallsBackend::updateStaffShellPrefs(std::string userId, json changes) {
    const std::shared_ptr<supabase::Client> client = client_;
    co_return co_await client->from("staff_shell_prefs")
        .update(std::move(changes))
        .eq("user_id", std::move(userId))
        .select("user_id")
        .execute();
}

support::Task<supabase::Result<json>> SupabaseCallsBackend::callContext(std::string callId) {
    const std::shared_ptr<supabase::Client> client = client_;
    json params = json::object();
    params["p_call_id"] = std::move(callId);
    co_return co_await client->rpc("call_context", params);
}

} // namespace ostral
