// The text pattern search runs over for one event (its haystack), chosen by the parts the
// searcher asked for. Its byte sizing under a budget is the snapshot service's
// (core/snapshot/records/haystack_size.hpp).
#pragma once

#include <string>

#include "core/model/entry.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::render {

struct HaystackParts {
    bool text = false;
    bool thinking = false;
    bool tools = false;
};

std::string event_haystack(const model::TranscriptEvent& event, HaystackParts parts);
// A tool-use block: its name, a space and its compact input; a tool-result block: its content.
std::string tool_haystack(const model::ContentBlock& block);
// A tool-use block's haystack appended to `out`, for a caller that keeps its room.
void append_tool_use_haystack(const model::ToolUseBlock& use, std::string& out);
// The same haystack through any writer of json_writer.hpp, for a caller that looks at it
// as it is written.
template <support::JsonOutput W>
support::WriteStatus write_tool_use_haystack(W& w, const model::ToolUseBlock& use) {
    RZ_WRITE(w.write(use.name));
    RZ_WRITE(w.write(" "));
    return value::write_json_value(w, use.input, value::RepeatedKeys::collapse, value::NumberStyle::json);
}
}  // namespace rz::core::render
