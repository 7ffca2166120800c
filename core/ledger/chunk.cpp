/*
 * Prices the events and indexed values of one chunk and seals them into an immutable EventChunk.
 * One pass takes each event's record estimate and counts user and sidechain user entries; a second
 * charges every indexed value to the event it belongs to. The per-event figures and the fixed
 * costs then add up to the entry total, with JSON bytes totalled apart. Sums saturate, so a huge
 * chunk cannot wrap round to a small price. The vectors are moved into the chunk last, once their
 * sizes and contents have been read.
 */
#include "core/ledger/chunk.hpp"

#include "core/ledger/ledger.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::ledger {

std::shared_ptr<const EventChunk> estimate_entries_retained_bytes(std::uint64_t first_index,
                                                                  std::vector<model::TranscriptEvent> entries,
                                                                  std::vector<IndexedValue> indexed) {
    using support::saturating_add;
    using support::saturating_mul;
    const std::uint64_t n = entries.size();
    std::vector<footprint::EntryBytes> per_event;
    per_event.reserve(entries.size());
    std::uint64_t users = 0;
    std::uint64_t sidechain_users = 0;
    for (const model::TranscriptEvent& event : entries) {
        per_event.push_back(footprint::record_accounted_bytes(event));
        if (const auto* user = std::get_if<model::UserEntry>(&event)) {
            ++users;
            if (user->meta.is_sidechain) ++sidechain_users;
        }
    }
    for (const IndexedValue& item : indexed) {
        // The index is used unchecked on `per_event` below, so it must be relative to this chunk,
        // not to `first_index`.
        RZ_ASSERT(item.event_index < n, "an indexed value belongs to an event of its chunk");
        const std::uint64_t tree =
            saturating_add(value::estimate_owned_value_bytes(item.value), support::kIndexedValueSlotBytes);
        std::uint64_t& first = per_event[item.event_index].bytes;
        first = saturating_add(first, support::kIndexedValueOverheadBytes);
        first = saturating_add(first, item.bytes);
        // The floor keeps a tiny value from being priced below kIndexedValueFloorBytes.
        first = saturating_add(first, tree > support::kIndexedValueFloorBytes ? tree : support::kIndexedValueFloorBytes);
    }
    // A chunk is sealed once, whole, so its lists are priced at their length: what the
    // allocator happened to reserve while they were filled is not part of the model.
    std::uint64_t entry_bytes = support::kChunkOverheadBytes;
    entry_bytes = saturating_add(entry_bytes, saturating_mul(n, support::kEntryRowBytes));
    entry_bytes = saturating_add(entry_bytes, saturating_mul(indexed.size(), support::kIndexedValueSlotBytes));
    entry_bytes = saturating_add(entry_bytes, saturating_mul(n, support::kPerEventPairBytes));
    std::uint64_t value_bytes = 0;
    for (const footprint::EntryBytes& pair : per_event) {
        entry_bytes = saturating_add(entry_bytes, pair.bytes);
        value_bytes = saturating_add(value_bytes, pair.json_bytes);
    }
    auto rows = std::make_shared<ChunkRows>();
    rows->events = std::move(entries);
    return std::make_shared<const EventChunk>(std::move(rows), std::move(indexed), std::move(per_event), first_index,
                                              entry_bytes, value_bytes, users, sidechain_users);
}

}  // namespace rz::core::ledger
