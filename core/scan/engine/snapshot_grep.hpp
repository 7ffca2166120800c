// Grep over a snapshot the owner has acquired: every event of the snapshot searched in
// order with the tool names and tool results of the whole transcript at hand, the hits and
// their context windows printed through the hit sink, each hit admitted against the output
// budget first. Also the leased-snapshot path of the grep driver: acquire through the
// owner, resume until the reply holds a lease, borrow it and search it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/entry.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/stream.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"

namespace rz::core::scan {

class ScanClient;

using SnapshotHitEntry = std::pair<std::vector<std::uint64_t>, std::uint64_t>;  // pattern ids, event index
using EventRange = std::pair<std::uint64_t, std::uint64_t>;                   // [start, end)

struct SnapshotGrepResult {
    std::vector<SnapshotHitEntry> hits;
    std::vector<EventRange> ranges;
    ToolNamesMap names;
    ToolResultsMap results;
    StagingReservation staging;
    StagingReservation hit_staging;
    StagingReservation range_staging;
    bool saturated = false;
    bool complete = false;
};

// The size recorded for event `index` in its chunk (both byte counts, saturating). An index
// outside the snapshot is a broken invariant.
std::uint64_t snapshot_event_size(const snapshot_service::Snapshot& snapshot, std::uint64_t index);

// Makes room for one more entry: a full list grows to 2 × max(length, 4) entries, the new
// capacity reserved as staging before the old reservation is given back. On a failure the
// list and its reservation stay as they were.
Result<Unit> grow_event_staging(std::vector<EventRange>& list, StagingReservation& reservation,
                                        ScanBudget& budget, const CancellationToken& cancel);
Result<Unit> grow_hit_staging(std::vector<SnapshotHitEntry>& list, StagingReservation& reservation,
                                      ScanBudget& budget, const CancellationToken& cancel);

// One tool result of a snapshot with the timestamp of the event that carries it.
struct ToolResultAt {
    const model::ToolResultBlock* block = nullptr;
    std::optional<support::Timestamp> at;
};
// By tool-use id; of two results for one id the later wins.
std::unordered_map<std::string_view, ToolResultAt> index_tool_results_by_id(
    std::span<const std::pair<std::string_view, ToolResultAt>> results);

// The query over every event of the snapshot: hits, merged context ranges and the maps.
Result<SnapshotGrepResult> grep_snapshot_events(GrepQuery& query, const snapshot_service::Snapshot& snapshot,
                                                        ScanBudget& budget, const CancellationToken& cancel);

// Before a hit is rendered: refuses it when the remaining output is below the render
// estimate, reserves the estimate as staging (returned, held while rendering) and charges
// the size of the event's record, at most the 1 MiB record bound, and one event. A charge
// over the remaining read stops with record_read_stop.
Result<StagingReservation> admit_grep_hit_render(const model::TranscriptEvent& event, std::uint64_t index,
                                                         std::uint64_t wide_items, std::uint64_t narrow_items,
                                                         const ToolNamesMap& names, ScanBudget& budget,
                                                         const CancellationToken& cancel);

struct SnapshotSourceOutcome {
    bool ran_to_end = false;  // false: every capped pattern reached its cap
    bool complete = false;
};

// The search of one snapshot, then every event of every window printed in order.
Result<SnapshotSourceOutcome> grep_snapshot_source(HitSink& sink, GrepQuery& query,
                                                           const snapshot_service::Snapshot& snapshot,
                                                           ScanBudget& budget, const CancellationToken& cancel);

// The leased-snapshot path: acquire `path` through the client's owner (resuming while the
// reply holds a cursor), borrow the lease, reserve its
// events and search it; what the acquire holds is released at the end either way.
Result<SnapshotSourceOutcome> grep_acquired_source(ScanClient& client, HitSink& sink, GrepQuery& query,
                                                           const std::string& path);

}  // namespace rz::core::scan
