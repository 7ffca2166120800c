// The session activity probe: the bytes of one transcript to its waiting state. A Codex
// rollout is answered from its session summary; anything else is parsed line by line
// and replayed by the waiting-state computation.
#pragma once

#include <string_view>
#include <vector>

#include "core/activity/waiting.hpp"
#include "core/support/result.hpp"

namespace rz::core::codex {
struct Rollout;
struct PendingCall;
}

namespace rz::core::activity {

// A Codex session summary's calls without output as pending tool uses: each of kind
// mid_tool, its call id as the tool-use id. The probe and the Codex session info agree.
std::vector<PendingToolUse> codex_pending_tool_uses(std::vector<codex::PendingCall> calls);

// Pending calls are the summary's calls without output, each of kind mid_tool; waiting
// when one is named "wait_agent" or "wait"; mid_tool when there is any.
WaitingState codex_summary_for_probe(const codex::Rollout& rollout);

// Fails with the first line's read error; the tool sets and the registry are not used for
// a rollout.
support::Result<WaitingState> probe_session_activity(const toolcall::ToolRegistry& registry, std::string_view bytes,
                                                     const toolcall::NameSet& waiting_tools,
                                                     const toolcall::NameSet& human_facing_tools);

}  // namespace rz::core::activity
