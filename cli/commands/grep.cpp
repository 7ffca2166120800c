// The grep subcommand: its arguments are parsed in full, but the bounded scan it needs is
// not part of this build, so it says so and fails.
#include "cli/commands/runners.hpp"

namespace rz::cli {

RunStatus run_grep(const Grep&) {
    return RunStatus::failure(print_error("tc-transcript grep is not available yet: this build has no scan engine"));
}

}  // namespace rz::cli
