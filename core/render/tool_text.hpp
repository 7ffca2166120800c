// The plain text of what an agent did in a turn: each tool call as a short text and the
// whole turn (prompt, assistant text, calls, optionally their results, answers to
// questions and queued notifications) as lines. Tool characters bound the call texts;
// turn characters bound everything else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::render {

struct Budgets {
    std::uint64_t turn_chars = 0;
    std::uint64_t tool_chars = 0;
};

std::string render_tool_call_text(const toolcall::ToolCall& call, const Budgets& budgets);

// The text's lines (Python's splitlines, CR LF one boundary), each behind the prefix; the
// empty text gives the prefix alone, its trailing white space removed.
std::vector<std::string> prefix_lines(std::string_view prefix, std::string_view text);

// "- " lines of the old text and "+ " lines of the new one, each cut to `limit` first.
std::vector<std::string> diff_lines(std::string_view old, std::string_view new_, std::uint64_t limit);

// The header, then "> " lines of the content cut to `limit` unless it is only white space.
std::vector<std::string> tool_result_lines(std::string_view header, std::string_view content, std::uint64_t limit);

// The turn's lines joined with "\n". `calls` holds the typed call of every tool-use block
// of the turn's assistant entries, in block order.
std::string render_turn_text(std::string_view prompt, std::span<const model::TranscriptEvent> events,
                             std::span<const toolcall::ToolCall* const> calls, const Budgets& budgets,
                             bool tool_results);

}  // namespace rz::core::render
