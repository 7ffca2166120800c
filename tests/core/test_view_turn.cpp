// Assembling a snapshot turn for projection: the charge against the read budget, events
// located across chunks, tool uses joined with the last result that answered them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

using namespace rz::core::snapshot_activity;
using namespace rz::core::test;
namespace model = rz::core::model;

// Keeps a parsed transcript together with the views built on it. The chunks are spans into events
// and bytes, so neither vector may grow once they are made, and a copy's chunks would still point
// into the original. Holding it by unique_ptr also keeps the address of activity fixed for the
// budgets that point to it.
struct Lifted {
    std::vector<model::TranscriptEvent> events;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;  // per event
    SnapshotActivity activity;
    std::vector<RowChunk> chunks;
};

// The events cut into chunks of `chunk_size`; event i costs 100 + i bytes unless `costs`
// says otherwise (split 1 : rest between its two counts).
std::unique_ptr<Lifted> lifted(std::vector<std::string> lines, std::size_t chunk_size,
                               std::vector<std::uint64_t> costs = {}) {
    auto out = std::make_unique<Lifted>();
    out->events = parsed(std::move(lines)).events;
    // The two counts add up to the cost, so 648 is stored as (1, 647). A cost must be at least 1,
    // or the unsigned subtraction wraps. Events past the end of costs fall back to 100 + i.
    for (std::size_t i = 0; i < out->events.size(); ++i) {
        const std::uint64_t cost = i < costs.size() ? costs[i] : 100 + i;
        out->bytes.emplace_back(1, cost - 1);
    }
    out->activity = lift_snapshot_activity(new_snapshot_activity(), out->events);
    // The spans are taken only after both vectors are full, since a later push could reallocate
    // and leave them dangling.
    const std::span<const model::TranscriptEvent> all(out->events);
    const std::span<const std::pair<std::uint64_t, std::uint64_t>> bytes(out->bytes);
    // Each chunk records the index of its first event, and the last one may be shorter: five
    // events cut by 2 start at 0, 2 and 4 and hold 2, 2 and 1. chunk_size must not be zero, or i
    // would stop advancing.
    for (std::size_t i = 0; i < all.size(); i += chunk_size) {
        const std::size_t n = std::min(chunk_size, all.size() - i);
        out->chunks.push_back({i, all.subspan(i, n), bytes.subspan(i, n)});
    }
    return out;
}

// The budget points at l.activity, so l must outlive it. Only the limits are set here; the running
// counts keep their initial values.
ProjectionReadBudget budget_of(const Lifted& l, std::uint64_t max_read, std::uint64_t max_events) {
    ProjectionReadBudget b;
    b.chunks = l.chunks;
    b.activity = &l.activity;
    b.max_read_bytes = max_read;
    b.max_events = max_events;
    return b;
}

// Chunks of two put the use of t1 (event 1) and its answers (events 2 and 3) in different chunks,
// so the join has to cross a boundary. t1 is answered twice and t2 not at all.
TEST(ViewTurn, JoinsToolUsesWithTheirLastResultAcrossChunks) {
    const auto lp = lifted(
        {
            user("first prompt", sec(0)),
            assistant(text("a") + "," + use("t1", "Bash", R"({"command":"ls"})") + "," +
                          use("t2", "Read", R"({"file_path":"/x"})"),
                      sec(1)),
            user_blocks(result("t1", "one"), sec(2)),
            user_blocks(result("t1", "again"), sec(3)),
            user("second prompt", sec(5)),
        },
        2);
    const Lifted& l = *lp;
    ASSERT_EQ(l.activity.turns->size(), 2u);
    ProjectionReadBudget budget = budget_of(l, 1 << 20, 100);
    auto turn = assemble_turn_activity(budget, 0);
    ASSERT_TRUE(turn.ok());
    EXPECT_EQ(turn->prompt, "first prompt");
    EXPECT_EQ(turn->index, 0u);
    const SnapshotTurn& t = *(*l.activity.turns)[0];
    EXPECT_EQ(turn->events.size(), t.end_event - t.first_event);
    // Comparing addresses shows that the turn refers to the events in the chunks and does not copy
    // them.
    for (std::size_t i = 0; i < turn->events.size(); ++i) EXPECT_EQ(turn->events[i], &l.events[t.first_event + i]);
    ASSERT_EQ(turn->tool_uses.size(), 2u);
    const ViewToolUse& bash = turn->tool_uses[0];
    EXPECT_EQ(*bash.tool_use_id, "t1");
    EXPECT_EQ(*bash.name, "Bash");
    ASSERT_NE(bash.result, nullptr);
    EXPECT_EQ(bash.result->content, "again");
    // Event 3 is the second answer to t1, so the timestamp must come from the same event as the
    // content "again".
    const auto& answering = std::get<model::UserEntry>(l.events[3]);
    EXPECT_EQ(bash.result_ts, answering.meta.timestamp);
    const ViewToolUse& read = turn->tool_uses[1];
    // A use without an answer is still listed, with a null result and no timestamp, so readers
    // must check result before using it.
    EXPECT_EQ(read.result, nullptr);
    EXPECT_FALSE(read.result_ts.has_value());
    // Assembling charges only its own cost. The bytes of the events are charged separately, by the
    // admit functions.
    EXPECT_EQ(budget.read_bytes, turn_assembly_cost(t));
}

