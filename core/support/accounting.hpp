// The accounting model: fixed growth rules and slot charges behind every memory estimate
// and ledger charge. Charges are computed from these rules, never from the sizes that
// std::vector, std::string or std::unordered_map happen to allocate. Charges and sinks of
// one user's own tables and replies are that user's.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/support/assert.hpp"

namespace rz::core::support {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- Fixed charges (bytes): accounting units, not sizeof ----

// JSON value trees.
inline constexpr std::uint64_t kArraySlotBytes = 16;        // one item slot of an array
inline constexpr std::uint64_t kObjectSlotBytes = 32;       // one member slot of an object
inline constexpr std::uint64_t kContainerHeaderBytes = 16;  // a non-empty container (owned estimate)

// List slots of a read transcript entry.
inline constexpr std::uint64_t kTextSlotBytes = 24;
inline constexpr std::uint64_t kContentBlockSlotBytes = 144;
inline constexpr std::uint64_t kHookInfoSlotBytes = 40;
inline constexpr std::uint64_t kQuestionSlotBytes = 80;
inline constexpr std::uint64_t kImagePasteIdSlotBytes = 8;

// Chunks of parsed entries.
inline constexpr std::uint64_t kEntryRowBytes = 648;            // one TranscriptEvent slot
inline constexpr std::uint64_t kIndexedValueSlotBytes = 32;
inline constexpr std::uint64_t kChunkOverheadBytes = 184;
inline constexpr std::uint64_t kIndexedValueOverheadBytes = 176;
inline constexpr std::uint64_t kIndexedValueFloorBytes = 448;
inline constexpr std::uint64_t kPerEventPairBytes = 16;

// Hash tables of the retained ledger and the transient request tables.
inline constexpr std::uint64_t kLedgerSlotBytes = 24;
inline constexpr std::uint64_t kTransientTableSlotBytes = 16;
inline constexpr std::uint64_t kResolutionTableSlotBytes = 48;

// Shared slices.
inline constexpr std::uint64_t kSharedSliceElementBytes = 96;
inline constexpr std::uint64_t kWideSharedSliceElementBytes = 112;
inline constexpr std::uint64_t kSharedSliceHeaderBytes = 16;  // its two reference counts

// ---- Checked arithmetic ----

// An estimate that remembers whether any step overflowed 64 bits; once it has not fit,
// its byte count means nothing.
struct ByteEstimate {
    bool fits = true;
    std::uint64_t bytes = 0;

    static constexpr ByteEstimate overflow() { return ByteEstimate{false, 0}; }

    constexpr ByteEstimate& add(std::uint64_t n) {
        if (fits && __builtin_add_overflow(bytes, n, &bytes)) *this = overflow();
        return *this;
    }
    constexpr ByteEstimate& add(ByteEstimate other) {
        if (!other.fits) *this = overflow();
        return add(other.bytes);
    }
    // Adds a × b.
    constexpr ByteEstimate& add_product(std::uint64_t a, std::uint64_t b) {
        std::uint64_t p = 0;
        if (__builtin_mul_overflow(a, b, &p)) {
            *this = overflow();
            return *this;
        }
        return add(p);
    }
    // Keeps the larger of the two (a failed side makes the whole fail).
    constexpr ByteEstimate& max_with(ByteEstimate other) {
        if (!other.fits) *this = overflow();
        else if (fits && other.bytes > bytes) bytes = other.bytes;
        return *this;
    }
    constexpr bool operator==(const ByteEstimate&) const = default;
};

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// a + b where the sum must fit 64 bits: one that does not breaks `invariant` (which says
// what fits), reported at the caller's place (the builtins, as default arguments, give the
// call site; clang 14 has no std::source_location).
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* invariant,
                                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        invariant_failed(invariant, file, line);
    return r;
}

// ---- Lists: 0 slots, then 4, then doubling ----

// Smallest power of two not below n (1 for n <= 1); n must be at most 2^63.
std::uint64_t next_power_of_two(std::uint64_t n);

