// The Realtime endpoint's protocol without sockets or a database: frames, filters, joins,
// change payloads and one session's answers.
#include "Jwt.h"
#include "RealtimeChange.h"
#include "RealtimeFilter.h"
#include "RealtimeFrame.h"
#include "RealtimeJoin.h"
#include "RealtimeSession.h"

#include <gtest/gtest.h>

#include <set>

namespace ostral::devstack {
namespace {

using nlohmann::json;

// Signs every test token and is the secret the fixture passes to the session, so tokens from
// token() verify, while appending a character to one makes its signature fail.
constexpr std::string_view secret = "realtime-test-secret";
// A fixed clock for the session tests: now_ starts here and token expiries are offsets from it.
// For example, exp = startTime - 5 read at now_ = startTime yields "expired 5 seconds ago".
constexpr std::int64_t startTime = 1'800'000'000;
// Lowercase UUIDs for the two users. Filters on user_id use userA, so rows owned by userB serve as
// the non-matching case.
const std::string userA = "0b5c9f3e-8d2a-4c61-9a7e-2f1d3c4b5a6e";
const std::string userB = "7e6d5c4b-3a29-4180-9f7e-6d5c4b3a2918";

// Builds the catalog every filter, join and session test resolves against. Each entry is schema,
// table name, an ordered list of (column, type) pairs using Postgres type names, and the
// primary-key columns.
RealtimeCatalog testCatalog() {
    RealtimeCatalog catalog;
    // Keyed by id. The session's checkRow hook receives that key, and a delete on this table is
    // expected to be cut down to the id alone.
    catalog.tables.push_back(
        {"public",
         "live_call_acks",
         {{"id", "uuid"}, {"call_id", "uuid"}, {"user_id", "uuid"}, {"created_at", "timestamptz"}},
         {"id"}});
    // Keyed by user_id rather than id. The "_text" column uses Postgres's underscore-prefixed
    // array type name.
    catalog.tables.push_back({"public",
                              "staff_shell_prefs",
                              {{"user_id", "uuid"}, {"lines", "_text"}, {"ring_volume", "float8"}},
                              {"user_id"}});
    // One column per comparison kind the filter tests need: 64-bit and 32-bit integers, a boolean
    // and text.
    catalog.tables.push_back({"public",
                              "counters",
                              {{"id", "int8"}, {"n", "int4"}, {"flag", "bool"}, {"name", "text"}},
                              {"id"}});
    return catalog;
}

// ---------------------------------------------------------------------------------------------
// Frames

struct FrameCase {
    const char* name;
    // Chooses the serializer. v2 frames are five-element arrays [join_ref, ref, topic, event,
    // payload]; v1 frames are objects keyed by name.
    RealtimeVsn vsn;
    std::string text;
    // Set when decoding must succeed; the case then compares the whole message.
    std::optional<PhoenixMessage> message;
    // The fields are positional: reason, topic, joinRef, ref. The last three are what the decoder
    // could still recover from a bad frame, so a reply can be routed.
    std::optional<FrameError> error; // reason is not compared
};

// Checks both layouts decode to the same PhoenixMessage. A broken frame keeps each of topic,
// join_ref and ref independently whenever that one element has the right type. For example, "ref
// is a number" keeps topic and join_ref but loses ref, and "topic is a number" keeps both refs but
// no topic.
TEST(RealtimeFrame, DecodesBothSerializersAndKeepsWhatItCanOfBadFrames) {
    // PhoenixMessage's positional order is joinRef, ref, topic, event, payload; a heartbeat has no
    // join_ref.
    const PhoenixMessage heartbeat{std::nullopt, "7", "phoenix", "heartbeat", json::object()};
    const PhoenixMessage join{"3", "4", "realtime:x", "phx_join", json{{"a", 1}}};
    // Valid JSON, but a single element nested 40 arrays deep rather than a five-element frame. It
    // must be refused with nothing recovered.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::vector<FrameCase> cases{
        {"v2 array", RealtimeVsn::v2, R"([null,"7","phoenix","heartbeat",{}])", heartbeat, {}},
        {"v2 with join_ref",
         RealtimeVsn::v2,
         R"(["3","4","realtime:x","phx_join",{"a":1}])",
         join,
         {}},
        {"v1 object with join_ref",
         RealtimeVsn::v1,
         R"({"topic":"realtime:x","event":"phx_join","payload":{"a":1},"ref":"4","join_ref":"3"})",
         join,
         {}},
        {"v1 object without refs",
         RealtimeVsn::v1,
         R"({"topic":"phoenix","event":"heartbeat","payload":{}})",
         PhoenixMessage{std::nullopt, std::nullopt, "phoenix", "heartbeat", json::object()},
         {}},
        {"not JSON", RealtimeVsn::v2, "garbage", {}, FrameError{}},
        {"empty frame", RealtimeVsn::v2, "", {}, FrameError{}},
        {"v2 object", RealtimeVsn::v2, R"({"topic":"phoenix"})", {}, FrameError{}},
        {"v1 array", RealtimeVsn::v1, R"([null,"1","phoenix","heartbeat",{}])", {}, FrameError{}},
        {"two elements",
         RealtimeVsn::v2,
         R"(["1","2"])",
         {},
         FrameError{"", std::nullopt, "1", "2"}},
        {"four elements keep topic",
         RealtimeVsn::v2,
         R"(["1","2","realtime:x","phx_join"])",
         {},
         FrameError{"", "realtime:x", "1", "2"}},
        {"topic is a number",
         RealtimeVsn::v2,
         R"(["1","2",5,"phx_join",{}])",
         {},
         FrameError{"", std::nullopt, "1", "2"}},
        {"event is null",
         RealtimeVsn::v2,
         R"(["1","2","realtime:x",null,{}])",
         {},
         FrameError{"", "realtime:x", "1", "2"}},
        {"payload is a list",
         RealtimeVsn::v2,
         R"(["1","2","realtime:x","phx_join",[]])",
         {},
         FrameError{"", "realtime:x", "1", "2"}},
        {"ref is a number",
         RealtimeVsn::v2,
         R"(["1",2,"realtime:x","phx_join",{}])",
         {},
         FrameError{"", "realtime:x", "1", std::nullopt}},
        {"v1 without payload",
         RealtimeVsn::v1,
         R"({"topic":"realtime:x","event":"e","ref":"9"})",
         {},
         FrameError{"", "realtime:x", std::nullopt, "9"}},
        {"deep nesting", RealtimeVsn::v2, deep, {}, FrameError{}},
    };
    // SCOPED_TRACE labels any failure with the case name, because all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodePhoenixFrame(c.text, c.vsn);
        // ASSERT ends the case before *decoded or error() is read on the alternative that is not
        // there.
        ASSERT_EQ(decoded.hasValue(), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(*decoded, *c.message);
        } else {
            // Every refusal must carry a non-empty reason, even when the expected FrameError
            // leaves it blank.
            EXPECT_FALSE(decoded.error().reason.empty());
            EXPECT_EQ(decoded.error().topic, c.error->topic);
            EXPECT_EQ(decoded.error().joinRef, c.error->joinRef);
            EXPECT_EQ(decoded.error().ref, c.error->ref);
        }
    }
}

