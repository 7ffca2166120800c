// Blame and attribution of one working-tree file: which sessions wrote it through their
// edit tools (in the main checkout or an agent worktree), and which session is responsible
// for its current content, falling back to sessions whose shell commands may have made it.
// Paths are plain "/"-separated texts; nothing here touches the file system.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/activity/attribution.hpp"
#include "core/activity/turns.hpp"

namespace rz::core::blame {

struct JoinedPath {
    std::optional<std::string> worktree;  // none for the main tree
    std::string relative;                 // relative to the tree's own root
    bool operator==(const JoinedPath&) const = default;
};

// The edit path made absolute (against `cwd`, else the root), normalised, and placed in
// the main tree or a worktree of the root; none outside, and for a tree's root itself.
std::optional<JoinedPath> join_relative_path(std::string_view root, std::string_view file_path,
                                             std::optional<std::string_view> cwd);

// "main", or "worktree:" and the name.
std::string tree_label(const JoinedPath& joined);

struct BlameRow {
    std::string session_id;
    std::string path;
    std::string tree;
    std::vector<std::string> tools;  // distinct, in order of first use
    std::optional<std::string> first_prompt;
    support::Timestamp first_write_ts;
    support::Timestamp last_write_ts;
    std::uint64_t writes = 0;
    bool operator==(const BlameRow&) const = default;
};

// One row per tree label of the session's writes of `target`, in order of each label's
// first write; `since` inclusive, `until` exclusive, compared by instant.
std::vector<BlameRow> blame_path(std::string_view session_id, std::string_view path, activity::Events events,
                                 std::string_view root, std::string_view target,
                                 const std::optional<support::Timestamp>& since,
                                 const std::optional<support::Timestamp>& until);

// The rows of many sessions as blame shows them: latest write first (by instant, then
// session id; rows alike keep their order), the first `limit` of them when one is given.
void order_latest_write_first(std::vector<BlameRow>& rows, const std::optional<std::uint64_t>& limit);

struct AttributedWrite {
    std::string session_id;
    std::string path;
    std::string tree;
    std::string tool;
    std::string tool_use_id;
    support::Timestamp ts;
    bool operator==(const AttributedWrite&) const = default;
};

struct External {
    bool operator==(const External&) const = default;
};

// "torvane" (an agent write, the latest one, when the file was modified no more than two
// seconds after it), "generated" (shell candidates, latest window end first) or "external"
// (nothing found).
using AttributionVerdict = std::variant<AttributedWrite, std::vector<activity::AttributionCandidate>, External>;
std::string_view verdict_word(const AttributionVerdict& verdict) noexcept;

// The sessions an attribution decides over, in the caller's order: a list, or a walk that
// hands them over one at a time (each session's events need live only while it is handed
// over, so that a caller keeps one transcript in memory at a time).
class AttributionSessions {
public:
    using Visit = std::function<void(const activity::AttributionSession&)>;
    using Walk = std::function<void(const Visit&)>;
    AttributionSessions() = default;
    template <class R>
        requires std::convertible_to<const R&, std::span<const activity::AttributionSession>>
    AttributionSessions(const R& sessions)
        : walk_([list = std::span<const activity::AttributionSession>(sessions)](const Visit& visit) {
              for (const activity::AttributionSession& session : list) visit(session);
          }) {}
    explicit AttributionSessions(Walk walk) : walk_(std::move(walk)) {}
    void for_each(const Visit& visit) const {
        if (walk_) walk_(visit);
    }

private:
    Walk walk_;
};

AttributionVerdict attribute_paths(const AttributionSessions& sessions, std::string_view root, std::string_view target,
                                   const support::Timestamp& mtime);

// The verdict built one session at a time, in the order attribute_paths takes them.
class AttributionVerdictBuilder {
public:
    AttributionVerdictBuilder(std::string_view root, std::string_view target, const support::Timestamp& mtime)
        : root_(root), target_(target), mtime_(mtime) {}
    void add(const activity::AttributionSession& session);
    AttributionVerdict finish() &&;

private:
    std::string root_;
    std::string target_;
    support::Timestamp mtime_;
    std::optional<AttributedWrite> best_;
    // Shell candidates matter only while no session is known to have written the file.
    std::vector<activity::AttributionCandidate> candidates_;
};

}  // namespace rz::core::blame
