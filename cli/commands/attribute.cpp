// The attribute subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_attribute(const Attribute&) {
    write_stderr_line("Error: tc-transcript attribute is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