// Output is compared after re-parsing, so key order and whitespace in the encoder's text don't
// matter. v1 drops join_ref entirely, while v2 keeps it in position 0.
TEST(RealtimeFrame, EncodesArraysForV2AndObjectsWithoutJoinRefForV1) {
    const PhoenixMessage reply{"3", "4", "realtime:x", "phx_reply", json{{"status", "ok"}}};
    EXPECT_EQ(json::parse(encodePhoenixFrame(reply, RealtimeVsn::v2)),
              json::parse(R"(["3","4","realtime:x","phx_reply",{"status":"ok"}])"));
    EXPECT_EQ(json::parse(encodePhoenixFrame(reply, RealtimeVsn::v1)),
              json::parse(R"({"topic":"realtime:x","event":"phx_reply",
                              "payload":{"status":"ok"},"ref":"4"})"));
    const PhoenixMessage broadcast{std::nullopt, std::nullopt, "realtime:x", "system", {}};
    // A message without refs still fills position 1 of a v2 array, as JSON null.
    EXPECT_EQ(json::parse(encodePhoenixFrame(broadcast, RealtimeVsn::v2))[1], nullptr);
}

// No vsn parameter means v1. Only the exact strings "1.0.0" and "2.0.0" are accepted; anything
// else, including an empty string, gives nullopt so the caller can refuse the connection.
TEST(RealtimeFrame, VsnDefaultsToOneAndRefusesOthers) {
    EXPECT_EQ(realtimeVsn(std::nullopt), RealtimeVsn::v1);
    EXPECT_EQ(realtimeVsn("1.0.0"), RealtimeVsn::v1);
    EXPECT_EQ(realtimeVsn("2.0.0"), RealtimeVsn::v2);
    EXPECT_EQ(realtimeVsn("3.0.0"), std::nullopt);
    EXPECT_EQ(realtimeVsn(""), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Filters

TEST(RealtimeFilter, RefusesUnknownColumnsOperatorsAndValuesTheColumnCannotHold) {
    const auto catalog = testCatalog();
    const auto& acks = *catalog.find("public", "live_call_acks");
    const auto& counters = *catalog.find("public", "counters");
    // Filters take the form column=operator.value. The cases in order: no '=', an empty column, an
    // unknown column, an unsupported operator, no value part, a non-UUID for a uuid column, a
    // non-numeric int8, a 20-digit value past the int64 range, a boolean spelled "yes", an in list
    // without parentheses, an unterminated quote, and an in list with one bad item.
    const std::vector<std::pair<std::string, const RealtimeTable*>> refused{
        {"user_id", &acks},
        {"=eq.x", &acks},
        {"nobody=eq." + userA, &acks},
        {"user_id=like." + userA, &acks},
        {"user_id=eq", &acks},
        {"user_id=eq.not-a-uuid", &acks},
        {"id=eq.12x", &counters},
        {"id=eq.99999999999999999999", &counters},
        {"flag=eq.yes", &counters},
        {"name=in.a,b", &counters},
        {"name=in.(\"a,b)", &counters},
        {"id=in.(1,x)", &counters},
    };
    for (const auto& [text, table] : refused) {
        SCOPED_TRACE(text);
        const auto parsed = parseRealtimeFilter(text, *table);
        ASSERT_FALSE(parsed);
        // The error must quote the whole filter text, so a client can tell which of its entries
        // was refused.
        EXPECT_NE(parsed.error().find(text), std::string::npos);
    }
    // In an in list, double quotes keep commas and parentheses inside one item, and a backslash
    // escapes a quote. So (a,"b,(c)","d\"e") splits into a, b,(c) and d"e.
    const auto in = parseRealtimeFilter(R"x(name=in.(a,"b,(c)","d\"e"))x", counters);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->values, (std::vector<std::string>{"a", "b,(c)", "d\"e"}));
}

