// The corpus subcommand (not built yet: it reports so and fails).
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_corpus(const Corpus&) {
    write_stderr_line("Error: tc-transcript corpus is not built yet");
    return RunStatus::failure(kExitFailure);
}

}  // namespace rz::cli
