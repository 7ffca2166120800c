// The show subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_show(const Show&) {
    write_stderr_line("Error: tc-transcript show is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
