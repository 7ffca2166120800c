/*
 * Turns a source selection into the list of paths to scan. Named paths are returned as given,
 * after a check against the remaining source budget. Otherwise the root, or those of its direct
 * subdirectories that match the project, goes to the discoverer, and what it finds is filtered by
 * file name, ordered and cut to the limit. Project directories and discovered files are charged to
 * the same discovery-entry count, and a stop or an error returns no partial list.
 */
#include "core/scan/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/discovery/select.hpp"
#include "core/scan/source.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::scan {

namespace {

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// An unset needle matches everything, and so does an empty one, as find then returns 0.
bool contains_text(std::string_view hay, const std::optional<std::string>& needle) {
    return !needle || support::utf8_lossy(hay).find(*needle) != std::string::npos;
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SnapshotResult<std::vector<DiscoveredSource>> FileSystemDiscoverer::discover(const std::vector<std::string>& roots,
                                                                             ScanBudget& budget) {
    std::vector<DiscoveredSource> out;
    for (const auto& root : roots) {
        RZ_TRY(budget.check_live());
        const auto files = core::discovery::collect_transcript_files(root, std::nullopt, std::nullopt);
        // Charged after the root has been listed. With a limit of 100, roots of 60 and 40 files
        // pass, while 60 and 41 stop the scan.
        budget.counts.discovery_entries = sat_add(budget.counts.discovery_entries, files.size());
        if (budget.counts.discovery_entries > budget.limits.max_discovery_entries)
            return scan_stop_error(budget, ScanStopReason::discovery_entries);
        for (const auto& f : files) out.push_back(DiscoveredSource{f.path, f.mtime});
    }
    return out;
}

void order_discovered_sources(std::vector<DiscoveredSource>& sources) {
    std::stable_sort(sources.begin(), sources.end(), [](const DiscoveredSource& a, const DiscoveredSource& b) {
        // A NaN would compare false both ways and break the strict ordering that the sort
        // requires.
        RZ_ASSERT(std::isfinite(a.discovered_at) && std::isfinite(b.discovered_at), "finite discovery timestamp");
        if (a.discovered_at != b.discovered_at) return a.discovered_at > b.discovered_at;
        return a.path < b.path;
    });
}

SnapshotResult<DiscoveredSources> discover_scan_sources(ScanBudget& budget, const ScanSourceSelection& sel,
                                                        SourceDiscoverer& discoverer) {
    if (!sel.paths.empty()) {
        // With a limit of 10 and 4 sources already counted, 6 paths pass and 7 stop. The count
        // itself is not raised here.
        if (sel.paths.size() > sat_sub(budget.limits.max_sources, budget.counts.sources))
            return scan_stop_error(budget, ScanStopReason::sources);
        return DiscoveredSources{sel.paths, sel.paths.size()};
    }
    char* real = ::realpath(sel.root.c_str(), nullptr);
    // A root that cannot be resolved, such as a missing one, fails here before the discoverer is
    // called.
    if (real == nullptr) return os_error(errno);
    const std::string canonical(real);
    std::free(real);
    std::vector<std::string> roots;
    if (!sel.project) {
        roots.push_back(sel.root);
    } else {
        DIR* dir = ::opendir(sel.root.c_str());
        if (dir == nullptr) return os_error(errno);
        // The names are copied and the directory closed before the loop below, whose early returns
        // would otherwise leak the handle.
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
        for (const auto& name : names) {
            if (auto live = budget.check_live(); !live.ok()) return std::move(live).error();
            struct stat st {};
            const std::string path = join(sel.root, name);
            // lstat does not follow links, so a symbolic link to a directory is skipped by the
            // next test. A failure ends the whole discovery, even for a name the project filter
            // would drop.
            if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
            if (!S_ISDIR(st.st_mode) || !contains_text(name, sel.project)) continue;
            budget.counts.discovery_entries += 1;
            if (budget.counts.discovery_entries >= budget.limits.max_discovery_entries)
                return scan_stop_error(budget, ScanStopReason::discovery_entries);
            roots.push_back(path);
        }
        // No matching project is an empty result, not an error.
        if (roots.empty()) return DiscoveredSources{};
    }
    auto found = RZ_TRY(discoverer.discover(roots, budget));
    std::vector<DiscoveredSource> kept;
    for (auto& s : found) {
        // Only the last path component is tested, so a match in a directory name does not count.
        if (!contains_text(file_name(s.path), sel.contains)) continue;
        kept.push_back(std::move(s));
    }
    order_discovered_sources(kept);
    DiscoveredSources out;
    // Taken after the filter but before the cut: 120 matches with a limit of 50 give a total of
    // 120 and 50 paths.
    out.total = kept.size();
    // The minimum is taken in 64 bits and never exceeds kept.size(), so the cast loses nothing.
    const std::size_t n = sel.all ? kept.size() : static_cast<std::size_t>(std::min<std::uint64_t>(sel.limit, kept.size()));
    for (std::size_t i = 0; i < n; ++i) out.paths.push_back(std::move(kept[i].path));
    return out;
}

}  // namespace rz::core::scan
