// The list subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_list(const List&) {
    write_stderr_line("Error: tc-transcript list is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
