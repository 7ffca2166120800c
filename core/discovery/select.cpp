// Transcript selection: the project-directory filter, newest-first order, since and cap.
#include "core/discovery/select.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/support/assert.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::discovery {

std::optional<std::string> default_projects_root() {
    std::optional<std::string> home = support::home_directory();
    // Without a home directory there is no default. Otherwise the path is just composed, and
    // nothing here checks that it exists.
    if (!home) return std::nullopt;
    return join_path(join_path(*home, ".torvane"), "projects");
}

void sort_newest_first(std::vector<TranscriptFile>& files) {
    // A NaN would break the strict ordering that the sort below requires of its comparison.
    for (const auto& f : files) RZ_ASSERT(std::isfinite(f.mtime), "mtimes are finite");
    // Stability matters: files with equal times keep the order they came in, which after find_in
    // is path order.
    std::stable_sort(files.begin(), files.end(),
                     [](const TranscriptFile& a, const TranscriptFile& b) { return a.mtime > b.mtime; });
}

namespace {

// The next entry of the root's listing that is a directory of its own (links not
// followed) whose name holds `project`.
std::optional<std::string> next_project_dir(DirListing& listing, std::string_view root, std::string_view project) {
    while (auto entry = next_discovery_dir_entry(listing)) {
        auto type = entry_type(listing, *entry);
        // An entry whose type cannot be told is skipped like one that is not a directory.
        if (!type || *type != EntryType::directory) continue;
        // The match is a substring test on the name as text, so an empty project accepts every
        // directory.
        if (support::utf8_lossy(entry->name).find(project) == std::string::npos) continue;
        return join_path(root, entry->name);
    }
    return std::nullopt;
}

}  // namespace

std::vector<TranscriptFile> collect_transcript_files(std::string_view root, std::optional<std::string_view> project,
                                                     std::optional<std::string_view> contains) {
    std::vector<TranscriptFile> files;
    if (!project) {
        files = find_in(root, contains, nullptr, std::nullopt);
    } else if (auto listing = DirListing::open(root)) {
        while (auto dir = next_project_dir(*listing, root, *project)) {
            // No limit is passed, because find_in would cut by path order before the newest files
            // are known.
            auto found = find_in(*dir, contains, nullptr, std::nullopt);
            files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        }
    }
    // Sorts the merged list, so files of different projects mix by time. On equal times, the
    // directory listed earlier comes first.
    sort_newest_first(files);
    return files;
}

SelectedTranscripts select_transcripts(const TranscriptSelection& selection) {
    SelectedTranscripts out;
    std::optional<std::string_view> project, contains;
    if (selection.project) project = *selection.project;
    if (selection.contains) contains = *selection.contains;
    out.files = collect_transcript_files(selection.root, project, contains);
    // A file exactly at the since time is kept.
    if (selection.since)
        std::erase_if(out.files, [&](const TranscriptFile& f) { return f.mtime < *selection.since; });
    // Counted after the since filter but before the cap, so the caller can tell how much was cut:
    // 120 matches with a cap of 50 give 120 candidates and 50 files.
    out.candidates = out.files.size();
    // The files are already newest first, so the cap drops the oldest.
    if (selection.cap && *selection.cap < out.files.size()) out.files.resize(static_cast<std::size_t>(*selection.cap));
    return out;
}

}  // namespace rz::core::discovery
