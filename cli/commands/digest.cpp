// The digest subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_digest(const Digest&) {
    write_stderr_line("Error: tc-transcript digest is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
