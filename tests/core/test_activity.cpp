// Activity analysis: the opener rule and turn split, the tool-result index and lift, the
// millisecond arithmetic, the waiting state, the session probe and attribution candidates,
// over small handmade transcripts.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "core/activity/attribution.hpp"
#include "core/activity/normalized_lines.hpp"
#include "core/activity/probe.hpp"
#include "core/model/entry_text.hpp"
#include "core/stats/millis.hpp"
#include "core/activity/turns.hpp"
#include "core/activity/waiting.hpp"
#include "core/parse/driver.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::activity {
// Runs the activity analysis over handmade transcript lines, from single text and rounding rules
// up to whole session probes. Most tests build lines with the shared fixture, parse them into
// events, and hand those to the function under test, comparing complete results such as turn spans
// or pending calls. The waiting tests pass the registry and both name sets explicitly, so no
// outside configuration decides a case. The printer here sits in the namespace of its type because
// the test library finds it by argument-dependent lookup; it makes a failed comparison of pending
// lists readable.
void PrintTo(const PendingToolUse& use, std::ostream* os) {
    *os << "{" << use.name << ", " << use.tool_use_id.value_or("(none)") << ", " << pending_kind_name(use.kind) << "}";
}
}  // namespace rz::core::activity

namespace {

using namespace rz::core;
using namespace rz::core::activity;

using namespace rz::core::test;

// ---- text and milliseconds ------------------------------------------------------------

TEST(ActivityText, BlocksText) {
    using model::ContentBlock;
    // The tool use between the two texts leaves no trace, not even a second space. An empty text
    // block does count, which is why the last case ends in a space.
    const std::vector<ContentBlock> mixed{model::TextBlock{"a"}, model::ToolUseBlock{}, model::TextBlock{"b"}};
    EXPECT_EQ(model::blocks_text(mixed), "a b");
    EXPECT_EQ(model::blocks_text(std::vector<ContentBlock>{model::ThinkingBlock{"t"}}), "");
    EXPECT_EQ(model::blocks_text(std::vector<ContentBlock>{model::TextBlock{"a"}, model::TextBlock{""}}), "a ");
}

TEST(ActivityText, TimestampMillisRoundsHalfToEven) {
    // Exact halves go to the even neighbour: 1.5 and 2.5 ms both give 2, and 0.5 gives 0. The same
    // holds before the epoch, where -0.5 gives 0 and -1.5 gives -2.
    const struct {
        const char* ts;
        std::int64_t ms;
    } cases[] = {
        {"1970-01-01T00:00:00.0015Z", 2},  {"1970-01-01T00:00:00.0025Z", 2},
        {"1970-01-01T00:00:00.0005Z", 0},  {"1969-12-31T23:59:59.9995Z", 0},
        {"1970-01-01T00:00:01.000999Z", 1001}, {"1969-12-31T23:59:59.9985Z", -2},
    };
    for (const auto& c : cases) EXPECT_EQ(stats::timestamp_millis(stamp(c.ts)), c.ms) << c.ts;
    // The two stamps name the same instant to the microsecond. The offset moves the first back
    // across midnight into 29 February, so the conversion has to know the leap day.
    EXPECT_EQ(stats::timestamp_millis(stamp("2024-03-01T00:30:00.123456789+01:00")),
              stats::timestamp_millis(stamp("2024-02-29T23:30:00.123456Z")));
}

// A call at `call`, its result at `res`: the duration is rounded once from microseconds.
TEST(ActivityText, DurationRounding) {
    // A result stamped before its call gives a negative duration, which is kept and not clamped:
    // -1.5 ms rounds to -2, while -0.4 ms rounds to 0. Stamps with different offsets are compared
    // as instants, so 01:00 at +01:00 and one second past 00:00 UTC are 1000 ms apart.
    const struct {
        const char* call;
        const char* res;
        std::int64_t ms;
    } cases[] = {
        {"2025-01-01T00:00:00.0004Z", "2025-01-01T00:00:00Z", 0},
        {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.0015Z", 2},
        {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.0025Z", 2},
        {"2025-01-01T00:00:00.0015Z", "2025-01-01T00:00:00Z", -2},
        {"2025-01-01T00:00:00.0006Z", "2025-01-01T00:00:00.0012Z", 1},  // 0.6 ms, not 1 - 1 = 0
        {"2025-01-01T01:00:00+01:00", "2025-01-01T00:00:01Z", 1000},
    };
    for (const auto& c : cases) {
        const auto out = tool_result_outcome(stamp(c.call), nullptr, stamp(c.res));
        EXPECT_EQ(out.duration_ms, c.ms) << c.call << " -> " << c.res;
    }
    // With neither a result block nor a result time the outcome equals a default one, so an
    // unanswered call has no duration and no flags.
    EXPECT_EQ(tool_result_outcome(stamp(sec(0)), nullptr, std::nullopt), ToolResultOutcome{});
}

TEST(ActivityText, ResultOutcomeFlags) {
    model::ToolResultBlock block;
    block.is_error = true;
    // Any denial leaves the error flag as the block has it, but only the kind "user-rejected"
    // counts as a rejection by the user. The result time is missing throughout, so no duration
    // appears even though a block is there.
    const struct {
        std::optional<std::string> denial;
        bool rejected;
    } cases[] = {{std::nullopt, false}, {"permission-rule", false}, {"user-rejected", true}};
    for (const auto& c : cases) {
        block.denial_kind = c.denial;
        const auto out = tool_result_outcome(stamp(sec(0)), &block, std::nullopt);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.user_rejected, c.rejected) << c.denial.value_or("none");
        EXPECT_EQ(out.duration_ms, std::nullopt);
    }
}

// ---- turns ----------------------------------------------------------------------------

TEST(ActivityTurns, OpenerRule) {
    // A prompt opens a turn unless one of its flags, its text or its content rules it out. The
    // interrupt marker is recognised after leading blanks and in any case shown here. White space
    // follows the Unicode notion, so an ideographic space or the separators 0x1c to 0x1f alone
    // count as blank, while a no-break space before real text does no harm. Being visible in the
    // transcript only is no bar.
    const struct {
        const char* what;
        std::string line;
        bool opens;
    } cases[] = {
        {"typed prompt", user("hello"), true},
        {"meta", user("hello", sec(0), R"(,"isMeta":true)"), false},
        {"sidechain", user("hello", sec(0), R"(,"isSidechain":true)"), false},
        {"compact summary", user("hello", sec(0), R"(,"isCompactSummary":true)"), false},
        {"visible in transcript only", user("hello", sec(0), R"(,"isVisibleInTranscriptOnly":true)"), true},
        {"interrupt marker", user("  [Request interrupted by user for tool use]"), false},
        {"interrupt marker, lower case", user("[request interrupted by user]"), false},
        {"interrupted-message reference", user("hello", sec(0), R"(,"interruptedMessageId":"msg_1")"), false},
        {"relay banner", user("<teammate-message from=\"x\">hi</teammate-message>"), false},
        {"white space only", user(" \t\n\u3000"), false},
        {"separators only", user("\x1c\x1d\x1e\x1f"), false},
        {"no-break space then text", user("\u00a0hi"), true},
        {"text blocks", user_blocks(text("a") + "," + text("b")), true},
        {"only a tool result", user_blocks(result("t1")), false},
    };
    for (const auto& c : cases) {
        const auto p = parsed({c.line});
        // The parse must give exactly one event, or the lookup of event 0 below would test the
        // wrong thing or nothing.
        ASSERT_EQ(p.events.size(), 1u) << c.what;
        EXPECT_EQ(is_turn_opener(std::get<model::UserEntry>(p.events[0])), c.opens) << c.what;
    }
}

TEST(ActivityTurns, SplitWithoutFlags) {
    // Spans are half open and cover the events without gaps. The two events ahead of the first
    // prompt form a turn with an empty prompt, {"", 0, 2}. The interrupt marker at index 4 opens
    // nothing, so the turn of p1 runs on over the reply after it, up to index 6.
    const auto p = parsed({user("setup", sec(0), R"(,"isMeta":true)"), assistant(text("a")), user("p1"),
                           assistant(text("b")), user("[Request interrupted by user]"), assistant(text("c")),
                           user("p2")});
    EXPECT_EQ(split_turns(p.events),
              (std::vector<TurnSpan>{{"", 0, 2}, {"p1", 2, 6}, {"p2", 6, 7}}));
    EXPECT_TRUE(split_turns({}).empty());
    const auto first = parsed({user("p"), assistant(text("a"))});
    EXPECT_EQ(split_turns(first.events), (std::vector<TurnSpan>{{"p", 0, 2}}));
}

TEST(ActivityTurns, SplitWithFlags) {
    const auto p = parsed({user("p1"), assistant(text("a")), user("p2"), user("meta", sec(0), R"(,"isMeta":true)")});
    // A set flag on the assistant opens nothing; a clear flag on a prompt opens nothing;
    // a set flag on a meta entry opens, since the rule is not consulted.
    const OpenerFlags flags{true, true, false, true};
    EXPECT_EQ(split_turns(p.events, &flags), (std::vector<TurnSpan>{{"p1", 0, 3}, {"meta", 3, 4}}));
}

// t1 is answered twice. The index keeps the slot of the first answer but the content, error flag
// and time of the second, so order follows first appearance while values follow the latest. That
// leaves two entries, as t9 is not indexed.
TEST(ActivityTurns, ResultIndexKeepsLastResultAtFirstPosition) {
    const auto p = parsed({
        user_blocks(result("t1", "first")),
        assistant(result("t9")),   // results in assistant events are not indexed
        user_blocks(result("t2") + "," + result("t1", "second", true), sec(5)),
    });
    const auto index = index_tool_results(p.events);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].tool_use_id, "t1");
    EXPECT_EQ(index[0].result->content, "second");
    EXPECT_TRUE(index[0].result->is_error);
    EXPECT_EQ(index[0].result_ts, stamp(sec(5)));
    EXPECT_EQ(index[1].tool_use_id, "t2");
}

