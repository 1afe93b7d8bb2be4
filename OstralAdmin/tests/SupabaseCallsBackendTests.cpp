/*
 * Checks the static readers and writer of SupabaseCallsBackend on JSON shaped like backend
 * answers, without making requests. Each reader must either return the decoded value or fail with
 * a decoding error. That error's message must equal the description produced when the same JSON is
 * decoded directly with the type's own decoder or with decode::list, so the backend adds no
 * wording of its own. columnsOf is checked to turn a StaffShellPrefsChange into the columns of an
 * update, always with its timestamp.
 */
#include <OstralAdmin/Calls/SupabaseCallsBackend.h>
#include <OstralShellKit/ListDecoding.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How the call center's backend reads the answers of the backend and writes a change of the
// preferences. The requests themselves run against the local backend in the end-to-end tests.
namespace ostral {
namespace {

using nlohmann::json;

// Used as a valid user_id UUID in a changed row.
const std::string kUser = "0b6e1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

// Builds one preference row with a null ring device, volume 0.8 and, by default, an empty
// line_modes object; the expected StaffShellPrefs below uses the same 0.8.
json prefsRow(const std::vector<std::string>& lines, json modes = json::object()) {
    return json{{"lines", lines},
                {"ring_device", nullptr},
                {"ring_volume", 0.8},
                {"line_modes", std::move(modes)}};
}

// An unreadable answer is a `decoding` error whose message is the reader's description.
template <typename T>
void expectDecodingError(const supabase::Result<T>& answer, const std::string& description) {
    // ASSERT_FALSE returns only from this helper, so a successful answer skips the error checks
    // here and still fails the calling test.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, supabase::Error::Kind::decoding);
    EXPECT_EQ(answer.error().message, description);
    // Both message and description() must equal the decoder's own description.
    EXPECT_EQ(answer.error().description(), description);
}

TEST(SupabaseCallsBackend, ReadsTheShellConfiguration) {
    const auto config = SupabaseCallsBackend::readShellConfig(json::array(
        {{{"key", "flags"}, {"value", {{"ring", false}}}},
         {{"key", "lines"},
          {"value",
           {{"a", {{"label", "Line A"}, {"audio", true}}}, {"mute", {{"label", "Mute"}}}}}}}));
    // The readers return a Result; ASSERT_TRUE stops the test before *config is read when decoding
    // failed.
    ASSERT_TRUE(config);
    // The expected config starts from the standard one and overrides only what the rows set, so
    // the flags the flags row leaves out keep their standard values.
    ShellConfig expected = ShellConfig::standard();
    expected.flags.ring = false;
    expected.lines = {{"a", {.label = "Line A", .audio = true}}, {"mute", {.label = "Mute"}}};
    EXPECT_EQ(*config, expected);

    // An object rather than an array is not a list of rows and must fail as ShellConfig::fromRows
    // fails on it.
    const json notRows{{"key", "flags"}};
    expectDecodingError(SupabaseCallsBackend::readShellConfig(notRows),
                        ShellConfig::fromRows(notRows).error().description());
}

TEST(SupabaseCallsBackend, ReadsTheFirstPreferenceRowOrNone) {
    StaffShellPrefs first;
    first.lines = {"recruiting", "test"};
    first.ringVolume = 0.8;
    first.lineModes = {{"test", LineMode::off}};
    // An empty array is a successful answer with no preferences, not an error.
    EXPECT_EQ(SupabaseCallsBackend::readStaffShellPrefs(json::array()).value(), std::nullopt);
    // Only the first row is returned; its line_modes "off" decodes to LineMode::off, and the
    // second row is ignored.
    EXPECT_EQ(SupabaseCallsBackend::readStaffShellPrefs(
                  json::array({prefsRow({"recruiting", "test"}, {{"test", "off"}}),
                               prefsRow({"maintenance"})}))
                  .value(),
              first);

    struct Case {
        const char* name;
        json rows;
    };
    const std::vector<Case> unreadable{
        {"not rows", json{{"not", "rows"}}},
        {"a later row unreadable", json::array({prefsRow({"recruiting"}), {{"lines", 7}}})},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        // The expected description comes from decoding the same rows directly, so the test does
        // not depend on the wording of decoding errors.
        const auto decoded = decode::list<StaffShellPrefs>(
            c.rows, [](const json& row) { return StaffShellPrefs::decode(row); });
        expectDecodingError(SupabaseCallsBackend::readStaffShellPrefs(c.rows),
                            decoded.error().description());
    }
}

TEST(SupabaseCallsBackend, CountsTheChangedRows) {
    // The count is the number of rows, and each row must carry a user_id that parses as a UUID.
    EXPECT_EQ(SupabaseCallsBackend::readChangedRows(json::array()).value(), 0u);
    EXPECT_EQ(SupabaseCallsBackend::readChangedRows(json::array({{{"user_id", kUser}}})).value(),
              1u);

    struct Case {
        const char* name;
        json rows;
    };
    const std::vector<Case> unreadable{
        {"not rows", json{{"odd", 1}}},
        {"a row without its user", json::array({json::object()})},
        {"a user that is no UUID", json::array({{{"user_id", "me"}}})},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        // Mirrors the reader: every row is decoded as a required UUID under user_id, and the first
        // failure's description is the expected one.
        const auto decoded = decode::list<Uuid>(
            c.rows, [](const json& row) { return decode::requiredUuid(row, "user_id"); });
        expectDecodingError(SupabaseCallsBackend::readChangedRows(c.rows),
                            decoded.error().description());
    }
}

TEST(SupabaseCallsBackend, ReadsACallContext) {
    const auto context = SupabaseCallsBackend::readCallContext(
        json{{"fields", json::array({{{"label", "Caller"}, {"value", "Jane"}}})}});
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, (CallContext{{{"Caller", "Jane"}}}));

