// Growth rules of the accounting model: list slots, hash-table capacities and shared
// slices, as pure arithmetic so that a charge can be known before anything grows.
#include "core/support/accounting.hpp"

#include <algorithm>
#include <bit>

#include "core/support/assert.hpp"

namespace rz::core::support {

namespace {
// Largest allocation size the slices may describe.
constexpr std::uint64_t kIsizeMax = (std::uint64_t{1} << 63) - 1;
}

std::uint64_t next_power_of_two(std::uint64_t n) {
    // std::bit_ceil is undefined when the result does not fit its type, so the bound has to hold
    // before the call.
    RZ_ASSERT(n <= (std::uint64_t{1} << 63), "a power of two not below the count fits 64 bits");
    return n <= 1 ? 1 : std::bit_ceil(n);
}

std::uint64_t list_slots(std::uint64_t n) {
    if (n == 0) return 0;
    // Tested before next_power_of_two, whose assertion would fail on such a count.
    if (n > (std::uint64_t{1} << 63)) return kU64Max;  // unreachable for real lists
    return std::max<std::uint64_t>(4, next_power_of_two(n));
}

std::uint64_t list_slots_after_reserve(std::uint64_t length, std::uint64_t capacity,
                                       std::uint64_t additional) {
    // Comparing capacity with length first keeps the subtraction from wrapping.
    if (capacity >= length && capacity - length >= additional) return capacity;
    // The result need not be a power of two: 4 items in 4 slots plus 1 give 8, but plus 10 give
    // 14.
    return std::max({saturating_mul(capacity, 2), saturating_add(length, additional),
                     std::uint64_t{4}});
}

std::uint64_t capacity_for(std::uint64_t n) {
    // Below 2^61 the product n * 8 further down cannot overflow.
    RZ_ASSERT(n < (std::uint64_t{1} << 61), "a hash table is sized for fewer than 2^61 entries");
    if (n < 4) return 3;
    if (n < 8) return 7;
    if (n < 15) return 14;
    // Rounding the quotient down still leaves room for n: 28 gives 32 buckets and capacity 28,
    // while 29 gives 33, hence 64 buckets and capacity 56.
    const std::uint64_t buckets = std::bit_ceil(n * 8 / 7);
    return buckets - buckets / 8;
}

std::uint64_t buckets_for_capacity(std::uint64_t capacity) {
    if (capacity == 0) return 0;
    if (capacity <= 14) {
        // Any other small value falls through to 16 buckets and fails the assertion, since only 14
        // belongs there.
        const std::uint64_t buckets = capacity == 3 ? 4 : capacity == 7 ? 8 : 16;
        RZ_ASSERT(capacity == (buckets == 16 ? 14 : buckets - 1), "a table capacity follows the bucket rule");
        return buckets;
    }
    // Dividing first is exact for a valid capacity: 56 gives 64. A multiple of 7 such as 21 gives
    // 24, which is no power of two and is rejected.
    const std::uint64_t buckets = capacity / 7 * 8;
    RZ_ASSERT(capacity % 7 == 0 && std::has_single_bit(buckets), "a table capacity follows the bucket rule");
    return buckets;
}

std::uint64_t predicted_capacity(std::uint64_t n) { return n == 0 ? 0 : capacity_for(n); }

std::uint64_t predicted_tier(std::uint64_t items, std::uint64_t growth_left, std::uint64_t tier,
                             std::uint64_t k) {
    if (k <= growth_left) return tier;
    if (saturating_add(items, k) <= tier / 2) return tier;
    // Asking for at least tier + 1 forces a larger tier. With no free room and tier 28, 10 items
    // plus 3 stay at 28 (13 <= 14), but 20 plus 3 go to 56.
    return capacity_for(std::max(saturating_add(items, k), saturating_add(tier, 1)));
}

std::uint64_t tracked_table_growth_bytes(std::uint64_t items, std::uint64_t growth_left,
                                         std::uint64_t tier, std::uint64_t k,
                                         std::uint64_t slot_bytes) {
    // The predicted tier is never below the current one, so next - tier cannot wrap; only the
    // added capacity is charged.
    const std::uint64_t next = predicted_tier(items, growth_left, tier, k);
    std::uint64_t bytes = 0;
    // The asserted expression itself stores the product in `bytes`, so it must be evaluated for
    // the result to be right.
    RZ_ASSERT(!__builtin_mul_overflow(next - tier, slot_bytes, &bytes),
              "the byte size of a table capacity fits 64 bits");
    return bytes;
}

std::uint64_t predicted_capacity_after(std::uint64_t growth_left, std::uint64_t items) {
    // A full table of 7 entries moves to capacity_for(8), which is 14.
    return growth_left > 0 ? items + growth_left : capacity_for(items + 1);
}

std::uint64_t table_capacity_for(std::uint64_t growth_left, std::uint64_t items, std::uint64_t k) {
    if (k <= growth_left) return items + growth_left;
    return capacity_for(std::max(saturating_add(items, k), items + growth_left + 1));
}

std::uint64_t table_bytes_for(std::uint64_t n) {
    return n == 0 ? 0 : capacity_for(n) * kTransientTableSlotBytes;
}

namespace {
std::uint64_t growth_bytes(std::uint64_t growth_left, std::uint64_t items, std::uint64_t slot) {
    if (growth_left > 0) return 0;
    // With no free room, items equals the current capacity. A full table of 7 is charged for 7
    // more slots, an empty one for its first 3.
    return (capacity_for(items + 1) - items) * slot;
}
}  // namespace

std::uint64_t table_growth_bytes(std::uint64_t growth_left, std::uint64_t items) {
    return growth_bytes(growth_left, items, kLedgerSlotBytes);
}

std::uint64_t table_growth_bytes_from(std::uint64_t growth_left, std::uint64_t items,
                                      std::uint64_t k) {
    if (k <= growth_left) return 0;
    const std::uint64_t now = items + growth_left;
    // For 5 items, 2 free and k = 3, capacity goes from 7 to 14, charging 7 × 24 = 168 bytes. With
    // k = 1 this agrees with table_growth_bytes.
    return (capacity_for(std::max(saturating_add(items, k), now + 1)) - now) * kLedgerSlotBytes;
}

std::uint64_t resolution_table_growth_bytes(std::uint64_t growth_left, std::uint64_t items) {
    return growth_bytes(growth_left, items, kResolutionTableSlotBytes);
}

std::uint64_t shared_slice_bytes(std::uint64_t n) {
    // Dividing the limit, not multiplying n, keeps the check itself from overflowing.
    RZ_ASSERT(n <= (kIsizeMax - kSharedSliceHeaderBytes) / kSharedSliceElementBytes,
              "a shared slice's size fits a signed 64-bit count");
    return n * kSharedSliceElementBytes + kSharedSliceHeaderBytes;
}

std::uint64_t wide_shared_slice_bytes(std::uint64_t n) {
    // The second header's 16 bytes leave room for the + 15 of the rounding below.
    RZ_ASSERT(n <= (kIsizeMax - 2 * kSharedSliceHeaderBytes) / kWideSharedSliceElementBytes,
              "a shared slice's size fits a signed 64-bit count");
    const std::uint64_t raw = n * kWideSharedSliceElementBytes + kSharedSliceHeaderBytes;
    return (raw + 15) / 16 * 16;
}

}  // namespace rz::core::support
