// A turn of a leased snapshot as projections present it: its prompt, its events, and its
// tool uses each joined with the tool result that answered it. The assembly's own cost is
// charged against the request's read budget before anything is copied; events, ids,
// names and results are references into the snapshot's rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/support/accounting.hpp"
#include "core/support/timestamp.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::snapshot_activity {

// Fixed charges of an assembled turn. Accounting units, not sizeof.
inline constexpr std::uint64_t kViewTurnBytes = 112;
inline constexpr std::uint64_t kViewToolUseBytes = 304;
inline constexpr std::uint64_t kViewEventRefBytes = 8;

// A run of the snapshot's rows, the absolute index of its first event and, per event, the
// two accounted byte counts its chunk recorded (owned bytes, JSON bytes).
struct RowChunk {
    std::uint64_t first_index = 0;
    std::span<const model::TranscriptEvent> rows;
    std::span<const std::pair<std::uint64_t, std::uint64_t>> event_bytes;
};

// The read budget of one projection request, fresh per request.
struct ProjectionReadBudget {
    std::span<const RowChunk> chunks;  // ordered by first index, covering the activity's events
    const SnapshotActivity* activity = nullptr;
    std::uint64_t max_read_bytes = 0;
    std::uint64_t max_events = 0;
    status::CancellationToken cancellation;
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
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

// References to the rows start .. end - 1 in order, each located afresh; empty when
// end <= start. Nothing is copied: they stay valid while the chunks' rows do.
std::vector<std::reference_wrapper<const model::TranscriptEvent>> collect_event_refs(std::span<const RowChunk> chunks,
                                                                                     std::uint64_t start,
                                                                                     std::uint64_t end);

// Assembles turn `index` (below the turn count: callers check) after charging its cost;
// "read_limit" (kind incomplete) charges nothing when the cost does not fit.
status::Result<ViewTurn> assemble_turn_activity(ProjectionReadBudget& budget, std::uint64_t index);

// ---- Windows of events ----

// One event row, charged when only the row is needed: the chunk's slot of an entry.
inline constexpr std::uint64_t kEventRowBytes = support::kEntryRowBytes;

// The saturating sum of the two byte counts the event's chunk recorded for it.
std::uint64_t event_cost(std::span<const RowChunk> chunks, std::uint64_t index);

// Charges every event of [first, end) not yet admitted: "event_limit" / "read_limit"
// (incomplete) when a limit is reached (what was charged before stays charged), and the
// request's liveness before every event.
status::Result<support::Unit> admit_window_events(ProjectionReadBudget& budget, std::uint64_t first,
                                                                 std::uint64_t end);
// One event: in full when it costs at most a row, else only its row for now.
status::Result<support::Unit> admit_event(ProjectionReadBudget& budget, std::uint64_t index);
// Charges one row and one event for an event already put into `precharged`.
status::Result<support::Unit> precharge_event(ProjectionReadBudget& budget);

// The turn's events and the events holding its tool results admitted, then the turn
// assembled; "turn index out of range" (invalid_request) past the last turn.
status::Result<ViewTurn> project_view_turn(ProjectionReadBudget& budget, std::uint64_t index);

status::Error missing_tool_call_error();
status::Error prose_entries_error();

// A shared block of event rows and its row count, as the tail window walks them.
struct RowGroup {
    std::shared_ptr<const std::vector<model::TranscriptEvent>> rows;
    std::uint64_t count = 0;
};

// Walks the groups in list order, each from its last row to its first.
class TailRows {
public:
    explicit TailRows(std::span<const RowGroup> groups) : groups_(groups) {}
    struct Row {
        const model::TranscriptEvent* row;
        const RowGroup* group;
    };
    std::optional<Row> next_tail_row();

private:
    std::span<const RowGroup> groups_;
    std::size_t group_ = 0;
    std::uint64_t left_ = 0;
    bool started_ = false;
};

}  // namespace rz::core::snapshot_activity
