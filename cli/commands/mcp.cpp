// The mcp subcommand: per MCP server the calls that went to it, how many read and wrote,
// and each tool's count; busiest server first, equal totals by name.
#include <algorithm>
#include <unordered_map>

#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "core/render/summaries.hpp"

namespace rz::cli {

namespace {

using core::render::McpServerSummary;

bool is_mcp_row(const ToolCallRow& row) { return row.mcp_server && row.mcp_tool && row.mcp_access; }

std::vector<McpServerSummary> summarize_servers(const std::vector<ToolCallRow>& rows) {
    std::vector<McpServerSummary> servers;
    std::unordered_map<std::string_view, std::size_t> server_slot;
    // Per server: tool name → its place in that server's tool list.
    std::vector<std::unordered_map<std::string_view, std::size_t>> tool_slots;
    for (const ToolCallRow& row : rows) {
        if (!is_mcp_row(row)) continue;
        auto [it, fresh] = server_slot.try_emplace(*row.mcp_server, servers.size());
        if (fresh) {
            servers.push_back(McpServerSummary{*row.mcp_server, {}, 0, 0, 0});
            tool_slots.emplace_back();
        }
        McpServerSummary& s = servers[it->second];
        ++s.total;
        if (*row.mcp_access == "read") ++s.read;
        if (*row.mcp_access == "write") ++s.write;
        auto [tool, tool_fresh] = tool_slots[it->second].try_emplace(*row.mcp_tool, s.tools.size());
        if (tool_fresh) s.tools.emplace_back(*row.mcp_tool, 0);
        ++s.tools[tool->second].second;
    }
    for (McpServerSummary& s : servers)
        std::stable_sort(s.tools.begin(), s.tools.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::stable_sort(servers.begin(), servers.end(), [](const McpServerSummary& a, const McpServerSummary& b) {
        return a.total != b.total ? a.total > b.total : a.server < b.server;
    });
    return servers;
}

core::render::JsonTree server_json(const McpServerSummary& s) {
    using J = core::render::JsonTree;
    J::Object tools;
    tools.reserve(s.tools.size());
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
    const std::vector<McpServerSummary> servers = summarize_servers(run->rows);

    CommandOutput output = open_command_output();
    if (args.json) {
        for (const McpServerSummary& s : servers)
            if (auto stop = write_json_line(output, server_json(s))) return RunStatus::failure(*stop);
    } else {
        for (const std::string& line : core::render::render_mcp_summary_text(servers))
            if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
        if (auto stop = write_searched_footer(output, *run)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
