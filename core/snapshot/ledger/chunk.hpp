// The event chunks of a snapshot: parsed entries with the values indexed beside them,
// priced once, when the chunk is built, by fixed formulas over what they hold, so that the
// same chunk is charged and released the same bytes. The owner keeps a chunk in its chunk
// table (generations.hpp) under the address of its shared rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/codex/rollout.hpp"
#include "core/model/entry.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/snapshot/ledger/generations.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::ledger {

// A value indexed beside an event of the chunk: the event's position in the chunk, the
// value and the bytes it was read from.
using IndexedValue = codex::EventLineValue;

// The rows of a chunk: the row store every event view reads, shared read-only by every
// reader of its snapshot, so views index into a leased snapshot without copying it.
using ChunkRows = parse::ParsedTranscript;

class EventChunk {
public:
    EventChunk(parse::SharedRows rows, std::vector<IndexedValue> indexed, std::vector<parse::EntryBytes> per_event,
               std::uint64_t first_index, std::uint64_t entry_bytes, std::uint64_t value_bytes,
               std::uint64_t user_events, std::uint64_t sidechain_user_events)
        : rows_(std::move(rows)),
          indexed_(std::move(indexed)),
          per_event_(std::move(per_event)),
          first_index_(first_index),
          entry_bytes_(entry_bytes),
          value_bytes_(value_bytes),
          user_events_(user_events),
          sidechain_user_events_(sidechain_user_events) {}

    const parse::SharedRows& rows() const noexcept { return rows_; }
    const std::vector<model::TranscriptEvent>& entries() const noexcept { return rows_->events; }
    const std::vector<IndexedValue>& indexed() const noexcept { return indexed_; }
    // One pair per entry (parse::record_accounted_bytes), in order, its indexed values'
    // charge in the first count: what
    // label pages add to the row charge of an event.
    const std::vector<parse::EntryBytes>& per_event() const noexcept { return per_event_; }
    std::uint64_t first_index() const noexcept { return first_index_; }
    std::uint64_t size() const noexcept { return rows_->events.size(); }
    // The chunk's own charge (rows, indexed values, per-event pairs, entries' own bytes)
    // and the bytes of the entries' JSON values.
    std::uint64_t entry_bytes() const noexcept { return entry_bytes_; }
    std::uint64_t value_bytes() const noexcept { return value_bytes_; }
    // The two together: what the retained ledger holds for the chunk.
    std::uint64_t accounted_bytes() const noexcept { return support::saturating_add(entry_bytes_, value_bytes_); }
    std::uint64_t user_events() const noexcept { return user_events_; }
    std::uint64_t sidechain_user_events() const noexcept { return sidechain_user_events_; }
    const DeathBinding& death_binding() const noexcept { return binding_; }

private:
    DeathBinding binding_;  // first: the chunk's death is queued once its rows are gone
    parse::SharedRows rows_;
    std::vector<IndexedValue> indexed_;
    std::vector<parse::EntryBytes> per_event_;
    std::uint64_t first_index_;
    std::uint64_t entry_bytes_;
    std::uint64_t value_bytes_;
    std::uint64_t user_events_;
    std::uint64_t sidechain_user_events_;
};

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
    // The next event, with its two counts (parse::record_accounted_bytes).
    void add_event(parse::EntryBytes counts);
    // An indexed value of the event at `event_index`, which must have been added.
    void add_indexed_value(std::uint64_t event_index, std::uint64_t bytes, std::uint64_t owned_estimate);

    std::uint64_t events() const noexcept { return per_event_.size(); }
    std::uint64_t indexed_values() const noexcept { return indexed_values_; }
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
};

// A chunk's accounting once all its events are added: one pair per event, in order, each
// with its indexed values' charges in its first count; the chunk's own charge and the
// bytes of its events' JSON values.
struct ChunkPrice {
    std::vector<parse::EntryBytes> per_event;
    std::uint64_t entry_bytes = 0;
    std::uint64_t value_bytes = 0;

    // The two together: what the retained ledger holds for the chunk.
    std::uint64_t accounted_bytes() const noexcept { return support::saturating_add(entry_bytes, value_bytes); }
};

// Seals the accounting of a chunk from the pairs its events were given as they were read:
// the loading needs each line's pair while it decodes the line (for the line's retained
// bound), so its chunks are priced here from those pairs rather than by pricing every
// event again. The whole-batch form below seals its chunk here too.
ChunkPrice estimate_entries_retained_bytes(ChunkCharge charge);

// Builds the chunk whose first event has the global index `first_index`, priced by
// ChunkCharge. Each indexed value's event index must lie in the chunk.
std::shared_ptr<const EventChunk> estimate_entries_retained_bytes(std::uint64_t first_index,
                                                                  std::vector<model::TranscriptEvent> entries,
                                                                  std::vector<IndexedValue> indexed);

}  // namespace rz::core::ledger
