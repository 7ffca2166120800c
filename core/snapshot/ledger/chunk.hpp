// The event chunks of a snapshot: parsed entries with the values indexed beside them,
// priced once, when the chunk is built, by fixed formulas over what they hold, so that the
// same chunk is charged and released the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/entry.hpp"
#include "core/parse/footprint.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::ledger {

// The charge of one indexed value beside its event: 176, the bytes it was read from and
// its tree (its owned estimate plus 32, at least 448).
std::uint64_t indexed_value_bytes(std::uint64_t bytes, std::uint64_t owned_estimate) noexcept;

// The retained bytes of one event chunk, added up as its events are read and priced whole
// when it is sealed: 184, the entries' list (648 a slot) and the indexed values' (32 a
// slot), 16 per event for its pair, and the events' own bytes, each indexed value adding
// its charge (indexed_value_bytes) to its event's first count. Both lists are filled an
// item at a time, so their slots follow the list growth rule (support::list_slots), not
// what the allocator happened to reserve. Every chunk the owner keeps is priced here.
class ChunkCharge {
public:
    // Room for `events` pairs (no charge: only the modelled slots are charged).
    void reserve(std::size_t events) { per_event_.reserve(events); }
    // The next event, with its two counts (parse::record_accounted_bytes); a user event is
    // counted, and among them those whose envelope marks them as sidechain.
    void add_event(const model::TranscriptEvent& event, parse::EntryBytes counts);
    // An indexed value of the event at `event_index`, which must have been added.
    void add_indexed_value(std::uint64_t event_index, std::uint64_t bytes, std::uint64_t owned_estimate);

    std::uint64_t events() const noexcept { return per_event_.size(); }
    std::uint64_t indexed_values() const noexcept { return indexed_values_; }
    std::uint64_t user_events() const noexcept { return user_events_; }
    std::uint64_t sidechain_user_events() const noexcept { return sidechain_user_events_; }
    const std::vector<parse::EntryBytes>& per_event() const noexcept { return per_event_; }
    std::vector<parse::EntryBytes> take_per_event() noexcept { return std::move(per_event_); }
    // The chunk's own charge and the bytes of its events' JSON values.
    std::uint64_t entry_bytes() const noexcept;
    std::uint64_t value_bytes() const noexcept { return value_bytes_; }
    // The two together: what the retained ledger holds for the chunk.
    std::uint64_t accounted_bytes() const noexcept { return support::saturating_add(entry_bytes(), value_bytes_); }

private:
    std::vector<parse::EntryBytes> per_event_;
    std::uint64_t indexed_values_ = 0;
    std::uint64_t first_counts_ = 0;
    std::uint64_t value_bytes_ = 0;
    std::uint64_t user_events_ = 0;
    std::uint64_t sidechain_user_events_ = 0;
};

// A chunk's accounting once all its events are added: one pair per event, in order, each
// with its indexed values' charges in its first count; the chunk's own charge and the
// bytes of its events' JSON values; its user events and, among them, the sidechain ones.
struct ChunkPrice {
    std::vector<parse::EntryBytes> per_event;
    std::uint64_t entry_bytes = 0;
    std::uint64_t value_bytes = 0;
    std::uint64_t user_events = 0;
    std::uint64_t sidechain_user_events = 0;

    // The two together: what the retained ledger holds for the chunk.
    std::uint64_t accounted_bytes() const noexcept { return support::saturating_add(entry_bytes, value_bytes); }
};

// Seals the accounting of a chunk from the pairs its events were given as they were read:
// the loading needs each line's pair while it decodes the line (for the line's retained
// bound), so its chunks are priced here from those pairs rather than by pricing every
// event again.
ChunkPrice estimate_entries_retained_bytes(ChunkCharge charge);

}  // namespace rz::core::ledger
