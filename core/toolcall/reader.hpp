// Typed tool-call reader: a tool name and its input JSON value become a ToolCall. The
// strict reader reports malformed input as a ToolInputError; the lenient one degrades it
// to an OtherCall carrying the error text.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/toolcall/input.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::toolcall {

// `registry` gives the span-edit readers of registered MCP tools.
InputResult<ToolCall> parse_tool_call_strict(const ToolRegistry& registry, std::string_view name, const value::Value& input);
// Never fails.
ToolCall parse_tool_call(const ToolRegistry& registry, std::string_view name, const value::Value& input);
// The same under the registry in force on this thread, for callers that hold none.
InputResult<ToolCall> parse_tool_call_strict(std::string_view name, const value::Value& input);
ToolCall parse_tool_call(std::string_view name, const value::Value& input);

// The argument text of a Codex function call (a JSON string) decoded to an object.
InputResult<value::Value> read_codex_arguments(const value::Value& input);

// The elements of a MultiEdit "edits" array as spans; Malformed "edit span" at the first
// element that is not an object with string "old_string" and "new_string".
InputResult<std::vector<EditSpan>> read_multi_edit_edits(std::span<const value::Value> elements);

// Name sets that steer the reader: canonical names whose input must be an object, and the
// names (as given) whose input may be something else.
bool is_typed_object_tool(std::string_view canonical) noexcept;
bool is_codex_string_tool(std::string_view name) noexcept;

}  // namespace rz::core::toolcall