TEST(ViewTurn, ChargesExactlyTheCostOrNothing) {
    const auto lp = lifted({user("p", sec(0)), assistant(text("a"), sec(1))}, 8);
    const Lifted& l = *lp;
    const SnapshotTurn& t = *(*l.activity.turns)[0];
    const std::uint64_t cost = turn_assembly_cost(t);
    // The cost is a fixed 112, one for each byte of the prompt and 8 for each event in the turn: a
    // one-byte prompt with two events comes to 112 + 1 + 16 = 129.
    EXPECT_EQ(cost, 112u + 1u + 8u * (t.end_event - t.first_event));
    // One byte short is enough to be refused, and the refusal leaves read_bytes at 0 rather than
    // partly charged.
    ProjectionReadBudget short_budget = budget_of(l, cost - 1, 100);
    auto refused = assemble_turn_activity(short_budget, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "read_limit");
    EXPECT_EQ(refused.error().kind, rz::core::status::ErrorKind::incomplete);
    EXPECT_EQ(short_budget.read_bytes, 0u);
    ProjectionReadBudget exact = budget_of(l, cost, 100);
    ASSERT_TRUE(assemble_turn_activity(exact, 0).ok());
    EXPECT_EQ(exact.read_bytes, exact.max_read_bytes);
    // An empty event range is charged no event bytes.
    SnapshotTurn empty;
    // Equal bounds make the range empty, so only the fixed part and the two prompt bytes remain:
    // 112 + 2 = 114.
    empty.prompt = "xy";
    empty.first_event = empty.end_event = 4;
    EXPECT_EQ(turn_assembly_cost(empty), 114u);
    // A turn index past the end breaks a precondition and throws, whereas a lack of budget comes
    // back as an error. project_view_turn, by contrast, returns an error for such an index.
    EXPECT_THROW((void)assemble_turn_activity(exact, 5), rz::core::support::InvariantViolation);
}

// The costs sit on both sides of the threshold: 648 is still charged in full at once, while 649 is
// charged in two steps. Chunks of three put event 3 in a second chunk, so the window 0 to 4
// crosses a boundary.
TEST(TurnWindows, EachEventIsChargedOnceAndLargeOnesStartWithTheirRow) {
    const auto lp = lifted({user("p", sec(0)), assistant(text("a"), sec(1)), user("q", sec(2)),
                            assistant(text("b"), sec(3))},
                           3, {648, 649, 10, 20});
    const Lifted& l = *lp;
    ProjectionReadBudget b = budget_of(l, 1 << 20, 10);
    ASSERT_TRUE(admit_window_events(b, 2, 2).ok());  // empty: nothing charged
    EXPECT_EQ(b.read_bytes, 0u);
    ASSERT_TRUE(admit_event(b, 0).ok());  // 648: in full
    EXPECT_EQ(b.read_bytes, 648u);
    EXPECT_TRUE(b.admitted.contains(0));
    // Only 648 of the 649 bytes are charged now, making 1296 in total. The event already counts
    // towards admitted_events, and precharged remembers that the rest is still owed.
    ASSERT_TRUE(admit_event(b, 1).ok());  // 649: its row only, one event
    EXPECT_EQ(b.read_bytes, 648u + 648u);
    EXPECT_EQ(b.admitted_events, 2u);
    EXPECT_TRUE(b.precharged.contains(1));
    // Event 0 adds nothing, event 1 adds its missing byte, and events 2 and 3 add 30, so the total
    // is 1327. admitted_events goes from 2 to 4, because event 1 was counted when its row was
    // charged.
    ASSERT_TRUE(admit_window_events(b, 0, 4).ok());  // 1 more byte for event 1, 10 + 20 for the rest
    EXPECT_EQ(b.read_bytes, 648u + 649u + 30u);
    EXPECT_EQ(b.admitted_events, 4u);
    ASSERT_TRUE(admit_window_events(b, 0, 4).ok());  // again: charged once
    EXPECT_EQ(b.read_bytes, 648u + 649u + 30u);
    // The length of the window is itself held against max_events, so four events are refused under
    // a limit of 3 even though none of them would be charged again.
    b.max_events = 3;
    auto too_long = admit_window_events(b, 0, 4);  // longer than max_events, though admitted
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message, "event_limit");
}

