// Assembling a snapshot turn for projection: the charge against the read budget, events
// located across chunks, tool uses joined with the last result that answered them.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "core/snapshot_activity/activity.hpp"
#include "core/snapshot_activity/view_turn.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

using namespace rz::core::snapshot_activity;
using namespace rz::core::test;
namespace model = rz::core::model;

struct Lifted {
    std::vector<model::TranscriptEvent> events;
    SnapshotActivity activity;
    std::vector<RowChunk> chunks;
};

Lifted lifted(std::vector<std::string> lines, std::size_t chunk_size) {
    Lifted out;
    out.events = parsed(std::move(lines)).events;
    out.activity = lift_snapshot_activity(new_snapshot_activity(), out.events);
    const std::span<const model::TranscriptEvent> all(out.events);
    for (std::size_t i = 0; i < all.size(); i += chunk_size)
        out.chunks.push_back({i, all.subspan(i, std::min(chunk_size, all.size() - i))});
    return out;
}

TEST(ViewTurn, JoinsToolUsesWithTheirLastResultAcrossChunks) {
    Lifted l = lifted(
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
    ASSERT_EQ(l.activity.turns->size(), 2u);
    ProjectionReadBudget budget{l.chunks, &l.activity, 1 << 20, 100, {}, {}, 0, 0};
    auto turn = assemble_turn_activity(budget, 0);
    ASSERT_TRUE(turn.ok());
    EXPECT_EQ(turn->prompt, "first prompt");
    EXPECT_EQ(turn->index, 0u);
    const SnapshotTurn& t = *(*l.activity.turns)[0];
    EXPECT_EQ(turn->events.size(), t.end_event - t.first_event);
    for (std::size_t i = 0; i < turn->events.size(); ++i) EXPECT_EQ(turn->events[i], &l.events[t.first_event + i]);
    ASSERT_EQ(turn->tool_uses.size(), 2u);
    const ViewToolUse& bash = turn->tool_uses[0];
    EXPECT_EQ(*bash.tool_use_id, "t1");
    EXPECT_EQ(*bash.name, "Bash");
    ASSERT_NE(bash.result, nullptr);
    EXPECT_EQ(bash.result->content, "again");
    const auto& answering = std::get<model::UserEntry>(l.events[3]);
    EXPECT_EQ(bash.result_ts, answering.meta.timestamp);
    const ViewToolUse& read = turn->tool_uses[1];
    EXPECT_EQ(read.result, nullptr);
    EXPECT_FALSE(read.result_ts.has_value());
    EXPECT_EQ(budget.read_bytes, turn_assembly_cost(t));
}

TEST(ViewTurn, ChargesExactlyTheCostOrNothing) {
    Lifted l = lifted({user("p", sec(0)), assistant(text("a"), sec(1))}, 8);
    const SnapshotTurn& t = *(*l.activity.turns)[0];
    const std::uint64_t cost = turn_assembly_cost(t);
    EXPECT_EQ(cost, 112u + 1u + 8u * (t.end_event - t.first_event));
    ProjectionReadBudget short_budget{l.chunks, &l.activity, cost - 1, 100, {}, {}, 0, 0};
    auto refused = assemble_turn_activity(short_budget, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "read_limit");
    EXPECT_EQ(refused.error().kind, rz::core::service_error::SnapshotErrorKind::incomplete);
    EXPECT_EQ(short_budget.read_bytes, 0u);
    ProjectionReadBudget exact{l.chunks, &l.activity, cost, 100, {}, {}, 0, 0};
    ASSERT_TRUE(assemble_turn_activity(exact, 0).ok());
    EXPECT_EQ(exact.read_bytes, exact.max_read_bytes);
    // An empty event range is charged no event bytes.
    SnapshotTurn empty;
    empty.prompt = "xy";
    empty.first_event = empty.end_event = 4;
    EXPECT_EQ(turn_assembly_cost(empty), 114u);
    EXPECT_THROW((void)assemble_turn_activity(exact, 5), rz::core::support::InvariantViolation);
}

}  // namespace
