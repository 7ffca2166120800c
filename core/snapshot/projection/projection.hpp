// The reading state of one projection request over a leased snapshot, the reply every
// projection operation ends with, and the readers of request members. A projection reads
// the snapshot's rows in place and charges what it reads to the context, so that the
// request's read and event limits bound the work whatever the snapshot's size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_projection {

using status::Error;
using status::Result;

// The snapshot (its row chunks and activity), the request's limits and token, and the
// charges made so far: `budget` keeps the two charge sets and the two counters.
struct ProjectionContext {
    snapshot_activity::ProjectionReadBudget budget;
    snapshot_budget::Limits limits;

    std::uint64_t event_count() const noexcept { return budget.activity->event_count; }
    const model::TranscriptEvent& event(std::uint64_t i) const {
        return snapshot_activity::locate_event(budget.chunks, i);
    }
    Result<support::Unit> live() const {
        return status::check_request_live(budget.cancellation, limits.deadline_unix_ms);
    }
};

// A fresh context: both sets empty, both counters 0.
ProjectionContext new_projection_context(std::span<const snapshot_activity::RowChunk> chunks,
                                         const snapshot_activity::SnapshotActivity& activity,
                                         const snapshot_budget::Limits& limits, status::CancellationToken token);

// A window of event indices [start, end).
struct Window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Window&) const = default;
};

// ---- Replies ----

struct ProjectionReply {
    bool stopped_at_item_limit = false;
    std::uint64_t next_cursor = 0;
    std::optional<std::string> reason;
    std::uint64_t bytes_read = 0;
    std::uint64_t events_read = 0;
    std::uint64_t item_count = 0;
    // None when the body stopped short of a page.
    std::optional<snapshot_records::ProjectionData> payload;
    bool complete = true;
};

using ReplyResult = Result<ProjectionReply>;

// The payload's compact JSON measured against `bound` ("projection exceeds serialized
// output limit", output_limit), then the reply: the payload's items (its records, texts or
// windows, else 1), the flag and the cursor.
ReplyResult finish_projection_reply(snapshot_records::ProjectionData payload, std::uint64_t bound, bool more_items,
                                    std::uint64_t next_cursor);

// {"kind": "scalar", "value": v} finished under max_output_bytes.
ReplyResult scalar_reply(value::Value v, const snapshot_budget::Limits& limits);

// The value's compact JSON text when it fits `bound`, else the output-limit error above.
Result<std::string> check_projection_output_limit(const value::Value& v, std::uint64_t bound);

Error projection_output_limit_error();

// ---- Member readers (kind invalid_request, the member name in the message) ----

Result<const value::Value*> require_member(const value::Value& v, std::string_view name);
Result<std::string_view> require_string_member(const value::Value& v, std::string_view name);
Result<std::uint64_t> require_count_member(const value::Value& v, std::string_view name);
Result<std::span<const value::Value>> require_array_member(const value::Value& v, std::string_view name);
Result<std::vector<std::string_view>> require_string_array_member(const value::Value& v,
                                                                           std::string_view name);
// "<name> must be boolean" unless a boolean.
Result<bool> require_bool_member(const value::Value& v, std::string_view name);
// A count as the readers take it: a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> read_count(const value::Value& v);

// ---- Turns of a window ----

// The part of a view turn inside the window: positions [first, last) of its events.
struct SelectedTurn {
    const snapshot_activity::ViewTurn* turn = nullptr;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
using TurnSelection = std::vector<SelectedTurn>;

// The view turns of every turn overlapping the window, in turn order; with a spec each
// keeps only the tool uses whose name matches it.
Result<std::vector<snapshot_activity::ViewTurn>> project_window_turns(ProjectionContext& ctx, Window w,
                                                                              std::optional<std::string_view> spec);

// The view turns cut to the window (turns without overlap dropped).
TurnSelection clip_view_turns(std::span<const snapshot_activity::ViewTurn> turns, Window w,
                              const snapshot_activity::SnapshotActivity& activity);

// The view turn of snapshot turn `turn` with only the tool uses matching the spec; its
// matching calls and their results read in full, every other event of the turn glanced.
Result<snapshot_activity::ViewTurn> match_turn_tool_uses(ProjectionContext& ctx, std::uint64_t turn,
                                                                 std::string_view spec);

// The turn holding event i (a broken invariant when there is none).
std::uint64_t turn_of(const ProjectionContext& ctx, std::uint64_t i);
const snapshot_activity::SnapshotTurn& snapshot_turn(const ProjectionContext& ctx, std::uint64_t t);

}  // namespace rz::core::snapshot_projection
