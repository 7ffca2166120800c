// The command-queue replay.
#include "core/activity/queue.hpp"

#include <algorithm>
#include <variant>

#include "core/model/entry_text.hpp"
#include "core/agent_texts/agent_texts.hpp"
#include "core/model/python_repr.hpp"

namespace rz::core::activity {

namespace {
// A string's own text, any other value as a Python literal, nothing as the empty text.
std::string content_text(const value::Value& raw) {
    const value::Value* content = raw.find("content");
    return content ? model::value_display_text(*content) : std::string();
}
}  // namespace

// The lists carry the state from one record to the next, so records must be applied in the order
// they were written. `enqueued` only grows here, while `queued` shrinks as texts leave the queue.
void replay_queue_operation(const model::OtherEntry& record, NotificationLists& lists) {
    if (record.ty != "queue-operation") return;
    const value::Value* operation = record.raw.find("operation");
    if (!operation || !operation->is_string()) return;
    const std::string_view op = operation->as_string();
    if (op == "enqueue") {
        std::string content = content_text(record.raw);
        // This push copies and the next one moves, so the two must stay in this order; swapped,
        // `enqueued` would get a moved-from string.
        lists.enqueued.push_back(content);
        lists.queued.push_back(std::move(content));
    } else if (op == "dequeue" || op == "remove") {
        // The record's own content is not looked at: with "a" and "b" waiting, either operation
        // leaves "b". The test is needed because erasing from an empty vector is undefined.
        if (!lists.queued.empty()) lists.queued.erase(lists.queued.begin());
    } else if (op == "popAll") {
        const std::string content = content_text(record.raw);
        // The search runs from each queued text into the popped content: content "a b" drops
        // queued "a" and "b" and keeps "c". An empty queued text is found in any content and so is
        // dropped too.
        std::erase_if(lists.queued, [&](const std::string& text) { return content.find(text) != std::string::npos; });
    }
}

std::optional<std::string> delivered_notification_text(const model::TranscriptEvent& event) {
    if (const auto* attachment = std::get_if<model::AttachmentEntry>(&event)) {
        const auto* queued = std::get_if<model::QueuedCommand>(&attachment->detail);
        // A missing prompt still counts as a delivery, with an empty text, which callers can tell
        // from no delivery.
        if (queued && attachment->attachment_type == "queued_command") return queued->prompt.value_or(std::string());
    } else if (const auto* user = std::get_if<model::UserEntry>(&event)) {
        std::string scratch;
        const std::string_view text = model::user_entry_text(*user, scratch);
        // The view may lie in `scratch`, which ends with this block, so the text is returned as a
        // string of its own.
        if (text.find(agent_texts::kTaskNotificationMarker) != std::string_view::npos) return std::string(text);
    }
    return std::nullopt;
}

NotificationLists collect_notifications(std::span<const model::TranscriptEvent* const> events) {
    NotificationLists lists;
    for (const model::TranscriptEvent* event : events)
        if (const auto* other = std::get_if<model::OtherEntry>(event)) replay_queue_operation(*other, lists);
    lists.delivered = delivered_notification_texts(events);
    return lists;
}

}  // namespace rz::core::activity