    // fields holding a string instead of an array is unreadable, and the error must match
    // CallContext::decode's.
    const json unreadable{{"fields", "Jane"}};
    expectDecodingError(SupabaseCallsBackend::readCallContext(unreadable),
                        CallContext::decode(unreadable).error().description());
}

TEST(SupabaseCallsBackend, WritesTheColumnsOfAChange) {
    // The expected stamp shows whole seconds only, so the quarter second of this Unix time does
    // not reach updated_at.
    const Date at = dateFromUnixSeconds(1700000000.25);
    const std::string stamp = "2023-11-14T22:13:20Z";
    struct Case {
        const char* name;
        std::optional<StaffShellPrefsChange::RingSettings> ringSettings;
        std::optional<std::map<std::string, LineMode>> lineModes;
        json columns;
    };
    // An absent ringSettings or lineModes leaves its columns out, while updated_at appears in
    // every case.
    const std::vector<Case> cases{
        {"ring settings",
         StaffShellPrefsChange::RingSettings{"sink-7", 1.0},
         std::nullopt,
         {{"ring_device", "sink-7"}, {"ring_volume", 1.0}, {"updated_at", stamp}}},
        {"ring settings on the default output",
         StaffShellPrefsChange::RingSettings{std::nullopt, 0.0},
         std::nullopt,
         {{"ring_device", nullptr}, {"ring_volume", 0.0}, {"updated_at", stamp}}},
        {"line modes, of which lines that ring are left out",
         std::nullopt,
         std::map<std::string, LineMode>{{"recruiting", LineMode::silent},
                                         {"tamrell_fleet", LineMode::off},
                                         {"test", LineMode::ring}},
         {{"line_modes", {{"recruiting", "silent"}, {"tamrell_fleet", "off"}}},
          {"updated_at", stamp}}},
        {"no line modes",
         std::nullopt,
         std::map<std::string, LineMode>{},
         {{"line_modes", json::object()}, {"updated_at", stamp}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh change per case, so fields set by one case never carry into the next.
        StaffShellPrefsChange change;
        change.ringSettings = c.ringSettings;
        change.lineModes = c.lineModes;
        change.updatedAt = at;
        EXPECT_EQ(SupabaseCallsBackend::columnsOf(change), c.columns);
    }
}

} // namespace
} // namespace ostral
