// The grep subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_grep(const Grep&) {
    write_stderr_line("Error: tc-transcript grep is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
