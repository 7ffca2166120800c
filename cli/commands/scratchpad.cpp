// The scratchpad subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_scratchpad(const Scratchpad&) {
    write_stderr_line("Error: tc-transcript scratchpad is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
