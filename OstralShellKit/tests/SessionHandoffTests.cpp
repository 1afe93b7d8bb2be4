#include "PageScriptRunner.h"

#include <OstralShellKit/SessionHandoff.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostral {
namespace {

// base64url without padding, as JSON Web Tokens carry their parts.
std::string base64Url(const std::string& bytes) {
    // g_base64_encode returns standard Base64 with padding in memory the caller must release with
    // g_free. The text is copied first so that it can be freed right away.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    for (char& c : text) {
        // Mapping '+' to '-' and '/' to '_' turns the standard alphabet into base64url.
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // This strips the trailing '=' padding. For empty text find_last_not_of gives npos, and npos +
    // 1 wraps to 0, so erase(0) leaves the text empty.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

std::string tokenWithPayload(const std::string& payload) {
    // The header and signature are fixed, so only the payload varies between cases.
    return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + base64Url(payload) + ".c2lnbmF0dXJl";
}

// This canonical lower-case UUID is used both as a token's sub and as the id expected after
// lower-casing.
const std::string kUserId = "4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Middle parts whose length modulo 4 is 3 or 2 must be accepted and padded with one or two '='.
// Here the middle parts are 15 and 18 characters long. An already padded middle part and the
// base64url letters '-' and '_' must also decode. The header and signature are not inspected, so
// both may be empty.
TEST(SessionHandoff, TokenSubjectReadsTheSubClaimOfAWellFormedToken) {
    struct Case {
        std::string name;
        std::string token;
        std::optional<std::string> subject;
    };
    const std::vector<Case> cases = {
        {"a user id", tokenWithPayload(R"({"sub":")" + kUserId + R"(","exp":1700000000})"),
         kUserId},
        {"other claims around it", tokenWithPayload(R"({"aud":"authenticated","sub":"x","n":[1]})"),
         "x"},
        // 11 bytes of payload: four characters short of a full group, one "=" to add.
        {"a middle part that needs one =", "h.eyJzdWIiOiJ4In0.s", "x"},
        // 13 bytes: two "=" to add.
        {"a middle part that needs two =", "h.eyJzdWIiOiJ-fn4ifQ.s", "~~~"},
        {"a middle part that is already padded", "h.eyJzdWIiOiJ4In0=.s", "x"},
        {"base64url letters - and _", "h.eyJzdWIiOiI-Pj4_In0.s", ">>>?"},
        {"empty header and signature", ".eyJzdWIiOiJ4In0.", "x"},
        {"a sub that is not a UUID is still a subject", tokenWithPayload(R"({"sub":"service"})"),
         "service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionHandoff::tokenSubject(c.token), c.subject);
    }
}

// Anything other than exactly three dot-separated parts is refused. So is an empty middle part, or
// one with characters outside the alphabet, including whitespace. '=' is refused anywhere but the
// end, and so is more than two of it. A length of 1 modulo 4, here 17 characters, cannot be
// completed by any padding. Past decoding, the payload must be valid UTF-8 JSON forming an object
// whose sub is a non-empty string.
TEST(SessionHandoff, TokenSubjectGivesNothingForAnythingElse) {
    struct Case {
        std::string name;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"empty text", ""},
        {"one part", "eyJzdWIiOiJ4In0"},
        {"two parts", "h.eyJzdWIiOiJ4In0"},
        {"four parts", "h.eyJzdWIiOiJ4In0.s.t"},
        {"an empty middle part", "h..s"},
        {"a character outside Base64", "h.eyJzdWIiOiJ4In0*.s"},
        {"a space inside the middle part", "h.eyJzdWIi OiJ4In0.s"},
        {"a line break inside the middle part", "h.eyJzdWIi\nOiJ4In0.s"},
        {"padding inside the middle part", "h.eyJz=dWIiOiJ4In0.s"},
        {"three = of padding", "h.eyJzdWIiOiJ4In0K===.s"},
        {"a length that no padding can mend", "h.eyJzdWIiOiJ4In0KZ.s"},
        {"a payload that is not JSON", "h." + base64Url("not json") + ".s"},
        {"a payload that is a JSON array", tokenWithPayload(R"([{"sub":"x"}])")},
        {"a payload that is a JSON string", tokenWithPayload(R"("sub")")},
        {"no sub claim", tokenWithPayload(R"({"aud":"authenticated"})")},
        {"an empty sub", tokenWithPayload(R"({"sub":""})")},
        {"a null sub", tokenWithPayload(R"({"sub":null})")},
        {"a numeric sub", tokenWithPayload(R"({"sub":42})")},
        {"a sub that is an object", tokenWithPayload(R"({"sub":{"id":"x"}})")},
        {"bytes that are not UTF-8", tokenWithPayload("{\"sub\":\"\xff\xfe\"}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionHandoff::tokenSubject(c.token), std::nullopt);
    }
}

// An offer is adopted only when its access token's subject is the signed-in user and its refresh
// token differs from the current one. A missing current refresh token counts as different. An
// identical refresh token is never adopted, whatever the access token says. With nobody signed in,
// or with a subject that cannot be read, the answer is always false.
TEST(SessionHandoff, AdoptsOnlyFresherTokensOfTheSameUser) {
    const Uuid current = *Uuid::parse(kUserId);
    const std::string sameUser = tokenWithPayload(R"({"sub":")" + kUserId + R"("})");
    // The same id in capitals must still be adopted, so the subject cannot be compared with the
    // user id as plain text.
    const std::string sameUserUpper =
        tokenWithPayload(R"({"sub":")" + current.uppercased() + R"("})");
    const std::string otherUser =
        tokenWithPayload(R"({"sub":"0b6e1f2a-3b4c-4d5e-8f90-a1b2c3d4e5f6"})");
    struct Case {
        std::string name;
        std::string offeredAccess;
        std::string offeredRefresh;
        std::optional<Uuid> currentUser;
        std::optional<std::string> currentRefresh;
        bool adopt;
    };
    const std::vector<Case> cases = {
        {"same user, new refresh token", sameUser, "new", current, "old", true},
        {"same user whose subject is upper case", sameUserUpper, "new", current, "old", true},
        {"same user, no current refresh token", sameUser, "new", current, std::nullopt, true},
        {"same refresh token", sameUser, "old", current, "old", false},
        {"same refresh token even with another access token", otherUser, "old", current, "old",
         false},
        {"another user with a new refresh token", otherUser, "new", current, "old", false},
        {"nobody signed in", sameUser, "new", std::nullopt, std::nullopt, false},
        {"an access token without a subject", tokenWithPayload(R"({"aud":"x"})"), "new", current,
         "old", false},
        {"an access token that is not a token", "garbage", "new", current, "old", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionHandoff::shouldAdopt(c.offeredAccess, c.offeredRefresh, c.currentUser,
                                              c.currentRefresh),
                  c.adopt);
    }
}

// An early refresh is needed when fewer than 300 seconds remain, so exactly 300 does not count.
// remaining is the expiry minus now and turns negative once the token has expired, as in -7200.
TEST(SessionHandoff, RefreshesEarlyWhenFewerThanFiveMinutesRemain) {
    struct Case {
        std::string name;
        double remaining;
        bool needed;
    };
    const std::vector<Case> cases = {
        {"299.9 seconds left", 299.9, true}, {"exactly 300 seconds left", 300, false},
        {"310 seconds left", 310, false},    {"an hour left", 3600, false},
        {"just expired", 0, true},           {"expired long ago", -7200, true},
    };
    const double now = 1'700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionHandoff::EarlyRefresh answer =
            SessionHandoff::needsEarlyRefresh(now + c.remaining, now);
        EXPECT_EQ(answer.needed, c.needed);
        // A tolerance is used because a double near 1.7e9 is spaced about 2.4e-7 apart, so 299.9
        // added to now and subtracted again does not come back exactly.
        EXPECT_NEAR(answer.remaining, c.remaining, 1e-6);
    }
}

// The same builder wraps both the input user and the expected stored user. dump() writes keys in
// sorted order, as the compact-text test spells out, so both sides line up.
Json sessionWithUser(const Json& user) {
    return Json{{"access_token", "a.b.c"},  {"token_type", "bearer"}, {"expires_in", 3600},
                {"expires_at", 1700003600}, {"refresh_token", "r1"},  {"user", user}};
}

// Only user.id and, inside each identity object, user_id and identity_id are lower-cased. An
// identity's own "id", the provider and the email keep their case. Non-string values, identities
// that are not objects and an identities value that is not a list pass through unchanged.
// Lower-casing also covers letters beyond ASCII, so "ÄÖ-Σ" becomes "äö-σ".
TEST(SessionHandoff, SessionJsonLowerCasesTheUserAndIdentityIds) {
    const std::string upperId = "4F1C2D3E-5A6B-4C7D-8E9F-0A1B2C3D4E5F";
    struct Case {
        std::string name;
        Json user;
        Json storedUser;
    };
    const std::vector<Case> cases = {
        {"the user id", Json{{"id", upperId}, {"email", "Ann@Ostral.example"}},
         Json{{"id", kUserId}, {"email", "Ann@Ostral.example"}}},
        {"user_id and identity_id of every identity, nothing else",
         Json{{"id", upperId},
              {"identities", Json::array({Json{{"id", "ID-1"},
                                               {"user_id", upperId},
                                               {"identity_id", "AB-CD"},
                                               {"provider", "Email"}},
                                          Json{{"user_id", "X"}, {"identity_id", "Y"}}})}},
         Json{{"id", kUserId},
              {"identities", Json::array({Json{{"id", "ID-1"},
                                               {"user_id", kUserId},
                                               {"identity_id", "ab-cd"},
                                               {"provider", "Email"}},
                                          Json{{"user_id", "x"}, {"identity_id", "y"}}})}}},
        {"identities that are not objects or ids that are not strings stay",
         Json{{"id", 7}, {"identities", Json::array({"ABC", nullptr, Json{{"user_id", 1}}})}},
         Json{{"id", 7}, {"identities", Json::array({"ABC", nullptr, Json{{"user_id", 1}}})}}},
        {"identities that are not a list stay", Json{{"id", upperId}, {"identities", "ALL"}},
         Json{{"id", kUserId}, {"identities", "ALL"}}},
        {"letters beyond ASCII", Json{{"id", "ÄÖ-Σ"}}, Json{{"id", "äö-σ"}}},
        {"a user without an id", Json{{"email", "a@b"}}, Json{{"email", "a@b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> text =
            SessionHandoff::sessionJSON(sessionWithUser(c.user));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, sessionWithUser(c.storedUser).dump());
    }
}

// The stored text has no spaces, keys in sorted order and slashes written as they are, not escaped
// as "\/".
TEST(SessionHandoff, SessionJsonIsCompactWithSlashesAsTheyAre) {
    const Json session = sessionWithUser(
        Json{{"id", kUserId}, {"user_metadata", {{"avatar_url", "https://x.example/a b"}}}});
    EXPECT_EQ(SessionHandoff::sessionJSON(session),
              R"({"access_token":"a.b.c","expires_at":1700003600,"expires_in":3600,)"
              R"("refresh_token":"r1","token_type":"bearer","user":{"id":")" +
                  kUserId + R"(","user_metadata":{"avatar_url":"https://x.example/a b"}}})");
}

// Without a user object the result is the session's own dump, even when the session is a list.
TEST(SessionHandoff, SessionJsonWithoutAUserObjectIsTheSessionAsItIs) {
    struct Case {
        std::string name;
        Json session;
    };
    const std::vector<Case> cases = {
        {"no user", Json{{"access_token", "A"}, {"refresh_token", "R"}}},
        {"a user that is text", Json{{"access_token", "A"}, {"user", "ABC"}}},
        {"a user that is null", Json{{"user", nullptr}}},
        {"a session that is not an object", Json::array({"ABC"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionHandoff::sessionJSON(c.session), c.session.dump());
    }
}

// Bytes that are not valid UTF-8, whether inside the user or at the top level, make sessionJSON
// return nothing.
TEST(SessionHandoff, SessionJsonFailsForTextThatIsNotUtf8) {
    EXPECT_EQ(
        SessionHandoff::sessionJSON(sessionWithUser(Json{{"id", kUserId}, {"email", "\xff"}})),
        std::nullopt);
    EXPECT_EQ(SessionHandoff::sessionJSON(Json{{"access_token", "\xc0\xaf"}}), std::nullopt);
}

// storageScript wraps setItem or removeItem in try/catch and passes both the key and the session
// text as quoted JavaScript string literals. sessionEvent dispatches 'ostral:session', and its
// detail carries both tokens only when both are present; with either one missing, detail is null.
TEST(SessionHandoff, StorageAndSessionEventScriptsHaveTheirExactTexts) {
    struct Case {
        std::string name;
        std::string script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"storing a session",
         SessionHandoff::storageScript(R"({"a":"x/y"})", "sb-portal-auth-token"),
         R"(try{localStorage.setItem("sb-portal-auth-token","{\"a\":\"x/y\"}")}catch(e){})"},
        {"clearing it", SessionHandoff::storageScript(std::nullopt, "sb-portal-auth-token"),
         R"(try{localStorage.removeItem("sb-portal-auth-token")}catch(e){})"},
        {"both tokens", SessionHandoff::sessionEvent("a\"1", "r/1"),
         "window.dispatchEvent(new CustomEvent('ostral:session',"
         R"({detail:{access_token:"a\"1",refresh_token:"r/1"}})))"},
        {"only an access token", SessionHandoff::sessionEvent("a1", std::nullopt),
         "window.dispatchEvent(new CustomEvent('ostral:session',{detail:null}))"},
        {"only a refresh token", SessionHandoff::sessionEvent(std::nullopt, "r1"),
         "window.dispatchEvent(new CustomEvent('ostral:session',{detail:null}))"},
        {"no tokens", SessionHandoff::sessionEvent(std::nullopt, std::nullopt),
         "window.dispatchEvent(new CustomEvent('ostral:session',{detail:null}))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.script, c.expected);
    }
}

