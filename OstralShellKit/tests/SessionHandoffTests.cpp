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
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

std::string tokenWithPayload(const std::string& payload) {
    return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + base64Url(payload) + ".c2lnbmF0dXJl";
}

const std::string kUserId = "4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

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

TEST(SessionHandoff, AdoptsOnlyFresherTokensOfTheSameUser) {
    const Uuid current = *Uuid::parse(kUserId);
    const std::string sameUser = tokenWithPayload(R"({"sub":")" + kUserId + R"("})");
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
        EXPECT_NEAR(answer.remaining, c.remaining, 1e-6);
    }
}

} // namespace
} // namespace ostral
