// Result and its propagation helpers.
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace morvo {
namespace {

Result<int> half(int n) {
    if (n % 2)
        return fail("odd");
    return n / 2;
}

// Zero counts as not positive, so both 0 and -4 fail here.
Result<void> positive(int n) {
    if (n <= 0)
        return fail("not positive");
    return {};
}

// The sign check runs first, so -4 fails as "not positive" although it halves evenly. The inner
// half can fail before the outer one runs: 8 gives 4 then 2, 6 gives 3 and fails in the outer
// call, 3 fails in the inner.
Result<int> quarterOfPositive(int n) {
    MORVO_TRY_VOID(positive(n));
    return half(MORVO_TRY(half(n)));
}

TEST(Result, TryReturnsTheFirstError) {
    struct Case {
        int n;
        Result<int> want;
    };
    const Case cases[] = {
        {8, 2}, {6, fail("odd")}, {3, fail("odd")}, {0, fail("not positive")}, {-4, fail("not positive")}};
    for (const auto& c : cases)
        EXPECT_EQ(quarterOfPositive(c.n), c.want) << c.n;
}

// The value is move-only, so unbox compiles only if MORVO_TRY moves it out of the temporary.
Result<std::unique_ptr<int>> box(int n) {
    if (n < 0)
        return fail("negative");
    return std::make_unique<int>(n);
}

Result<int> unbox(int n) {
    const std::unique_ptr<int> p = MORVO_TRY(box(n));
    return *p;
}

TEST(Result, TryMovesAValueOutOfATemporaryAndCopiesOutOfAVariable) {
    EXPECT_EQ(unbox(5), 5);
    EXPECT_EQ(unbox(-1), fail("negative"));

    Result<std::string> kept = std::string("kept");
    // The lambda names its return type because a failure and the joined string must both convert
    // to it.
    auto exclaimed = [&]() -> Result<std::string> { return MORVO_TRY(kept) + "!"; };
    EXPECT_EQ(exclaimed(), "kept!");
    EXPECT_EQ(kept, "kept");
}

TEST(Result, Comparisons) {
    struct Case {
        Result<int> a, b;
        bool equal;
    };
    const Case cases[] = {{1, 1, true},
                          {1, 2, false},
                          {1, fail("x"), false},
                          {fail("x"), fail("x"), true},
                          {fail("x"), fail("y"), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        // Equality must hold in both operand orders, mixed success and failure included.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
    EXPECT_TRUE(Result<int>(1) == 1);
    EXPECT_FALSE(Result<int>(2) == 1);
    // An error whose text is "1" must not equal the value 1.
    EXPECT_FALSE(Result<int>(fail("1")) == 1);
    EXPECT_EQ(Result<void>(), Result<void>());
    EXPECT_NE(Result<void>(), Result<void>(fail("x")));
    EXPECT_EQ(Result<void>(fail("x")), fail("x"));
}

TEST(Result, ReadingAFailedValue) {
    Result<int> failed = fail("gone");
    EXPECT_EQ(failed.value_or(7), 7);
    EXPECT_THROW((void)*failed, BadResultAccess);
    EXPECT_THROW(Result<void>(fail("gone")).value(), BadResultAccess);
    EXPECT_EQ(must(half(4), "halving"), 2);
    // The death check runs in a child process; half(3) fails with "odd", which follows the
    // caller's label in the message.
    EXPECT_DEATH((void)must(half(3), "halving"), "halving: odd");
}

} // namespace
} // namespace morvo
