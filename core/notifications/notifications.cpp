// Queue replay plus the delivered texts, one pass over the events.
#include "core/notifications/notifications.hpp"

#include <variant>

#include "core/activity/queue.hpp"

namespace rz::core::notifications {

NotificationLists collect_notifications(std::span<const model::TranscriptEvent* const> events) {
    NotificationLists lists;
    for (const model::TranscriptEvent* event : events) {
        if (const auto* other = std::get_if<model::OtherEntry>(event)) activity::replay_queue_operation(*other, lists);
        else if (auto text = activity::delivered_notification_text(*event)) lists.delivered.push_back(std::move(*text));
    }
    return lists;
}

}  // namespace rz::core::notifications
