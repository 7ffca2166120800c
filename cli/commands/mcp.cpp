// The mcp subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_mcp(const Mcp&) {
    write_stderr_line("Error: tc-transcript mcp is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