TEST(ActivityTurns, LiftResolvesAcrossTurnsAndCarriesEdits) {
    // The old and new strings come back below as the single hunk of the edit, {"x", "y"}.
    const std::string edit_input = R"({"file_path":"/r/a.py","old_string":"x","new_string":"y"})";
    const auto p = parsed({
        user("p1", sec(1)),
        assistant(text("t") + "," + use("e1", "Edit", edit_input) + "," + use("b1", "Bash", R"({"command":"ls"})"),
                  sec(2), R"(,"cwd":"/r")"),
        user("p2", sec(3)),
        user_blocks(result("e1"), sec(4)),
        kMode,
        kOther,
    });
    // The results are looked up over all events and not turn by turn, so a call in the first turn
    // finds its answer in the second.
    const ActivityLift lift = lift_turns(p.events, "label");
    EXPECT_EQ(lift.label, "label");
    ASSERT_EQ(lift.turns.size(), 2u);
    const ActivityTurn& t0 = lift.turns[0];
    EXPECT_EQ(t0.prompt, "p1");
    EXPECT_EQ(t0.events.size(), 2u);
    EXPECT_EQ(t0.started_at, stamp(sec(1)));
    EXPECT_EQ(t0.ended_at, stamp(sec(2)));
    ASSERT_EQ(t0.tool_uses.size(), 2u);
    const ActivityToolUse& edit = t0.tool_uses[0];
    EXPECT_TRUE(std::holds_alternative<toolcall::EditCall>(edit.call));
    EXPECT_EQ(edit.name, "Edit");
    EXPECT_EQ(edit.tool_use_id, "e1");
    EXPECT_EQ(edit.event_uuid, std::get<model::AssistantEntry>(p.events[1]).meta.uuid);
    EXPECT_EQ(edit.cwd, std::optional<std::string_view>("/r"));
    ASSERT_NE(edit.result, nullptr);  // answered in the next turn
    EXPECT_EQ(edit.result_ts, stamp(sec(4)));
    // From the call at second 2 to the result at second 4.
    EXPECT_EQ(tool_use_duration_ms(edit), 2000);
    EXPECT_EQ(edit.edits, (std::vector<CallEdit>{{"/r/a.py", {toolcall::Hunk{"x", "y"}}}}));
    // The Bash call is never answered, so it has neither a result nor a duration, which is
    // different from a duration of zero.
    EXPECT_EQ(t0.tool_uses[1].result, nullptr);
    EXPECT_EQ(tool_use_duration_ms(t0.tool_uses[1]), std::nullopt);
    // The mode and other entries belong to the turn and are counted in its four events, but they
    // carry no time, so the turn ends with the tool result before them.
    EXPECT_EQ(lift.turns[1].events.size(), 4u);
    EXPECT_EQ(lift.turns[1].ended_at, stamp(sec(4)));

    // The flat list names the turn of the call and the time of the call, second 2, not the time
    // its result arrived. The second turn holds the answer but made no edit of its own.
    const auto edits = collect_lift_edits(lift);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].file_path, "/r/a.py");
    EXPECT_EQ(edits[0].tool, "Edit");
    EXPECT_EQ(edits[0].tool_use_id, "e1");
    EXPECT_EQ(edits[0].turn_index, 0u);
    EXPECT_EQ(edits[0].ts, stamp(sec(2)));
    EXPECT_EQ(turn_edits(lift.turns[1]).size(), 0u);
}

