// Pricing an event chunk once as it is built: its entries' bytes and the values indexed
// beside them, so its charge and its release are the same number.
#include "core/snapshot/ledger/chunk.hpp"

#include <variant>

#include "core/support/assert.hpp"

namespace rz::core::ledger {

using support::saturating_add;
using support::saturating_mul;

// The floor decides while the owned estimate is at most 416. For 100 bytes read and an estimate of
// 300, the tree is 332, raised to 448, and the charge is 176 + 100 + 448 = 724; an estimate of
// 1000 gives 176 + 100 + 1032 = 1308.
std::uint64_t indexed_value_bytes(std::uint64_t bytes, std::uint64_t owned_estimate) noexcept {
    const std::uint64_t tree = saturating_add(owned_estimate, support::kIndexedValueSlotBytes);
    return saturating_add(saturating_add(support::kIndexedValueOverheadBytes, bytes),
                          tree > support::kIndexedValueFloorBytes ? tree : support::kIndexedValueFloorBytes);
}

void ChunkCharge::add_event(const model::TranscriptEvent& event, parse::EntryBytes counts) {
    if (const auto* user = std::get_if<model::UserEntry>(&event)) {
        ++user_events_;
        if (user->meta.is_sidechain) ++sidechain_user_events_;
    }
    // Running sum of the pairs' first counts, so that entry_bytes() need not walk the events.
    first_counts_ = saturating_add(first_counts_, counts.bytes);
    value_bytes_ = saturating_add(value_bytes_, counts.json_bytes);
    per_event_.push_back(counts);
}

void ChunkCharge::add_indexed_value(std::uint64_t event_index, std::uint64_t bytes, std::uint64_t owned_estimate) {
    RZ_ASSERT(event_index < per_event_.size(), "an indexed value belongs to an event of its chunk");
    const std::uint64_t charge = indexed_value_bytes(bytes, owned_estimate);
    // The charge goes into both the event's pair and the running sum; adding it to only one would
    // make the per-event counts disagree with the chunk's total.
    std::uint64_t& first = per_event_[event_index].bytes;
    first = saturating_add(first, charge);
    first_counts_ = saturating_add(first_counts_, charge);
    ++indexed_values_;
}

// JSON value bytes stay out of this sum, since accounted_bytes() adds them on top.
std::uint64_t ChunkCharge::entry_bytes() const noexcept {
    const std::uint64_t n = per_event_.size();
    std::uint64_t bytes = support::kChunkOverheadBytes;
    bytes = saturating_add(bytes, saturating_mul(support::list_slots(n), support::kEntryRowBytes));
    bytes = saturating_add(bytes, saturating_mul(support::list_slots(indexed_values_), support::kIndexedValueSlotBytes));
    bytes = saturating_add(bytes, saturating_mul(n, support::kPerEventPairBytes));
    return saturating_add(bytes, first_counts_);
}

ChunkPrice estimate_entries_retained_bytes(ChunkCharge charge) {
    ChunkPrice price;
    price.entry_bytes = charge.entry_bytes();
    price.value_bytes = charge.value_bytes();
    price.user_events = charge.user_events();
    price.sidechain_user_events = charge.sidechain_user_events();
    // Taken last: entry_bytes() reads the event count from this list, so moving it out earlier
    // would lose the row and pair charges.
    price.per_event = charge.take_per_event();
    return price;
}

}  // namespace rz::core::ledger
