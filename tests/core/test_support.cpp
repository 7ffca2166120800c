// Result values and invariant checks.
#include <gtest/gtest.h>

#include "core/support/result.hpp"

namespace {
using rz::core::support::Error;
using rz::core::support::InvariantViolation;
using rz::core::support::Result;

Result<int> halve(int n) {
    if (n % 2) return Error::value("odd number");
    return n / 2;
}

Result<int> quarter(int n) {
    int h = RZ_TRY(halve(n));
    return RZ_TRY(halve(h));
}

TEST(Result, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "odd number");
}

TEST(Result, TakingTheWrongSideIsAnInvariantViolation) {
    EXPECT_THROW((void)halve(3).value(), InvariantViolation);
    EXPECT_THROW((void)halve(2).error(), InvariantViolation);
}
}  // namespace