// A match compares the record's JSON value by the column type. uuid compares case-insensitively,
// so upperA still matches. Integers compare numerically. Text compares as strings, so "10" lt "9"
// holds. A null or absent column matches neither eq nor neq, and a value of the wrong JSON type
// (the string "five" in an integer column) never matches.
TEST(RealtimeFilter, ComparesTheRecordValueAsTheColumnTypeDoes) {
    const auto catalog = testCatalog();
    const auto& acks = *catalog.find("public", "live_call_acks");
    const auto& counters = *catalog.find("public", "counters");
    struct Case {
        std::string filter;
        const RealtimeTable* table;
        json record;
        bool matches;
    };
    // Uppercases through unsigned char, because std::toupper on a negative char value is
    // undefined.
    std::string upperA = userA;
    for (auto& c : upperA) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::vector<Case> cases{
        {"user_id=eq." + userA, &acks, {{"user_id", userA}}, true},
        {"user_id=eq." + userA, &acks, {{"user_id", userB}}, false},
        {"user_id=eq." + upperA, &acks, {{"user_id", userA}}, true},
        {"user_id=neq." + userA, &acks, {{"user_id", userB}}, true},
        {"user_id=eq." + userA, &acks, {{"user_id", nullptr}}, false},
        {"user_id=neq." + userA, &acks, {{"user_id", nullptr}}, false},
        {"user_id=eq." + userA, &acks, {{"id", userA}}, false},
        {"id=eq.10", &counters, {{"id", 10}}, true},
        {"id=lt.10", &counters, {{"id", 9}}, true},
        {"id=lt.10", &counters, {{"id", 10}}, false},
        {"id=lte.10", &counters, {{"id", 10}}, true},
        {"id=gt.9", &counters, {{"id", 10}}, true},
        {"id=gte.11", &counters, {{"id", 10}}, false},
        {"id=eq.5", &counters, {{"id", "five"}}, false},
        {"flag=eq.true", &counters, {{"flag", true}}, true},
        {"flag=eq.false", &counters, {{"flag", true}}, false},
        {"name=eq.10", &counters, {{"name", "10"}}, true},
        {"name=lt.9", &counters, {{"name", "10"}}, true},
        {"name=in.(x,\"a,b\")", &counters, {{"name", "a,b"}}, true},
        {"name=in.(x,y)", &counters, {{"name", "a"}}, false},
        {"id=in.(1,2,3)", &counters, {{"id", 2}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter + " on " + c.record.dump());
        const auto filter = parseRealtimeFilter(c.filter, *c.table);
        ASSERT_TRUE(filter) << filter.error();
        EXPECT_EQ(realtimeFilterMatches(*filter, c.record), c.matches);
    }
}

// ---------------------------------------------------------------------------------------------
// Joins

json joinPayload(json changes) {
    return {{"config", {{"postgres_changes", std::move(changes)}}}};
}

// Each reply entry must equal the client's own entry plus an integer id in [0, 2^27). That id
// equals both the subscription's id and realtimeSubscriptionId of the entry alone, so ids depend
// only on entry content. The event name is accepted in any case. A table of "*" means every table
// (nullopt). An empty filter means no filter. With no token in the payload, accessToken stays
// nullopt.
TEST(RealtimeJoin, AnswersTheClientsOwnEntriesWithStableIds) {
    const auto catalog = testCatalog();
    const json entries = json::parse(R"([
        {"event":"INSERT","schema":"public","table":"live_call_acks",
         "filter":"user_id=eq.0b5c9f3e-8d2a-4c61-9a7e-2f1d3c4b5a6e"},
        {"event":"*","schema":"public","table":"staff_shell_prefs"},
        {"event":"update","schema":"public","table":"*"},
        {"event":"DELETE","schema":"public","filter":""}])");
    const auto request = parseRealtimeJoin(joinPayload(entries), catalog);
    ASSERT_TRUE(request) << request.error();
    ASSERT_EQ(request->subscriptions.size(), 4U);
    ASSERT_EQ(request->replyEntries.size(), 4U);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Copied so "id" can be erased before comparing against the original entry.
        auto withoutId = request->replyEntries[i];
        const auto id = withoutId["id"];
        withoutId.erase("id");
        EXPECT_EQ(withoutId, entries[i]);
        ASSERT_TRUE(id.is_number_integer());
        EXPECT_GE(id.get<std::int64_t>(), 0);
        EXPECT_LT(id.get<std::int64_t>(), std::int64_t{1} << 27);
        EXPECT_EQ(id, request->subscriptions[i].id);
        EXPECT_EQ(id, realtimeSubscriptionId(entries[i]));
    }
    EXPECT_NE(request->subscriptions[0].id, request->subscriptions[1].id);
    EXPECT_EQ(request->subscriptions[2].event, RealtimeEvent::update);
    EXPECT_EQ(request->subscriptions[2].table, std::nullopt);
    EXPECT_EQ(request->subscriptions[3].filter, std::nullopt);
    EXPECT_EQ(request->accessToken, std::nullopt);
}

// Every payload-shape problem is reported with the "InvalidJoinPayload: " prefix. rfind(prefix, 0)
// == 0 is the prefix test.
TEST(RealtimeJoin, RefusesWhatItCannotSubscribeTo) {
    const auto catalog = testCatalog();
    const std::vector<std::pair<const char*, json>> cases{
        {"unknown table",
         joinPayload(json::parse(R"([{"event":"*","schema":"public","table":"nope"}])"))},
        {"unknown schema", joinPayload(json::parse(R"([{"event":"*","schema":"private"}])"))},
        {"unknown event", joinPayload(json::parse(
                              R"([{"event":"TRUNCATE","schema":"public","table":"counters"}])"))},
        {"no event", joinPayload(json::parse(R"([{"schema":"public","table":"counters"}])"))},
        {"no schema", joinPayload(json::parse(R"([{"event":"*","table":"counters"}])"))},
        {"table not text",
         joinPayload(json::parse(R"([{"event":"*","schema":"public","table":7}])"))},
        {"bad filter", joinPayload(json::parse(
                           R"([{"event":"*","schema":"public","table":"counters",
                                "filter":"id=like.1"}])"))},
        {"filter without table",
         joinPayload(json::parse(R"([{"event":"*","schema":"public","filter":"id=eq.1"}])"))},
        {"entry not an object", joinPayload(json::array({"INSERT"}))},
        {"changes not a list", joinPayload(json::object())},
        {"config not an object", json{{"config", "x"}}},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        const auto request = parseRealtimeJoin(payload, catalog);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().rfind("InvalidJoinPayload: ", 0), 0U) << request.error();
    }
    // A non-string token is refused as a token error, even though the payload has no config at
    // all.
    const auto badToken = parseRealtimeJoin(json{{"access_token", 5}}, catalog);
    ASSERT_FALSE(badToken);
    EXPECT_EQ(badToken.error().rfind("InvalidJWTToken: ", 0), 0U);
}

