// tc-transcript scratchpad: the scratchpad directory of one session (the lookup is
// core/discovery/scratchpad), for a session id that is a UUID.
#include <unistd.h>

#include <cstdlib>

#include "cli/commands/runners.hpp"
#include "core/discovery/scratchpad.hpp"
#include "core/support/assert.hpp"
#include "core/support/regex.hpp"
#include "core/support/utf8.hpp"

namespace rz::cli {

namespace {

namespace d = core::discovery;
// Checks the session id, looks for its directory and prints the path as a single line. The lookup
// is keyed by the user id, a name derived from the current directory and the session, so the same
// id can give another result when run from elsewhere.
constexpr std::string_view kScratchpadUsage = "tc-transcript scratchpad [OPTIONS]";
constexpr std::string_view kScratchpadCommand = "tc-transcript scratchpad";

const core::support::Regex& session_uuid_pattern() {
    // Compiled on the first call and kept for the process; the language makes this initialisation
    // happen once, even with several threads.
    static const core::support::Regex pattern = [] {
        auto r = core::support::Regex::compile(
            "(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        RZ_ASSERT(r.ok(), "UUID pattern compiles");
        return std::move(r).value();
    }();
    return pattern;
}

std::string sanitized_cwd_name() {
    std::string cwd = ".";
    // Given a null buffer, getcwd allocates one that the caller must free. If it fails, the name
    // is derived from "." instead.
    if (char* raw = ::getcwd(nullptr, 0)) {
        cwd = path_text(raw);
        std::free(raw);
    }
    return d::scratchpad_project_name(cwd);
}

}  // namespace

RunStatus run_scratchpad(const Scratchpad& args) {
    if (args.session.empty())
        return RunStatus::failure(print_usage_error(kScratchpadUsage, kScratchpadCommand, "Missing option '--session'."));
    // The outer result tells whether matching ran, the inner one whether the id matched; failing
    // either rejects the id as a usage error.
    auto matched = session_uuid_pattern().is_match(args.session);
    if (!matched || !*matched)
        return RunStatus::failure(print_usage_error(
            kScratchpadUsage, kScratchpadCommand, "invalid --session " + quote_cli_value(args.session) + "; expected a UUID"));
    auto found = d::find_scratchpad_dir(d::scratchpad_roots(), static_cast<std::uint32_t>(::getuid()), sanitized_cwd_name(),
                                     args.session);
    if (!found) {
        // The message goes to stderr, so a script capturing stdout gets either a path or nothing.
        write_stderr_line("scratchpad not found for session " + args.session);
        return RunStatus::failure(kExitFailure);
    }
    CommandOutput out = open_command_output();
    if (auto stop = write_output_line(out, path_text(*found))) return RunStatus::failure(*stop);
    return finish_command_output(out);
}

}  // namespace rz::cli
