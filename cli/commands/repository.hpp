// The repository of one working-tree file (blame, attribute) and the transcripts of its
// project directories, found by core/discovery, their failures as command-line errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "cli/target/target.hpp"
#include "core/discovery/repository.hpp"

namespace rz::cli {

// Status 2 (usage error) for a path that does not resolve or is a directory, 1 when no
// ancestor holds ".git" or ".jj".
CliResult<core::discovery::RepositoryFile> find_repository_root(std::string_view path, std::string_view usage,
                                                                  std::string_view command);

// The transcript files of the project directories under `root` that belong to
// `project_root` (all of them with `all_projects`), modified at or after `since_seconds`
// when given: directories in listing order, each one's files newest first. Status 2 when
// `root` names a file. The caller loads them.
CliResult<std::vector<TranscriptFile>> repository_transcripts(std::string_view root, std::string_view project_root,
                                                              bool all_projects, std::optional<double> since_seconds,
                                                              std::string_view usage, std::string_view command);

}  // namespace rz::cli