// A join without config subscribes to nothing and replies with an empty list. When both are
// present, user_token wins over access_token. A null access_token counts as absent.
TEST(RealtimeJoin, ReadsTheTokenAndAcceptsAJoinWithoutConfig) {
    const auto catalog = testCatalog();
    const auto plain = parseRealtimeJoin(json::object(), catalog);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->subscriptions.empty());
    EXPECT_EQ(plain->replyEntries, json::array());
    const auto both = parseRealtimeJoin(json{{"access_token", "a"}, {"user_token", "u"}}, catalog);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->accessToken, "u");
    const auto nullToken = parseRealtimeJoin(json{{"access_token", nullptr}}, catalog);
    ASSERT_TRUE(nullToken);
    EXPECT_EQ(nullToken->accessToken, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Changes

std::string notification(const std::string& type, json record, json oldRecord,
                         const std::string& table = "live_call_acks") {
    json change{{"schema", "public"},
                {"table", table},
                {"type", type},
                {"commit_timestamp", "2026-12-11T10:00:00.123Z"}};
    // Skipping null keys matters here: an explicit "record": null would be a different case from
    // an absent one.
    if (!record.is_null()) {
        change["record"] = std::move(record);
    }
    if (!oldRecord.is_null()) {
        change["old_record"] = std::move(oldRecord);
    }
    return change.dump();
}

// A full live_call_acks row for one user. call_id and created_at are fixed so only id and user_id
// vary between rows.
json ack(const std::string& id, const std::string& user) {
    return {{"id", id},
            {"call_id", "11111111-2222-4333-8444-555555555555"},
            {"user_id", user},
            {"created_at", "2026-12-11T10:00:00.1+00:00"}};
}

TEST(RealtimeChange, RefusesNotificationsThatAreNotChanges) {
    // Refused in turn: non-JSON, a JSON list, an unknown change type, a missing record or
    // old_record for a type that needs it, a missing table, and an errors value that is not a
    // list.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"not JSON", "{"},
        {"a list", "[]"},
        {"unknown type", notification("TRUNCATE", json::object(), json::object())},
        {"insert without record", notification("INSERT", nullptr, json::object())},
        {"update without old record", notification("UPDATE", json::object(), nullptr)},
        {"delete without old record", notification("DELETE", json::object(), nullptr)},
        {"no table", R"({"schema":"public","type":"INSERT","commit_timestamp":"t","record":{}})"},
        {"errors not a list",
         R"({"schema":"public","table":"t","type":"INSERT","commit_timestamp":"t","record":{},
             "errors":"x"})"},
        {"too large", std::string(9000, ' ') + notification("INSERT", json::object(), nullptr)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parseRealtimeNotification(text));
    }
}

// For an insert, the change data carries the catalog's columns in table order with their types,
// the record, and errors as null. An update adds old_record. A delete has no record, and its
// old_record is cut down to the primary-key columns, here just id.
TEST(RealtimeChange, BuildsTheDataOfEachKindOfChange) {
    const auto catalog = testCatalog();
    const auto* table = catalog.find("public", "live_call_acks");
    const json columns = json::parse(R"([{"name":"id","type":"uuid"},
        {"name":"call_id","type":"uuid"},{"name":"user_id","type":"uuid"},
        {"name":"created_at","type":"timestamptz"}])");
    const json row = ack("a0000000-0000-4000-8000-000000000001", userA);
    const json changed = ack("a0000000-0000-4000-8000-000000000001", userB);

    const auto insert = parseRealtimeNotification(notification("INSERT", row, nullptr));
    ASSERT_TRUE(insert);
    EXPECT_EQ(realtimeChangeData(*insert, table),
              (json{{"schema", "public"},
                    {"table", "live_call_acks"},
                    {"commit_timestamp", "2026-12-11T10:00:00.123Z"},
                    {"type", "INSERT"},
                    {"columns", columns},
                    {"record", row},
                    {"errors", nullptr}}));

    const auto update = parseRealtimeNotification(notification("UPDATE", changed, row));
    ASSERT_TRUE(update);
    const auto updateData = realtimeChangeData(*update, table);
    EXPECT_EQ(updateData["record"], changed);
    EXPECT_EQ(updateData["old_record"], row);
    EXPECT_EQ(updateData["type"], "UPDATE");

    const auto del = parseRealtimeNotification(notification("DELETE", nullptr, row));
    ASSERT_TRUE(del);
    const auto deleteData = realtimeChangeData(*del, table);
    EXPECT_FALSE(deleteData.contains("record"));
    EXPECT_EQ(deleteData["old_record"], (json{{"id", row["id"]}}));

    // An insert whose record holds only the key, with an errors list attached. The errors list
    // must pass through to the change data unchanged.
    auto tooLarge = json::parse(notification("INSERT", {{"id", row["id"]}}, nullptr));
    tooLarge["errors"] = {"Error 413: Payload Too Large"};
    const auto large = parseRealtimeNotification(tooLarge.dump());
    ASSERT_TRUE(large);
    EXPECT_EQ(realtimeChangeData(*large, table)["errors"], tooLarge["errors"]);
}

// Subscriptions 0 and 4 are identical entries, so they share one id. An insert by userA therefore
// yields id(0) and id(1), not a third id: the result lists each id once, in subscription order.
// Updates are filtered on the new record, so UPDATE rowA over rowB matches the userA filter but
// rowB over rowA does not. The UPDATE subscription without a table matches both.
TEST(RealtimeChange, MatchesSubscriptionsByTableEventAndFilter) {
    const auto catalog = testCatalog();
    const auto request = parseRealtimeJoin(
        joinPayload(json::array({
            {{"event", "INSERT"}, {"schema", "public"}, {"table", "live_call_acks"}},
            {{"event", "*"},
             {"schema", "public"},
             {"table", "live_call_acks"},
             {"filter", "user_id=eq." + userA}},
            {{"event", "DELETE"}, {"schema", "public"}, {"table", "staff_shell_prefs"}},
            {{"event", "UPDATE"}, {"schema", "public"}},
            {{"event", "INSERT"}, {"schema", "public"}, {"table", "live_call_acks"}},
        })),
        catalog);
    ASSERT_TRUE(request);
    const auto& subscriptions = request->subscriptions;
    // Uses EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
    // returning void.
    const auto ids = [&](const std::string& text) {
        const auto change = parseRealtimeNotification(text);
        EXPECT_TRUE(change);
        return matchingSubscriptionIds(subscriptions, *change);
    };
    const auto id = [&](std::size_t i) { return subscriptions[i].id; };
    const json rowA = ack("a0000000-0000-4000-8000-000000000001", userA);
    const json rowB = ack("a0000000-0000-4000-8000-000000000002", userB);
    EXPECT_EQ(ids(notification("INSERT", rowA, nullptr)), (std::vector{id(0), id(1)}));
    EXPECT_EQ(ids(notification("INSERT", rowB, nullptr)), (std::vector{id(0)}));
    EXPECT_EQ(ids(notification("UPDATE", rowA, rowB)), (std::vector{id(1), id(3)}));
    EXPECT_EQ(ids(notification("UPDATE", rowB, rowA)), (std::vector{id(3)}));
    // A delete is matched on the row as it was.
    EXPECT_EQ(ids(notification("DELETE", nullptr, rowA)), (std::vector{id(1)}));
    EXPECT_EQ(ids(notification("DELETE", nullptr, {{"user_id", userA}}, "staff_shell_prefs")),
              (std::vector{id(2)}));
    // staff_shell_prefs has only DELETE and table-less UPDATE subscriptions, so an insert there
    // matches none.
    EXPECT_TRUE(
        ids(notification("INSERT", {{"user_id", userA}}, nullptr, "staff_shell_prefs")).empty());
}

