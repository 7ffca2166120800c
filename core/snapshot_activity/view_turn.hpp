// A turn of a leased snapshot as projections present it: its prompt, its events, and its
// tool uses each joined with the tool result that answered it. The assembly's own cost is
// charged against the request's read budget before anything is copied; events, ids,
// names and results are references into the snapshot's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/model/entry.hpp"
#include "core/service_error/error.hpp"
#include "core/snapshot_activity/activity.hpp"
#include "core/support/timestamp.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::snapshot_activity {

// Fixed charges of an assembled turn. Accounting units, not sizeof.
inline constexpr std::uint64_t kViewTurnBytes = 112;
inline constexpr std::uint64_t kViewToolUseBytes = 304;
inline constexpr std::uint64_t kViewEventRefBytes = 8;

// A run of the snapshot's rows and the absolute index of its first event.
struct RowChunk {
    std::uint64_t first_index = 0;
    std::span<const model::TranscriptEvent> rows;
};

// The read budget of one projection request, fresh per request.
struct ProjectionReadBudget {
    std::span<const RowChunk> chunks;  // ordered by first index, covering the activity's events
    const SnapshotActivity* activity = nullptr;
    std::uint64_t max_read_bytes = 0;
    std::uint64_t max_events = 0;
    std::set<std::uint64_t> admitted;
    std::set<std::uint64_t> precharged;
    std::uint64_t admitted_events = 0;
    std::uint64_t read_bytes = 0;
};

struct ViewToolUse {
    toolcall::ToolCall call;
    std::vector<activity::CallEdit> edits;
    const std::string* event_uuid = nullptr;
    const std::string* tool_use_id = nullptr;
    const std::string* name = nullptr;
    support::Timestamp ts;
    const std::string* cwd = nullptr;
    const model::ToolResultBlock* result = nullptr;
    std::optional<support::Timestamp> result_ts;  // present exactly when result is
    std::uint64_t turn_index = 0;
};

struct ViewTurn {
    std::string prompt;
    std::vector<const model::TranscriptEvent*> events;
    std::vector<ViewToolUse> tool_uses;
    std::uint64_t index = 0;
    std::optional<support::Timestamp> started_at;
    std::optional<support::Timestamp> ended_at;
};

// 112 + prompt + 304 per tool use + the tool uses' bytes + 8 per event.
std::uint64_t turn_assembly_cost(const SnapshotTurn& turn);

// The row at an absolute event index (a broken invariant when no chunk holds it).
const model::TranscriptEvent& locate_event(std::span<const RowChunk> chunks, std::uint64_t index);

// Assembles turn `index` (below the turn count: callers check) after charging its cost;
// "read_limit" (kind incomplete) charges nothing when the cost does not fit.
service_error::SnapshotResult<ViewTurn> assemble_turn_activity(ProjectionReadBudget& budget, std::uint64_t index);

}  // namespace rz::core::snapshot_activity
