// Task notifications: the replay of the agent's command queue over a list of events,
// giving what was enqueued, what still waits at the end and what reached the agent.
#pragma once

#include <span>

#include "core/activity/waiting.hpp"

namespace rz::core::notifications {

using activity::NotificationLists;

// The events in the caller's order (they may come from several parses).
NotificationLists collect_notifications(std::span<const model::TranscriptEvent* const> events);

}  // namespace rz::core::notifications
