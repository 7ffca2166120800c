// The repository of one working-tree file: its root found upward by ".git" or ".jj", the
// file's path inside it, the main checkout when the file sits in an agent worktree; and
// the transcripts of the project directories of that repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/support/result.hpp"

namespace rz::core::discovery {

// What stands between a repository root and the name of an agent worktree inside it.
inline constexpr std::string_view kWorktreesMarker = "/.torvane/worktrees/";

struct RepositoryFile {
    std::string project_root;   // text; the main checkout's root for a worktree file
    std::string relative_path;  // text, no leading "/"
    std::string file;           // canonical path bytes
};

enum class RepositoryLookupError : unsigned char {
    missing,       // the path does not resolve
    directory,     // the path names a directory
    outside,       // no ancestor holds ".git" or ".jj"
};

support::Result<RepositoryFile, RepositoryLookupError> find_repository(std::string_view path);

// The transcript files of the project directories under `root` that belong to
// `project_root` (all of them with `all_projects`), modified at or after `since_seconds`
// when given: directories in listing order, each one's files newest first.
std::vector<TranscriptFile> repository_transcripts(std::string_view root, std::string_view project_root,
                                                   bool all_projects, std::optional<double> since_seconds);

}  // namespace rz::core::discovery
