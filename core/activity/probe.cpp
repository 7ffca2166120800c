// The probe's two branches: Codex summary and Torvane line-by-line parse.
#include "core/activity/probe.hpp"

#include <vector>

#include "core/codex/rollout.hpp"
#include "core/codex/summary.hpp"
#include "core/parse/driver.hpp"

namespace rz::core::activity {

// Turns transcript bytes into one waiting state by either of two routes, chosen from the bytes
// themselves. The rollout route copies the summary's flags and converts its open calls; the other
// parses all entries first and computes the state from the whole list, so a parse error ends the
// probe before any state exists.
std::vector<PendingToolUse> codex_pending_tool_uses(std::vector<codex::PendingCall> calls) {
    std::vector<PendingToolUse> out;
    out.reserve(calls.size());
    for (codex::PendingCall& call : calls)
        out.push_back(PendingToolUse{std::move(call.name), std::move(call.call_id), PendingKind::mid_tool});
    return out;
}

WaitingState codex_summary_for_probe(const codex::Rollout& rollout) {
    codex::CodexProbeSummary summary = codex::codex_summary_for_probe(rollout);
    WaitingState state;
    state.is_waiting = summary.waiting;
    state.mid_tool = summary.has_pending;
    state.last_event_epoch = summary.last_event_epoch;
    state.pending = codex_pending_tool_uses(std::move(summary.pending));
    return state;
}

support::Result<WaitingState> probe_session_activity(const toolcall::ToolRegistry& registry, std::string_view bytes,
                                                     const toolcall::NameSet& waiting_tools,
                                                     const toolcall::NameSet& human_facing_tools) {
    // The namespace is spelled out because argument-dependent lookup on the rollout would also
    // find the function of the same name in codex, which returns the summary and not the state.
    if (parse::is_codex_rollout(bytes)) return activity::codex_summary_for_probe(codex::parse_rollout(bytes));
    const std::vector<model::TranscriptEvent> events = RZ_TRY(parse::parse_entry_lines(bytes));
    return compute_waiting_state(registry, events, waiting_tools, human_facing_tools);
}

}  // namespace rz::core::activity
