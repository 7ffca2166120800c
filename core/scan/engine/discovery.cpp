// Choosing a scan's sources: named paths as given, or sources listed by the owner or the
// file system, kept by project and name filters and ordered newest first.
#include "core/scan/engine/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/discovery/select.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/source.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_sub;

namespace {

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    // Puts exactly one slash between the parts: both "/a" and "/a/" joined with "b" give "/a/b".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool contains_text(std::string_view hay, const std::optional<std::string>& needle) {
    // An absent filter accepts everything. Otherwise this is a case-sensitive substring test on
    // the text with invalid UTF-8 replaced, so odd bytes in a name cannot make it fail.
    return !needle || support::utf8_lossy(hay).find(*needle) != std::string::npos;
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The part of `path` below `base` compared component by component (empty for `base`
// itself), or none when the path lies elsewhere.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    // The root is handled apart because its slash is also the separator: removing it as an
    // ordinary prefix from "/x" would leave "x", which the test for a following slash would
    // reject.
    if (base == "/") {
        if (path.empty() || path.front() != '/') return std::nullopt;
        path.remove_prefix(1);
    } else {
        if (!path.starts_with(base)) return std::nullopt;
        path.remove_prefix(base.size());
        // A match must end at a component boundary. "/a/bc/x" starts with "/a/b", but the rest
        // "c/x" has no leading slash, so it lies elsewhere; "/a/b/x" gives "x".
        if (!path.empty() && path.front() != '/') return std::nullopt;
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // A view into the caller's path, valid only as long as that text is.
    return path;
}

// Whether a component of the entry's directory below the projects root names the project.
bool in_project(std::string_view path, std::string_view root, const std::string& project) {
    // With root "/r", project "app" and path "/r/my-app/s/f", the relative path is "my-app/s/f",
    // its directory "my-app/s", and the component "my-app" matches.
    const auto rel = below(path, root);
    if (!rel) return false;
    const auto slash = rel->rfind('/');
    // A file directly in the root has no directory below it, so it belongs to no project, whatever
    // its own name is.
    if (slash == std::string_view::npos) return false;
    std::string_view parent = rel->substr(0, slash);
    while (!parent.empty()) {
        const auto next = parent.find('/');
        const std::string_view part = parent.substr(0, next);
        // Each component is tested alone, so a project text cannot match across a slash.
        if (!part.empty() && support::utf8_lossy(part).find(project) != std::string::npos) return true;
        if (next == std::string_view::npos) break;
        parent.remove_prefix(next + 1);
    }
    return false;
}

Error invalid_timestamp() {
    return Error{"invalid discovery timestamp", ErrorKind::invalid_request};
}

}  // namespace

// Reads a decimal count of nanoseconds, with an optional sign, as seconds. Anything else, a blank
// or a fraction included, is refused. The 128-bit range keeps the result finite, as the ordering
// below requires.
Result<double> parse_discovery_mtime(std::string_view text) {
    __extension__ using u128 = unsigned __int128;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return invalid_timestamp();
    // The range of a signed 128-bit integer, whose negative side reaches one further than its
    // positive side.
    const u128 limit = (u128{1} << 127) - (negative ? 0 : 1);
    u128 magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid_timestamp();
        const auto digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before it can happen. With a limit of 127, magnitude 12 and digit 7
        // compare 12 with 120 / 10 = 12 and pass; digit 8 compares 12 with 119 / 10 = 11 and is
        // refused.
        if (magnitude > (limit - digit) / 10) return invalid_timestamp();
        magnitude = magnitude * 10 + digit;
    }
    const u128 billion = 1'000'000'000;
    // Whole seconds and the remainder are converted apart, so less precision is lost than by
    // converting the full nanosecond count: 1500000000 gives 1 + 0.5 = 1.5.
    const double seconds = static_cast<double>(magnitude / billion) + static_cast<double>(magnitude % billion) * 1e-9;
    return negative ? -seconds : seconds;
}

