// The watch subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_watch(const Watch&) {
    write_stderr_line("Error: tc-transcript watch is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
