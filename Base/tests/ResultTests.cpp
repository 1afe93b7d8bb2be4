/*
 * Checks Result's two ways of building a failure, reading and moving out its value and error,
 * equality, and the void form.
 */
#include <Base/Result.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ostral {
namespace {

struct Fault {
    int code = 0;
    bool operator==(const Fault&) const = default;
};

// Fault cannot be taken for an int, so returning it builds a failure without Unexpected; an odd
// number fails with itself as the code.
Result<int, Fault> halved(int number) {
    if (number % 2 != 0) {
        return Fault{number};
    }
    return number / 2;
}

TEST(Result, HoldsAValueOrAnError) {
    const Result<int, Fault> value = halved(8);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value.hasValue());
    EXPECT_EQ(value.value(), 4);
    EXPECT_EQ(*value, 4);

    const Result<int, Fault> failure = halved(3);
    EXPECT_FALSE(failure);
    EXPECT_FALSE(failure.hasValue());
    EXPECT_EQ(failure.error(), Fault{3});
}

TEST(Result, ReachesMembersOfItsValue) {
    Result<std::string, Fault> text = std::string("call");
    text->append("s");
    EXPECT_EQ(text->size(), 5U);
    EXPECT_EQ(*text, "calls");
}

TEST(Result, UnexpectedBuildsAFailureEvenWhenTheErrorCouldBeAValue) {
    const Result<std::string, std::string> value = std::string("ok");
    // With one type for both, the error constructor is disabled and a bare std::string would build
    // a value, so only Unexpected makes this a failure.
    const Result<std::string, std::string> failure = Unexpected{std::string("refused")};
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "ok");
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error(), "refused");
}

TEST(Result, MovesItsValueAndItsErrorOut) {
    Result<std::unique_ptr<int>, std::string> value = std::make_unique<int>(7);
    // The rvalue overload moves the unique_ptr out, which a copy could not do.
    const std::unique_ptr<int> owned = std::move(value).value();
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 7);

    Result<std::unique_ptr<int>, std::unique_ptr<Fault>> failure =
        Unexpected{std::make_unique<Fault>(Fault{9})};
    const std::unique_ptr<Fault> fault = std::move(failure).error();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->code, 9);
}

TEST(Result, ComparesValuesAndErrors) {
    EXPECT_EQ(halved(4), halved(4));
    EXPECT_NE(halved(4), halved(6));
    EXPECT_EQ(halved(5), halved(5));
    EXPECT_NE(halved(5), halved(7));
    // Value 1 and error Fault{1} carry the same number but sit in different alternatives of the
    // variant, so they compare unequal.
    EXPECT_NE(halved(2), (Result<int, Fault>(Fault{1})));
}

Result<void, Fault> checked(bool ok) {
    if (!ok) {
        return Fault{1};
    }
    // Empty braces pick the default constructor, which leaves no error: success.
    return {};
}

TEST(Result, OfVoidIsSuccessOrAnError) {
    EXPECT_TRUE(checked(true));
    EXPECT_TRUE(checked(true).hasValue());
    const Result<void, Fault> failure = checked(false);
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error(), Fault{1});

    const Result<void, std::string> refused = Unexpected{std::string("no")};
    ASSERT_FALSE(refused);
    // Copies refused into a temporary so that the rvalue error() can move the string out.
    EXPECT_EQ(std::move(Result<void, std::string>(refused)).error(), "no");

    EXPECT_EQ(checked(true), checked(true));
    EXPECT_EQ(checked(false), checked(false));
    EXPECT_NE(checked(true), checked(false));
}

} // namespace
} // namespace ostral
