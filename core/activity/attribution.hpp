// Attribution candidates: the sessions that were working inside a repository when a file
// changed, each with its time window and its last shell commands up to that moment.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/turns.hpp"

namespace rz::core::activity {

enum class WorktreePlacement : std::uint8_t { main_tree, agent_worktree, outside };

struct WorktreePath {
    WorktreePlacement placement = WorktreePlacement::outside;
    std::string_view worktree_name;  // agent_worktree only; a slice of the path
    bool accepted() const noexcept { return placement != WorktreePlacement::outside; }
};

// Where a normalised absolute path lies relative to a repository root: the root itself
// or below it, inside a named agent worktree under discovery::kWorktreesMarker, or outside.
WorktreePath worktree_of_path(std::string_view root, std::string_view path);

struct BashCommand {
    support::Timestamp ts;  // of the assistant entry that made the call
    std::string command;
    bool operator==(const BashCommand&) const = default;
};

// Where `next_bash_command` resumes: a turn and a tool use within it.
struct BashCommandCursor {
    std::size_t turn = 0;
    std::size_t use = 0;
};

// The next Bash call of the lift, turns then tool uses in order; none at the end.
std::optional<BashCommand> next_bash_command(const ActivityLift& lift, BashCommandCursor& cursor);

struct AttributionSession {
    std::string_view session_id;
    std::string_view path;  // carried into the candidate unchanged
    Events events;
};

struct AttributionCandidate {
    std::string session_id;
    std::string path;
    std::vector<BashCommand> bash;  // at most five, oldest first, none after the cutoff
    support::Timestamp window_start;
    support::Timestamp window_end;
    bool operator==(const AttributionCandidate&) const = default;
};

// The candidates, one step at a time, in session order; sessions that do not fit are
// skipped without a trace.
class AttributionCandidates {
public:
    AttributionCandidates(std::span<const AttributionSession> sessions, std::string_view root,
                          const support::Timestamp& cutoff)
        : sessions_(sessions), root_(root), cutoff_(cutoff) {}
    std::optional<AttributionCandidate> next();

private:
    std::span<const AttributionSession> sessions_;
    std::size_t position_ = 0;
    std::string_view root_;
    support::Timestamp cutoff_;
};

inline AttributionCandidates collect_attribution_candidates(std::span<const AttributionSession> sessions,
                                                            std::string_view root,
                                                            const support::Timestamp& cutoff) {
    return AttributionCandidates(sessions, root, cutoff);
}

}  // namespace rz::core::activity
