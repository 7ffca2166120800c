// Questions asked of one parsed command: what it runs once launchers such as sudo or
// timeout are peeled off, its permission-style prefix, its program, how its arguments
// split into options and positionals, and whether its redirects are harmless.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell/model.hpp"

namespace rz::core::shell {

inline constexpr std::array<std::string_view, 10> WRAPPER_COMMANDS = {
    "command", "doas", "env", "exec", "nice", "nohup", "sudo", "time", "timeout", "xargs"};
inline constexpr std::array<std::string_view, 18> MULTI_LEVEL_TOOLS = {
    "aws", "brew", "cargo", "docker", "gcloud", "gh", "git", "go", "jj",
    "kubectl", "npm", "npx", "pip", "pnpm", "terraform", "uv", "uvx", "yarn"};
inline constexpr std::array<std::string_view, 7> BENIGN_REDIRECTS = {
    ">&2", "2>&1", "1>&2", ">/dev/null", "1>/dev/null", "2>/dev/null", "&>/dev/null"};

// The options of a wrapper that take the next word as their value; empty for others.
std::span<const std::string_view> wrapper_value_flags(std::string_view wrapper);

// A command word's last path component: the name a launcher or the parser matches on.
std::string_view command_base_name(std::string_view word);

// The executable followed by the args; empty when the executable is empty.
std::vector<std::string> command_argv(const Command& command);

// How many leading argv elements (and words) unwrap_argv peels off the command's argv.
std::size_t unwrap_peel_count(const Command& command);

std::vector<std::string> unwrap_argv(const Command& command, const std::vector<std::string>& argv);
Command unwrap_command(const Command& command);
bool command_runs(const Command& command, std::span<const std::string> prefix);
std::optional<std::string> command_prefix(const Command& command);
std::string command_program(const Command& command);

struct SplitOptions {
    std::vector<Word> options;
    std::vector<Word> positionals;
};
SplitOptions split_command_options(const Command& command, std::span<const std::string_view> value_flags);

bool redirects_are_benign(std::span<const Redirect> redirects);
std::vector<std::string> command_line_prefixes(const CommandLine& line);

}  // namespace rz::core::shell
