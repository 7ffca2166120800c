// tc-transcript scratchpad: the scratchpad directory of one session, found under
// <tmp>/torvane-<uid>/<project>/<session>/scratchpad. Reads listings and metadata only.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cli/commands/runners.hpp"
#include "cli/commands/scratchpad.hpp"
#include "core/discovery/path.hpp"
#include "core/discovery/walk.hpp"
#include "core/support/assert.hpp"
#include "core/support/regex.hpp"
#include "core/support/utf8.hpp"

namespace rz::cli {

namespace {

namespace d = core::discovery;
constexpr std::string_view kUsage = "tc-transcript scratchpad [OPTIONS]";
constexpr std::string_view kCommand = "tc-transcript scratchpad";

const core::support::Regex& session_uuid_pattern() {
    static const core::support::Regex pattern = [] {
        auto r = core::support::Regex::compile(
            "(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        RZ_ASSERT(r.ok(), "UUID pattern compiles");
        return std::move(r).value();
    }();
    return pattern;
}

// The scratchpad path of a project directory, with its modification time when it is a
// directory (following links).
std::optional<struct timespec> scratchpad_mtime(const std::string& path) {
    struct stat st {};
    if (!d::stat_path(path, st) || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_mtim;
}

bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string sanitized_cwd_name() {
    std::string cwd = ".";
    if (char* raw = ::getcwd(nullptr, 0)) {
        cwd = path_text(raw);
        std::free(raw);
    }
    std::string out;
    for (unsigned char c : cwd) {
        // One dash per character: a multi-byte character is one character.
        if (core::support::is_utf8_continuation(c)) continue;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out.push_back(alnum ? static_cast<char>(c) : '-');
    }
    return out;
}

}  // namespace

std::string canonical_or_given_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::vector<std::string> scratchpad_roots() {
    std::string tmp = "/tmp";
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            tmp = v;
            break;
        }
    }
    std::vector<std::string> roots{canonical_or_given_path(tmp)};
    std::string slash_tmp = canonical_or_given_path("/tmp");
    if (slash_tmp != roots.front()) roots.push_back(slash_tmp);
    return roots;
}

std::optional<std::string> find_scratchpad_dir(const std::vector<std::string>& given_roots, std::uint32_t uid,
                                               std::string_view cwd_name, std::string_view session) {
    if (session.empty() || session == "." || session == ".." || session.find('/') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> roots;
    for (const auto& r : given_roots)
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
    const std::string user_dir_name = "torvane-" + std::to_string(uid);
    std::optional<std::string> best;
    struct timespec best_time {};
    for (const auto& root : roots) {
        const std::string user_dir = d::join_path(root, user_dir_name);
        auto listing = d::DirListing::open(user_dir);
        if (!listing) continue;
        while (auto entry = d::next_discovery_dir_entry(*listing)) {
            std::string path = d::join_path(d::join_path(d::join_path(user_dir, entry->name), session), "scratchpad");
            auto mtime = scratchpad_mtime(path);
            if (!mtime) continue;
            if (!best || newer(*mtime, best_time)) {
                best = std::move(path);
                best_time = *mtime;
            }
        }
    }
    if (best) return best;
    for (const auto& root : roots) {
        std::string path = d::join_path(
            d::join_path(d::join_path(d::join_path(root, user_dir_name), cwd_name), session), "scratchpad");
        if (scratchpad_mtime(path)) return path;
    }
    return std::nullopt;
}

RunStatus run_scratchpad(const Scratchpad& args) {
    if (args.session.empty())
        return RunStatus::failure(print_usage_error(kUsage, kCommand, "Missing option '--session'."));
    auto matched = session_uuid_pattern().is_match(args.session);
    if (!matched || !*matched)
        return RunStatus::failure(print_usage_error(
            kUsage, kCommand, "invalid --session " + quote_cli_value(args.session) + "; expected a UUID"));
    auto found = find_scratchpad_dir(scratchpad_roots(), static_cast<std::uint32_t>(::getuid()), sanitized_cwd_name(),
                                     args.session);
    if (!found) {
        write_stderr_line("scratchpad not found for session " + args.session);
        return RunStatus::failure(kExitFailure);
    }
    CommandOutput out = open_command_output();
    if (auto stop = write_output_line(out, path_text(*found))) return RunStatus::failure(*stop);
    return finish_command_output(out);
}

}  // namespace rz::cli
