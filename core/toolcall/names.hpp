// Tool-name aliases and matching: display aliases in both directions, pipe-separated tool
// specs expanded into name sets, membership by exact name, MCP suffix or registered
// behaviour, and the read/write classification of MCP tool segments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/toolcall/registry.hpp"

namespace rz::core::toolcall {

using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// Canonical built-in name of a display alias ("Task" -> "Agent"); none for other names.
std::optional<std::string_view> canonical_tool_alias(std::string_view name) noexcept;
// The further names a spec naming `canonical` also covers ("Bash" -> Execute, exec_command).
std::span<const std::string_view> tool_alias_expansions(std::string_view canonical) noexcept;

// Splits at "|" (empty parts kept), adds aliases and the tools `registry` has behaving
// like any of the names.
NameSet expand_tool_spec(const ToolRegistry& registry, std::string_view spec);
std::vector<std::string> tools_behaving_like(const ToolDefinitions& definitions, const NameSet& set);

// Exact, else by the tool part of an MCP name, else through its behaves_like in `registry`.
bool tool_name_in_set(const ToolRegistry& registry, std::string_view name, const NameSet& set);
std::optional<std::string> registered_behaves_like(const ToolRegistry& registry, std::string_view segment);
// Expands the spec and tests the name, both under `registry`.
bool match_tool_name(const ToolRegistry& registry, std::string_view name, std::string_view spec);

// The same under the registry in force on this thread, read once, for callers that hold
// no registry of their own.
NameSet expand_tool_spec(std::string_view spec);
bool tool_name_in_set(std::string_view name, const NameSet& set);
bool match_tool_name(std::string_view name, std::string_view spec);

// The server and tool parts of an MCP name `mcp__<server>__<tool>`, split at the first
// "__" after the prefix; none for other names.
struct McpNameParts {
    std::string_view server;
    std::string_view tool;
};
std::optional<McpNameParts> mcp_name_parts(std::string_view name) noexcept;
// The tool part alone.
std::optional<std::string_view> mcp_tool_segment(std::string_view name) noexcept;

// "read" or "write" for the tool part of an MCP name.
std::string_view classify_mcp_access(std::string_view segment);

}  // namespace rz::core::toolcall
