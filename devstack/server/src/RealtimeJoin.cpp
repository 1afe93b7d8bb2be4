/*
 * Checks a phx_join payload against the table catalog and turns it into subscriptions plus the
 * list to send back in the reply. parseRealtimeJoin picks the token, then walks
 * config.postgres_changes and sends each entry through subscription, which checks event, schema,
 * table and filter in that order; the first bad entry refuses the whole join. Error texts go
 * through fail, which prefixes the InvalidJoinPayload code. Each accepted entry gets its id from
 * realtimeSubscriptionId, computed on the entry exactly as the client sent it.
 */
#include "RealtimeJoin.h"

namespace ostral::devstack {
namespace {

constexpr std::string_view code = "InvalidJoinPayload: ";

Unexpected<std::string> fail(const std::string& message) {
    return Unexpected{std::string(code) + message};
}

// ASCII-only upper-casing makes the match case-insensitive: "insert" and "Insert" both give
// insert, and other bytes pass through unchanged.
std::optional<RealtimeEvent> eventNamed(const std::string& name) {
    std::string upper;
    for (const char c : name) {
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (upper == "INSERT") {
        return RealtimeEvent::insert;
    }
    if (upper == "UPDATE") {
        return RealtimeEvent::update;
    }
    if (upper == "DELETE") {
        return RealtimeEvent::del;
    }
    if (upper == "*") {
        return RealtimeEvent::all;
    }
    return std::nullopt;
}

// A key holding JSON null counts as absent, so {"table": null} subscribes to every table, just
// like no table key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

Result<RealtimeSubscription, std::string> subscription(const nlohmann::json& entry,
                                                       const RealtimeCatalog& catalog) {
    if (!entry.is_object()) {
        return fail("each postgres_changes entry must be an object");
    }
    RealtimeSubscription result;
    const auto* event = member(entry, "event");
    if (event == nullptr || !event->is_string()) {
        return fail("postgres_changes entry needs an event (INSERT, UPDATE, DELETE or *)");
    }
    const auto parsedEvent = eventNamed(event->get<std::string>());
    if (!parsedEvent) {
        return fail("unknown event \"" + event->get<std::string>() +
                    "\"; expected INSERT, UPDATE, DELETE or *");
    }
    result.event = *parsedEvent;
    const auto* schema = member(entry, "schema");
    if (schema == nullptr || !schema->is_string()) {
        return fail("postgres_changes entry needs a schema");
    }
    result.schema = schema->get<std::string>();
    const auto* table = member(entry, "table");
    if (table != nullptr && !table->is_string()) {
        return fail("table must be a string");
    }
    const RealtimeTable* known = nullptr;
    // A named table must exist in the catalog; "*" or no table only needs the schema to exist and
    // leaves `known` null, which later forbids a filter.
    if (table != nullptr && *table != "*") {
        result.table = table->get<std::string>();
        known = catalog.find(result.schema, *result.table);
        if (known == nullptr) {
            return fail("unknown table " + result.schema + "." + *result.table);
        }
    } else if (!catalog.hasSchema(result.schema)) {
        return fail("unknown schema " + result.schema);
    }
    const auto* filter = member(entry, "filter");
    // Some clients send an empty filter for "no filter".
    if (filter != nullptr && !(filter->is_string() && filter->get<std::string>().empty())) {
        if (!filter->is_string()) {
            return fail("filter must be a string");
        }
        // Filters are parsed against one table's columns, so a schema-wide subscription cannot
        // carry one.
        if (known == nullptr) {
            return fail("a filter needs a table");
        }
        auto parsed = parseRealtimeFilter(filter->get<std::string>(), *known);
        if (!parsed) {
            // The filter parser's own reason is passed on with the join code prefixed.
            return fail(parsed.error());
        }
        result.filter = std::move(parsed).value();
    }
    // Hashed from the client's entry rather than the parsed result, so the id belongs to the same
    // entry the reply echoes.
    result.id = realtimeSubscriptionId(entry);
    return result;
}

} // namespace

std::int64_t realtimeSubscriptionId(const nlohmann::json& entry) {
    // FNV-1a over the canonical JSON text; objects print their keys sorted.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    // Reduced modulo 2^27, so the result lies in [0, 2^27) and always fits the signed return type;
    // entries that differ only in key order print alike and get the same id.
    return static_cast<std::int64_t>(hash % (std::uint64_t{1} << 27));
}

Result<RealtimeJoinRequest, std::string> parseRealtimeJoin(const nlohmann::json& payload,
                                                           const RealtimeCatalog& catalog) {
    RealtimeJoinRequest request;
    // user_token is tried first, and the first key present with a non-null value decides, so a
    // non-string user_token refuses the join even when access_token is valid.
    for (const char* key : {"user_token", "access_token"}) {
        const auto* token = member(payload, key);
        if (token == nullptr) {
            continue;
        }
        if (!token->is_string()) {
            // This error carries the token code instead of the join code.
            return Unexpected{std::string("InvalidJWTToken: ") + key + " must be a string"};
        }
        request.accessToken = token->get<std::string>();
        break;
    }
    const auto* config = member(payload, "config");
    // A join without config, or without a postgres_changes list, is valid and has no
    // subscriptions.
    if (config == nullptr) {
        return request;
    }
    if (!config->is_object()) {
        return fail("config must be an object");
    }
    const auto* changes = member(*config, "postgres_changes");
    if (changes == nullptr) {
        return request;
    }
    if (!changes->is_array()) {
        return fail("postgres_changes must be a list");
    }
    // Entries are handled in order and any failure stops the join, so subscriptions and
    // replyEntries stay index-aligned.
    for (const auto& entry : *changes) {
        auto parsed = subscription(entry, catalog);
        if (!parsed) {
            return Unexpected{std::move(parsed).error()};
        }
        // The reply is a copy of the client's entry; an "id" the client sent is overwritten.
        auto reply = entry;
        reply["id"] = parsed->id;
        request.replyEntries.push_back(std::move(reply));
        request.subscriptions.push_back(std::move(parsed).value());
    }
    return request;
}

} // namespace ostral::devstack