// ---------------------------------------------------------------------------------------------
// A session

std::string token(const std::string& sub, std::int64_t exp,
                  const std::string& role = "authenticated") {
    // Claims are sub, role and exp, signed with the test secret. An empty sub still yields a sub
    // claim, which the hooks log as an empty field.
    return Jwt::sign({{"sub", sub}, {"role", role}, {"exp", exp}}, secret);
}

// Drives one RealtimeSession entirely through its hooks. Outgoing frames land in sent_. Row checks
// are answered from visible_, either at once or later through tickets_. Joins are recorded and, by
// default, confirmed on the spot. The session is declared last because members are built in
// declaration order: session_ needs catalog_ and hooks whose lambdas read the flags and vectors
// declared above it.
class RealtimeSessionTest : public ::testing::Test {
protected:
    // v2 by default; RealtimeSessionV1Test passes v1.
    explicit RealtimeSessionTest(RealtimeVsn vsn = RealtimeVsn::v2)
        : session_(vsn, apiKeyClaims(), std::string(secret), catalog_, hooks()) {}

    static RealtimeClaims apiKeyClaims() {
        // The anon claims a channel uses when its join carries no token. That is why checks for
        // such channels log "anon::", with role anon and an empty sub.
        auto claims = verifyRealtimeToken(token("", startTime + 100000, "anon"), secret, startTime);
        return std::move(claims).value();
    }

    RealtimeSessionHooks hooks() {
        RealtimeSessionHooks hooks;
        // Every outgoing frame is parsed here, so tests compare JSON values rather than text.
        hooks.send = [this](const std::string& frame) { sent_.push_back(json::parse(frame)); };
        hooks.nowUnix = [this] { return now_; };
        hooks.joined = [this](const std::string& topic, std::uint64_t serial) {
            joined_.emplace_back(topic, serial);
            // Confirming inside the joined hook re-enters the session before the join has
            // returned. With autoConfirm_ on, the system "ok" frame follows the join reply in the
            // same take().
            if (autoConfirm_) {
                session_.confirm(topic, serial);
            }
        };
        hooks.checkRow = [this](std::uint64_t ticket, const RealtimeClaims& claims,
                                const RealtimeTable& table, const std::vector<std::string>& key) {
            // Each entry records role:sub:table:first key value, so tests can check whose claims a
            // row was checked with.
            checks_.push_back(claims.role + ":" + claims.claims.value("sub", "") + ":" +
                              table.name + ":" + key.at(0));
            if (answerLater_) {
                tickets_.push_back(ticket);
                return;
            }
            // Answers synchronously from inside the hook. The row counts as visible only if its
            // key was put into visible_; otherwise it is hidden.
            session_.rowChecked(
                ticket,
                {visible_.count(key.at(0)) > 0 ? RowAccess::visible : RowAccess::hidden, {}});
        };
        hooks.feedListening = [this] { return feedListening_; };
        hooks.log = [this](const std::string& line) { logged_.push_back(line); };
        return hooks;
    }

    void send(const json& frame) { session_.receive(frame.dump()); }
    // Returns everything sent since the last call and clears it, so each step asserts only its own
    // output.
    std::vector<json> take() { return std::exchange(sent_, {}); }

    void deliver(const std::string& text) {
        const auto change = parseRealtimeNotification(text);
        // ASSERT is allowed here because the helper returns void; a malformed fixture notification
        // stops the test.
        ASSERT_TRUE(change);
        session_.deliver(*change);
    }

    // A join where join_ref and ref are both joinRef, subscribing to every event on
    // live_call_acks. The channel name is the part of the topic after "realtime:".
    json joinAcks(const std::string& joinRef, std::optional<std::string> accessToken = {},
                  const std::string& topic = "realtime:calls") {
        json payload = joinPayload(
            json::array({{{"event", "*"}, {"schema", "public"}, {"table", "live_call_acks"}}}));
        if (accessToken) {
            payload["access_token"] = *accessToken;
        }
        return {joinRef, joinRef, topic, "phx_join", payload};
    }

    // The frame a channel gets once its join is confirmed. It has null refs, and the channel name
    // is the topic without "realtime:".
    static json systemOk(const std::string& name) {
        return {nullptr,
                nullptr,
                "realtime:" + name,
                "system",
                {{"extension", "postgres_changes"},
                 {"status", "ok"},
                 {"message", "Subscribed to PostgreSQL"},
                 {"channel", name}}};
    }

    RealtimeCatalog catalog_ = testCatalog();
    // Read through hooks.nowUnix; tests move it forward to let a channel's token expire.
    std::int64_t now_ = startTime;
    bool autoConfirm_ = true;
    bool answerLater_ = false; // checks wait in tickets_ for the test to answer them
    // Filled only while answerLater_ is on, in the order the checks were asked for.
    std::vector<std::uint64_t> tickets_;
    bool feedListening_ = true;
    std::vector<json> sent_;
    std::vector<std::pair<std::string, std::uint64_t>> joined_;
    std::vector<std::string> checks_;
    // Keys of rows whose check answers visible; every other key is answered hidden.
    std::set<std::string> visible_;
    std::vector<std::string> logged_;
    RealtimeSession session_;
};

