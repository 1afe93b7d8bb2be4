/*
 * Checks how catch-up calls are decoded from JSON, where each row is a live call's fields plus an
 * age_seconds number. decode reads one object at a time. decodeList reads a whole array, from text
 * or from a Json value, and fails entirely on the first bad row, naming where it is. decodeEach
 * reads the same array row by row, keeps the good rows and lists each bad one with its key. Every
 * test starts from row(), a valid object, and changes or removes one field.
 */
#include "DecodingCases.h"

#include <OstralShellKit/CatchUpCall.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostral {
namespace {

using Kind = DecodingError::Kind;

// A row that decodes, with candidate_name null and the age as the only varying number, so each
// failure case below differs from it by one field.
Json row(std::string id, double age) {
    return Json{{"id", std::move(id)},       {"created_at", "2024-05-01T13:45:10.123456+00:00"},
                {"line", "fleet"},           {"caller_number", "+15551234567"},
                {"candidate_name", nullptr}, {"age_seconds", age}};
}

const std::string kFirstId = "0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6";
const std::string kSecondId = "11111111-2222-4333-8444-555555555555";

TEST(CatchUpCall, ReadsTheCallAndItsAgeFromOneObject) {
    const auto caught = CatchUpCall::decode(row(kFirstId, 12.5));
    ASSERT_TRUE(caught.hasValue()) << caught.error().description();
    EXPECT_EQ(caught->ageSeconds, 12.5);
    // The call part must equal what LiveCall reads from the same object, so the age is read beside
    // the call's fields and replaces none of them.
    EXPECT_EQ(caught->call, *LiveCall::decode(row(kFirstId, 0)));

    // An integral JSON number is accepted as well: 30 comes back as 30.0.
    Json integral = row(kFirstId, 0);
    integral["age_seconds"] = 30;
    ASSERT_TRUE(CatchUpCall::decode(integral).hasValue());
    EXPECT_EQ(CatchUpCall::decode(integral)->ageSeconds, 30.0);
}

TEST(CatchUpCall, FailsWhenTheCallOrTheAgeFails) {
    // Each case replaces one field, or removes it when the value is std::nullopt, and names the
    // expected kind. A missing key, a null and the string "12" are three different errors, so text
    // is never read as a number.
    const std::vector<FieldFailure> cases = {
        {"no age", "age_seconds", std::nullopt, Kind::keyNotFound},
        {"null age", "age_seconds", Json(nullptr), Kind::valueNotFound},
        {"age as text", "age_seconds", Json("12"), Kind::typeMismatch},
        {"unreadable created_at", "created_at", Json("yesterday"), Kind::dataCorrupted},
        {"no caller number", "caller_number", std::nullopt, Kind::keyNotFound},
    };
    expectFieldFailures(row(kFirstId, 3), cases,
                        [](const Json& value) { return CatchUpCall::decode(value); });
}

TEST(CatchUpCall, DecodesTheCatchUpAnswerInOrder) {
    const Json answer = Json::array({row(kFirstId, 1), row(kSecondId, 29.9)});
    // Rows come back in the array's order, and ids are compared in lower case against the
    // constants.
    const auto calls = CatchUpCall::decodeList(std::string_view(answer.dump()));
    ASSERT_TRUE(calls.hasValue()) << calls.error().description();
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].call.id.lowercased(), kFirstId);
    EXPECT_EQ((*calls)[1].call.id.lowercased(), kSecondId);
    EXPECT_EQ((*calls)[1].ageSeconds, 29.9);

    // An empty array is a success with no calls, not an error.
    const auto none = CatchUpCall::decodeList(std::string_view("[]"));
    ASSERT_TRUE(none.hasValue());
    EXPECT_TRUE(none->empty());
}

TEST(CatchUpCall, OneBadRowFailsTheWholeAnswerAndIsNamed) {
    Json badLine = row(kSecondId, 2);
    badLine["line"] = 7;
    Json noAge = row(kSecondId, 2);
    noAge.erase("age_seconds");

    // The expected key is the failing row's index followed by the field inside it, as in
    // "[2].line". A row that is not an object is named by its index alone, and a top-level value
    // that is not an array fails with an empty key.
    const std::vector<DecodingFailure<Json>> cases = {
        {"third row with a numeric line",
         Json::array({row(kFirstId, 1), row(kFirstId, 1), badLine}), Kind::typeMismatch,
         "[2].line"},
        {"first row without an age", Json::array({noAge, row(kFirstId, 1)}), Kind::keyNotFound,
         "[0].age_seconds"},
        {"second row not an object", Json::array({row(kFirstId, 1), "row"}), Kind::typeMismatch,
         "[1]"},
        {"an object instead of a list", row(kFirstId, 1), Kind::typeMismatch, ""},
        {"null instead of a list", Json(nullptr), Kind::typeMismatch, ""},
    };
    expectDecodingFailures(cases,
                           [](const Json& answer) { return CatchUpCall::decodeList(answer); });
}

TEST(CatchUpCall, ReadRowByRowABadRowIsLeftOutWithItsErrorAndTheOthersKept) {
    Json farFuture = row(kSecondId, 2);
    farFuture["created_at"] = "10000-01-01T00:00:00+00:00";
    Json noLine = row(kSecondId, 2);
    noLine.erase("line");
    const std::string kThirdId = "22222222-3333-4444-8555-666666666666";

    struct Case {
        const char* name;
        Json answer;
        std::vector<std::string> keptIds;
        std::vector<std::string> failedKeys;
    };
    // Kept ids and failed keys are both listed in row order, and a year past 9999 fails only its
    // own row's created_at.
    const std::vector<Case> cases = {
        {"all good", Json::array({row(kFirstId, 1), row(kThirdId, 2)}), {kFirstId, kThirdId}, {}},
        {"a year past 9999 beside good rows",
         Json::array({row(kFirstId, 1), farFuture, row(kThirdId, 3)}),
         {kFirstId, kThirdId},
         {"[1].created_at"}},
        {"two bad rows, one good",
         Json::array({noLine, row(kThirdId, 3), "row"}),
         {kThirdId},
         {"[0].line", "[2]"}},
        {"only bad rows", Json::array({farFuture}), {}, {"[0].created_at"}},
        {"empty", Json::array(), {}, {}},
    };
    for (const Case& c : cases) {
        const auto read = CatchUpCall::decodeEach(c.answer);
        ASSERT_TRUE(read.hasValue()) << c.name;
        std::vector<std::string> kept;
        for (const auto& call : read->items) {
            kept.push_back(call.call.id.lowercased());
        }
        EXPECT_EQ(kept, c.keptIds) << c.name;
        std::vector<std::string> failed;
        for (const auto& failure : read->failures) {
            failed.push_back(failure.key);
        }
        EXPECT_EQ(failed, c.failedKeys) << c.name;
    }

    // Only a top-level value that is not an array fails the whole read; bad rows never do.
    const auto notAList = CatchUpCall::decodeEach(row(kFirstId, 1));
    ASSERT_FALSE(notAList.hasValue());
    EXPECT_EQ(notAList.error().kind, Kind::typeMismatch);
}

TEST(CatchUpCall, RefusesTextThatIsNotJson) {
    // Text that is not JSON at all fails as dataCorrupted, not as a type mismatch.
    const auto calls = CatchUpCall::decodeList(std::string_view("[{"));
    ASSERT_FALSE(calls.hasValue());
    EXPECT_EQ(calls.error().kind, Kind::dataCorrupted);
}

} // namespace
} // namespace ostral