// Slots of a list that was grown item by item to n items: 0 for 0, else max(4, 2^⌈log2 n⌉).
std::uint64_t list_slots(std::uint64_t n);

// Slots after making room for `additional` more items in a list of `length` items and
// `capacity` slots: unchanged when they fit, else max(2 × capacity, length + additional, 4).
std::uint64_t list_slots_after_reserve(std::uint64_t length, std::uint64_t capacity,
                                       std::uint64_t additional);

// Slots after one push: as list_slots_after_reserve with one more item.
inline std::uint64_t list_slots_after_push(std::uint64_t length, std::uint64_t capacity) {
    return list_slots_after_reserve(length, capacity, 1);
}

// Bytes of a list of n items grown item by item, each slot charged slot_bytes.
inline ByteEstimate list_bytes(std::uint64_t n, std::uint64_t slot_bytes) {
    return ByteEstimate{}.add_product(list_slots(n), slot_bytes);
}

// ---- Texts ----

// A text is charged its byte length: texts are held in buffers of exactly their size.
constexpr std::uint64_t text_bytes(std::string_view text) { return text.size(); }

// Upper bound on the buffer of a text assembled from pieces of total length s by
// appending: 0 for nothing, else max(2s, 8).
constexpr std::uint64_t joined_text_bytes_bound(std::uint64_t s) {
    return s == 0 ? 0 : (saturating_mul(s, 2) > 8 ? saturating_mul(s, 2) : 8);
}

// ---- Hash tables: capacities 3, 7, 14, 28, 56, … ----

// Entries a hash table sized for at least n entries holds (open addressing, a power of
// two of buckets at most 7/8 full; 4 and 8 buckets hold 3 and 7). 0 gives 3.
// n of 2^61 or more cannot be sized: a broken invariant.
std::uint64_t capacity_for(std::uint64_t n);

// Buckets of a table whose capacity is a value of capacity_for (0 for 0): 3, 7 and 14
// entries sit in 4, 8 and 16 buckets, larger capacities are 7/8 of theirs.
std::uint64_t buckets_for_capacity(std::uint64_t capacity);

// Capacity a table sized for n entries reaches: capacity_for(n), 0 for n = 0.
std::uint64_t predicted_capacity(std::uint64_t n);

// A tracked table's tier after it receives k new entries, from its entry count, its free
// room and its current tier: the tier stays when k fits the free room or when the table
// can be reorganised in place (items + k at most half the tier), else it grows to
// capacity_for(max(items + k, tier + 1)).
std::uint64_t predicted_tier(std::uint64_t items, std::uint64_t growth_left, std::uint64_t tier,
                             std::uint64_t k);

// Bytes the growth of a tracked table costs when it receives k new entries.
std::uint64_t tracked_table_growth_bytes(std::uint64_t items, std::uint64_t growth_left,
                                         std::uint64_t tier, std::uint64_t k,
                                         std::uint64_t slot_bytes);

// Transient tables: capacity is items + growth_left, never reorganised in place.
std::uint64_t predicted_capacity_after(std::uint64_t growth_left, std::uint64_t items);
std::uint64_t table_capacity_for(std::uint64_t growth_left, std::uint64_t items, std::uint64_t k);
std::uint64_t table_bytes_for(std::uint64_t n);
std::uint64_t table_growth_bytes(std::uint64_t growth_left, std::uint64_t items);
std::uint64_t table_growth_bytes_from(std::uint64_t growth_left, std::uint64_t items,
                                      std::uint64_t k);
std::uint64_t resolution_table_growth_bytes(std::uint64_t growth_left, std::uint64_t items);

// ---- Shared slices ----

// A shared slice of n 96-byte elements: 96n + 16. Too large to describe: broken invariant.
std::uint64_t shared_slice_bytes(std::uint64_t n);
// A shared slice of n 112-byte elements: 112n + 16 rounded up to a multiple of 16.
std::uint64_t wide_shared_slice_bytes(std::uint64_t n);

}  // namespace rz::core::support
