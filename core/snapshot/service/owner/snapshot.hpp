// A snapshot generation of one source window as the owner publishes it: its chunked event
// rows with their recorded sizes, and what a later load that appends to it reads back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/entry.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/generations.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::codex {
struct CodexLoweringState;
}

namespace rz::core::snapshot_service {

// One event's recorded accounted size, the pair its chunk's charge (ledger::ChunkCharge)
// keeps for it. Its read cost is their saturating sum.
struct EventBytes {
    std::uint64_t own = 0;      // its texts and lists, and the indexed values kept beside it
    std::uint64_t indexed = 0;  // its JSON values
    bool operator==(const EventBytes&) const = default;
};

// The decoded rows of one chunk, shared by every generation that contains them; retained
// once in the ledger under its address, and reported dead to its owner when it ends.
class ChunkRows {
public:
    ChunkRows() = default;
    ChunkRows(std::vector<model::TranscriptEvent> rows, std::uint64_t accounted)
        : rows(std::move(rows)), accounted(accounted) {}
    ChunkRows(const ChunkRows&) = delete;
    ChunkRows& operator=(const ChunkRows&) = delete;

    std::vector<model::TranscriptEvent> rows;
    std::uint64_t accounted = 0;  // its chunk's charge (ledger::ChunkCharge)

    const ledger::DeathBinding& death_binding() const noexcept { return binding_; }
    std::uint64_t accounted_bytes() const noexcept { return accounted; }

private:
    ledger::DeathBinding binding_;
};

// A chunk of a snapshot's event list: the global index of its first event, its rows, the
// recorded sizes of its events, and its user events with, among them, the sidechain ones.
struct EventChunk {
    std::uint64_t first_index = 0;
    std::shared_ptr<const ChunkRows> rows;
    std::vector<EventBytes> event_bytes;
    std::uint64_t user_events = 0;
    std::uint64_t sidechain_user_events = 0;
};

// A snapshot's chunk list is charged this much a slot, and its raw Codex buffer this much
// beside its bytes: accounting units, not sizeof.
inline constexpr std::uint64_t kChunkListSlotBytes = 8;
inline constexpr std::uint64_t kRawCodexItemBytes = 40;
// The scratch one step of a graph walk is charged, a prepared build's or a sub-agent
// graph's: the directory listing buffer it may read into. Accounting unit, not sizeof.
inline constexpr std::uint64_t kWalkStepBytes = 4'144;

enum class SourceProvider : std::uint8_t { torvane_code, codex };

// A published, read-only snapshot generation of one source window.
class Snapshot {
public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    std::string snapshot_id;  // an owner token; also the handle's `generation`
    std::string canonical_path;
    snapshot_prepared::SourceIdentity identity;
    SourceProvider provider = SourceProvider::torvane_code;
    std::uint64_t source_bytes = 0;
    std::uint64_t window_start = 0;
    std::uint64_t committed_bytes = 0;
    std::uint64_t event_count = 0;
    std::optional<std::string> session_id;  // as the transcript records it
    bool provisional_tail = false;
    // The last (at most 64) bytes of its committed text, held inline: what a later load that
    // appends to this generation compares with the file before adopting its chunks.
    std::array<char, 64> tail_text{};
    std::uint8_t tail_length = 0;
    std::vector<EventChunk> chunks;  // ordered by first index
    snapshot_activity::SnapshotActivity activity;
    std::shared_ptr<const std::string> raw_codex;  // the rollout bytes of a Codex source
    // What lowering appended rollout lines continues from (none above the kept bound).
    std::shared_ptr<const codex::CodexLoweringState> codex_state;
    std::shared_ptr<const value::Value> records;

    const ledger::DeathBinding& death_binding() const noexcept { return binding_; }
    // The raw length of its raw Codex cache (0: none), for the source tables' count.
    std::uint64_t raw_codex_bytes() const noexcept { return raw_codex ? raw_codex->size() : 0; }
    std::string_view committed_tail() const noexcept { return {tail_text.data(), tail_length}; }

private:
    ledger::DeathBinding binding_;
};

using GenerationStore = ledger::GenerationStore<ChunkRows, Snapshot>;

}  // namespace rz::core::snapshot_service