TEST(TurnWindows, EventAndReadLimitsKeepWhatWasCharged) {
    const auto lp = lifted({user("p", sec(0)), assistant(text("a"), sec(1)), user("q", sec(2))}, 8, {10, 20, 30});
    const Lifted& l = *lp;
    ProjectionReadBudget one = budget_of(l, 1 << 20, 1);
    ASSERT_TRUE(admit_event(one, 0).ok());
    auto second = admit_event(one, 1);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "event_limit");
    EXPECT_EQ(second.error().kind, rz::core::status::ErrorKind::incomplete);
    // 10 + 20 fits in 35, but the third event would bring the total to 60. The window is charged
    // event by event without rolling back, unlike turn assembly, which charges all or nothing.
    ProjectionReadBudget tight = budget_of(l, 35, 10);
    auto read = admit_window_events(tight, 0, 3);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "read_limit");
    EXPECT_EQ(tight.read_bytes, 30u);  // the first two stay charged
    EXPECT_EQ(tight.admitted.size(), 2u);
    ProjectionReadBudget cancelled = budget_of(l, 1 << 20, 10);
    // The flag is set before the call and both limits leave ample room, so cancellation alone can
    // stop this window.
    cancelled.cancellation = std::make_shared<std::atomic<std::uint8_t>>(1);
    EXPECT_EQ(admit_window_events(cancelled, 0, 1).error().message, "request cancelled");
}

// The use is in event 1 of the first turn and its answer in event 3, after the second prompt and
// in another chunk.
TEST(TurnWindows, ProjectingATurnChargesItsResultEventsOutsideTheTurn) {
    const auto lp = lifted(
        {
            user("first", sec(0)),
            assistant(use("t1", "Bash", R"({"command":"ls"})"), sec(1)),
            user("second", sec(2)),
            user_blocks(result("t1", "late"), sec(3)),
        },
        2, {10, 20, 30, 40});
    const Lifted& l = *lp;
    ASSERT_EQ(l.activity.turns->size(), 2u);
    ProjectionReadBudget b = budget_of(l, 1 << 20, 10);
    auto turn = project_view_turn(b, 0);
    ASSERT_TRUE(turn.ok());
    const SnapshotTurn& t = *(*l.activity.turns)[0];
    EXPECT_TRUE(b.admitted.contains(3));
    // Event 2 is missing from the sum: its 30 bytes are not charged, because it neither belongs to
    // the turn nor answers one of its tools. The 40 is the answering event, and the cost of
    // assembly comes on top of the event bytes.
    EXPECT_EQ(b.read_bytes, 10u + 20u + 40u + turn_assembly_cost(t));
    ASSERT_EQ(turn->tool_uses.size(), 1u);
    EXPECT_EQ(turn->tool_uses[0].result->content, "late");
    // There are two turns, so 2 is the first index out of range.
    auto out_of_range = project_view_turn(b, 2);
    ASSERT_FALSE(out_of_range.ok());
    EXPECT_EQ(out_of_range.error().message, "turn index out of range");
    EXPECT_EQ(missing_tool_call_error().message, "tool call missing from activity index");
    EXPECT_EQ(prose_entries_error().message, "prose tool entries must be an array");
}

TEST(TurnWindows, TailRowsWalkEachGroupBackwards) {
    const auto lp = lifted({user("a", sec(0)), user("b", sec(1)), user("c", sec(2))}, 8);
    // These are copies of the events, so the addresses checked below are those in first and
    // second, not those in lp.
    auto first = std::make_shared<const std::vector<model::TranscriptEvent>>(lp->events.begin(), lp->events.begin() + 2);
    auto second = std::make_shared<const std::vector<model::TranscriptEvent>>(lp->events.begin() + 2, lp->events.end());
    // The number beside each vector is its count of rows. The null group with none stands in the
    // middle to show that the walk passes over it and goes on to the next.
    const std::vector<RowGroup> groups{{first, 2}, {nullptr, 0}, {second, 1}};
    TailRows rows(groups);
    std::vector<const model::TranscriptEvent*> seen;
    while (auto row = rows.next_tail_row()) seen.push_back(row->row);
    ASSERT_EQ(seen.size(), 3u);
    // Groups are taken in the order given and only the rows inside a group are reversed, so the
    // walk gives b, a, c and not c, b, a.
    EXPECT_EQ(seen[0], &(*first)[1]);
    EXPECT_EQ(seen[1], &(*first)[0]);
    EXPECT_EQ(seen[2], &(*second)[0]);
    // Asking again after the end still gives an empty result and does not start over.
    EXPECT_FALSE(rows.next_tail_row().has_value());
}

}  // namespace
