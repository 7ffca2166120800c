// Activity turns: a session's events cut into turns opened by typed prompts, the tool uses
// of each turn with their typed calls, results, timings and file edits. Pure functions
// over a borrowed event list; records refer into it and stay valid while it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::activity {

using Events = std::span<const model::TranscriptEvent>;
// One flag per event; a set flag opens a turn at a user event.
using OpenerFlags = std::vector<bool>;

struct TurnSpan {
    std::string prompt;  // empty for the leading turn before the first opener
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    bool operator==(const TurnSpan&) const = default;
};

// A file and the hunks one call writes to it.
struct CallEdit {
    std::string file_path;
    std::vector<toolcall::Hunk> hunks;
    bool operator==(const CallEdit&) const = default;
};

struct ToolResultEntry {
    std::string_view tool_use_id;
    const model::ToolResultBlock* result = nullptr;
    support::Timestamp result_ts;  // of the user event carrying the block
};

struct ActivityToolUse {
    toolcall::ToolCall call;
    std::vector<CallEdit> edits;
    std::string_view event_uuid;
    std::string_view tool_use_id;
    std::string_view name;
    support::Timestamp ts;
    std::optional<std::string_view> cwd;
    const model::ToolResultBlock* result = nullptr;
    std::optional<support::Timestamp> result_ts;
    std::size_t turn_index = 0;
};

struct ActivityTurn {
    std::size_t index = 0;
    std::string prompt;
    Events events;
    std::vector<ActivityToolUse> tool_uses;
    std::optional<support::Timestamp> started_at;  // first envelope event
    std::optional<support::Timestamp> ended_at;    // last envelope event
};

struct ActivityLift {
    std::vector<ActivityTurn> turns;
    std::string label;
};

struct ActivityEdit {
    std::string file_path;
    std::vector<toolcall::Hunk> hunks;
    std::string_view tool;
    std::string_view event_uuid;
    std::string_view tool_use_id;
    support::Timestamp ts;
    std::size_t turn_index = 0;
};

struct ToolResultOutcome {
    std::optional<std::int64_t> duration_ms;
    bool is_error = false;
    bool user_rejected = false;
    bool operator==(const ToolResultOutcome&) const = default;
};

// Not meta, sidechain or compact summary; no interruption; no relay banner; text not
// empty once trimmed of Python white space.
bool is_turn_opener(const model::UserEntry& entry);

// `flags`, when given, holds one flag per event and replaces the opener rule.
std::vector<TurnSpan> split_turns(Events events, const OpenerFlags* flags = nullptr);

// The last result block per tool-use id among user events with block content, ids in
// the order of their first appearance.
std::vector<ToolResultEntry> index_tool_results(Events events);

// Tool calls are typed under `registry` (the span-edit readers of registered MCP tools).
ActivityLift lift_turns(const toolcall::ToolRegistry& registry, Events events, std::string label,
                        const OpenerFlags* flags = nullptr);
// The same under the registry in force on this thread, for callers that hold none.
ActivityLift lift_turns(Events events, std::string label, const OpenerFlags* flags = nullptr);

std::vector<CallEdit> collect_event_edits(const toolcall::ToolCall& call);
std::vector<ActivityEdit> turn_edits(const ActivityTurn& turn);
std::vector<ActivityEdit> collect_lift_edits(const ActivityLift& lift);

// Result time minus call time, rounded once from whole microseconds; none without a
// result time. Negative when the result is stamped first.
std::optional<std::int64_t> tool_use_duration_ms(const ActivityToolUse& use);
std::optional<std::int64_t> duration_ms_between(const support::Timestamp& ts,
                                                const std::optional<support::Timestamp>& result_ts);

ToolResultOutcome tool_result_outcome(const support::Timestamp& ts, const model::ToolResultBlock* result,
                                      const std::optional<support::Timestamp>& result_ts);

}  // namespace rz::core::activity
