// The corrections subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_corrections(const Corrections&) {
    write_stderr_line("Error: tc-transcript corrections is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
