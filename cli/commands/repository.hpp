// The repository of one working-tree file (blame, attribute): its root found upward by
// ".git" or ".jj", the file's path inside it, the main checkout when the file sits in an
// agent worktree; and the transcripts of the project directories of that repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "cli/target/target.hpp"

namespace rz::cli {

struct RepositoryTarget {
    std::string project_root;   // text; the main checkout's root for a worktree file
    std::string relative_path;  // text, no leading "/"
    std::string file;           // canonical path bytes
};

// Status 2 (usage error) for a path that does not resolve or is a directory, 1 when no
// ancestor holds ".git" or ".jj".
CliResult<RepositoryTarget> find_repository_root(std::string_view path, std::string_view usage,
                                                 std::string_view command);

// The transcript files of the project directories under `root` that belong to
// `project_root` (all of them with `all_projects`), modified at or after `since_seconds`
// when given: directories in listing order, each one's files newest first. Status 2 when
// `root` names a file. The caller loads them.
CliResult<std::vector<TranscriptFile>> repository_transcripts(std::string_view root, std::string_view project_root,
                                                              bool all_projects, std::optional<double> since_seconds,
                                                              std::string_view usage, std::string_view command);

}  // namespace rz::cli