TEST(ActivityTurns, TurnOfModeAndOtherEntriesHasNoTimes) {
    // Two entries without a time precede the first prompt and so form the leading turn. Its start
    // and end stay absent instead of being borrowed from the turn after it.
    const auto p = parsed({kMode, kOther, user("p")});
    const ActivityLift lift = lift_turns(p.events, "");
    ASSERT_EQ(lift.turns.size(), 2u);
    EXPECT_EQ(lift.turns[0].events.size(), 2u);
    EXPECT_EQ(lift.turns[0].started_at, std::nullopt);
    EXPECT_EQ(lift.turns[0].ended_at, std::nullopt);
}

// Tool calls of a lift are typed under the registry given: a registered span-edit tool
// becomes a span edit with its file, an unknown MCP tool stays untyped.
TEST(ActivityTurns, LiftTypesCallsUnderTheGivenRegistry) {
    toolcall::ToolDefinitions defs;
    // The definition is keyed by the bare tool name, while the call below carries the full name
    // with its server prefix; the lookup has to bring the two together.
    defs.emplace("put", toolcall::ToolDefinitionBody{"Edit", toolcall::SpanEditMap{"file", "body", std::nullopt}});
    const toolcall::ToolRegistry registry{std::move(defs)};
    const auto p = parsed({user("p"), assistant(use("m1", "mcp__docs__put", R"({"file":"a.md","body":"x"})"))});
    const ActivityLift typed = lift_turns(registry, p.events, "");
    ASSERT_EQ(typed.turns.size(), 1u);
    ASSERT_EQ(typed.turns[0].tool_uses.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<toolcall::SpanEditCall>(typed.turns[0].tool_uses[0].call));
    EXPECT_EQ(typed.turns[0].tool_uses[0].edits.size(), 0u);  // no pre-image, so no hunk
    // The same events under an empty registry show that the typing depends on the argument alone.
    const ActivityLift untyped = lift_turns(toolcall::ToolRegistry{toolcall::ToolDefinitions{}}, p.events, "");
    EXPECT_TRUE(std::holds_alternative<toolcall::OtherCall>(untyped.turns[0].tool_uses[0].call));
}

