/*
 * Runs the call center's backend operations through a shared client and turns each JSON answer
 * into a typed result. Each operation copies client_, awaits a query or rpc, then passes the
 * answer to readAnswer. readAnswer forwards a request failure unchanged, or else applies one of
 * the static readers. The readers decode with the shared decoding helpers and turn a decoding
 * fault into a supabase `decoding` error through decodingError, so callers see one error type.
 * columnsOf builds the update body for staff_shell_prefs.
 */
#include <OstralAdmin/Calls/SupabaseCallsBackend.h>
#include <OstralShellKit/ListDecoding.h>
#include <OstralShellKit/Uuid.h>

#include <utility>
#include <vector>

namespace ostral {

using nlohmann::json;

namespace {

// A fault of a reader as the backend operations report it: a `decoding` error carrying the
// reader's description.
supabase::Error decodingError(const DecodingError& fault) {
    supabase::Error error;
    error.kind = supabase::Error::Kind::decoding;
    error.message = fault.description();
    return error;
}

// Turns a decoded value into a result, or its fault into a decoding error. The value is moved out,
// not copied.
template <typename T>
supabase::Result<T> answerOf(decode::Result<T> decoded) {
    if (!decoded) {
        return decodingError(decoded.error());
    }
    return std::move(decoded).value();
}

// The answer of a request read with `read`, or the request's own failure.
template <typename Read>
auto readAnswer(const supabase::Result<json>& answer, Read read)
    -> decltype(read(std::declval<json>())) {
    // The request's own error is returned unchanged. The function returns whatever `read` returns,
    // so that type must be constructible from this error.
    if (!answer) {
        return answer.error();
    }
    return read(*answer);
}

} // namespace

SupabaseCallsBackend::SupabaseCallsBackend(std::shared_ptr<supabase::Client> client)
    : client_(std::move(client)) {}

supabase::Result<ShellConfig> SupabaseCallsBackend::readShellConfig(const json& rows) {
    return answerOf(ShellConfig::fromRows(rows));
}

supabase::Result<std::optional<StaffShellPrefs>>
SupabaseCallsBackend::readStaffShellPrefs(const json& rows) {
    // Only the first row is kept; an empty answer gives no prefs, not an error.
    auto all = decode::list<StaffShellPrefs>(
        rows, [](const json& row) { return StaffShellPrefs::decode(row); });
    if (!all) {
        return decodingError(all.error());
    }
    if (all->empty()) {
        return std::optional<StaffShellPrefs>();
    }
    return std::optional<StaffShellPrefs>(std::move(all->front()));
}

supabase::Result<std::size_t> SupabaseCallsBackend::readChangedRows(const json& rows) {
    // Each returned row must carry a user_id. The count is the number of rows returned, so 0 means
    // the update matched no row for that user.
    auto changed = decode::list<Uuid>(
        rows, [](const json& row) { return decode::requiredUuid(row, "user_id"); });
    if (!changed) {
        return decodingError(changed.error());
    }
    return changed->size();
}

supabase::Result<CallContext> SupabaseCallsBackend::readCallContext(const json& answer) {
    return answerOf(CallContext::decode(answer));
}

json SupabaseCallsBackend::columnsOf(const StaffShellPrefsChange& change) {
    json columns = json::object();
    // With ring settings, both columns are written, and an absent device writes null. Without
    // them, both columns are left out of the update.
    if (change.ringSettings) {
        columns["ring_device"] =
            change.ringSettings->device ? json(*change.ringSettings->device) : json(nullptr);
        columns["ring_volume"] = change.ringSettings->volume;
    }
    if (change.lineModes) {
        // The table stores only the exceptions: a line without an entry rings.
        json stored = json::object();
        // If only line B has a mode other than ring, the stored value is {"B": its raw value}.
        // All-ring lines store {}.
        for (const auto& [line, mode] : *change.lineModes) {
            if (mode != LineMode::ring) {
                stored[line] = std::string(mode.rawValue());
            }
        }
        columns["line_modes"] = std::move(stored);
    }
    // updated_at is written on every change, even one with no other columns.
    columns["updated_at"] = isoTimestamp(change.updatedAt);
    return columns;
}

// Each operation keeps its own reference to the client, so that a request under way survives
// the backend object.

support::Task<supabase::Result<ShellConfig>> SupabaseCallsBackend::loadShellConfig() {
    const std::shared_ptr<supabase::Client> client = client_;
    const supabase::Result<json> rows =
        co_await client->from("shell_config").select("key,value").execute();
    co_return readAnswer(rows, readShellConfig);
}

support::Task<supabase::Result<std::optional<StaffShellPrefs>>>
SupabaseCallsBackend::loadStaffShellPrefs(std::string userId) {
    const std::shared_ptr<supabase::Client> client = client_;
    const supabase::Result<json> rows = co_await client->from("staff_shell_prefs")
                                            .select("lines,ring_device,ring_volume,line_modes")
                                            .eq("user_id", std::move(userId))
                                            .execute();
    co_return readAnswer(rows, readStaffShellPrefs);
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
    // The inserted row's body is discarded; success carries no value.
    co_return supabase::Result<void>();
}

support::Task<supabase::Result<std::size_t>>
SupabaseCallsBackend::updateStaffShellPrefs(std::string userId, StaffShellPrefsChange change) {
    const std::shared_ptr<supabase::Client> client = client_;
    // The select makes the update return the changed rows, which readChangedRows counts.
    const supabase::Result<json> rows = co_await client->from("staff_shell_prefs")
                                            .update(columnsOf(change))
                                            .eq("user_id", std::move(userId))
                                            .select("user_id")
                                            .execute();
    co_return readAnswer(rows, readChangedRows);
}

support::Task<supabase::Result<CallContext>> SupabaseCallsBackend::callContext(std::string callId) {
    const std::shared_ptr<supabase::Client> client = client_;
    json params = json::object();
    params["p_call_id"] = std::move(callId);
    // The params object is built before the co_await, like the row in insertAcknowledgement.
    const supabase::Result<json> answer = co_await client->rpc("call_context", params);
    co_return readAnswer(answer, readCallContext);
}

} // namespace ostral