// The reply copies the heartbeat's null join_ref and its ref, with status ok and an empty
// response.
TEST_F(RealtimeSessionTest, AnswersHeartbeats) {
    send({nullptr, "9", "phoenix", "heartbeat", json::object()});
    EXPECT_EQ(take(), (std::vector<json>{{nullptr,
                                          "9",
                                          "phoenix",
                                          "phx_reply",
                                          {{"status", "ok"}, {"response", json::object()}}}}));
}

// The join reply with status ok and the entry ids comes at once, but the channel gets nothing
// until confirm. A change delivered before that is dropped, not held: after confirming, only the
// system frame comes. A second confirm with the same serial sends nothing. A change frame has null
// refs, event postgres_changes, and the matching ids.
TEST_F(RealtimeSessionTest, RepliesToAJoinBeforeConfirmingItAndSendsNothingUntilConfirmed) {
    autoConfirm_ = false;
    send(joinAcks("1"));
    auto frames = take();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0][3], "phx_reply");
    EXPECT_EQ(frames[0][4]["status"], "ok");
    const auto id = frames[0][4]["response"]["postgres_changes"][0]["id"];
    ASSERT_EQ(joined_.size(), 1U);

    visible_.insert("a0000000-0000-4000-8000-000000000001");
    deliver(notification("INSERT", ack("a0000000-0000-4000-8000-000000000001", userA), nullptr));
    EXPECT_TRUE(take().empty());

    session_.confirm(joined_[0].first, joined_[0].second);
    EXPECT_EQ(take(), std::vector<json>{systemOk("calls")});
    session_.confirm(joined_[0].first, joined_[0].second);
    EXPECT_TRUE(take().empty());

    deliver(notification("INSERT", ack("a0000000-0000-4000-8000-000000000001", userA), nullptr));
    frames = take();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0][0], nullptr);
    EXPECT_EQ(frames[0][1], nullptr);
    EXPECT_EQ(frames[0][3], "postgres_changes");
    EXPECT_EQ(frames[0][4]["ids"], json::array({id}));
}

// A second join on the same topic replaces the first, so there is still one channel. The first
// join's serial no longer confirms anything. The replacement subscribes only to DELETE, so an
// insert is not sent.
TEST_F(RealtimeSessionTest, ARejoinReplacesTheChannelAndIgnoresTheOldConfirmation) {
    autoConfirm_ = false;
    send(joinAcks("1"));
    json second = joinAcks("2");
    second[4]["config"]["postgres_changes"][0]["event"] = "DELETE";
    send(second);
    take();
    ASSERT_EQ(joined_.size(), 2U);
    EXPECT_EQ(session_.channelCount(), 1U);
    session_.confirm(joined_[0].first, joined_[0].second);
    EXPECT_TRUE(take().empty());
    session_.confirm(joined_[1].first, joined_[1].second);
    take();
    visible_.insert("a0000000-0000-4000-8000-000000000001");
    deliver(notification("INSERT", ack("a0000000-0000-4000-8000-000000000001", userA), nullptr));
    EXPECT_TRUE(take().empty());
}

// Each refused join is answered on its own refs with status error and a reason prefix. No channel
// is created, and the joined hook is never called. The expiry is exp = startTime - 5 read at now_
// = startTime, hence 5 seconds.
TEST_F(RealtimeSessionTest, RefusesJoinsWithAnError) {
    struct Case {
        const char* name;
        json frame;
        std::string reason; // a prefix
    };
    const std::vector<Case> cases{
        {"bad signature", joinAcks("1", token(userA, startTime + 60) + "x"),
         "InvalidJWTToken: signature is invalid"},
        {"expired token", joinAcks("1", token(userA, startTime - 5)),
         "InvalidJWTToken: Token has expired 5 seconds ago"},
        {"not a JWT", joinAcks("1", "abc"), "InvalidJWTToken: "},
        {"no role", joinAcks("1", Jwt::sign({{"sub", userA}, {"exp", startTime + 60}}, secret)),
         "InvalidJWTToken: Fields `role` and `exp` are required in JWT"},
        {"unknown table",
         {"1", "1", "realtime:calls", "phx_join",
          joinPayload(json::array({{{"event", "*"}, {"schema", "public"}, {"table", "x"}}}))},
         "InvalidJoinPayload: unknown table public.x"},
        {"no sub-topic", joinAcks("1", std::nullopt, "realtime:"), "You must provide a topic name"},
        {"other topic", joinAcks("1", std::nullopt, "room:lobby"), "unmatched topic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.frame);
        const auto frames = take();
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_EQ(frames[0][0], c.frame[0]);
        EXPECT_EQ(frames[0][1], c.frame[1]);
        EXPECT_EQ(frames[0][3], "phx_reply");
        EXPECT_EQ(frames[0][4]["status"], "error");
        EXPECT_EQ(frames[0][4]["response"]["reason"].get<std::string>().rfind(c.reason, 0), 0U)
            << frames[0][4].dump();
    }
    EXPECT_EQ(session_.channelCount(), 0U);
    EXPECT_TRUE(joined_.empty());
}

// Leaving first answers the phx_leave ref, then sends phx_close with the channel's join_ref in
// both ref positions. A leave on a topic that is no longer joined still gets exactly one reply.
TEST_F(RealtimeSessionTest, LeavingRepliesThenClosesWithTheJoinRef) {
    send(joinAcks("4"));
    take();
    send({"4", "8", "realtime:calls", "phx_leave", json::object()});
    EXPECT_EQ(take(),
              (std::vector<json>{{"4",
                                  "8",
                                  "realtime:calls",
                                  "phx_reply",
                                  {{"status", "ok"}, {"response", json::object()}}},
                                 {"4", "4", "realtime:calls", "phx_close", json::object()}}));
    EXPECT_EQ(session_.channelCount(), 0U);
    send({"4", "9", "realtime:calls", "phx_leave", json::object()});
    EXPECT_EQ(take().size(), 1U);
}

// Inserts are checked with the join token's claims. userB's row is hidden and not sent; userA's is
// visible and sent. The delete is sent without a check, so checks_ has two entries, and its
// old_record carries only the id.
TEST_F(RealtimeSessionTest, ChecksRowsAsTheChannelsUserAndSendsDeletesUnchecked) {
    send(joinAcks("1", token(userA, startTime + 600)));
    take();
    const json mine = ack("a0000000-0000-4000-8000-000000000001", userA);
    const json theirs = ack("a0000000-0000-4000-8000-000000000002", userB);
    visible_.insert(mine["id"]);
    deliver(notification("INSERT", theirs, nullptr));
    deliver(notification("INSERT", mine, nullptr));
    deliver(notification("DELETE", nullptr, theirs));
    EXPECT_EQ(checks_,
              (std::vector<std::string>{
                  "authenticated:" + userA + ":live_call_acks:" + theirs["id"].get<std::string>(),
                  "authenticated:" + userA + ":live_call_acks:" + mine["id"].get<std::string>()}));
    const auto frames = take();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0][4]["data"]["record"], mine);
    EXPECT_EQ(frames[1][4]["data"]["type"], "DELETE");
    EXPECT_EQ(frames[1][4]["data"]["old_record"], (json{{"id", theirs["id"]}}));
}