Result<std::vector<DiscoveredSource>> OwnerDiscoverer::discover(const DiscoveryScope& scope,
                                                                        ScanBudget& budget) {
    using value::Value;
    std::vector<Value> root_texts;
    root_texts.reserve(scope.roots.size());
    for (const auto& r : scope.roots) root_texts.push_back(Value::string(support::utf8_lossy(r)));
    // The request members hold only a pointer to this array, so it is a named local and not a
    // temporary.
    const Value roots = Value::array(std::move(root_texts));
    // Entries counted earlier, such as project directories, reduce the room: with a limit of 1000
    // and 3 counted, 997 may be listed. At or past the limit it is 0.
    const std::uint64_t room = saturating_sub(budget.limits.max_discovery_entries, budget.counts.discovery_entries);
    snapshot_service::DiscoverMembers asked;
    asked.limits = scan_request_limits(client_);
    asked.limits.max_items = room;
    asked.limits.max_sources = room;
    asked.operation = "discover";
    asked.roots = &roots;
    // Aliases are listed as the walk meets them, and no directory link is followed.
    asked.preserve_aliases = true;
    asked.follow_links = false;
    const snapshot_service::DiscoverRequest request(std::move(asked));

    std::vector<DiscoveredSource> out;
    // Empty for the first request; afterwards it holds the cursor of the page to continue from.
    std::optional<std::string> resumed;
    for (;;) {
        // A page's resume carries no limits: it runs on those the discovery was started with.
        Result<snapshot_service::ServedReply> sent =
            resumed ? exchange_scan_request(client_, snapshot_service::ResumeRequest("", *resumed), std::nullopt)
                    : exchange_scan_request(client_, request);
        // From here every way out of the loop body, errors included, gives the reply back and
        // releases its checkpoint unless the guard is disarmed.
        ScanReplyGuard guard(client_, RZ_TRY(std::move(sent)));
        const snapshot_service::ServedReply& served = guard.served();
        // A reply without a discovery page is a failure.
        const auto* page = served.data.get<snapshot_service::DiscoveredData>();
        if (page == nullptr) return read_scan_response(served);
        for (const snapshot_service::DiscoveryEntryRecord& entry : page->entries) {
            // A name that is not UTF-8 is opened by its bytes, not by its replaced text.
            const std::string& walked = entry.raw_path.empty() ? entry.path : entry.raw_path;
            // Entries are matched against the resolved root but reported under the root as
            // written. With root "/link" resolving to "/data/s", the entry "/data/s/p/f" becomes
            // "/link/p/f".
            const auto rest = below(walked, scope.canonical_root);
            if (!rest) return Error{"discovered path outside scan root", ErrorKind::invalid_request};
            // An empty rest means the root is itself the source; joining would add a trailing
            // slash to it.
            std::string written = rest->empty() ? scope.root : join(scope.root, *rest);
            const double at = RZ_TRY(parse_discovery_mtime(entry.mtime_ns));
            out.push_back(DiscoveredSource{std::move(written), at});
        }
        if (served.cursor) {
            // The next request needs this page's continuation, so the guard must not give it back.
            // The cursor is copied before the guard, and the reply with it, ends.
            guard.disarm();
            resumed = *served.cursor;
            continue;
        }
        // Reached only on the last page. An incomplete listing is an error and the sources
        // gathered so far are dropped, because choosing the newest from part of them could give a
        // wrong choice.
        if (served.status == "incomplete") return scan_stop_error(budget, ScanStopReason::discovery_entries);
        if (served.status != "ok") return read_scan_response(served);
        return out;
    }
}

Result<std::vector<DiscoveredSource>> FileSystemDiscoverer::discover(const DiscoveryScope& scope,
                                                                             ScanBudget& budget) {
    std::vector<DiscoveredSource> out;
    for (const auto& root : scope.roots) {
        RZ_TRY(budget.check_live());
        const auto files = core::discovery::collect_transcript_files(root, std::nullopt, std::nullopt);
        // The count runs over all the roots: with a limit of 100, roots of 60 and 50 files stop at
        // the second, at 110.
        budget.counts.discovery_entries = saturating_add(budget.counts.discovery_entries, files.size());
        if (budget.counts.discovery_entries > budget.limits.max_discovery_entries)
            return scan_stop_error(budget, ScanStopReason::discovery_entries);
        for (const auto& f : files) out.push_back(DiscoveredSource{f.path, f.mtime});
    }
    return out;
}