// ---- waiting state --------------------------------------------------------------------

const toolcall::NameSet kWaiting{"Monitor", "ScheduleWakeup", "SendMessage", "TeamCreate"};
const toolcall::NameSet kHuman{"AskUserQuestion", "ExitPlanMode", "ExitSpecMode"};
// An empty registry. An MCP call can then reach a name set only by its own bare name, as
// mcp__srv__Monitor does and mcp__srv__watch does not.
const toolcall::ToolRegistry kNoTools{toolcall::ToolDefinitions{}};

// Spells the default sets out in full, so adding or dropping a tool in the defaults has to be
// repeated in the two constants above, on which the other waiting tests also rely.
TEST(ActivityWaiting, DefaultProbeSets) {
    EXPECT_EQ(default_waiting_tools(), kWaiting);
    EXPECT_EQ(default_human_facing_tools(), kHuman);
}


// One transcript and the complete state expected from it. The two flags are independent of each
// other: an unanswered Bash call is mid-tool without waiting, an answered waiting tool is the
// reverse, and an unanswered waiting tool is both.
struct WaitCase {
    const char* what;
    std::vector<std::string> lines;
    bool is_waiting;
    bool mid_tool;
    std::vector<PendingToolUse> pending;
};

PendingToolUse P(const char* name, const char* id, PendingKind kind) { return PendingToolUse{name, id, kind}; }

// An MCP tool reaches the waiting set through the registry it is given, not an ambient one.
TEST(ActivityWaiting, McpToolsMatchThroughTheGivenRegistry) {
    toolcall::ToolDefinitions defs;
    // Maps the bare name onto Monitor, a member of the waiting set. The call is unanswered in both
    // checks, so the waiting kind takes precedence over the mid-tool one when the registry
    // supplies the mapping.
    defs.emplace("watch", toolcall::ToolDefinitionBody{"Monitor", std::nullopt});
    const toolcall::ToolRegistry registry{std::move(defs)};
    const auto p = parsed({user("p1"), assistant(use("m1", "mcp__srv__watch"))});
    EXPECT_EQ(compute_waiting_state(registry, p.events, kWaiting, kHuman).pending,
              (std::vector<PendingToolUse>{P("mcp__srv__watch", "m1", PendingKind::waiting_tool)}));
    EXPECT_EQ(compute_waiting_state(kNoTools, p.events, kWaiting, kHuman).pending,
              (std::vector<PendingToolUse>{P("mcp__srv__watch", "m1", PendingKind::mid_tool)}));
}

