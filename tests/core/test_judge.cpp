// The audit draw (quotas, oversampling by score, refusals) and the binomial upper bound.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/judge/judge.hpp"

namespace rz::core::judge {
namespace {

// The flag defaults to true, so a test that leaves it out puts its rows in the accepted stratum
// and exercises only the first of the two targets.
AuditRow row(std::string key, std::string kind, double score, bool accepted = true) {
    return AuditRow{std::move(key), std::move(kind), score, accepted};
}

TEST(Audit, NoRowsGivesEmptyListsButNegativeQuotaFails) {
    std::vector<AuditRow> rows;
    std::vector<AuditQuota> quotas;
    // Targets of 3 and 3 over no rows are no error: the draw comes back empty instead of reporting
    // a shortfall.
    auto draw = draw_audit_sample(rows, 3, 3, "s", quotas, "x", 0.5);
    ASSERT_TRUE(draw.ok());
    EXPECT_EQ(draw.value(), AuditDraw{});
    quotas.push_back({"bug", -1});
    auto bad = draw_audit_sample(rows, 3, 3, "s", quotas, "x", 0.5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "negative audit quota for bug: -1");
}

TEST(Audit, NoneQuotaTakesStratumInKeyOrder) {
    // Kind "a" holds rows 0, 1 and 3. Sorted by key, the two "a" rows come first in input order
    // (1, 3), then "c" (0). Row 2 is of kind "b", which has no quota, and both targets are 0, so
    // it stays out.
    std::vector<AuditRow> rows{row("c", "a", 1), row("a", "a", 2), row("b", "b", 3), row("a", "a", 0)};
    std::vector<AuditQuota> quotas{{"a", std::nullopt}};
    auto draw = draw_audit_sample(rows, 0, 0, "s", quotas, "none", 0.5);
    ASSERT_TRUE(draw.ok());
    EXPECT_EQ(draw->core, (std::vector<std::size_t>{1, 3, 0}));
    EXPECT_TRUE(draw->oversample.empty());
}

TEST(Audit, OversampleTakesLowestScoresAndDropsTheirKeys) {
    // Five rows of one kind; target 3 with share 0.5 oversamples round-half-even(1.5) = 2.
    std::vector<AuditRow> rows{row("k1", "a", 0.9), row("k2", "a", 0.1), row("k3", "a", 0.2),
                               row("k2", "a", 0.8), row("k4", "a", 0.7)};
    std::vector<AuditQuota> quotas{{"a", 3}};
    auto draw = draw_audit_sample(rows, 3, 0, "seed", quotas, "a", 0.5);
    ASSERT_TRUE(draw.ok());
    EXPECT_EQ(draw->oversample, (std::vector<std::size_t>{1, 2}));
    // The core row comes from those whose key is neither k2 nor k3: rows 0 and 4.
    ASSERT_EQ(draw->core.size(), 1u);
    EXPECT_TRUE(draw->core[0] == 0 || draw->core[0] == 4);
}

TEST(Audit, TooFewRowsAfterOversamplingFails) {
    // One row is oversampled, round-half-even(2 × 0.5) = 1, and it is row 0 with the lowest score.
    // Dropping its key drops all three rows, so none is left for the one core place.
    std::vector<AuditRow> rows{row("k", "a", 0.1), row("k", "a", 0.2), row("k", "a", 0.3)};
    std::vector<AuditQuota> quotas{{"a", 2}};
    auto draw = draw_audit_sample(rows, 2, 0, "s", quotas, "a", 0.5);
    ASSERT_FALSE(draw.ok());
    EXPECT_EQ(draw.error().message,
              "audit draw wants 1 core rows but only 0 remain after oversampling duplicate-keyed rows");
}

TEST(Audit, RejectedDrawContinuesAcceptedSequence) {
    std::vector<AuditRow> rows;
    // Even rows are accepted and odd ones rejected, ten of each, so both targets of 3 can be met.
    for (int i = 0; i < 20; ++i) rows.push_back(row("k" + std::to_string(i), "a", i, i % 2 == 0));
    std::vector<AuditQuota> quotas;
    // A share of 0 oversamples nothing, so all six places are core rows, the accepted ones first.
    auto draw = draw_audit_sample(rows, 3, 3, "seed", quotas, "a", 0.0);
    ASSERT_TRUE(draw.ok());
    ASSERT_EQ(draw->core.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rows[draw->core[i]].accepted);
    for (int i = 3; i < 6; ++i) EXPECT_FALSE(rows[draw->core[i]].accepted);
    // The draw depends on its arguments alone: the same seed and rows must give the same indexes
    // in the same order.
    auto again = draw_audit_sample(rows, 3, 3, "seed", quotas, "a", 0.0);
    EXPECT_EQ(draw.value(), again.value());
}

TEST(Audit, ShareOutsideUnitIntervalAndNaNScoresAreRefused) {
    std::vector<AuditRow> rows{row("a", "a", 0.1), row("b", "a", std::nan(""))};
    std::vector<AuditQuota> quotas;
    // The rows hold a NaN score too, yet the share message is the one expected, so the share must
    // be checked before the scores.
    for (double share : {-0.1, 1.5, std::nan("")}) {
        auto draw = draw_audit_sample(rows, 1, 0, "s", quotas, "a", share);
        ASSERT_FALSE(draw.ok());
        EXPECT_EQ(draw.error().message, "audit oversample share must be a number from 0 to 1");
    }
    // Here round-half-even(1 × 0.5) = 0 rows would be oversampled, and the NaN is refused all the
    // same, because one row has to be chosen out of two.
    auto nan_row = draw_audit_sample(rows, 1, 0, "s", quotas, "a", 0.5);
    ASSERT_FALSE(nan_row.ok());
    EXPECT_EQ(nan_row.error().message, "audit row 1 has a NaN score");
    // Taking the whole stratum sorts nothing, so the NaN does not matter there.
    EXPECT_TRUE(draw_audit_sample(rows, 2, 0, "s", quotas, "a", 0.5).ok());
}

TEST(BinomialBound, EdgeCases) {
    // With no trials, or with more events than trials, nothing can be bounded and the answer is 1.
    EXPECT_EQ(binomial_upper_bound(0, 0, 0.05), 1.0);
    EXPECT_EQ(binomial_upper_bound(5, 3, 0.05), 1.0);
    // With no events the bound solves (1 - p)^n = alpha, so one trial gives 1 - 0.05 = 0.95 and
    // twenty give the twentieth root below.
    EXPECT_NEAR(binomial_upper_bound(0, 1, 0.05), 0.95, 1e-15);
    EXPECT_NEAR(binomial_upper_bound(0, 20, 0.05), 1 - std::pow(0.05, 1.0 / 20), 1e-15);
    // An alpha of 1 or more asks for no confidence and leaves the observed rate, 3 / 10. An alpha
    // of 0 asks for certainty and gives 1.
    EXPECT_NEAR(binomial_upper_bound(3, 10, 2.0), 0.3, 1e-15);
    EXPECT_EQ(binomial_upper_bound(3, 10, 0.0), 1.0);
    // Large n stays finite in log space.
    double big = binomial_upper_bound(500, 100000, 0.05);
    // The observed rate is 500 / 100000 = 0.005, so an upper bound must lie above it, and with
    // this many trials only a little above.
    EXPECT_GT(big, 0.005);
    EXPECT_LT(big, 0.0056);
}

}  // namespace
}  // namespace rz::core::judge
