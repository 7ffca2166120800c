// Building a turn's record views over the turn, numbering its events from the base index.
#include "core/snapshot/records/activity_views.hpp"

#include "core/support/accounting.hpp"

namespace rz::core::snapshot_records {

ActivityTurnViews activity_turn_views(const snapshot_activity::ViewTurn& turn, std::uint64_t base_index,
                                      std::string_view session_id) {
    ActivityTurnViews out;
    out.events.reserve(turn.events.size());
    for (std::size_t k = 0; k < turn.events.size(); ++k) {
        // Event k is numbered base_index + k, so a base of 40 gives three events 40, 41 and 42;
        // near the top of the range the sum saturates instead of wrapping to small numbers.
        out.events.push_back(EventRecordView{kNativeEntryCodec, support::saturating_add(base_index, k), turn.events[k]});
    }
    // The outer list gets its full size before the loop, so it never grows while tool-use views
    // refer to its inner lists.
    out.edits.resize(turn.tool_uses.size());
    out.tool_uses.reserve(turn.tool_uses.size());
    for (std::size_t k = 0; k < turn.tool_uses.size(); ++k) {
        const snapshot_activity::ViewToolUse& use = turn.tool_uses[k];
        out.edits[k].reserve(use.edits.size());
        for (const activity::CallEdit& e : use.edits) out.edits[k].push_back(EditPairView{e.file_path, e.hunks});
        // Built only once its edit list is filled, as the view covers the finished list.
        // event_uuid and tool_use_id are dereferenced unchecked, so both must be present.
        out.tool_uses.push_back(ToolUseRecordView{kNativeToolUseCodec,
                                                  RefView{session_id, *use.event_uuid, *use.tool_use_id},
                                                  &use.call,
                                                  use.result,
                                                  use.result_ts,
                                                  out.edits[k],
                                                  use.turn_index,
                                                  use.ts});
    }
    // Comes last because it views the completed events and tool_uses; appending to either
    // afterwards could leave it stale.
    out.turn = TurnRecordView{kNativeTurnCodec, turn.index,     turn.prompt,  turn.started_at,
                              turn.ended_at,    out.events,     out.tool_uses};
    return out;
}

}  // namespace rz::core::snapshot_records