TEST(ActivityWaiting, Kinds) {
    using K = PendingKind;
    const std::string bg = R"({"command":"sleep 9","run_in_background":true})";
    // A tool result whose outer line marks the launch as asynchronous. The answer then only says
    // that the task has started, so the call stays pending until a notification for its id is
    // delivered.
    const std::string async = R"({"type":"user","uuid":"ua","sessionId":"s","timestamp":"2025-01-01T00:00:05Z",)"
                              R"("toolUseResult":{"isAsync":true},)"
                              R"("message":{"role":"user","content":[)" + result("a1") + "]}}";
    // The subagent type is given on purpose: without it the call would be reported as a
    // subagentless task.
    const std::string agent_call = assistant(use("a1", "Agent", R"({"subagent_type":"x"})"));
    // Waiting tools, background commands and subagentless tasks count only in the latest turn, so
    // a new prompt clears them. Asynchronous agents and workflows outlast it and end only when
    // their notification is delivered. An error result removes a call, and an unanswered
    // human-facing call sets neither flag. When an id repeats, the first kind listed keeps it, yet
    // the later Monitor call still makes the session wait. A task notification left in the queue
    // makes it wait with nothing pending at all.
    const WaitCase cases[] = {
        {"no events", {}, false, false, {}},
        {"unanswered Bash", {user("p"), assistant(use("b1", "Bash"))}, false, true, {P("Bash", "b1", K::mid_tool)}},
        {"unanswered human-facing call", {user("p"), assistant(use("q1", "AskUserQuestion"))}, false, false, {}},
        {"answered waiting tool", {user("p"), assistant(use("w1", "ScheduleWakeup")), user_blocks(result("w1"))},
         true, false, {P("ScheduleWakeup", "w1", K::waiting_tool)}},
        {"waiting tool of an earlier turn",
         {user("p1"), assistant(use("w1", "ScheduleWakeup")), user_blocks(result("w1")), user("p2")}, false, false, {}},
        {"unanswered waiting tool", {user("p"), assistant(use("w1", "Monitor"))}, true, true,
         {P("Monitor", "w1", K::waiting_tool)}},
        {"waiting tool through an MCP name", {user("p"), assistant(use("w1", "mcp__srv__Monitor")), user_blocks(result("w1"))},
         true, false, {P("mcp__srv__Monitor", "w1", K::waiting_tool)}},
        {"background Bash, launched", {user("p"), assistant(use("b1", "Bash", bg)), user_blocks(result("b1"))}, true,
         false, {P("Bash", "b1", K::background)}},
        {"background Bash of an earlier turn",
         {user("p1"), assistant(use("b1", "Bash", bg)), user_blocks(result("b1")), user("p2")}, false, false, {}},
        {"Agent without subagent_type", {user("p"), assistant(use("a1", "Agent")), user_blocks(result("a1"))}, true,
         false, {P("Agent", "a1", K::subagentless_task)}},
        {"async Agent of an earlier turn", {user("p1"), agent_call, async, user("p2")}, true, false,
         {P("Agent", "a1", K::pending_async_task)}},
        {"async Agent, notification delivered by a user message",
         {user("p1"), agent_call, async, user("<task-notification>" + tag("a1") + "</task-notification>")}, false,
         false, {}},
        {"async Agent, tag without a task notification", {user("p1"), agent_call, async, user("see " + tag("a1"))},
         true, false, {P("Agent", "a1", K::pending_async_task)}},
        {"async Agent, delivered by a queued-command prompt",
         {user("p1"), agent_call, async, queued_command(tag("a1")), user("p2")}, false, false, {}},
        {"async Agent, notification still queued",
         {user("p1"), agent_call, async, queue_op("enqueue", "<task-notification>" + tag("a1")), user("p2")}, true,
         false, {P("Agent", "a1", K::pending_async_task)}},
        {"async Agent, notification left the queue",
         {user("p1"), agent_call, async, queue_op("enqueue", "<task-notification>" + tag("a1")), queue_op("dequeue"),
          user("p2")},
         false, false, {}},
        {"unresolved Workflow of an earlier turn", {user("p1"), assistant(use("f1", "Workflow")), user("p2")}, true,
         false, {P("Workflow", "f1", K::pending_async_workflow)}},
        {"error result hides the call", {user("p"), assistant(use("b1", "Bash")), user_blocks(result("b1", "no", true))},
         false, false, {}},
        {"repeated id: first kind stays",
         {user("p"), assistant(use("x", "Bash") + "," + use("x", "Monitor"))}, true, true,
         {P("Bash", "x", K::mid_tool)}},
        {"repeated id: a block without kind takes no id",
         {user("p1"), assistant(use("x", "Read")), user_blocks(result("x")), user("p2"), assistant(use("x", "Monitor"))},
         true, false, {P("Monitor", "x", K::waiting_tool)}},
        {"queued task notification", {user("p"), queue_op("enqueue", "<task-notification>x")}, true, false, {}},
    };
    // The pending list is compared whole, so its order and the absence of further entries are
    // checked along with the flags.
    for (const WaitCase& c : cases) {
        const auto p = parsed(c.lines);
        const WaitingState s = compute_waiting_state(kNoTools, p.events, kWaiting, kHuman);
        EXPECT_EQ(s.is_waiting, c.is_waiting) << c.what;
        EXPECT_EQ(s.mid_tool, c.mid_tool) << c.what;
        EXPECT_EQ(s.pending, c.pending) << c.what;
    }
}

