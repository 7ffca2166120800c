// Task notifications: the queue replay (content shown as display text) and the delivered
// texts, over events that may come from several parses.
#include <gtest/gtest.h>

#include "core/activity/queue.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::activity {
namespace {

using namespace rz::core::test;
using Texts = std::vector<std::string>;

// Hands collect_notifications pointers to the parsed events in transcript order, not the events
// themselves, so a list could equally mix events of several parses. The pointers refer into t,
// which stays alive and unchanged until the call has returned. Both tests get their lists this
// way.
NotificationLists replay(const std::vector<std::string>& lines) {
    const parse::ParsedTranscript t = parsed(lines);
    std::vector<const model::TranscriptEvent*> refs;
    for (const auto& e : t.events) refs.push_back(&e);
    return collect_notifications(refs);
}

// The enqueued list keeps each accepted enqueue in order, while queued is what remains after the
// removals. A remove takes the front entry even when its content names another: after a and b,
// removing "b" leaves b. A popAll of "xy" drops x and y but leaves "xyz", and one without content
// drops only the empty entry. A dequeue on an empty queue changes nothing, and "Enqueue" or a
// numeric operation is ignored.
TEST(Notifications, QueueReplay) {
    const struct {
        std::vector<std::string> lines;
        Texts queued;
        Texts enqueued;
    } cases[] = {
        {{queue_op("enqueue", "a"), queue_op("enqueue", "b"), queue_op("dequeue")}, {"b"}, {"a", "b"}},
        {{queue_op("enqueue", "a"), queue_op("enqueue", "b"), queue_op("remove", "b")}, {"b"}, {"a", "b"}},
        {{queue_op("enqueue", "x"), queue_op("enqueue", "y"), queue_op("popAll", "x\ny")}, {}, {"x", "y"}},
        {{queue_op("enqueue", "x"), queue_op("enqueue", "y"), queue_op("enqueue", "xyz"), queue_op("popAll", "xy")},
         {"xyz"},
         {"x", "y", "xyz"}},
        {{queue_op("dequeue"), queue_op("enqueue", "a")}, {"a"}, {"a"}},
        {{queue_op("enqueue", ""), queue_op("enqueue", "a"), queue_op("popAll")}, {"a"}, {"", "a"}},
        {{queue_op("Enqueue", "a"), R"({"type":"queue-operation","operation":1,"content":"a"})"}, {}, {}},
        // A non-string content is queued as its Python-style text.
        {{R"({"type":"queue-operation","operation":"enqueue","content":[{"type":"text","text":"hi"}]})",
          R"({"type":"queue-operation","operation":"enqueue","content":7})",
          R"({"type":"queue-operation","operation":"enqueue"})"},
         {"[{'type': 'text', 'text': 'hi'}]", "7", ""},
         {"[{'type': 'text', 'text': 'hi'}]", "7", ""}},
    };
    for (const auto& c : cases) {
        const NotificationLists lists = replay(c.lines);
        // The case's last line labels a failure, since the table has no names.
        EXPECT_EQ(lists.queued, c.queued) << c.lines.back();
        EXPECT_EQ(lists.enqueued, c.enqueued) << c.lines.back();
    }
}

TEST(Notifications, DeliveredTexts) {
    const std::string note = "<task-notification>" + tag("t1") + "</task-notification>";
    const NotificationLists lists = replay({
        queue_op("enqueue", "waiting"),
        user(note),
        user("plain text " + tag("t2")),
        queued_command("typed ahead"),
        envelope("attachment", sec(1), "") + R"(,"attachment":{"type":"queued_command"}})",
    });
    // The user text that mixes plain words with a tag is not a delivery, and an attachment without
    // a prompt still counts, as an empty text.
    EXPECT_EQ(lists.delivered, (Texts{note, "typed ahead", ""}));
    EXPECT_EQ(lists.queued, (Texts{"waiting"}));  // deliveries do not shorten the queue
}

}  // namespace
}  // namespace rz::core::activity
