// The slice subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_slice(const Slice&) {
    write_stderr_line("Error: tc-transcript slice is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
