// The query model of one session as the native records read it: its turns (consecutive by
// index), the first event index of each turn, and the tool uses with their typed calls,
// edit pairs and results. Turns and tool uses are shared by reference between the model
// and the windows paged out of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::query {

struct QueryTurn {
    std::string prompt;
    std::vector<const model::TranscriptEvent*> events;
    std::uint64_t index = 0;
    std::optional<support::Timestamp> started_at;
    std::optional<support::Timestamp> ended_at;
};

struct QueryToolUse {
    toolcall::ToolCall call;
    std::vector<activity::CallEdit> edits;
    std::string event_uuid;
    std::string tool_use_id;
    support::Timestamp ts;
    std::optional<model::ToolResultBlock> result;
    std::optional<support::Timestamp> result_ts;
    std::uint64_t turn_index = 0;
};

struct QuerySession {
    std::string id;
    // Consecutive by index: the turn with index n lies at n minus the first turn's index.
    std::vector<std::shared_ptr<const QueryTurn>> turns;
    // For each turn index, the index of the turn's first event.
    std::vector<std::uint64_t> turn_starts;
};

// One turn, or the part of it that falls in a page's window.
struct ProjectedTurnWindow {
    std::string prompt;  // the turn's prompt when the window starts at its first event
    std::vector<const model::TranscriptEvent*> events;
    std::uint64_t turn_index = 0;
    std::vector<std::shared_ptr<const QueryToolUse>> tool_uses;
};

}  // namespace rz::core::query
