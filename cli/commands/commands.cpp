// The commands subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_commands(const Commands&) {
    write_stderr_line("Error: tc-transcript commands is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
