/*
 * Table tests for the base64url decoder in both forms, for claims on tokens it must accept or
 * refuse, and for parseJsonText's failure kinds and depth limit.
 */
#include <Base/JsonText.h>
#include <Base/Jwt.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostral::jwt {
namespace {

TEST(Base64Url, DecodesEitherForm) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> canonical;
        std::optional<std::string> tolerant;
    };
    // Each row gives the expected result of both forms, and std::nullopt means refused. "-_8" is
    // 62, 63 and 60, whose eighteen bits are bytes 0xfb and 0xff with two zero bits left; the
    // standard-alphabet row spells the same bytes with '+' and '/', and only the tolerant form
    // takes it.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"whole groups", "YWJj", "abc", "abc"},
        {"two bytes unpadded", "YWI", "ab", "ab"},
        {"one byte unpadded", "YQ", "a", "a"},
        {"url letters", "-_8", "\xfb\xff", "\xfb\xff"},
        {"standard letters", "+/8", std::nullopt, "\xfb\xff"},
        {"full padding", "YQ==", std::nullopt, "a"},
        {"partial padding", "YQ=", std::nullopt, "a"},
        {"too much padding", "YWI==", std::nullopt, std::nullopt},
        {"padding on a whole group", "YWJj=", std::nullopt, std::nullopt},
        {"padding in the middle", "YQ==YQ", std::nullopt, std::nullopt},
        {"only padding", "==", std::nullopt, std::nullopt},
        {"a dangling sixth bit group", "YWJjZ", std::nullopt, std::nullopt},
        {"unused bits set", "YR", std::nullopt, "a"},
        {"whitespace", "YW Jj", std::nullopt, std::nullopt},
        {"a dot", "YW.j", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeBase64Url(c.text, Base64UrlForm::canonical), c.canonical) << c.name;
        EXPECT_EQ(decodeBase64Url(c.text, Base64UrlForm::tolerant), c.tolerant) << c.name;
    }
}

// {"sub":"user-1","exp":1700000000} in base64url without padding.
constexpr const char* kPayload = "eyJzdWIiOiJ1c2VyLTEiLCJleHAiOjE3MDAwMDAwMDB9";

TEST(JwtClaims, ReadsTheObjectOfTheMiddlePart) {
    // Only the middle part is decoded, so placeholder header and signature parts are enough.
    const auto read = claims(std::string("header.") + kPayload + ".signature");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("sub"), "user-1");
    EXPECT_EQ(read->at("exp"), 1700000000);
    // The signature is not checked, and empty outer parts are allowed.
    EXPECT_TRUE(claims(std::string(".") + kPayload + "."));
}

TEST(JwtClaims, RefusesAnythingElse) {
    const std::string payload = kPayload;
    // Every row breaks one rule: the number of dots, the middle part's alphabet, JSON validity, or
    // being a JSON object. The empty middle part decodes to no bytes, which are not JSON.
    const struct {
        const char* name;
        std::string token;
    } cases[] = {
        {"no dots", payload},
        {"two parts", "h." + payload},
        {"four parts", "h." + payload + ".s.x"},
        {"not base64url", "h." + payload + "!.s"},
        {"not JSON", "h.bm90IGpzb24.s"},
        {"a JSON array", "h.WzFd.s"},
        {"a JSON string", "h.InN1YiI.s"},
        {"empty middle part", "h..s"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(claims(c.token)) << c.name;
    }
}

// An unfinished object must come back as invalid rather than throw.
TEST(JsonText, ParsesWithoutThrowingAndLimitsNesting) {
    const auto value = parseJsonText(R"({"a":[1,2]})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->at("a").size(), 2U);
    const auto invalid = parseJsonText("{\"a\":");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), JsonTextFault::invalid);
    // Opening brackets followed by as many closing ones: arrays nested count deep.
    const auto nested = [](int count) {
        return std::string(static_cast<std::size_t>(count), '[') +
               std::string(static_cast<std::size_t>(count), ']');
    };
    // The outermost value is at depth 0, so one array more than the limit still fits.
    EXPECT_TRUE(parseJsonText(nested(kMaxJsonDepth + 1)));
    // At kMaxJsonDepth + 2 arrays, the innermost sits at depth 129, one past the limit of 128.
    const auto tooDeep = parseJsonText(nested(kMaxJsonDepth + 2));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error(), JsonTextFault::tooDeep);
}

} // namespace
} // namespace ostral::jwt
