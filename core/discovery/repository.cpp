// Repository root of a working-tree file and the transcripts of its project directories.
#include "core/discovery/repository.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "core/discovery/select.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::discovery {

namespace {


std::optional<std::string> canonical_path(std::string_view path) {
    // realpath needs a terminated string, which a view does not promise.
    const std::string owned(path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// The kind of entry is not looked at, so ".git" counts as a file as well as a directory.
bool exists(std::string_view path) {
    struct stat st;
    return stat_path(path, st);
}

// The nearest ancestor of a canonical path, its parent first, holding ".git" or ".jj".
std::optional<std::string> repository_root_of(std::string_view canonical) {
    std::string_view dir = canonical;
    while (true) {
        // Each turn drops the last component before testing, so the path itself is not taken as a
        // root.
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        dir = slash == 0 ? std::string_view("/") : dir.substr(0, slash);
        const std::string base(dir);
        if (exists(join_path(base, ".git")) || exists(join_path(base, ".jj"))) return base;
        // The parent of "/" is "/" again, so without this stop the loop would not end.
        if (dir == "/") return std::nullopt;
    }
}

// One project directory's transcripts, newest first; equal times keep path order.
std::vector<TranscriptFile> project_transcripts(const std::string& directory) {
    std::vector<TranscriptFile> files = find_in(directory, std::nullopt, nullptr, std::nullopt);
    sort_newest_first(files);
    return files;
}

}  // namespace

support::Result<RepositoryFile, RepositoryLookupError> find_repository(std::string_view path) {
    const std::optional<std::string> canonical = canonical_path(path);
    if (!canonical) return RepositoryLookupError::missing;
    struct stat st;
    if (::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RepositoryLookupError::directory;
    const std::optional<std::string> root = repository_root_of(*canonical);
    if (!root) return RepositoryLookupError::outside;
    RepositoryFile target;
    // Skips the root and the slash after it: with root "/r" the cut is 3, and "/r/src/a.c" leaves
    // "src/a.c". The root "/" already ends in its slash, so its cut is 1.
    const std::size_t cut = *root == "/" ? 1 : root->size() + 1;
    // The cut is made on the raw bytes, before conversion, because replacing invalid bytes can
    // change the length.
    target.relative_path = support::utf8_lossy(std::string_view(*canonical).substr(cut));
    target.project_root = support::utf8_lossy(*root);
    // A root of "/r/.torvane/worktrees/x" is shortened to "/r". relative_path was taken from the
    // worktree's own root, so it reads the same as in the main checkout.
    if (const std::size_t marker = target.project_root.find(kWorktreesMarker); marker != std::string::npos)
        target.project_root.resize(marker);
    target.file = *canonical;
    return target;
}

std::vector<TranscriptFile> repository_transcripts(std::string_view root, std::string_view project_root,
                                                   bool all_projects, std::optional<double> since_seconds) {
    const std::string name = project_dir_name(project_root);
    // The dash admits directories below the project but not longer names: for "/w/app",
    // "-w-app-lib" matches and "-w-apple" does not. A worktree's "-w-app--torvane-worktrees-x"
    // matches as well.
    const std::string prefix = name + "-";
    std::vector<TranscriptFile> files;
    if (auto listing = DirListing::open(root)) {
        while (auto entry = next_discovery_dir_entry(*listing)) {
            const std::string entry_name = support::utf8_lossy(entry->name);
            if (!all_projects && entry_name != name && !entry_name.starts_with(prefix)) continue;
            // Names are compared as text, but the path is built from the raw entry name, so that
            // it still opens when the name is not valid UTF-8.
            for (TranscriptFile& file : project_transcripts(join_path(root, entry->name))) {
                if (since_seconds && file.mtime < *since_seconds) continue;
                files.push_back(std::move(file));
            }
        }
    }
    return files;
}

}  // namespace rz::core::discovery
