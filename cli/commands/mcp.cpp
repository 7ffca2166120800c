// The mcp subcommand: per MCP server the calls that went to it, how many read and wrote,
// and each tool's count; busiest server first, equal totals by name.
#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/render/summaries.hpp"

namespace rz::cli {

namespace {

using core::stats::McpServerSummary;

// Keeps the calls that carry a server, a tool and an access kind, and reports them per server. The
// shared fact run does the target lookup and loading and applies this predicate to the rows; the
// summary then folds the kept rows into one entry per server, which is written as a JSON object or
// as text lines. A row lacking one of the three fields is left out of the counts.
bool is_mcp_row(const ToolCallRow& row) { return row.mcp_server && row.mcp_tool && row.mcp_access; }

core::render::JsonTree server_json(const McpServerSummary& s) {
    using J = core::render::JsonTree;
    J::Object tools;
    tools.reserve(s.tools.size());
    // The tool names become the object's keys, in the order the summary lists them.
    for (const auto& [tool, count] : s.tools) tools.emplace_back(tool, J::u64(count));
    return core::render::object_from_pairs({{"server", J::string(s.server)},
                                            {"read", J::u64(s.read)},
                                            {"write", J::u64(s.write)},
                                            {"total", J::u64(s.total)},
                                            {"tools", J::object(std::move(tools))}});
}

}  // namespace

RunStatus run_mcp(const Mcp& args) {
    auto run = run_fact_command(args.paths, args.discovery, "mcp", std::nullopt, is_mcp_row);
    if (!run) return RunStatus::failure(run.error().status);
    // The summary needs all the rows, so nothing is written until it is complete.
    const std::vector<McpServerSummary> servers = core::activity::summarize_mcp_calls(run->rows);

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    if (args.json) {
        for (const McpServerSummary& s : servers)
            if (auto stop = write_json_line(output, server_json(s))) return RunStatus::failure(*stop);
    } else {
        for (const std::string& line : core::render::render_mcp_summary_text(servers))
            if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
        // The footer belongs to the text form; JSON readers get server objects alone.
        if (auto stop = write_searched_footer(output, *run)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
