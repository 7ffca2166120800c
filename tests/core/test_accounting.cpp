// Growth rules of the accounting model: list slots, hash-table capacities, tiers and
// shared slices.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <tuple>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace {
using namespace rz::core::support;

// Pins the size formulas of the accounting model to worked numbers, from list slots through
// hash-table tiers to shared slices and the overflow-aware byte sum. The later tests build on the
// earlier rules: table byte counts are differences between the capacities checked before them,
// times a slot size. Both the ordinary values and the exact limits at which a formula refuses its
// input are covered.
TEST(Accounting, ListSlotsStartAtFourAndDouble) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {1000, 1024}};
    for (auto [n, slots] : cases) EXPECT_EQ(list_slots(n), slots) << n;
    EXPECT_EQ(list_bytes(5, kContentBlockSlotBytes).bytes, 8 * 144u);
    EXPECT_EQ(list_bytes(0, kTextSlotBytes).bytes, 0u);
}

// The new size is the largest of twice the capacity, the length needed and four. For (8, 8, 20)
// the need of 28 beats 16, while (5, 8, 3) needs exactly the 8 slots it has and stays.
TEST(Accounting, ListReserveGrowsToTheLargestOfDoubleNeedAndFour) {
    // (length, capacity, additional) -> slots
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> cases = {
        {0, 0, 1, 4}, {4, 4, 1, 8}, {3, 4, 1, 4}, {2, 4, 5, 8}, {8, 8, 20, 28}, {0, 0, 0, 0}, {5, 8, 3, 8}};
    for (auto [len, cap, k, slots] : cases)
        EXPECT_EQ(list_slots_after_reserve(len, cap, k), slots) << len << " " << cap << " " << k;
    EXPECT_EQ(list_slots_after_push(0, 0), 4u);
    EXPECT_EQ(list_slots_after_push(16, 16), 32u);
}

// Capacity is seven eighths of a power-of-two bucket count, except for the smallest table with 3
// of 4. So 8 entries need 16 buckets and get 14, and 1000 pass 896 and get 1792. From 2^61 on, n *
// 8 no longer fits in 64 bits.
TEST(Accounting, CapacityForFollowsTheBucketRule) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 3},   {1, 3},    {3, 3},    {4, 7},    {5, 7},     {7, 7},   {8, 14}, {9, 14},
        {14, 14}, {15, 28},  {20, 28},  {28, 28},  {29, 56},   {50, 56}, {57, 112},
        {113, 224}, {1000, 1792}};
    for (auto [n, cap] : cases) EXPECT_EQ(capacity_for(n), cap) << n;
    EXPECT_EQ(predicted_capacity(0), 0u);
    EXPECT_EQ(predicted_capacity(5), 7u);
    EXPECT_THROW(capacity_for(std::uint64_t{1} << 61), InvariantViolation);
    EXPECT_NO_THROW(capacity_for((std::uint64_t{1} << 61) - 1));
}

TEST(Accounting, BucketsHoldTheirCapacities) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0}, {3, 4}, {7, 8}, {14, 16}, {28, 32}, {56, 64}, {1792, 2048}};
    for (auto [cap, buckets] : cases) EXPECT_EQ(buckets_for_capacity(cap), buckets) << cap;
    for (std::uint64_t n = 1; n < 5000; n += 7) {
        const std::uint64_t buckets = buckets_for_capacity(capacity_for(n));
        EXPECT_TRUE(std::has_single_bit(buckets)) << n;
        EXPECT_LT(capacity_for(n), buckets) << n;  // one bucket always stays empty
    }
    // None of these is a capacity the growth rule can produce, so they are refused and not rounded
    // up.
    for (std::uint64_t cap : {1, 4, 15, 21, 42}) EXPECT_THROW(buckets_for_capacity(cap), InvariantViolation) << cap;
}