TEST(ActivityWaiting, QueueReplay) {
    const std::string a = "<task-notification>" + tag("a1");
    const std::string b = "<task-notification>" + tag("a2");
    // Both workflows are unanswered and lie in the turn before p2, so they remain pending until
    // the replay shows their notification as delivered.
    const std::string calls = assistant(use("a1", "Workflow") + "," + use("a2", "Workflow"));
    // A notification that was enqueued and has since left the queue counts as delivered. The
    // remove case takes out the oldest entry, a, although its content quotes b, so a1 is settled
    // and a2 remains. popAll takes only the entries its content embeds: "zz" matches nothing, so a
    // stays queued and a1 pending. An operation that is not a text changes nothing.
    const struct {
        const char* what;
        std::vector<std::string> ops;
        std::vector<std::string> pending_ids;
    } cases[] = {
        {"popAll embedding both", {queue_op("enqueue", a), queue_op("enqueue", b), queue_op("popAll", a + " " + b)}, {}},
        {"remove drops the oldest", {queue_op("enqueue", a), queue_op("enqueue", b), queue_op("remove", b)}, {"a2"}},
        {"operation not a text", {queue_op("enqueue", a), R"({"type":"queue-operation","operation":1})"}, {"a1", "a2"}},
        {"enqueue without content, then popAll", {queue_op("enqueue"), queue_op("enqueue", a), queue_op("popAll", "zz")},
         {"a1", "a2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines{user("p1"), calls};
        lines.insert(lines.end(), c.ops.begin(), c.ops.end());
        lines.push_back(user("p2"));
        const auto p = parsed(lines);
        std::vector<std::string> ids;
        // Every call in these transcripts has an id, so the optional can be read directly.
        for (const auto& u : compute_waiting_state(kNoTools, p.events, kWaiting, kHuman).pending) ids.push_back(*u.tool_use_id);
        EXPECT_EQ(ids, c.pending_ids) << c.what;
    }
}

// A queued content that is not a text is replayed as its display text, so a notification
// queued as blocks still makes the session wait, and its tag still counts as enqueued.
TEST(ActivityWaiting, QueuedBlocksUseTheirDisplayText) {
    // The content is a list with one text block, which holds both the notification marker and the
    // tag for w1.
    const std::string blocks =
        R"({"type":"queue-operation","operation":"enqueue","content":[{"type":"text","text":"<task-notification><tool-use-id>w1</tool-use-id>"}]})";
    const auto queued = parsed({user("p1"), assistant(use("w1", "Workflow")), user_blocks(result("w1")), blocks});
    const WaitingState waiting = compute_waiting_state(kNoTools, queued.events, kWaiting, kHuman);
    EXPECT_TRUE(waiting.is_waiting);
    ASSERT_EQ(waiting.pending.size(), 1u);
    // The same lines with the entry taken off the queue: the tag was enqueued and is no longer
    // queued, which settles the workflow.
    const auto left =
        parsed({user("p1"), assistant(use("w1", "Workflow")), user_blocks(result("w1")), blocks, queue_op("dequeue")});
    EXPECT_TRUE(compute_waiting_state(kNoTools, left.events, kWaiting, kHuman).pending.empty());
}

TEST(ActivityWaiting, NotificationDelivery) {
    // Three lists decide delivery. "d" is tagged in a delivered text, and "gone" was enqueued but
    // is queued no longer, so both are delivered. "q" is still queued and "never" appears nowhere,
    // so neither is.
    NotificationLists lists;
    lists.delivered = {"x " + tag("d")};
    lists.enqueued = {tag("q"), tag("gone")};
    lists.queued = {tag("q")};
    EXPECT_TRUE(task_notification_delivered(lists, "d"));
    EXPECT_TRUE(task_notification_delivered(lists, "gone"));
    EXPECT_FALSE(task_notification_delivered(lists, "q"));
    EXPECT_FALSE(task_notification_delivered(lists, "never"));

    // The queued command gives its prompt, the user message its whole text because it holds a
    // notification, and the plain message nothing. The bare attachment has no prompt and still
    // contributes an empty text.
    auto p = parsed({queued_command("prompt"), user("<task-notification>n"), user("plain"),
                     envelope("attachment", sec(0), "") + R"(,"attachment":{"type":"queued_command"}})"});
    // A queued-command detail under another attachment type counts only in the waiting replay.
    model::AttachmentEntry odd = std::get<model::AttachmentEntry>(p.events[0]);
    // Only the type name changes; the detail inside stays that of a queued command. The expected
    // list has no second "prompt", so the type name is what this function goes by.
    odd.attachment_type = "other";
    p.events.push_back(std::move(odd));
    std::vector<const model::TranscriptEvent*> refs;
    // The pointers are taken after the last push_back, which may move the events and would leave
    // earlier pointers dangling.
    for (const model::TranscriptEvent& event : p.events) refs.push_back(&event);
    EXPECT_EQ(delivered_notification_texts(refs), (std::vector<std::string>{"prompt", "<task-notification>n", ""}));
}

TEST(ActivityWaiting, LastEventEpoch) {
    // The latest instant wins, not the last line: 05:01:40.9 at +05:00 is 00:01:40.9 UTC, later
    // than the 00:00:50 that follows it. The fraction is dropped, which gives 1735689600 + 100.
    const auto p = parsed({kMode, user("p", "2025-01-01T05:01:40.900+05:00"), user("q", "2025-01-01T00:00:50Z"), kOther});
    EXPECT_EQ(compute_waiting_state(kNoTools, p.events, kWaiting, kHuman).last_event_epoch, 1735689700);
    const auto before = parsed({user("p", "1969-12-31T23:59:59.5Z")});
    // Half a second before the epoch gives -1, so seconds are rounded down and not towards zero.
    EXPECT_EQ(compute_waiting_state(kNoTools, before.events, kWaiting, kHuman).last_event_epoch, -1);
    const auto none = parsed({kMode});
    EXPECT_EQ(compute_waiting_state(kNoTools, none.events, kWaiting, kHuman).last_event_epoch, std::nullopt);
    EXPECT_EQ(pending_kind_name(PendingKind::pending_async_workflow), "pending_async_workflow");
}

// ---- probe ----------------------------------------------------------------------------

TEST(ActivityProbe, TorvaneCodexAndErrors) {
    // The blank lines at the end must neither fail the parse nor count as events.
    auto torvane = probe_session_activity(kNoTools, join({user("p"), assistant(use("b1", "Bash"))}) + "\n\n", kWaiting, kHuman);
    ASSERT_TRUE(torvane.ok());
    EXPECT_TRUE(torvane->mid_tool);
    EXPECT_EQ(torvane->pending, (std::vector<PendingToolUse>{P("Bash", "b1", PendingKind::mid_tool)}));

    // The middle line has no type. The whole probe fails with that key, and the good lines around
    // it do not yield a partial state.
    auto failed = probe_session_activity(kNoTools, user("p") + "\n{\"uuid\":\"u\"}\n" + user("q"), kWaiting, kHuman);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), support::Error::key("type"));

    const std::string rollout =
        R"({"timestamp":"2025-01-01T00:00:00Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t"}})"
        "\n"
        R"({"timestamp":"2025-01-01T00:00:03Z","type":"response_item","payload":{"type":"function_call","name":"wait","arguments":"{}","call_id":"c1"}})";
    // Both name sets are empty, yet an open wait call in a rollout makes the session wait as well
    // as being mid-tool. The time is that of the second line, three seconds after the first.
    auto codex = probe_session_activity(kNoTools, rollout, {}, {});
    ASSERT_TRUE(codex.ok());
    EXPECT_TRUE(codex->is_waiting);
    EXPECT_TRUE(codex->mid_tool);
    EXPECT_EQ(codex->last_event_epoch, 1735689603);
    EXPECT_EQ(codex->pending, (std::vector<PendingToolUse>{P("wait", "c1", PendingKind::mid_tool)}));

    auto empty = probe_session_activity(kNoTools, "", kWaiting, kHuman);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, WaitingState{});
}

