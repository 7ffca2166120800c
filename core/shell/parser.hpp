// Builds the shell command model from a command text: parses it as bash and walks the
// syntax tree into the parts of a CommandLine, including the commands nested in
// substitutions, compound headers and eval or shell -c payloads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/model.hpp"

namespace rz::core::shell {

// Never fails: a text bash would reject (or that is not UTF-8) gives a line with no parts.
// `depth` is 0 for a line taken from a tool call; payload parses run deeper.
CommandLine build_command_line(std::string_view text, unsigned depth = 0);

// The permission-style prefixes of every command of the text, in line order.
std::vector<std::string> command_prefixes_of_text(std::string_view text);

// The same for many texts at once, in parallel on the shared default thread pool (not the
// parse pool); item i belongs to texts[i].
std::vector<std::vector<std::string>> command_prefixes_of_texts(std::span<const std::string> texts);

}  // namespace rz::core::shell
