// Codex rollout discovery over the shared directory walk. Rollout names are checked for a
// real calendar timestamp and a version-7 id; only uncompressed rollouts are ever opened.
#include "core/codex/session_discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/discovery/path.hpp"
#include "core/discovery/walk.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::codex {

namespace d = rz::core::discovery;

namespace {

std::string home_directory() {
    auto home = support::home_directory();
    RZ_ASSERT(home.has_value(), "a home directory resolves via HOME or the pwd database");
    return *std::move(home);
}

// Reads exactly n decimal digits starting at index at, without a bounds check, so the caller must
// have checked the length first. A sign or space fails like any other non-digit; value may then
// hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// While sorting, each rollout carries where its timestamp text lies in its path.
struct Found {
    // Kept as an offset and a size rather than a string_view, because sorting moves these
    // elements, and moving a short string can relocate its characters and leave a view dangling.
    std::size_t timestamp_at;
    std::size_t timestamp_size;
    RolloutFile file;
    std::string_view timestamp() const {
        return std::string_view(file.path).substr(timestamp_at, timestamp_size);
    }
};

}  // namespace

bool is_rollout_timestamp(std::string_view t) {
    // YYYY-MM-DDTHH-MM-SS
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != '-' || t[16] != '-')
        return false;
    int year, month, day, hour, minute, second;
    // The length test above makes these fixed positions safe to index. A failed field stops the
    // chain and returns before the fields not yet filled are read.
    if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) ||
        !digits(t, 11, 2, hour) || !digits(t, 14, 2, minute) || !digits(t, 17, 2, second))
        return false;
    // The month range has to be settled before it indexes kDays below. Second 60 is refused, so a
    // leap second does not pass.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024-02-29 passes because 28 + 1 = 29, while 2023-02-29 and 1900-02-29 fail.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= days;
}

// Expects the 8-4-4-4-12 layout in either letter case. Index 14 is the version digit, and index 19
// holds the variant, whose top two bits must be 10, leaving 8, 9, a or b.
bool is_uuid_v7_text(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '7') return false;
        } else if (i == 19) {
            if (std::string_view("89abAB").find(c) == std::string_view::npos) return false;
        } else if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

std::string codex_sessions_root(std::optional<std::string_view> root) {
    if (root) return std::string(*root);
    return d::join_path(d::join_path(home_directory(), ".codex"), "sessions");
}

std::vector<RolloutFile> discover_rollouts(std::string_view root) {
    std::vector<Found> found;
    struct stat st;
    if (!d::stat_path(root, st)) return {};
    d::walk_tree(root, [&](const std::string& path, std::string_view name) {
        if (!support::is_valid_utf8(name)) return;
        std::string_view stem;
        bool compressed;
        if (name.size() > 9 && name.ends_with(".jsonl.zst")) {
            stem = name.substr(0, name.size() - 10);
            compressed = true;
        } else if (name.ends_with(".jsonl")) {
            stem = name.substr(0, name.size() - 6);
            compressed = false;
        } else {
            return;
        }
        // 45 is the 8 characters of "rollout-" plus a hyphen and a 36-character id, so the
        // subtractions below cannot wrap around. A full stem has 8 + 19 + 1 + 36 = 64 characters,
        // with the separating hyphen at index 27 and the id from index 28.
        if (!stem.starts_with("rollout-") || stem.size() < 45 || stem[stem.size() - 37] != '-') return;
        std::string_view id = stem.substr(stem.size() - 36);
        std::string_view timestamp = stem.substr(8, stem.size() - 37 - 8);
        if (!is_rollout_timestamp(timestamp) || !is_uuid_v7_text(id)) return;
        // The name ends the path, and the timestamp follows its "rollout-".
        std::size_t at = path.size() - name.size() + 8;
        found.push_back(Found{at, timestamp.size(), RolloutFile{path, std::string(id), compressed}});
    });
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // Accepted timestamps are all 19 characters, zero-padded and ordered from year to second,
        // so comparing them as text compares them in time.
        if (a.timestamp() != b.timestamp()) return a.timestamp() > b.timestamp();
        return d::compare_paths_by_components(a.file.path, b.file.path) < 0;
    });
    std::vector<RolloutFile> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.file));
    return out;
}

std::optional<std::string> resolve_codex_session(std::string_view session_id, std::string_view root) {
    for (const auto& r : discover_rollouts(root)) {
        // The id is compared byte for byte, so letter case matters. The first match decides the
        // result: if its path cannot be resolved, later matches are not tried.
        if (r.compressed || r.id != session_id) continue;
        // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(r.path.c_str(), nullptr), &std::free);
        if (!resolved) return std::nullopt;
        return std::string(resolved.get());
    }
    return std::nullopt;
}

std::optional<std::string> read_rollout_head(std::string_view path) {
    constexpr std::size_t kLimit = 1 << 20;
    constexpr std::size_t kBuffer = 8192;
    // An embedded NUL would cut the path short at c_str() and open a different file.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string p(path);
    // A pipe named like a rollout cannot stall the walk, and a device cannot feed it
    // without end: only regular files are read.
    auto opened = support::open_regular_file(p.c_str());
    if (!opened) return std::nullopt;
    const int fd = opened->fd.get();
    std::string head;
    char buf[kBuffer];
    while (head.size() < kLimit) {
        // Capping the request keeps head from growing past 1 MiB. A line feed as the very last
        // byte of that limit is still found.
        std::size_t want = std::min(kBuffer, kLimit - head.size());
        ssize_t n = support::read_some(fd, buf, want);
        if (n < 0) return std::nullopt;
        // End of file: an empty file yields an empty string, not nothing.
        if (n == 0) return head;
        std::string_view got(buf, static_cast<std::size_t>(n));
        // Only the new chunk needs searching, since earlier chunks held no line feed. Bytes read
        // past it are dropped.
        auto lf = got.find('\n');
        if (lf != std::string_view::npos) {
            head.append(got.substr(0, lf + 1));
            return head;
        }
        head.append(got);
    }
    return std::nullopt;  // a full megabyte without a line feed
}

std::vector<RolloutFile> find_codex_children(std::string_view session_id, std::string_view root,
                                             const RolloutHeadParent& head_parent) {
    std::vector<RolloutFile> out;
    for (auto& r : discover_rollouts(root)) {
        // Tested before the file is opened, so compressed rollouts and the session itself cost no
        // read.
        if (r.compressed || r.id == session_id) continue;
        auto head = read_rollout_head(r.path);
        if (!head) continue;
        auto parent = head_parent(*head);
        // Moving out of r is fine here: the loop keeps the temporary list alive, and r is not used
        // again.
        if (parent && *parent == session_id) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace rz::core::codex