// ---- attribution ----------------------------------------------------------------------

TEST(ActivityAttribution, WorktreeOfPath) {
    using W = WorktreePlacement;
    // The worktree name is the path segment after the worktrees directory, and anything below it
    // belongs to the same worktree. An empty segment, from a trailing or doubled slash, puts the
    // path outside. The root must match up to a slash or the end, so /repo2 is no part of /repo.
    // Other directories beside the worktrees still belong to the main tree.
    const struct {
        const char* path;
        W placement;
        const char* name;
    } cases[] = {
        {"/repo", W::main_tree, ""},
        {"/repo/src", W::main_tree, ""},
        {"/repo/.torvane/worktrees/wt1", W::agent_worktree, "wt1"},
        {"/repo/.torvane/worktrees/wt1/src", W::agent_worktree, "wt1"},
        {"/repo/.torvane/worktrees/", W::outside, ""},
        {"/repo/.torvane/worktrees//x", W::outside, ""},
        {"/repo/.torvane/other", W::main_tree, ""},
        {"/repo2", W::outside, ""},
        {"/rep", W::outside, ""},
        {"/elsewhere", W::outside, ""},
    };
    for (const auto& c : cases) {
        const WorktreePath w = worktree_of_path("/repo", c.path);
        EXPECT_EQ(w.placement, c.placement) << c.path;
        EXPECT_EQ(w.worktree_name, c.name) << c.path;
    }
}

// Puts the id into the command text, so the tests can tell from the commands alone which calls
// were kept. The minute counts from ten o'clock.
std::string bash_at(int minute, const char* id) {
    return assistant(use(id, "Bash", std::string(R"({"command":"cmd )") + id + "\"}"), at(10, minute));
}

std::vector<AttributionCandidate> all_candidates(std::span<const AttributionSession> sessions,
                                                 const support::Timestamp& cutoff) {
    std::vector<AttributionCandidate> out;
    // The cursor hands out one candidate at a time, and an empty optional ends it.
    auto cursor = collect_attribution_candidates(sessions, "/repo", cutoff);
    while (auto c = cursor.next()) out.push_back(std::move(*c));
    return out;
}

TEST(ActivityAttribution, LastFiveCommandsUpToTheCutoff) {
    std::vector<std::string> lines{user("p", at(10, 0), R"(,"cwd":"/repo")")};
    // The call at minute 50 lies past the cutoff of 10:40. Six remain, of which the last five are
    // kept in time order, so b5 falls away.
    const int minutes[] = {5, 10, 15, 20, 25, 30, 50};
    for (int m : minutes) lines.push_back(bash_at(m, ("b" + std::to_string(m)).c_str()));
    // Extends the session's window to 11:00, which places the cutoff of 10:40 inside it.
    lines.push_back(user("done", at(11, 0)));
    const auto p = parsed(lines);
    const AttributionSession sessions[] = {{"s1", "/t/s1.jsonl", p.events}};

    const auto found = all_candidates(sessions, stamp(at(10, 40)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].session_id, "s1");
    EXPECT_EQ(found[0].path, "/t/s1.jsonl");
    EXPECT_EQ(found[0].window_start, stamp(at(10, 0)));
    EXPECT_EQ(found[0].window_end, stamp(at(11, 0)));
    std::vector<std::string> commands;
    for (const auto& b : found[0].bash) commands.push_back(b.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"cmd b10", "cmd b15", "cmd b20", "cmd b25", "cmd b30"}));
    EXPECT_EQ(found[0].bash.front().ts, stamp(at(10, 10)));

    // The window closed at 11:00, so a cutoff of 11:30 drops the session altogether.
    EXPECT_TRUE(all_candidates(sessions, stamp(at(11, 30))).empty());
    // At 10:02 the session is open but has run nothing yet. It is still a candidate, with an empty
    // command list.
    const auto early = all_candidates(sessions, stamp(at(10, 2)));
    ASSERT_EQ(early.size(), 1u);
    EXPECT_TRUE(early[0].bash.empty());
}

