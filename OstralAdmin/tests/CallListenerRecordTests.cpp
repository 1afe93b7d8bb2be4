/*
 * Checks how CallListener reads live_calls JSON records. A record that decodes becomes its
 * LiveCall and logs nothing. One that does not decode is dropped with exactly one error line,
 * whose reason is the failure description from LiveCall::decode. Further tests check which records
 * count as cut down to a UUID key and so must be read again from the table, and how fetched rows
 * are read by id. record() is the complete record that every case starts from, and without() and
 * with() edit their own copy of it.
 */
#include <OstralAdmin/Calls/CallListener.h>
#include <OstralShellKit/LiveCall.h>
#include <Support/Log.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

using nlohmann::json;

// Kept lower-case because the tests compare it with `lowercased()`, so the parsed Uuid must print
// back as exactly this text.
const std::string kCallId = "3f2a9c1d-5b6e-4c7d-8e9f-0a1b2c3d4e5f";

// candidate_id and ended_at are present but null; the first test shows such a record still
// decodes.
json record() {
    return json{{"id", kCallId},           {"created_at", "2024-05-01T13:45:10.123456+00:00"},
                {"line", "recruiting"},    {"caller_number", "+15551234567"},
                {"candidate_id", nullptr}, {"ended_at", nullptr}};
}

// Takes the JSON by value, so each case erases from its own copy and never from a shared record.
json without(json value, const std::string& key) {
    value.erase(key);
    return value;
}

// Also works on a copy; the field may have any JSON type, such as the number 7 for "line", so that
// decoding fails.
json with(json value, const std::string& key, json field) {
    value[key] = std::move(field);
    return value;
}

// The capture exists before readCall runs, so any line logged while reading would make `entries()`
// non-empty.
TEST(CallListenerRecord, AReadableRecordIsItsCallAndLogsNothing) {
    support::LogCapture log;
    const support::Logger logger{support::kAppSubsystem, "calls"};
    const std::optional<LiveCall> call = CallListener::readCall(record(), logger);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id.lowercased(), kCallId);
    EXPECT_EQ(call->line, "recruiting");
    EXPECT_TRUE(log.entries().empty());
}

TEST(CallListenerRecord, AnUnreadableRecordIsDroppedWithOneLineThatSaysWhy) {
    struct Case {
        const char* name;
        json record;
        // How the line names the call; empty when the record has no id to name.
        std::string named;
    };
    // `named` carries its own trailing space, so the message joins without a gap when there is no
    // id. "call-42" shows that the raw id text is used even when it is no UUID. A missing id or a
    // non-string id gives "live call dropped: ...".
    const std::vector<Case> cases{
        {"a required column missing", without(record(), "caller_number"), kCallId + " "},
        {"a column of the wrong type", with(record(), "line", 7), kCallId + " "},
        {"an id that is no UUID", with(record(), "id", "call-42"), "call-42 "},
        {"no id", without(record(), "id"), ""},
        {"an id that is no string", with(record(), "id", 42), ""},
        {"not an object", json::array({record()}), ""},
        {"null", json(nullptr), ""},
    };
    const support::Logger logger{support::kAppSubsystem, "calls"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log;
        EXPECT_EQ(CallListener::readCall(c.record, logger), std::nullopt);
        // The expected reason comes from decoding the same record, which ties the log line to
        // decode's failure text rather than to a fixed string; the ASSERT_FALSE guards the
        // `.error()` call below.
        const auto failure = LiveCall::decode(c.record);
        ASSERT_FALSE(failure);
        const std::vector<support::LogEntry> entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, support::LogLevel::error);
        EXPECT_EQ(entries[0].category, "calls");
        EXPECT_EQ(entries[0].message,
                  "live call " + c.named + "dropped: " + failure.error().description());
    }
}

// A string UUID key with any column missing counts as truncated. A whole record does not, even
// with an unreadable value, so a failed decode is never mistaken for a cut-down record.
TEST(CallListenerRecord, OnlyARecordCutDownToAUuidKeyIsReadAgainFromTheTable) {
    struct Case {
        const char* name;
        json record;
        bool truncated;
    };
    const std::vector<Case> cases{
        {"the key alone", json{{"id", kCallId}}, true},
        {"the key and some columns", without(record(), "line"), true},
        {"no caller number", without(record(), "caller_number"), true},
        {"no created_at", without(record(), "created_at"), true},
        {"a whole record", record(), false},
        {"a whole record with a bad value", with(record(), "created_at", "yesterday"), false},
        {"a key that is no UUID", json{{"id", "call-42"}}, false},
        {"a key that is no string", json{{"id", 42}}, false},
        {"no key at all", json::object(), false},
        {"not an object", json::array({kCallId}), false},
    };
    for (const auto& c : cases) {
        const std::optional<Uuid> id = CallListener::truncatedCallId(c.record);
        EXPECT_EQ(id.has_value(), c.truncated) << c.name;
        if (id) {
            EXPECT_EQ(id->lowercased(), kCallId) << c.name;
        }
    }
}

// Rows arrive as a JSON array; a single row that decodes yields the call with the requested id and
// no log line.
TEST(CallListenerRecord, ARowReadByIdIsTheCallOrOneLineThatSaysWhyNot) {
    const support::Logger logger{support::kAppSubsystem, "calls"};
    const Uuid id = *Uuid::parse(kCallId);
    {
        support::LogCapture log;
        const auto call = CallListener::readFetchedCall(json::array({record()}), id, logger);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->id, id);
        EXPECT_TRUE(log.entries().empty());
    }
    struct Case {
        const char* name;
        json rows;
        support::LogLevel level;
        std::string message;
    };
    // The expected message below calls `.error()` on this record's decode result, so the case
    // relies on this created_at failing to decode.
    const json corrupt = with(record(), "created_at", "10000-01-01T00:00:00+00:00");
    // A missing row and a non-array both get the same notice-level "no longer in live_calls" line,
    // while a row that is present but unreadable is logged as an error. Every message names the id
    // passed in, not one read from the rows.
    const std::vector<Case> cases{
        {"no row", json::array(), support::LogLevel::notice,
         "live call " + kCallId + " dropped: it is no longer in live_calls"},
        {"not a list", json::object(), support::LogLevel::notice,
         "live call " + kCallId + " dropped: it is no longer in live_calls"},
        {"a row that cannot be read", json::array({corrupt}), support::LogLevel::error,
         "live call " + kCallId + " dropped: " + LiveCall::decode(corrupt).error().description()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log;
        EXPECT_EQ(CallListener::readFetchedCall(c.rows, id, logger), std::nullopt);
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.level);
        EXPECT_EQ(entries[0].message, c.message);
    }
}

} // namespace
} // namespace ostral
