// Rows of the tool uses of a lifted session.
#include "core/activity/tool_rows.hpp"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "core/shell/parser.hpp"
#include "core/agent_texts/agent_texts.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::activity {

// Flattens lifted tool uses into rows that own their texts, then derives the summaries from the
// rows alone. A transcript is lifted, each use becomes a row, and the counting and ranking
// functions read those rows without going back to the events. StatsReport runs that chain for one
// transcript at a time and keeps just the slow calls, so the rows can be dropped before the next
// transcript is added.
ToolCallRow tool_call_row(const ActivityToolUse& use, std::string_view session_id, std::string_view path) {
    ToolCallRow row;
    row.ts = use.ts;
    row.session_id = session_id;
    row.path = path;
    if (use.cwd) row.cwd = std::string(*use.cwd);
    row.tool_use_id = use.tool_use_id;
    row.tool = toolcall::tool_call_name(use.call);
    // The three MCP fields are set together or stay unset together; a tool name that does not
    // split into parts leaves them empty.
    if (auto mcp = toolcall::mcp_name_parts(row.tool)) {
        row.mcp_server = std::string(mcp->server);
        row.mcp_tool = std::string(mcp->tool);
        row.mcp_access = std::string(toolcall::classify_mcp_access(mcp->tool));
    }
    if (const auto* bash = std::get_if<toolcall::BashCall>(&use.call)) {
        row.command = bash->command;
        row.command_prefixes = shell::command_prefixes_of_text(bash->command);
    }
    const ToolResultOutcome outcome = tool_result_outcome(use.ts, use.result, use.result_ts);
    row.duration_ms = outcome.duration_ms;
    row.is_error = outcome.is_error;
    row.denied = outcome.user_rejected;
    if (use.result) {
        // The content is read for the user's words only after a refusal. The denial kind is kept
        // whatever it is, so a row may have a kind while `denied` is false.
        if (row.denied) row.user_said = agent_texts::extract_user_said(use.result->content);
        row.denial_kind = use.result->denial_kind;
    }
    for (std::string_view file : toolcall::call_file_paths(use.call)) row.file_paths.emplace_back(file);
    // `file_path` repeats the first entry of the list, and stays unset when the call names no
    // file.
    if (!row.file_paths.empty()) row.file_path = row.file_paths.front();
    return row;
}

std::vector<ToolCallRow> tool_call_rows(std::string_view session_id, std::string_view path, Events events) {
    const ActivityLift lift = lift_turns(events, std::string(session_id));
    std::vector<ToolCallRow> rows;
    for (const ActivityTurn& turn : lift.turns)
        for (const ActivityToolUse& use : turn.tool_uses) rows.push_back(tool_call_row(use, session_id, path));
    return rows;
}

stats::CountList count_command_prefixes(std::span<const ToolCallRow> rows) {
    stats::NameCounter counter;
    for (const ToolCallRow& row : rows)
        for (const std::string& prefix : row.command_prefixes) counter.count_name(prefix);
    return counter.counts_by_frequency();
}

std::vector<stats::McpServerSummary> summarize_mcp_calls(std::span<const ToolCallRow> rows) {
    struct Server {
        stats::NameCounter tools;
        stats::McpServerSummary summary;
    };
    std::vector<Server> servers;
    // The keys view server names inside `rows`, which outlive the map. The values are positions
    // and not pointers, because growing `servers` may move its elements.
    std::unordered_map<std::string_view, std::size_t> index;
    for (const ToolCallRow& row : rows) {
        if (!row.mcp_server || !row.mcp_tool || !row.mcp_access) continue;
        auto [it, fresh] = index.try_emplace(*row.mcp_server, servers.size());
        if (fresh) {
            servers.emplace_back();
            servers.back().summary.server = *row.mcp_server;
        }
        Server& server = servers[it->second];
        server.tools.count_name(*row.mcp_tool);
        // An access with any other text raises the total alone, so read and write need not add up
        // to it: "read", "read" and a third text give 2, 0 and 3.
        if (*row.mcp_access == "read") ++server.summary.read;
        else if (*row.mcp_access == "write") ++server.summary.write;
        ++server.summary.total;
    }
    std::vector<stats::McpServerSummary> out;
    out.reserve(servers.size());
    for (Server& server : servers) {
        // The tool counts are turned into a list only here, once all rows are counted.
        server.summary.tools = server.tools.counts_by_frequency();
        out.push_back(std::move(server.summary));
    }
    std::stable_sort(out.begin(), out.end(), [](const stats::McpServerSummary& a, const stats::McpServerSummary& b) {
        // Server names are unique in this list, so comparing them settles every tie in the totals.
        if (a.total != b.total) return a.total > b.total;
        return a.server < b.server;
    });
    return out;
}

std::vector<stats::SlowTool> slowest_tool_calls(std::span<const ToolCallRow> rows, std::size_t limit) {
    std::vector<stats::SlowTool> timed;
    for (const ToolCallRow& row : rows)
        if (row.duration_ms) timed.push_back({row.tool, *row.duration_ms, row.is_error});
    std::vector<stats::SlowTool> kept;
    // Starting from an empty list lets one batch be ranked by the same helper that maintains the
    // running list in StatsReport.
    stats::keep_slowest_tools(kept, timed, limit);
    return kept;
}

void StatsReport::add_transcript(std::string_view path, Events events) {
    stats_.add_transcript(events);
    // Cutting each transcript down to its own five slowest first loses nothing for an overall
    // five: a call beaten by five others in its transcript is beaten by the same five overall.
    if (const std::optional<std::string> session_id = model::first_session_id(events))
        stats::keep_slowest_tools(slowest_, slowest_tool_calls(tool_call_rows(*session_id, path, events)));
}

void StatsReport::merge(StatsReport&& later) {
    stats_.merge(std::move(later.stats_));
    // This report's calls are the existing list and the later ones are added to it, so merges must
    // follow transcript order for equal durations to rank as in a single report.
    stats::keep_slowest_tools(slowest_, later.slowest_);
}

stats::CorpusStats StatsReport::finish() const {
    // Fills a separate result and leaves the report unchanged, so more transcripts can be added
    // afterwards.
    stats::CorpusStats stats = stats_.finish();
    stats.slowest_tools = slowest_;
    return stats;
}

}  // namespace rz::core::activity
