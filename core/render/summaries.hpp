// Small renderers behind the fact listings: MCP server summaries, counted command
// prefixes as an aligned table, and name-count lists on one line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rz::core::render {

using CountList = std::vector<std::pair<std::string, std::uint64_t>>;

struct McpServerSummary {
    std::string server;
    CountList tools;  // ranked by the caller
    std::uint64_t read = 0;
    std::uint64_t write = 0;
    std::uint64_t total = 0;
};

// One line per server: the name padded to the widest, read, write and total counts, and
// its first five tools (or "-").
std::vector<std::string> render_mcp_summary_text(std::span<const McpServerSummary> servers);
// Largest count first, ties by text in byte order; counts right-aligned.
std::vector<std::string> render_command_counts_text(const CountList& counts);
// "name count" pairs joined by " · "; "-" for an empty list.
std::string count_list_text(const CountList& counts);

}  // namespace rz::core::render
