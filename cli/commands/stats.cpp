// The stats subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_stats(const Stats&) {
    write_stderr_line("Error: tc-transcript stats is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
