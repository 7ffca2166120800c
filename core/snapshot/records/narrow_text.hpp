// The narrow-text records of a snapshot scope: prose pages (the readable text of the user
// and assistant messages of at most 256 consecutive events) and source facts (the distinct
// working directories, and whether the first user message contains a text). Each is one
// bounded record, measured before anything is built, under what remains of the scope's
// read, event, item and output budgets, with liveness checked before every event.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"

namespace rz::core::snapshot_records {


inline constexpr std::uint64_t kProsePageEvents = 256;

// One chunk of a snapshot's events: the global index of its first event and its rows.
struct SnapshotChunk {
    std::uint64_t first = 0;
    std::span<const model::TranscriptEvent> rows;
};

// The events of a leased snapshot: chunks in order, every index below the count in one.
struct SnapshotEvents {
    std::uint64_t event_count = 0;
    std::span<const SnapshotChunk> chunks;

    // Event i lies in the last chunk whose first index is at most i.
    const model::TranscriptEvent& at(std::uint64_t i) const;
};

// What remains of the calling scope's limits for this call.
struct ScopeBudget {
    std::uint64_t read_bytes = 0;
    std::uint64_t source_read_bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t discovery_entries = 0;
    std::uint64_t sources = 0;
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
};

// What a call consumed, for the caller to apply to its scope. On success the output bytes
// are the record's length. A call that fails keeps everything it charged up to the failure
// (reads, events, and the items and output bytes its frame and rows took), so a refused
// call costs what it used.
struct ScopeCharge {
    std::uint64_t read_bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
    bool operator==(const ScopeCharge&) const = default;
};

status::Result<std::string> write_prose_page(const SnapshotEvents& snapshot, std::uint64_t start,
                                              const ScopeBudget& budget, const status::CancellationToken& token,
                                              ScopeCharge& charge);

status::Result<std::string> write_source_facts(const SnapshotEvents& snapshot, std::string_view needle,
                                                const ScopeBudget& budget, const status::CancellationToken& token,
                                                ScopeCharge& charge);

}  // namespace rz::core::snapshot_records
