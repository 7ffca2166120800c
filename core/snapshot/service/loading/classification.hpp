// The classification run: the view of a loaded snapshot under a classifier, its activity
// lifted window by window. Work is shared: a finished classification stays in the owner's
// "classified snapshots" map under its key, and an unfinished one lives in a stage that
// every request for the same snapshot, classifier and registry generation advances.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/classifier_stages.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

class ChunkRows;

// The accounted bytes of a stage's tables: the sum of their ledger items.
std::uint64_t stage_accounted_bytes(const snapshot_activity::SnapshotActivity& tables);

// A classification call's outcome: the classified snapshot (the base itself on the fast
// path), or none with the stage to call again for; and the work the call did.
struct ClassificationResult {
    SnapshotHandle classified;
    std::shared_ptr<ClassifierStage> progress;
    std::uint64_t read_bytes = 0;
    std::uint64_t events = 0;
};

// compact JSON of [snapshot id, classifier key, registry generation].
std::string classified_key(std::string_view snapshot_id, std::string_view classifier_key,
                           std::string_view registry_generation);

// compact JSON of [classifier key, registry generation]: with the source window's
// (device, inode, window start) the key a classification record is kept under.
std::string classification_lineage(std::string_view classifier_key, std::string_view registry_generation);

// The record kept under the lineage when it covers no more chunks than `chunks` holds and
// each chunk it covers is the very chunk at that position (identity, not equality); its
// last use becomes now. Null otherwise.
const ClassificationRecord* find_live_classification(SnapshotState& state, const ledger::LineageKeyView& lineage,
                                                     std::span<const EventChunk> chunks, std::uint64_t now);

// The record of a finished classification: all its chunks with the final tables, or, with a
// provisional tail, all but the last with the stage's prefix tables (none without them).
// Null when it would cover no event.
std::shared_ptr<ClassificationRecord> make_classification_record(const Snapshot& classified,
                                                                 const ClassifierStage& stage);

// The index of the chunk holding event `index` (binary search over first indexes).
std::size_t chunk_of_event(std::span<const EventChunk> chunks, std::uint64_t index);

// One bounded window of classification of `base` under `classifier` (the request's
// `Classifier` object). `limits` bound this call's reads and events and carry its
// deadline. Errors: "classifier version is not registered with this owner"
// (invalid_request), "classifier preparation admission exhausted" (retained_limit),
// "classifier event budget exhausted" and "classifier read budget exhausted before
// callback" (incomplete), "classifier returned a mismatched flag count"
// (invalid_request), and those of the readers, the liveness checks, the admissions and
// the classifier itself, unchanged.
status::Result<ClassificationResult> run_classification(
    SnapshotOwner& owner, const SnapshotHandle& base, const value::Value& classifier, const snapshot_budget::CallContext& context,
    const status::CancellationToken& cancel, const snapshot_budget::Limits& limits, snapshot_budget::OwnerCounters& counters);

// Tool-use and tool-result blocks of the events [start, end) of a chunk list.
struct WindowBlocks {
    std::uint64_t tool_uses = 0;
    std::uint64_t tool_results = 0;
};
WindowBlocks count_window_blocks(std::span<const EventChunk> chunks, std::uint64_t start, std::uint64_t end);

// What lifting a window's blocks may add to the activity tables: a tool-use record and its
// list slot per tool use, a result slot per tool result.
std::uint64_t activity_growth_bytes(const WindowBlocks& blocks);

// The lift of [start, end), chunk by chunk, from `previous`; `flags`, when given, holds one
// opener flag per event of the window.
snapshot_activity::SnapshotActivity lift_window(snapshot_activity::SnapshotActivity previous,
                                                std::span<const EventChunk> chunks, std::uint64_t start,
                                                std::uint64_t end, const std::vector<bool>* flags);

// The live-generation record of a snapshot whose activity was lifted under the registry:
// the items of its activity entry and its own charge.
ledger::GenerationRecord snapshot_generation_record(const SnapshotHandle& snapshot,
                                                    std::string_view registry_generation);
// Whether the snapshot is a live generation lifted under that registry generation.
bool snapshot_is_live_under(const SnapshotState& state, const Snapshot& snapshot, std::string_view generation);
// The rows of the snapshot's chunks, in order.
std::vector<std::shared_ptr<const ChunkRows>> chunk_rows_of(const Snapshot& snapshot);
// What entering the snapshot with its record as a live generation would add to the
// retained totals, its chunks' rows in the chunk table included.
std::uint64_t live_generation_cost(const SnapshotState& state, const Snapshot& snapshot,
                                   const ledger::GenerationRecord& record);
// Enters the snapshot as a live generation: its chunks' rows into the chunk table, which
// keeps them counted until each dies, then the generation with its record.
void publish_live_generation(SnapshotState& state, const std::shared_ptr<const Snapshot>& snapshot,
                             ledger::GenerationRecord record);

}  // namespace rz::core::snapshot_service