TEST(ActivityAttribution, SessionsThatDoNotQualify) {
    // The one session that qualifies works in an agent worktree, so the repository's own directory
    // is not required.
    const auto good = parsed({user("p", at(10, 0), R"(,"cwd":"/repo/.torvane/worktrees/w")"), bash_at(1, "b"),
                              user("q", at(10, 9))});
    const auto sibling = parsed({user("p", at(10, 0), R"(,"cwd":"/repo2")"), bash_at(1, "b"), user("q", at(10, 9))});
    // Without a single Bash call in the transcript the session is dropped. That differs from
    // having none before the cutoff, which still leaves a candidate.
    const auto no_bash = parsed({user("p", at(10, 0), R"(,"cwd":"/repo")"),
                                 assistant(use("r", "Read", R"({"file_path":"/repo/a"})"), at(10, 5)),
                                 user("q", at(10, 9))});
    const auto empty_worktree = parsed({user("p", at(10, 0), R"(,"cwd":"/repo/.torvane/worktrees/")"),
                                        bash_at(1, "b"), user("q", at(10, 9))});
    const auto only_mode = parsed({kMode});
    const AttributionSession sessions[] = {
        {"sibling", "", sibling.events}, {"no-bash", "", no_bash.events},   {"empty-wt", "", empty_worktree.events},
        {"mode", "", only_mode.events},  {"none", "", {}},                   {"good", "", good.events},
    };
    // The cutoff falls inside the window of every session that has times, so those rejected fail
    // on their directory or their commands and not on the hour.
    const auto found = all_candidates(sessions, stamp(at(10, 5)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].session_id, "good");
}

// ---- normalised lines, checked against Python's str.splitlines() and str.split() -------

std::vector<std::string> normalized_lines(std::string_view text) {
    // Each call shortens the local view from the front, so the caller's text is untouched. Once no
    // line is left the view must be empty, or trailing blanks would have been left unread.
    std::vector<std::string> lines;
    while (auto line = next_normalized_line(text)) lines.push_back(std::move(*line));
    EXPECT_TRUE(text.empty());
    return lines;
}

// Expected: [' '.join(l.split()) for l in text.splitlines() if l.split()] in Python.
TEST(NormalizedLines, NormalizedLinesMatchPythonSplitlinesAndSplit) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    // A hex escape takes in every hex digit after it, so literals are split wherever the next
    // character is one, as in "\x1c" "b". The separators 0x1c to 0x1e end a line, but 0x1f only
    // parts words, giving "a b". Unicode spaces collapse like plain ones, and lines left without a
    // word are skipped, so "a\r\rb" yields two lines.
    const Case cases[] = {
        {"  a\x09" "b \x0d\x0a\x0a c  ", {"a b", "c"}},
        {"x\xc2\x85y", {"x", "y"}},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", {"x", "y", "z"}},
        {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
        {"a\x1f" "b", {"a b"}},
        {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\x83" "d", {"a b c d"}},
        {"\x0b\x0c\x0d\x0a", {}},
        {"", {}},
        {"a\x0d\x0d" "b", {"a", "b"}},
        {"  lead  and   trail  \x0a", {"lead and trail"}},
        {"no break", {"no break"}},
        {"\xc3\xa9 \xc3\xbc\xe2\x80\x89\xc3\x9f\x0a\xe1\x9a\x80\xe2\x80\xaf", {"\xc3\xa9 \xc3\xbc \xc3\x9f"}},
        {"one\x0a\x0atwo\x0bthree\x0c" "four\x0d" "five", {"one", "two", "three", "four", "five"}},
    };
    for (const Case& c : cases) {
        // Bytes that do not print are shown escaped when a case fails.
        EXPECT_EQ(normalized_lines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
    }
}

TEST(NormalizedLines, NormalizedLineStepAdvancesPastOneLine) {
    std::string_view rest = "  a\tb \r\n\n c  ";
    EXPECT_EQ(next_normalized_line(rest), "a b");
    // Only the carriage return has been consumed. The line feed after it then reads as an empty
    // line, which the next call passes over, so treating the pair as two breaks does not alter the
    // lines returned.
    EXPECT_EQ(rest, "\n\n c  ");
    EXPECT_EQ(next_normalized_line(rest), "c");
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(next_normalized_line(rest), std::nullopt);
}

TEST(NormalizedLines, IllFormedBytesStayInTheirWords) {
    // An invalid or cut-off sequence is neither space nor line break and is not replaced: the
    // stray 0xff is a word of its own, the lone 0xc2 stays attached to x, and the two bytes at the
    // very end form a line without any read past the text.
    EXPECT_EQ(normalized_lines("\xff  x\xc2\n\xe2\x80"), (std::vector<std::string>{"\xff x\xc2", "\xe2\x80"}));
}

}  // namespace
