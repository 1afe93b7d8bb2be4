/*
 * Tests PortalWindowRequest, a request to open a window made of an id, a path starting with "/"
 * and the asTab and beside flags, and resolvePortalURL, which joins such a path to a base URL. The
 * cases pin down that all four fields take part in equality, hashing and the four-key JSON form.
 * Decoding from a Json value or from text must round-trip what encode wrote, accept an upper-case
 * id and skip unknown keys. Each key is required with its own type. Paths that are not a
 * single-slash absolute path are refused both by decoding and by resolvePortalURL. The table
 * helpers from DecodingCases.h run the per-case checks.
 */
#include "DecodingCases.h"

#include <OstralShellKit/PortalWindowRequest.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace ostral {
namespace {

// This is the same id as the lower-case text in validRequest, so decoding that object yields kId.
// The * relies on the literal being a canonical UUID.
const Uuid kId = *Uuid::parse("0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6");

// This is the base object for the field-failure cases. Each case names one of its keys and either
// a replacement value or std::nullopt to stand for that key being absent.
Json validRequest() {
    return Json{{"id", "0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6"},
                {"path", "/recruiting?candidate=7"},
                {"asTab", true},
                {"beside", false}};
}

// Two calls must give different ids that both differ from a default-constructed Uuid, so
// makeDefault cannot hand out a fixed id. The path is "/" and both flags are false.
TEST(PortalWindowRequest, TheDefaultRequestOpensTheStartPageAsAPlainWindowWithAFreshId) {
    const auto first = PortalWindowRequest::makeDefault();
    const auto second = PortalWindowRequest::makeDefault();
    EXPECT_EQ(first.path, "/");
    EXPECT_FALSE(first.asTab);
    EXPECT_FALSE(first.beside);
    EXPECT_NE(first.id, Uuid());
    EXPECT_NE(first.id, second.id);
}

// Each case differs from base in exactly one field, so a field left out of operator== or the hash
// would make that case compare equal or hash the same.
TEST(PortalWindowRequest, EqualityAndHashingCoverAllFourFields) {
    const PortalWindowRequest base{kId, "/loads", false, false};
    struct Case {
        std::string name;
        PortalWindowRequest other;
    };
    const std::vector<Case> cases = {
        {"another id", {Uuid::random(), "/loads", false, false}},
        {"another path", {kId, "/loads/7", false, false}},
        {"as a tab", {kId, "/loads", true, false}},
        {"beside", {kId, "/loads", false, true}},
    };
    // Hash inequality is only checked against base, not between the cases themselves.
    const std::hash<PortalWindowRequest> hash;
    EXPECT_EQ(base, (PortalWindowRequest{kId, "/loads", false, false}));
    EXPECT_EQ(hash(base), hash(PortalWindowRequest{kId, "/loads", false, false}));
    std::unordered_set<PortalWindowRequest> all{base};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(base, c.other);
        EXPECT_NE(hash(base), hash(c.other));
        all.insert(c.other);
    }
    // The expected five entries are base plus the four cases, which holds only if equality tells
    // every pair apart.
    EXPECT_EQ(all.size(), cases.size() + 1);
}

// encode must write exactly four keys and lower-case the id. Decoding its Json and decoding its
// text must each give back an equal request. The third request uses a random id so that the check
// does not rest on kId alone.
TEST(PortalWindowRequest, EncodesTheFourKeysAndReadsThemBack) {
    const std::vector<PortalWindowRequest> requests = {
        {kId, "/", false, false},
        {kId, "/recruiting?candidate=7#notes", true, false},
        {Uuid::random(), "/fleet/units", false, true},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path);
        const Json json = request.encode();
        EXPECT_EQ(json.size(), 4u);
        EXPECT_EQ(json.at("id"), request.id.lowercased());
        EXPECT_EQ(json.at("path"), request.path);
        EXPECT_EQ(json.at("asTab"), request.asTab);
        EXPECT_EQ(json.at("beside"), request.beside);
        const auto fromJson = PortalWindowRequest::decode(json);
        // ASSERT ends the case before an empty result would be dereferenced, and it prints the
        // decoding error's description.
        ASSERT_TRUE(fromJson.hasValue()) << fromJson.error().description();
        EXPECT_EQ(*fromJson, request);
        const auto fromText = PortalWindowRequest::decode(std::string_view(request.encodedText()));
        ASSERT_TRUE(fromText.hasValue()) << fromText.error().description();
        EXPECT_EQ(*fromText, request);
    }
}

// The upper-case id decodes to the same kId. The extra "title" key is skipped even though it holds
// a number.
TEST(PortalWindowRequest, ReadsAnUpperCaseIdAndIgnoresOtherKeys) {
    const std::vector<DecodedValue<PortalWindowRequest>> cases = {
        {"upper-case id",
         R"({"id": "0B6E1F2A-3B4C-4D5E-8F90-A1B2C3D4E5F6", "path": "/", "asTab": false,
             "beside": true})",
         {kId, "/", false, true}},
        {"an unknown key",
         R"({"id": "0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6", "path": "/x", "asTab": true,
             "beside": false, "title": 3})",
         {kId, "/x", true, false}},
    };
    expectDecodedValues(cases,
                        [](std::string_view text) { return PortalWindowRequest::decode(text); });
}

