// The record views of one projected turn: its events as native-entry event records numbered
// from the turn's base index, its tool uses as native tool-use records under the session's
// id, and the turn record over both. The views borrow the turn, which must outlive them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/records/records.hpp"

namespace rz::core::snapshot_records {

struct ActivityTurnViews {
    std::vector<EventRecordView> events;
    std::vector<std::vector<EditPairView>> edits;  // one list a tool use
    std::vector<ToolUseRecordView> tool_uses;
    TurnRecordView turn;  // over the two lists above, whose buffers stay put when moved
};

ActivityTurnViews activity_turn_views(const snapshot_activity::ViewTurn& turn, std::uint64_t base_index,
                                      std::string_view session_id);

}  // namespace rz::core::snapshot_records