// access_token events get no reply. A valid JWT replaces the channel's claims, so the second
// insert is checked as userA. The non-JWT string and the null after it leave those claims in
// place. A malformed JWT instead sends a system error followed by phx_close, and removes the
// channel.
TEST_F(RealtimeSessionTest, AccessTokenSwapsTheClaimsOrClosesTheChannel) {
    send(joinAcks("1"));
    take();
    const json row = ack("a0000000-0000-4000-8000-000000000001", userA);
    visible_.insert(row["id"]);
    deliver(notification("INSERT", row, nullptr));
    send({"1",
          "2",
          "realtime:calls",
          "access_token",
          {{"access_token", token(userA, startTime + 600)}}});
    send({"1", "3", "realtime:calls", "access_token", {{"access_token", "sb_publishable_x"}}});
    send({"1", "4", "realtime:calls", "access_token", {{"access_token", nullptr}}});
    deliver(notification("INSERT", row, nullptr));
    ASSERT_EQ(checks_.size(), 2U);
    EXPECT_EQ(checks_[0].rfind("anon::", 0), 0U);
    EXPECT_EQ(checks_[1].rfind("authenticated:" + userA, 0), 0U);
    EXPECT_EQ(take().size(), 2U) << "two changes, no replies to access_token";

    send({"1", "5", "realtime:calls", "access_token", {{"access_token", "not.a.token"}}});
    const auto frames = take();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0][3], "system");
    EXPECT_EQ(frames[0][4]["extension"], "system");
    EXPECT_EQ(frames[0][4]["status"], "error");
    EXPECT_EQ(frames[0][4]["channel"], "calls");
    EXPECT_EQ(frames[0][4]["message"].get<std::string>().rfind("InvalidJWTToken: ", 0), 0U);
    EXPECT_EQ(frames[1], (json{"1", "1", "realtime:calls", "phx_close", json::object()}));
    EXPECT_EQ(session_.channelCount(), 0U);
}

// Expiry is checked only when a change arrives. exp = startTime + 10 read at now_ = startTime + 25
// gives "15 seconds ago". The expired channel gets the error and then phx_close, while the
// tokenless channel still receives the change after them.
TEST_F(RealtimeSessionTest, ClosesAChannelWhoseTokenExpiredWhenAChangeComes) {
    send(joinAcks("1", token(userA, startTime + 10)));
    send(joinAcks("2", std::nullopt, "realtime:other"));
    take();
    now_ = startTime + 25;
    const json row = ack("a0000000-0000-4000-8000-000000000001", userA);
    visible_.insert(row["id"]);
    deliver(notification("INSERT", row, nullptr));
    const auto frames = take();
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_EQ(frames[0][2], "realtime:calls");
    EXPECT_EQ(frames[0][4]["message"], "Token has expired 15 seconds ago");
    EXPECT_EQ(frames[1][3], "phx_close");
    EXPECT_EQ(frames[2][2], "realtime:other");
    EXPECT_EQ(frames[2][3], "postgres_changes");
}

// Changes leave in arrival order. The delete needs no check but still waits behind the two open
// inserts. Answering the second ticket alone sends nothing; answering the first releases all
// three.
TEST_F(RealtimeSessionTest, ChangesWaitForTheirChecksAndLeaveInTheOrderTheyCame) {
    send(joinAcks("1", token(userA, startTime + 600)));
    take();
    answerLater_ = true;
    const json first = ack("a0000000-0000-4000-8000-000000000001", userA);
    const json second = ack("a0000000-0000-4000-8000-000000000002", userA);
    deliver(notification("INSERT", first, nullptr));
    deliver(notification("INSERT", second, nullptr));
    deliver(notification("DELETE", nullptr, first));
    ASSERT_EQ(tickets_.size(), 2U);
    EXPECT_TRUE(take().empty()) << "nothing is sent while the first change's check is open";

    session_.rowChecked(tickets_[1], {RowAccess::visible, {}});
    EXPECT_TRUE(take().empty()) << "a later change never overtakes an earlier one";
    session_.rowChecked(tickets_[0], {RowAccess::visible, {}});
    const auto frames = take();
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_EQ(frames[0][4]["data"]["record"], first);
    EXPECT_EQ(frames[1][4]["data"]["record"], second);
    EXPECT_EQ(frames[2][4]["data"]["type"], "DELETE");

    // An answer for a ticket already answered, or never given, changes nothing.
    session_.rowChecked(tickets_[0], {RowAccess::visible, {}});
    session_.rowChecked(999, {RowAccess::visible, {}});
    EXPECT_TRUE(take().empty());

    // A change whose channel left before its check was answered is not sent.
    deliver(notification("INSERT", first, nullptr));
    send({"1", "7", "realtime:calls", "phx_leave", json::object()});
    take();
    session_.rowChecked(tickets_.back(), {RowAccess::visible, {}});
    EXPECT_TRUE(take().empty());
}

