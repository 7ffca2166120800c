// The blame subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_blame(const Blame&) {
    write_stderr_line("Error: tc-transcript blame is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