TEST(Accounting, PredictedTierStaysGrowsOrReorganises) {
    // Free room suffices.
    EXPECT_EQ(predicted_tier(10, 5, 28, 3), 28u);
    // No free room, but 13 entries fit in half of 28: reorganised in place.
    EXPECT_EQ(predicted_tier(10, 0, 28, 3), 28u);
    // 17 entries do not: grows past the tier.
    EXPECT_EQ(predicted_tier(14, 0, 28, 3), 56u);
    // An empty table gets its first tier.
    EXPECT_EQ(predicted_tier(0, 0, 0, 1), 3u);
    // Only the added slots are charged: 28 more at 160 bytes each, and nothing when the tier
    // stays.
    EXPECT_EQ(tracked_table_growth_bytes(14, 0, 28, 3, 160), (56u - 28u) * 160u);
    EXPECT_EQ(tracked_table_growth_bytes(10, 5, 28, 3, 160), 0u);
}

// The first two arguments are the free room and the entries held. With 2 free and 5 held, two more
// fit in 7, but a third makes 8 entries and moves the table to 14.
TEST(Accounting, TransientTableSizing) {
    EXPECT_EQ(table_growth_bytes(0, 0), 72u);
    EXPECT_EQ(table_growth_bytes(0, 3), 96u);
    EXPECT_EQ(table_growth_bytes(2, 5), 0u);
    EXPECT_EQ(resolution_table_growth_bytes(0, 0), 3u * 48u);
    EXPECT_EQ(predicted_capacity_after(2, 5), 7u);
    EXPECT_EQ(predicted_capacity_after(0, 7), 14u);
    EXPECT_EQ(table_capacity_for(2, 5, 2), 7u);
    EXPECT_EQ(table_capacity_for(2, 5, 3), 14u);
    EXPECT_EQ(table_bytes_for(0), 0u);
    EXPECT_EQ(table_bytes_for(4), 7u * 16u);
    EXPECT_EQ(table_growth_bytes_from(2, 5, 2), 0u);
    EXPECT_EQ(table_growth_bytes_from(2, 5, 3), (14u - 7u) * 24u);
}

// A slice costs 16 bytes plus 96 an element, so 3 give 304. The larger count accepted is the last
// whose total stays within 2^63 - 1 bytes.
TEST(Accounting, SharedSlices) {
    EXPECT_EQ(shared_slice_bytes(0), 16u);
    EXPECT_EQ(shared_slice_bytes(3), 304u);
    EXPECT_NO_THROW(shared_slice_bytes(96'076'792'050'570'581ull));
    EXPECT_THROW(shared_slice_bytes(96'076'792'050'570'582ull), InvariantViolation);
    EXPECT_EQ(wide_shared_slice_bytes(1), 128u);
    EXPECT_EQ(wide_shared_slice_bytes(0), 16u);
}

TEST(Accounting, ByteEstimateReportsOverflowInsteadOfWrapping) {
    ByteEstimate e;
    e.add(kU64Max - 1).add(1);
    EXPECT_TRUE(e.fits);
    EXPECT_EQ(e.bytes, kU64Max);
    e.add(1);
    EXPECT_FALSE(e.fits);
    ByteEstimate m;
    m.add_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32);
    EXPECT_FALSE(m.fits);
    ByteEstimate x;
    x.add(5).max_with(ByteEstimate{true, 9});
    EXPECT_EQ(x.bytes, 9u);
    // An overflowed operand makes the maximum overflow too, so the failure cannot be lost on the
    // way.
    x.max_with(ByteEstimate::overflow());
    EXPECT_FALSE(x.fits);
    EXPECT_EQ(joined_text_bytes_bound(0), 0u);
    EXPECT_EQ(joined_text_bytes_bound(3), 8u);
    EXPECT_EQ(joined_text_bytes_bound(10), 20u);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
    EXPECT_EQ(saturating_add(kU64Max, 5), kU64Max);
}

}  // namespace