// A failed check sends a system error naming the table and the failure text, then writes one log
// line. The channel stays subscribed, so the next change, answered visible, is still sent.
TEST_F(RealtimeSessionTest, AFailedCheckIsReportedToTheChannelInsteadOfSkippedSilently) {
    send(joinAcks("1", token(userA, startTime + 600)));
    take();
    answerLater_ = true;
    const json row = ack("a0000000-0000-4000-8000-000000000001", userA);
    deliver(notification("INSERT", row, nullptr));
    deliver(notification("UPDATE", row, row));
    ASSERT_EQ(tickets_.size(), 2U);
    session_.rowChecked(tickets_[0], {RowAccess::failed, "server closed the connection"});
    session_.rowChecked(tickets_[1], {RowAccess::visible, {}});
    const auto frames = take();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0],
              (json{nullptr,
                    nullptr,
                    "realtime:calls",
                    "system",
                    {{"extension", "postgres_changes"},
                     {"status", "error"},
                     {"message", "Row level security check on live_call_acks failed, a change "
                                 "was not sent: server closed the connection"},
                     {"channel", "calls"}}}));
    EXPECT_EQ(frames[1][3], "postgres_changes") << "the channel stays subscribed";
    EXPECT_EQ(frames[1][4]["data"]["type"], "UPDATE");
    ASSERT_EQ(logged_.size(), 1U);
    EXPECT_NE(logged_[0].find("server closed the connection"), std::string::npos);
}

// Only "calls" was confirmed when the feed broke, so only it gets the interruption error. "later"
// is confirmed while the feed is down, and that is held. A change during the outage is not sent.
// resumeFeed re-sends the ok frame for both channels in join order, and calling it again sends
// nothing. After that, one insert reaches both channels, giving two frames.
TEST_F(RealtimeSessionTest, ALostFeedIsReportedAndChannelsAreConfirmedAgainWhenItListens) {
    send(joinAcks("1"));
    take();
    autoConfirm_ = false;
    send(joinAcks("2", std::nullopt, "realtime:later"));
    take();

    feedListening_ = false;
    session_.interruptFeed("terminating connection due to administrator command");
    EXPECT_EQ(take(),
              (std::vector<json>{
                  {nullptr,
                   nullptr,
                   "realtime:calls",
                   "system",
                   {{"extension", "postgres_changes"},
                    {"status", "error"},
                    {"message", "The change feed was interrupted, changes may have been missed: "
                                "terminating connection due to administrator command"},
                    {"channel", "calls"}}}}))
        << "only the confirmed channel was promised changes";

    // A channel whose confirmation comes while the feed is down is held back as well.
    session_.confirm(joined_[1].first, joined_[1].second);
    const json row = ack("a0000000-0000-4000-8000-000000000001", userA);
    visible_.insert(row["id"]);
    deliver(notification("INSERT", row, nullptr));
    EXPECT_TRUE(take().empty());

    feedListening_ = true;
    session_.resumeFeed();
    EXPECT_EQ(take(), (std::vector<json>{systemOk("calls"), systemOk("later")}));
    session_.resumeFeed();
    EXPECT_TRUE(take().empty());
    deliver(notification("INSERT", row, nullptr));
    EXPECT_EQ(take().size(), 2U);
}

// Frames with enough topic and refs for a reply get an error reason: an unknown event, a topic
// with no channel, a join on "phoenix", or a malformed payload or length. Frames without them get
// no reply. The eight frames yield exactly three log lines, and afterwards the channel and
// heartbeats still work.
TEST_F(RealtimeSessionTest, AnswersUnknownEventsAndMalformedFramesAndKeepsWorking) {
    send(joinAcks("1"));
    take();
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"(["1","2","realtime:calls","broadcast",{}])", "unknown event \"broadcast\""},
        {R"(["1","3","realtime:nowhere","access_token",{}])", "unmatched topic"},
        {R"([null,"4","phoenix","phx_join",{}])", "unmatched topic"},
        {R"(["1","5","realtime:calls","phx_join",[]])", "malformed message: "},
        {R"(["1","6","realtime:calls"])", "malformed message: "},
        {R"(not json)", std::nullopt},
        {R"({"topic":"phoenix"})", std::nullopt},
        {R"([1,2,3,4,5])", std::nullopt},
    };
    for (const auto& [frame, reason] : cases) {
        SCOPED_TRACE(frame);
        session_.receive(frame);
        const auto frames = take();
        if (!reason) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_EQ(frames[0][4]["status"], "error");
        EXPECT_EQ(frames[0][4]["response"]["reason"].get<std::string>().rfind(*reason, 0), 0U);
    }
    EXPECT_EQ(logged_.size(), 3U);
    EXPECT_EQ(session_.channelCount(), 1U);
    send({nullptr, "10", "phoenix", "heartbeat", json::object()});
    EXPECT_EQ(take().size(), 1U);
}

// Runs the same fixture with the v1 object serializer.
class RealtimeSessionV1Test : public RealtimeSessionTest {
protected:
    RealtimeSessionV1Test()
        : RealtimeSessionTest(RealtimeVsn::v1) {}
};

// The v1 join carries no join_ref, and the reply has none either. The system frame's ref is null.
// The phx_close after leaving carries ref "1", the join message's own ref.
TEST_F(RealtimeSessionV1Test, SpeaksObjectsWithoutJoinRef) {
    session_.receive(R"({"topic":"realtime:calls","event":"phx_join","ref":"1",
        "payload":{"config":{"postgres_changes":[
            {"event":"*","schema":"public","table":"live_call_acks"}]}}})");
    const auto frames = take();
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0]["ref"], "1");
    EXPECT_FALSE(frames[0].contains("join_ref"));
    EXPECT_EQ(frames[0]["payload"]["status"], "ok");
    EXPECT_EQ(frames[1], (json{{"topic", "realtime:calls"},
                               {"event", "system"},
                               {"ref", nullptr},
                               {"payload", systemOk("calls")[4]}}));
    session_.receive(R"({"topic":"realtime:calls","event":"phx_leave","ref":"2","payload":{}})");
    EXPECT_EQ(take().back(), (json{{"topic", "realtime:calls"},
                                   {"event", "phx_close"},
                                   {"ref", "1"},
                                   {"payload", json::object()}}));
}

} // namespace
} // namespace ostral::devstack
