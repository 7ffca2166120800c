// The permissions subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_permissions(const Permissions&) {
    write_stderr_line("Error: tc-transcript permissions is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
