// Questions asked of a whole parsed line, which the Python views and the command line
// both ask: its first and final top-level parts, the operator vocabulary read back from
// text, the one-pair dequoting of a word, and the predicates over every part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/shell/model.hpp"

namespace rz::core::shell {

// The first (head) or the last (primary) part whose nesting is 0; null when every part is
// nested or there are none.
const Part* head_part(const CommandLine& line);
const Part* primary_part(const CommandLine& line);

// The operator whose text `chain_op_text` gives; none for any other text.
std::optional<ChainOp> read_chain_op(std::string_view text);

// The text without one enclosing pair of double or single quotes; unchanged otherwise.
// Nothing inside is unescaped.
std::string_view dequote(std::string_view text);

// The command as a word list: the executable and its arguments joined by single spaces,
// or its source text when nothing parsed.
std::string command_text(const Command& command);

// Some part has a redirect or is followed by a pipe.
bool line_uses_redirect(const CommandLine& line);
// Some part that parsed to an executable has `token` as its executable or an argument.
bool line_contains_token(const CommandLine& line, std::string_view token);
// Some part has `name` as an argument.
bool line_has_subcommand(const CommandLine& line, std::string_view name);

}  // namespace rz::core::shell
