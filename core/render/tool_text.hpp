// The plain-text view of what an agent did: one tool call as a short text, and a whole
// turn (prompt, assistant text, calls, and on request their results) as lines. Tool
// characters bound the call texts, turn characters everything else.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/visible_text.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::render {

struct Budgets {
    std::size_t turn_chars = 0;
    std::size_t tool_chars = 0;
};

// One projected turn of the snapshot service, borrowed from the projection: its prompt,
// its events and the typed calls of its tool-use blocks in block order.
struct ViewTurn {
    std::string_view prompt;
    std::span<const model::TranscriptEvent* const> events;
    std::span<const toolcall::ToolCall* const> calls;
};

// In the visible form every text of the call is escaped and the budget counts the escapes.
std::string render_tool_call_text(const toolcall::ToolCall& call, const Budgets& budgets,
                                  support::ControlForm form = support::ControlForm::raw);

// Lines of the text cut where Python's str.splitlines cuts (CR LF is one boundary), each
// after the prefix; the empty text gives the prefix alone with its trailing space removed.
std::vector<std::string> prefix_lines(std::string_view prefix, std::string_view text);
// "- " lines of the old text and "+ " lines of the new, each cut to the limit first.
std::vector<std::string> diff_lines(std::string_view old_text, std::string_view new_text, std::size_t limit,
                                    support::ControlForm form = support::ControlForm::raw);
// The header, then "> " lines of the content cut to the limit unless it is blank.
std::vector<std::string> tool_result_lines(std::string_view header, std::string_view content, std::size_t limit);

// `calls` holds the typed call of every tool-use block of the events' assistant entries,
// in order; a missing one is a broken invariant.
std::string render_turn_text(std::string_view prompt, std::span<const model::TranscriptEvent* const> events,
                             std::span<const toolcall::ToolCall* const> calls, const Budgets& budgets,
                             bool tool_results);
std::string render_turn_text(std::string_view prompt, std::span<const model::TranscriptEvent> events,
                             std::span<const toolcall::ToolCall* const> calls, const Budgets& budgets,
                             bool tool_results);
std::string render_view_turn_text(const ViewTurn& turn, const Budgets& budgets, bool tool_results);

}  // namespace rz::core::render
