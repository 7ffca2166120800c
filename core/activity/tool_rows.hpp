// Tool-call rows: one flat row per tool use of a session with the facts listings and
// summaries need: the command and its prefixes, the MCP server, tool and access, the files
// touched, the outcome, what the user said when refusing, and the call's duration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/stats/stats.hpp"

namespace rz::core::activity {

struct ToolCallRow {
    support::Timestamp ts;
    std::string session_id;
    std::string path;
    std::optional<std::string> cwd;
    std::string tool_use_id;
    std::string tool;
    std::vector<std::string> command_prefixes;
    std::optional<std::string> command;
    std::optional<std::string> mcp_server;
    std::optional<std::string> mcp_tool;
    std::optional<std::string> mcp_access;
    std::optional<std::string> file_path;
    std::vector<std::string> file_paths;
    bool is_error = false;
    bool denied = false;
    std::optional<std::string> denial_kind;
    std::optional<std::string> user_said;
    std::optional<std::int64_t> duration_ms;
    bool operator==(const ToolCallRow&) const = default;
};

ToolCallRow tool_call_row(const ActivityToolUse& use, std::string_view session_id, std::string_view path);

// One row per tool use of the session, turns then tool uses in order.
std::vector<ToolCallRow> tool_call_rows(std::string_view session_id, std::string_view path, Events events);

// Every command prefix of every row counted (a prefix repeated in one row each time), most
// frequent first, equal counts in first-seen order.
stats::CountList count_command_prefixes(std::span<const ToolCallRow> rows);

// The rows that name a server, a tool and an access, grouped by server: "read" and
// "write" count the accesses of exactly those texts, `total` every row; tools most called
// first (ties in first-seen order). Servers by total, highest first, then by name in byte
// order.
std::vector<stats::McpServerSummary> summarize_mcp_calls(std::span<const ToolCallRow> rows);

// The rows with the `limit` longest durations, longest first, equal durations in row
// order; a row without a duration never counts.
std::vector<stats::SlowTool> slowest_tool_calls(std::span<const ToolCallRow> rows, std::size_t limit = 5);

// The statistics report folded one transcript at a time: what `stats::StatsAccumulator`
// gathers plus the slowest tool calls, which only the tool-call rows know (a transcript
// without a session id has none). Reports of consecutive runs of transcripts, built apart,
// merged in order give what one report over all of them gives.
class StatsReport {
public:
    void add_transcript(std::string_view path, Events events);
    // Adds what `later` gathered over the transcripts that follow this one's.
    void merge(StatsReport&& later);
    // The statistics with `slowest_tools` filled.
    stats::CorpusStats finish() const;

private:
    stats::StatsAccumulator stats_;
    std::vector<stats::SlowTool> slowest_;
};

}  // namespace rz::core::activity
