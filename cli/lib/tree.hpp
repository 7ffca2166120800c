// The argument tree of `tc-transcript`: sixteen subcommands declared as tables of
// arguments, and the one reader that turns a parse result into the chosen record.
#pragma once

#include <string>

#include "cli/lib/args.hpp"
#include "cli/records.hpp"
#include "core/support/result.hpp"

namespace rz::cli {

// A reading failure: the parser's kinds of usage error with its message.
struct ReadError {
    enum class Kind : std::uint8_t { missing_subcommand, invalid_subcommand, missing_argument } kind;
    std::string message;
};

// The top-level command "tc-transcript" with every subcommand (version not set).
args::Command build_cli_command();

// The record of the chosen subcommand; no command when none was chosen.
core::support::Result<Cli, ReadError> read_cli(const args::Matches& matches);
// The record of the subcommand that `matches` (of the top-level command) carries.
core::support::Result<CliCommand, ReadError> read_cli_command(const args::Matches& matches);
core::support::Result<CorrectionsCommand, ReadError> read_corrections_command(const args::Matches& matches);

bool is_cli_subcommand(std::string_view name);

}  // namespace rz::cli
