// The replay of the agent's command queue from its "queue-operation" records: what was
// enqueued, what is still waiting. The waiting state and the task notifications replay
// the same records by this one rule.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/activity/waiting.hpp"

namespace rz::core::activity {

// Applies one record of raw type "queue-operation" to `lists.queued` and `lists.enqueued`:
// "enqueue" appends the content's display text to both, "dequeue" and "remove" drop the
// oldest queued text, "popAll" drops every queued text its content contains; a record
// without a string "operation", or with any other operation, changes nothing.
void replay_queue_operation(const model::OtherEntry& record, NotificationLists& lists);

// The text an event delivered to the agent: the prompt of a "queued_command" attachment
// with a queued-command detail (empty without one), or the text of a user event holding
// "<task-notification>"; nothing for any other event.
std::optional<std::string> delivered_notification_text(const model::TranscriptEvent& event);

// The task notifications of events in the caller's order (they may come from several
// parses): the queue replay, then the delivered texts (delivered_notification_texts).
NotificationLists collect_notifications(std::span<const model::TranscriptEvent* const> events);

}  // namespace rz::core::activity
