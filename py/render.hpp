// The rendering module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `render_tool_call(name, input_json, turn_chars, tool_chars)`,
// `render_tool_call_view(call, turn_chars, tool_chars)`,
// `render_turn_from_events(prompt, events, turn_chars, tool_chars, tool_results)`,
// `render_compact_lines(raw, width, thinking, uuids)`, `render_haystacks(raw, wheres)`,
// `render_stats(raws)`.
const NativeFunction* render_tool_call_def();
const NativeFunction* render_tool_call_view_def();
const NativeFunction* render_turn_from_events_def();
const NativeFunction* render_compact_lines_def();
const NativeFunction* render_haystacks_def();
const NativeFunction* render_stats_def();

}  // namespace rz::py