void order_discovered_sources(std::vector<DiscoveredSource>& sources) {
    std::stable_sort(sources.begin(), sources.end(), [](const DiscoveredSource& a, const DiscoveredSource& b) {
        // A NaN would compare as neither before nor after anything, which breaks the strict order
        // that sorting relies on.
        RZ_ASSERT(std::isfinite(a.discovered_at) && std::isfinite(b.discovered_at), "finite discovery timestamp");
        if (a.discovered_at != b.discovered_at) return a.discovered_at > b.discovered_at;
        // Equal times fall back to the path, so the result does not depend on listing order: b at
        // 5, c at 9 and a at 5 become c, a, b.
        return a.path < b.path;
    });
}

Result<DiscoveredSources> discover_scan_sources(ScanBudget& budget, const ScanSourceSelection& sel,
                                                        SourceDiscoverer& discoverer) {
    // Named paths skip discovery, the filters, the ordering and the selection's limit; only the
    // budget's room for sources bounds them. With 10 allowed and 8 counted, two paths pass and
    // three stop the scan.
    if (!sel.paths.empty()) {
        if (sel.paths.size() > saturating_sub(budget.limits.max_sources, budget.counts.sources))
            return scan_stop_error(budget, ScanStopReason::sources);
        return DiscoveredSources{sel.paths, sel.paths.size()};
    }
    // Given no buffer, realpath allocates the result, so it is copied into the scope and freed at
    // once, before any later return.
    char* real = ::realpath(sel.root.c_str(), nullptr);
    if (real == nullptr) return os_error(errno);
    DiscoveryScope scope;
    scope.root = sel.root;
    scope.canonical_root = real;
    std::free(real);
    std::vector<std::string>& roots = scope.roots;
    if (!sel.project) {
        roots.push_back(sel.root);
    } else {
        DIR* dir = ::opendir(sel.root.c_str());
        if (dir == nullptr) return os_error(errno);
        std::vector<std::string> names;
        // The names are gathered first so the directory is closed before the loop below, which has
        // several early returns.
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
            if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
            // As lstat does not follow links, a link to a directory is skipped here, in line with
            // the owner's walk, which follows none either.
            if (!S_ISDIR(st.st_mode) || !contains_text(name, sel.project)) continue;
            budget.counts.discovery_entries += 1;
            if (budget.counts.discovery_entries >= budget.limits.max_discovery_entries)
                return scan_stop_error(budget, ScanStopReason::discovery_entries);
            roots.push_back(path);
        }
        // No project directory matched: the answer is an empty selection, not an error, and the
        // discoverer is not asked.
        if (roots.empty()) return DiscoveredSources{};
    }
    auto found = RZ_TRY(discoverer.discover(scope, budget));
    std::vector<DiscoveredSource> kept;
    for (auto& s : found) {
        // Only the file's own name is tested here, so a match in one of its directories does not
        // count.
        if (!contains_text(file_name(s.path), sel.contains)) continue;
        if (sel.project && !in_project(s.path, sel.root, *sel.project)) continue;
        kept.push_back(std::move(s));
    }
    // Ordered before the cut below, so that a limit keeps the newest sources.
    order_discovered_sources(kept);
    DiscoveredSources out;
    out.total = kept.size();
    // The total counts what passed the filters, before the cut: 12 kept with a limit of 5 give 5
    // paths and a total of 12. The minimum is taken in 64 bits, so a huge limit is reduced before
    // the cast.
    const std::size_t n = sel.all ? kept.size() : static_cast<std::size_t>(std::min<std::uint64_t>(sel.limit, kept.size()));
    for (std::size_t i = 0; i < n; ++i) out.paths.push_back(std::move(kept[i].path));
    return out;
}

}  // namespace rz::core::scan
