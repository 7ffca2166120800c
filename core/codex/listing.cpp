// The listing of transcripts and rollouts with their sizes, and its order.
#include "core/codex/listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/codex/session_discovery.hpp"
#include "core/discovery/path.hpp"
#include "core/discovery/select.hpp"
#include "core/discovery/walk.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::codex {

namespace d = discovery;

// The first file that cannot be read by stat ends the listing with its path and errno; rows
// gathered so far are dropped. The mtime comes from the collecting step, the size from the stat
// here.
support::Result<std::vector<ListedFile>, ListingFault> list_transcripts(std::string_view root,
                                                                         std::optional<std::string_view> project,
                                                                         std::optional<std::string_view> contains) {
    std::vector<ListedFile> rows;
    auto files = d::collect_transcript_files(root, project, contains);
    rows.reserve(files.size());
    for (auto& f : files) {
        struct stat st {};
        if (!d::stat_path(f.path, st)) return ListingFault{std::move(f.path), errno};
        ListedFile row;
        row.path = std::move(f.path);
        row.mtime = f.mtime;
        row.size = static_cast<std::uint64_t>(st.st_size);
        rows.push_back(std::move(row));
    }
    return rows;
}

support::Result<std::vector<ListedFile>, ListingFault> list_rollouts(std::string_view root,
                                                                      std::optional<std::string_view> contains) {
    std::vector<ListedFile> rows;
    for (auto& rollout : discover_rollouts(root)) {
        // An empty filter lets every rollout through. Filtering comes before the stat, so a file
        // that is filtered out cannot fail the listing.
        if (contains && !contains->empty()) {
            auto name = d::file_name(rollout.path);
            // Matches against the file name alone, not its directories, after a lossy conversion
            // to UTF-8. With a filter set, a path without a file name is skipped.
            if (!name || support::utf8_lossy(*name).find(*contains) == std::string::npos) continue;
        }
        struct stat st {};
        if (!d::stat_path(rollout.path, st)) return ListingFault{std::move(rollout.path), errno};
        ListedFile row;
        row.path = std::move(rollout.path);
        row.mtime = d::mtime_seconds(st);
        row.size = static_cast<std::uint64_t>(st.st_size);
        row.codex = true;
        row.session_id = std::move(rollout.id);
        row.compressed = rollout.compressed;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::size_t keep_newest_listed(std::vector<ListedFile>& files, std::optional<std::uint64_t> cap) {
    // A NaN would break the strict ordering that the sort requires.
    for (const auto& r : files) RZ_ASSERT(std::isfinite(r.mtime), "mtimes are finite");
    std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
        // Newest first; equal mtimes fall back to path order, which keeps the cut below
        // repeatable.
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        return d::compare_paths_by_components(a.path, b.path) < 0;
    });
    // Taken before the cut: 5 files with a cap of 2 leave 2 rows and return 5. No cap keeps all
    // rows, and a cap of 0 keeps none.
    const std::size_t total = files.size();
    if (cap && *cap < files.size()) files.resize(static_cast<std::size_t>(*cap));
    return total;
}

}  // namespace rz::core::codex
