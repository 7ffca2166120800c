// The waiting-state replay: results by id, the notification queue, then one pass over
// the tool uses deciding each one's pending kind.
#include "core/activity/waiting.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/activity/queue.hpp"
#include "core/model/entry_text.hpp"
#include "core/agent_texts/agent_texts.hpp"

namespace rz::core::activity {

namespace {

using model::TranscriptEvent;

using agent_texts::kTaskNotificationMarker;

// Built once on first use and shared afterwards. The names are matched through the registry by
// tool_name_in_set, and only for calls flagged to run in the background.
const toolcall::NameSet& agent_and_shell_tool_names() {
    static const toolcall::NameSet names{"Agent", "Task", "Bash", "Execute", "exec_command"};
    return names;
}

const toolcall::NameSet& agent_tool_names() {
    static const toolcall::NameSet names{"Agent", "Task"};
    return names;
}

// The blocks that can carry tool uses and results: assistant blocks and user block content.
const std::vector<model::ContentBlock>* event_blocks(const TranscriptEvent& event) {
    // The pointer refers into the event, so it holds only while the event lives. A user entry
    // whose content is not a block list gives null here, and callers skip the event.
    if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) return &assistant->blocks;
    if (const auto* user = std::get_if<model::UserEntry>(&event))
        return std::get_if<std::vector<model::ContentBlock>>(&user->content);
    return nullptr;
}

// Seq is either a span of events or a span of reference wrappers. Binding each element to a const
// TranscriptEvent& makes both read alike, so loops here must keep that explicit type rather than
// auto.
template <class Seq>
NotificationLists replay_notifications(Seq events) {
    NotificationLists lists;
    std::string scratch;
    for (const TranscriptEvent& event : events) {
        if (const auto* other = std::get_if<model::OtherEntry>(&event)) {
            replay_queue_operation(*other, lists);
        } else if (const auto* attachment = std::get_if<model::AttachmentEntry>(&event)) {
            // A queued command that reached the transcript counts as delivered whatever its text,
            // while a user text further down must hold the notification marker. A missing prompt
            // becomes an empty string.
            if (const auto* queued = std::get_if<model::QueuedCommand>(&attachment->detail))
                lists.delivered.push_back(queued->prompt.value_or(std::string()));
        } else if (const auto* user = std::get_if<model::UserEntry>(&event)) {
            const std::string_view text = model::user_entry_text(*user, scratch);
            // The text is copied into the list because the view may rest on scratch, which the
            // next user event reuses.
            if (text.find(kTaskNotificationMarker) != std::string_view::npos) lists.delivered.emplace_back(text);
        }
    }
    return lists;
}

bool any_contains(const std::vector<std::string>& texts, std::string_view needle) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.find(needle) != std::string::npos; });
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The final return only serves values outside the enumeration.
std::string_view pending_kind_name(PendingKind kind) noexcept {
    switch (kind) {
        case PendingKind::waiting_tool: return "waiting_tool";
        case PendingKind::background: return "background";
        case PendingKind::subagentless_task: return "subagentless_task";
        case PendingKind::pending_async_task: return "pending_async_task";
        case PendingKind::pending_async_workflow: return "pending_async_workflow";
        case PendingKind::mid_tool: return "mid_tool";
    }
    return "mid_tool";
}

// Searches for the id wrapped in its tag rather than bare. A delivered text settles it at once.
// Otherwise a tag that was enqueued and is no longer queued counts as delivered, one still queued
// does not, and an id found in neither list gives false.
bool task_notification_delivered(const NotificationLists& lists, std::string_view tool_use_id) {
    std::string tag;
    tag.reserve(tool_use_id.size() + 27);
    tag += agent_texts::kToolUseIdPrefix;
    tag += tool_use_id;
    tag += agent_texts::kToolUseIdSuffix;
    if (any_contains(lists.delivered, tag)) return true;
    if (any_contains(lists.enqueued, tag)) return !any_contains(lists.queued, tag);
    return false;
}

// Every pointer must be non-null, since each is dereferenced unchecked. Events without a
// notification text add nothing, so the output can be shorter than the input.
std::vector<std::string> delivered_notification_texts(std::span<const TranscriptEvent* const> events) {
    std::vector<std::string> out;
    for (const TranscriptEvent* event : events)
        if (auto text = delivered_notification_text(*event)) out.push_back(std::move(*text));
    return out;
}

toolcall::NameSet default_waiting_tools() { return {"Monitor", "ScheduleWakeup", "SendMessage", "TeamCreate"}; }
toolcall::NameSet default_human_facing_tools() { return {"AskUserQuestion", "ExitPlanMode", "ExitSpecMode"}; }

