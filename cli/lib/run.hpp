// One run of `tc-transcript`: build the argument tree, parse, report help, version and
// usage errors, read the chosen subcommand's record and call its runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/records.hpp"

namespace rz::cli {

// The argument vector (program path first, each element the operating system's bytes)
// and the version text; returns the exit status. Never ends the process.
std::int32_t run_cli(std::vector<std::string> args, std::string version);

// The version recorded by the first run of the process; a broken invariant before one.
const std::string& cli_version();

// Calls the runner of the chosen variant; its exit status.
std::int32_t dispatch_command(const CliCommand& command);

}  // namespace rz::cli
