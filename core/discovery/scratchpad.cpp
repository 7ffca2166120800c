// Scratchpad lookup: the temporary roots, the per-user directory and the newest match.
#include "core/discovery/scratchpad.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/discovery/path.hpp"
#include "core/discovery/walk.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::discovery {

namespace {

// The scratchpad path of a project directory, with its modification time when it is a
// directory (following links).
std::optional<struct timespec> scratchpad_mtime(const std::string& path) {
    struct stat st {};
    if (!stat_path(path, st) || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_mtim;
}

// Whole seconds decide first and nanoseconds break the tie. Equal times are not newer, so the
// search below keeps the match it found first.
bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string canonical_or_given_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    // A path that does not resolve is still handed on. find_scratchpad_dir skips roots whose user
    // directory cannot be opened.
    if (!resolved) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::vector<std::string> scratchpad_roots() {
    std::string tmp = "/tmp";
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* v = std::getenv(name);
        // A variable set to an empty string counts as unset. The first one with a value ends the
        // search, whether or not that directory exists.
        if (v && *v) {
            tmp = v;
            break;
        }
    }
    std::vector<std::string> roots{canonical_or_given_path(tmp)};
    std::string slash_tmp = canonical_or_given_path("/tmp");
    // Both sides are canonical, so a TMPDIR that links to /tmp gives one root, not two.
    if (slash_tmp != roots.front()) roots.push_back(slash_tmp);
    return roots;
}

std::optional<std::string> find_scratchpad_dir(const std::vector<std::string>& given_roots, std::uint32_t uid,
                                               std::string_view cwd_name, std::string_view session) {
    // The session must be one ordinary path component. An empty name, a dot name or a slash would
    // make the joined path point to a different level of the tree.
    if (session.empty() || session == "." || session == ".." || session.find('/') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> roots;
    // Drops repeats but keeps the given order, which settles equal times here and the choice in
    // the fallback below.
    for (const auto& r : given_roots)
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
    const std::string user_dir_name = "torvane-" + std::to_string(uid);
    std::optional<std::string> best;
    struct timespec best_time {};
    for (const auto& root : roots) {
        const std::string user_dir = join_path(root, user_dir_name);
        auto listing = DirListing::open(user_dir);
        if (!listing) continue;
        while (auto entry = next_discovery_dir_entry(*listing)) {
            // The entry's type is not checked: if it is not a project directory holding this
            // session, scratchpad_mtime gives none for the joined path.
            std::string path = join_path(join_path(join_path(user_dir, entry->name), session), "scratchpad");
            auto mtime = scratchpad_mtime(path);
            if (!mtime) continue;
            if (!best || newer(*mtime, best_time)) {
                best = std::move(path);
                best_time = *mtime;
            }
        }
    }
    if (best) return best;
    // Without a match from the listings, the path is built from cwd_name and tested directly,
    // which can still succeed where a directory may be entered but not listed. The first root that
    // has it wins, without comparing times.
    for (const auto& root : roots) {
        std::string path = join_path(
            join_path(join_path(join_path(root, user_dir_name), cwd_name), session), "scratchpad");
        if (scratchpad_mtime(path)) return path;
    }
    return std::nullopt;
}

std::string scratchpad_project_name(std::string_view cwd) {
    std::string out;
    for (unsigned char c : cwd) {
        // One dash per character: a multi-byte character is one character.
        if (support::is_utf8_continuation(c)) continue;
        // With the continuation bytes skipped above, "/tmp/é_x" gives "-tmp---x". Unlike
        // project_dir_name, this also replaces '_' and non-ASCII characters.
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out.push_back(alnum ? static_cast<char>(c) : '-');
    }
    return out;
}

}  // namespace rz::core::discovery
