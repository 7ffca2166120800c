// The waiting state of a session: whether the agent now waits on a tool, a background
// command, a sub-agent, a workflow or a queued notification, whether a call of the
// current turn still runs, and the tool uses that explain it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::activity {

enum class PendingKind : std::uint8_t {
    waiting_tool,
    background,
    subagentless_task,
    pending_async_task,
    pending_async_workflow,
    mid_tool,
};
// "waiting_tool", "background", "subagentless_task", "pending_async_task",
// "pending_async_workflow", "mid_tool".
std::string_view pending_kind_name(PendingKind kind) noexcept;

struct PendingToolUse {
    std::string name;
    std::optional<std::string> tool_use_id;  // absent only for Codex calls that carry none
    PendingKind kind = PendingKind::mid_tool;
    bool operator==(const PendingToolUse&) const = default;
};

struct WaitingState {
    bool is_waiting = false;
    bool mid_tool = false;
    std::optional<std::int64_t> last_event_epoch;  // Unix seconds
    std::vector<PendingToolUse> pending;           // occurrence order, one per id
    bool operator==(const WaitingState&) const = default;
};

struct NotificationLists {
    std::vector<std::string> queued;     // still waiting in the command queue
    std::vector<std::string> enqueued;   // everything ever queued
    std::vector<std::string> delivered;  // texts that reached the agent
};

// The tool-name sets the probe uses when its caller names none; fresh on every call, and
// a caller's set replaces a default wholly.
toolcall::NameSet default_waiting_tools();
toolcall::NameSet default_human_facing_tools();

// References to events in their order, as a snapshot's chunked rows hand them out.
using EventRefs = std::span<const std::reference_wrapper<const model::TranscriptEvent>>;

// MCP tool names reach their built-in behaviour through `registry`. The events come as
// one run or as references to them; both read the same.
WaitingState compute_waiting_state(const toolcall::ToolRegistry& registry, Events events,
                                   const toolcall::NameSet& waiting_tools, const toolcall::NameSet& human_facing_tools);
WaitingState compute_waiting_state(const toolcall::ToolRegistry& registry, EventRefs events,
                                   const toolcall::NameSet& waiting_tools, const toolcall::NameSet& human_facing_tools);

// The notification tagged with the id was delivered, or was queued and has left the queue.
bool task_notification_delivered(const NotificationLists& lists, std::string_view tool_use_id);

// Prompts of queued-command attachments and user texts holding a task notification, in
// the caller's order of the events.
std::vector<std::string> delivered_notification_texts(std::span<const model::TranscriptEvent* const> events);

}  // namespace rz::core::activity