// The expected kinds follow one rule: an absent key gives keyNotFound, null gives valueNotFound, a
// value of the wrong JSON type gives typeMismatch, and a string of the right type but the wrong
// shape gives dataCorrupted. For example, asTab given as 1 is refused, so numbers do not pass as
// booleans. An id without hyphens is not canonical and fails as dataCorrupted.
TEST(PortalWindowRequest, EveryKeyIsRequiredAndTyped) {
    using Kind = DecodingError::Kind;
    const std::vector<FieldFailure> cases = {
        {"id missing", "id", std::nullopt, Kind::keyNotFound},
        {"id null", "id", Json(nullptr), Kind::valueNotFound},
        {"id a number", "id", Json(7), Kind::typeMismatch},
        {"id not canonical", "id", Json("0b6e1f2a3b4c4d5e8f90a1b2c3d4e5f6"), Kind::dataCorrupted},
        {"path missing", "path", std::nullopt, Kind::keyNotFound},
        {"path null", "path", Json(nullptr), Kind::valueNotFound},
        {"path a list", "path", Json::array({"/"}), Kind::typeMismatch},
        {"path to another host", "path", Json("//evil.example/x"), Kind::dataCorrupted,
         "//evil.example/x"},
        {"path a full URL", "path", Json("https://evil.example/"), Kind::dataCorrupted},
        {"path relative", "path", Json("loads"), Kind::dataCorrupted},
        {"path empty", "path", Json(""), Kind::dataCorrupted},
        {"path with a space", "path", Json("/a b"), Kind::dataCorrupted},
        {"asTab missing", "asTab", std::nullopt, Kind::keyNotFound},
        {"asTab a string", "asTab", Json("true"), Kind::typeMismatch},
        {"asTab a number", "asTab", Json(1), Kind::typeMismatch},
        {"beside missing", "beside", std::nullopt, Kind::keyNotFound},
        {"beside null", "beside", Json(nullptr), Kind::valueNotFound},
    };
    expectFieldFailures(validRequest(), cases,
                        [](const Json& value) { return PortalWindowRequest::decode(value); });
}

// Text that cannot be parsed, including empty text, gives dataCorrupted. Valid JSON that is not an
// object, such as a list or a string, gives typeMismatch.
TEST(PortalWindowRequest, TextThatIsNotAnObjectFails) {
    using Kind = DecodingError::Kind;
    const std::vector<DecodingFailure<>> cases = {
        {"not JSON", R"({"id": )", Kind::dataCorrupted, ""},
        {"a list", R"([])", Kind::typeMismatch, ""},
        {"a string", R"("/")", Kind::typeMismatch, ""},
        {"empty text", "", Kind::dataCorrupted, ""},
    };
    expectDecodingFailures(cases,
                           [](std::string_view text) { return PortalWindowRequest::decode(text); });
}

// resolvePortalURL keeps the scheme, host and port of the base and replaces its path and query
// with the given path. Percent escapes stay as written and dot segments are removed, so "/a/../b"
// becomes "/b". It returns nothing for the same path shapes that decoding refuses, for a path or
// base containing NUL, and for a base that is relative or empty. The NUL strings are built with
// explicit lengths of 4 and 12 so that the byte survives.
TEST(ResolvePortalURL, ResolvesAPortalPathAgainstTheBase) {
    struct Case {
        std::string name;
        std::string base;
        std::string path;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"root", "https://admin.ostral.test", "/", "https://admin.ostral.test/"},
        {"path with query and fragment", "https://admin.ostral.test/",
         "/recruiting?candidate=7#notes", "https://admin.ostral.test/recruiting?candidate=7#notes"},
        {"the base's own path and query are replaced", "https://admin.ostral.test/app/home?x=1",
         "/loads", "https://admin.ostral.test/loads"},
        {"a port is kept", "http://127.0.0.1:8080/", "/fleet", "http://127.0.0.1:8080/fleet"},
        {"percent escapes stay as written", "https://admin.ostral.test/", "/search?q=a%20b",
         "https://admin.ostral.test/search?q=a%20b"},
        {"dot segments are removed", "https://admin.ostral.test/", "/a/../b",
         "https://admin.ostral.test/b"},
        {"a path to another host forms none", "https://admin.ostral.test/", "//evil.example/x",
         std::nullopt},
        {"a full URL forms none", "https://admin.ostral.test/", "https://evil.example/",
         std::nullopt},
        {"a relative path forms none", "https://admin.ostral.test/", "loads", std::nullopt},
        {"an empty path forms none", "https://admin.ostral.test/", "", std::nullopt},
        {"a path with a space forms none", "https://admin.ostral.test/", "/a b", std::nullopt},
        {"a path with a NUL forms none", "https://admin.ostral.test/", std::string("/a\0b", 4),
         std::nullopt},
        {"a relative base forms none", "admin.ostral.test", "/loads", std::nullopt},
        {"an empty base forms none", "", "/loads", std::nullopt},
        {"a base with a NUL forms none", std::string("https://a\0b/", 12), "/loads", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals also checks that the refused cases give std::nullopt and not an
        // empty string.
        EXPECT_EQ(resolvePortalURL(c.base, c.path), c.url);
    }
}

} // namespace
} // namespace ostral
