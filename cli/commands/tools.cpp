// The tools subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_tools(const Tools&) {
    write_stderr_line("Error: tc-transcript tools is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
