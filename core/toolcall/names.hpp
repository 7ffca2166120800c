// Tool-name aliases and matching: display aliases in both directions, pipe-separated tool
// specs expanded into name sets, membership by exact name, MCP suffix or registered
// behaviour, and the read/write classification of MCP tool segments.
#pragma once

#include <array>
#include <cstddef>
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

// The spellings under which a name belongs to a set of names, in the order they are tried:
// the name itself, then for an MCP name its tool part, then the built-in tool `registry`
// says that part behaves like. The texts live as long as the name and the registry.
struct ToolNameSpellings {
    std::array<std::string_view, 3> names;
    std::size_t count = 0;
    const std::string_view* begin() const noexcept { return names.data(); }
    const std::string_view* end() const noexcept { return names.data() + count; }
};
ToolNameSpellings tool_name_spellings(const ToolRegistry& registry, std::string_view name);

// Whether any spelling of the name is in the set.
bool tool_name_in_set(const ToolRegistry& registry, std::string_view name, const NameSet& set);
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
