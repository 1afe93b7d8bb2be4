/*
 * Checks hex digit values, percent-decoding with both meanings of '+', and ASCII-only
 * lower-casing.
 */
#include <Base/Text.h>

#include <gtest/gtest.h>

#include <string>

namespace ostral::text {
namespace {

TEST(Text, HexDigitValues) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // The explicit length keeps the trailing NUL. The other characters sit just outside the digit
    // and letter ranges, such as '/' and ':' around '0'–'9', and '@' and '`' before 'A' and 'a'.
    for (const char c : std::string("gG/:@`% \0", 9)) {
        EXPECT_EQ(hexDigitValue(c), -1) << int(c);
    }
}

TEST(Text, PercentDecoding) {
    struct Case {
        const char* name;
        std::string text;
        PlusSign plus;
        std::string decoded;
    };
    // Malformed escapes stay as written, and an escaped plus stays a plus even when a bare one
    // means a space.
    const Case cases[] = {
        {"escapes in either case", "a%2Fb%2fc", PlusSign::kept, "a/b/c"},
        {"an escape at the very end", "x%41", PlusSign::kept, "xA"},
        {"a NUL escape", "a%00b", PlusSign::kept, std::string("a\0b", 3)},
        {"a cut-off escape stays", "a%4", PlusSign::kept, "a%4"},
        {"a lone percent stays", "100%", PlusSign::kept, "100%"},
        {"non-hex digits stay", "%zz%4g", PlusSign::kept, "%zz%4g"},
        {"plus kept", "a+b%2B", PlusSign::kept, "a+b+"},
        {"plus as space", "a+b%2B", PlusSign::space, "a b+"},
        {"a bad escape stays with plus as space", "%+1", PlusSign::space, "% 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecoded(c.text, c.plus), c.decoded) << c.name;
    }
    // With no second argument, '+' is kept.
    EXPECT_EQ(percentDecoded("a+b"), "a+b");
}

TEST(Text, AsciiLowerCasing) {
    EXPECT_EQ(asciiLowercased("HTTPS://Example.COM/Path"), "https://example.com/path");
    // UTF-8 bytes of non-ASCII letters lie above the ASCII range and pass through unchanged.
    EXPECT_EQ(asciiLowercased("ÄÖ-Ü"), "ÄÖ-Ü");
    EXPECT_EQ(asciiLowercased(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(asciiLowercased('Q'), 'q');
    EXPECT_EQ(asciiLowercased('@'), '@');
    EXPECT_EQ(asciiLowercased('['), '[');
}

} // namespace
} // namespace ostral::text
