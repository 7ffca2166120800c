// Small renderers behind the fact listings: MCP server summaries, counted command
// prefixes as an aligned table, and name-count lists on one line.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/stats/stats.hpp"

namespace rz::core::render {

// One line per server: the name padded to the widest, read, write and total counts, and
// its first five tools (or "-").
std::vector<std::string> render_mcp_summary_text(std::span<const stats::McpServerSummary> servers);
// Largest count first, ties by text in byte order; counts right-aligned.
std::vector<std::string> render_command_counts_text(const stats::CountList& counts);
// "name count" pairs joined by " · "; "-" for an empty list.
std::string count_list_text(const stats::CountList& counts);

}  // namespace rz::core::render
