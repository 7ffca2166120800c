// Repository root of a working-tree file and the transcripts of its project directories.
#include "cli/commands/repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/activity/attribution.hpp"
#include "core/discovery/discovery.hpp"
#include "core/discovery/walk.hpp"

namespace rz::cli {

namespace d = core::discovery;

namespace {

std::optional<std::string> canonical_path(std::string_view path) {
    const std::string owned(path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool exists(std::string_view path) {
    struct stat st;
    return d::stat_path(path, st);
}

// The nearest ancestor of a canonical path, its parent first, holding ".git" or ".jj".
std::optional<std::string> repository_root_of(std::string_view canonical) {
    std::string_view dir = canonical;
    while (true) {
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        dir = slash == 0 ? std::string_view("/") : dir.substr(0, slash);
        const std::string base(dir);
        if (exists(d::join_path(base, ".git")) || exists(d::join_path(base, ".jj"))) return base;
        if (dir == "/") return std::nullopt;
    }
}

// One project directory's transcripts, newest first; equal times keep path order.
std::vector<TranscriptFile> project_transcripts(const std::string& directory) {
    std::vector<TranscriptFile> files = d::find_in(directory, std::nullopt, nullptr, std::nullopt);
    std::stable_sort(files.begin(), files.end(),
                     [](const TranscriptFile& a, const TranscriptFile& b) { return a.mtime > b.mtime; });
    return files;
}

}  // namespace

CliResult<RepositoryTarget> find_repository_root(std::string_view path, std::string_view usage,
                                                 std::string_view command) {
    const std::optional<std::string> canonical = canonical_path(path);
    if (!canonical) return ExitStatus{print_path_usage_error(usage, command, path, "does not exist")};
    struct stat st;
    if (::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ExitStatus{print_path_usage_error(usage, command, path, "is a directory")};
    const std::optional<std::string> root = repository_root_of(*canonical);
    if (!root) return ExitStatus{print_error(path_text(path) + " is not inside a repository (no .git or .jj ancestor)")};
    RepositoryTarget target;
    const std::size_t cut = *root == "/" ? 1 : root->size() + 1;
    target.relative_path = path_text(std::string_view(*canonical).substr(cut));
    target.project_root = path_text(*root);
    if (const std::size_t marker = target.project_root.find(core::activity::kWorktreesMarker); marker != std::string::npos)
        target.project_root.resize(marker);
    target.file = *canonical;
    return target;
}

CliResult<std::vector<TranscriptFile>> repository_transcripts(std::string_view root, std::string_view project_root,
                                                              bool all_projects, std::optional<double> since_seconds,
                                                              std::string_view usage, std::string_view command) {
    RZ_TRY(validate_directory_arg(root, "'--root'", usage, command));
    const std::string name = d::project_dir_name(project_root);
    const std::string prefix = name + "-";
    std::vector<TranscriptFile> files;
    if (auto listing = d::DirListing::open(root)) {
        while (auto entry = d::next_discovery_dir_entry(*listing)) {
            const std::string entry_name = path_text(entry->name);
            if (!all_projects && entry_name != name && !entry_name.starts_with(prefix)) continue;
            for (TranscriptFile& file : project_transcripts(d::join_path(root, entry->name))) {
                if (since_seconds && file.mtime < *since_seconds) continue;
                files.push_back(std::move(file));
            }
        }
    }
    return files;
}

}  // namespace rz::cli