namespace {

// Works in passes: results by id, notification lists, start of the current turn, then one decision
// per tool use. The maps and sets hold views into the events, while the returned state owns its
// strings.
template <class Seq>
WaitingState waiting_state_of(const toolcall::ToolRegistry& registry, Seq events,
                              const toolcall::NameSet& waiting_tools, const toolcall::NameSet& human_facing_tools) {
    // A later result for the same id replaces an earlier one, so the decisions below rest on the
    // last result in event order.
    std::unordered_map<std::string_view, const model::ToolResultBlock*> results;
    for (const TranscriptEvent& event : events) {
        const auto* blocks = event_blocks(event);
        if (!blocks) continue;
        for (const auto& block : *blocks)
            if (const auto* result = std::get_if<model::ToolResultBlock>(&block))
                results.insert_or_assign(std::string_view(result->tool_use_id), result);
    }

    const NotificationLists lists = replay_notifications(events);

    // Scans backwards for the latest turn opener. With openers at 0 and 5 among nine events it
    // stops at 5. With no opener it stays 0 and the whole session counts as the current turn.
    std::size_t current_turn = 0;
    for (std::size_t i = events.size(); i-- > 0;) {
        const TranscriptEvent& event = events[i];
        const auto* user = std::get_if<model::UserEntry>(&event);
        if (user && is_turn_opener(*user)) {
            current_turn = i;
            break;
        }
    }

    WaitingState state;
    // A task notification still in the queue means waiting by itself, even if no tool use ends up
    // listed.
    state.is_waiting = any_contains(lists.queued, kTaskNotificationMarker);
    std::unordered_set<std::string_view> listed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto* blocks = event_blocks(events[i]);
        if (!blocks) continue;
        const bool in_current_turn = i >= current_turn;
        for (const auto& block : *blocks) {
            const auto* use = std::get_if<model::ToolUseBlock>(&block);
            if (!use) continue;
            const model::ToolResultBlock* result = nullptr;
            if (auto it = results.find(use->id); it != results.end()) result = it->second;
            // A failed call is finished: it is skipped before any kind is chosen, so it can set
            // neither flag.
            if (result && result->is_error) continue;

            std::optional<PendingKind> kind;
            // The first match wins, so an Agent call without a subagent type that runs in the
            // background is listed as background. These three kinds ignore whether a successful
            // result has already arrived.
            if (in_current_turn) {
                if (toolcall::tool_name_in_set(registry, use->name, waiting_tools)) {
                    kind = PendingKind::waiting_tool;
                } else if (use->run_in_background.value_or(false) &&
                           toolcall::tool_name_in_set(registry, use->name, agent_and_shell_tool_names())) {
                    kind = PendingKind::background;
                } else if (!use->subagent_type && toolcall::tool_name_in_set(registry, use->name, agent_tool_names())) {
                    kind = PendingKind::subagentless_task;
                }
            }
            if (!kind) {
                // Also reached for earlier turns, because asynchronous work can outlive the turn
                // that started it. A Task or Agent call needs an async result, whereas a Workflow
                // is pending even without a result, until its notification is delivered. The names
                // are compared literally, not through the registry.
                if ((use->name == "Task" || use->name == "Agent") && result && result->is_async &&
                    !task_notification_delivered(lists, use->id)) {
                    kind = PendingKind::pending_async_task;
                } else if (use->name == "Workflow" && !task_notification_delivered(lists, use->id)) {
                    kind = PendingKind::pending_async_workflow;
                }
            }
            // Sets the flag even when a kind was chosen above: a background Bash call without a
            // result is listed as background and still makes mid_tool true. Human-facing tools are
            // left out.
            if (in_current_turn && !result && !toolcall::tool_name_in_set(registry, use->name, human_facing_tools)) {
                state.mid_tool = true;
                if (!kind) kind = PendingKind::mid_tool;
            }
            if (!kind) continue;
            // A call that is merely running does not count as waiting, so mid_tool and is_waiting
            // stay separate answers.
            if (*kind != PendingKind::mid_tool) state.is_waiting = true;
            // The first kind found for an id is the one listed. A repeated id adds no second
            // entry, though it may already have set the flags above.
            if (listed.insert(use->id).second) state.pending.push_back(PendingToolUse{use->name, use->id, *kind});
        }
    }

    // Takes the greatest timestamp rather than the last event's, so events out of time order do
    // not move it back. Events without metadata are passed over, and the value stays empty if none
    // has any.
    for (const TranscriptEvent& event : events)
        if (const model::EntryMeta* meta = model::meta_of(event))
            if (!state.last_event_epoch || meta->timestamp.unix_seconds > *state.last_event_epoch)
                state.last_event_epoch = meta->timestamp.unix_seconds;
    return state;
}

}  // namespace

WaitingState compute_waiting_state(const toolcall::ToolRegistry& registry, Events events,
                                   const toolcall::NameSet& waiting_tools, const toolcall::NameSet& human_facing_tools) {
    return waiting_state_of(registry, events, waiting_tools, human_facing_tools);
}

WaitingState compute_waiting_state(const toolcall::ToolRegistry& registry, EventRefs events,
                                   const toolcall::NameSet& waiting_tools, const toolcall::NameSet& human_facing_tools) {
    return waiting_state_of(registry, events, waiting_tools, human_facing_tools);
}

}  // namespace rz::core::activity
