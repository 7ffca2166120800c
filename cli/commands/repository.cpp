// The repository lookups of blame and attribute with their failures as command-line errors.
#include "cli/commands/repository.hpp"

#include "core/discovery/repository.hpp"

namespace rz::cli {

namespace d = core::discovery;

// Wraps two discovery lookups so that a failure is printed here and reaches the caller as an exit
// status. The usage and command strings come from the caller, so blame and attribute each report
// errors under their own name.
CliResult<core::discovery::RepositoryFile> find_repository_root(std::string_view path, std::string_view usage,
                                                                  std::string_view command) {
    auto found = d::find_repository(path);
    if (found) return std::move(found).value();
    switch (found.error()) {
        case d::RepositoryLookupError::missing:
            return ExitStatus{print_path_usage_error(usage, command, path, "does not exist")};
        case d::RepositoryLookupError::directory:
            return ExitStatus{print_path_usage_error(usage, command, path, "is a directory")};
        // Leaves the switch for the message below, the one failure here that is not reported as a
        // usage error.
        case d::RepositoryLookupError::outside: break;
    }
    return ExitStatus{print_error(path_text(path) + " is not inside a repository (no .git or .jj ancestor)")};
}

CliResult<std::vector<TranscriptFile>> repository_transcripts(std::string_view root, std::string_view project_root,
                                                              bool all_projects, std::optional<double> since_seconds,
                                                              std::string_view usage, std::string_view command) {
    // Returns the failed check's status to the caller, so the lookup runs on a root that passed.
    RZ_TRY(validate_directory_arg(root, "'--root'", usage, command));
    return d::repository_transcripts(root, project_root, all_projects, since_seconds);
}

}  // namespace rz::cli