TEST(SessionHandoff, ThePageStoresTheSessionJsonByteForByteAndSeesTheTokens) {
    // The remaining checks need a node executable, so without one the test is skipped rather than
    // failed.
    if (!testing::nodeAvailable()) {
        GTEST_SKIP() << "node is not installed";
    }
    const std::optional<std::string> session = SessionHandoff::sessionJSON(sessionWithUser(
        Json{{"id", kUserId}, {"user_metadata", {{"name", "O'Neil \"Q\" \\ \u2028 ü"}}}}));
    ASSERT_TRUE(session.has_value());
    const std::string key = "sb-portal-auth-token";
    // The scripts carry no trailing semicolon, so ";\n" separates them. The session holds an
    // apostrophe, quotes, a backslash, U+2028 and "ü" so that any escaping slip in storageScript
    // would change the stored text. The event tokens carry U+2028 and an apostrophe for the same
    // check on sessionEvent. The last storageScript runs with a throwing setItem to show that the
    // try/catch keeps the page running.
    const std::string program =
        testing::pagePrelude() + SessionHandoff::storageScript(session, key) + ";\n" +
        "console.log(stored.get('" + key + "'));\n" +
        SessionHandoff::storageScript(std::nullopt, key) + ";\n" + "console.log(stored.size);\n" +
        "window.addEventListener('ostral:session', (e) => console.log(show(e.detail)));\n" +
        SessionHandoff::sessionEvent("acc\u2028ess", "ref'resh") + ";\n" +
        SessionHandoff::sessionEvent("access", std::nullopt) + ";\n" +
        // A page whose storage throws (storage disabled) is not disturbed.
        "localStorage.setItem = () => { throw new Error('quota'); };\n" +
        SessionHandoff::storageScript(session, key) + ";\nconsole.log('still running');\n";
    // runInNode merges standard error into the output, so a JavaScript exception would show up as
    // a mismatch here. An output of std::nullopt means node could not be started. The expected
    // lines are the stored text byte for byte, 0 entries after removal, the two event details, and
    // "still running".
    EXPECT_EQ(testing::runInNode(program),
              *session + "\n0\n" +
                  "{\"access_token\":\"acc\u2028ess\",\"refresh_token\":\"ref'resh\"}\n" +
                  "null\nstill running\n");
}

} // namespace
} // namespace ostral
