// The candidate test per session and the Bash-command step over a lift.
#include "core/activity/attribution.hpp"

#include <compare>
#include <variant>

#include "core/discovery/repository.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::activity {

namespace {

constexpr std::size_t kKeptCommands = 5;

bool at_or_before(const support::Timestamp& a, const support::Timestamp& b) {
    return support::instant_order(a, b) <= 0;
}

// One pass over the entries finds the time window and whether any working directory lies inside
// the repository; a single such entry is enough.
std::optional<AttributionCandidate> candidate_of(const AttributionSession& session, std::string_view root,
                                                 const support::Timestamp& cutoff) {
    std::optional<support::Timestamp> start, end;
    bool inside = false;
    for (const model::TranscriptEvent& event : session.events) {
        const model::EntryMeta* meta = model::meta_of(event);
        if (!meta) continue;
        // Among equal instants the first entry sets the start and the last one sets the end.
        if (!start || support::instant_order(meta->timestamp, *start) < 0) start = meta->timestamp;
        if (!end || support::instant_order(meta->timestamp, *end) >= 0) end = meta->timestamp;
        if (!inside && meta->cwd) inside = worktree_of_path(root, *meta->cwd).accepted();
    }
    if (!start || !inside) return std::nullopt;
    // `end` is set whenever `start` is, so it can be read here. Both ends of the window are
    // inclusive.
    if (!at_or_before(*start, cutoff) || !at_or_before(cutoff, *end)) return std::nullopt;

    // The lift is built only for sessions that passed the checks above.
    const ActivityLift lift = lift_turns(session.events, std::string());
    BashCommandCursor cursor;
    bool any_bash = false;
    std::vector<BashCommand> kept;
    kept.reserve(4);
    while (auto command = next_bash_command(lift, cursor)) {
        // Set before the cutoff is looked at, so a session whose Bash calls all come later is
        // still a candidate, with an empty list.
        any_bash = true;
        if (at_or_before(command->ts, cutoff)) kept.push_back(std::move(*command));
    }
    if (!any_bash) return std::nullopt;
    // Dropping from the front keeps the latest: of eight commands the first three go.
    if (kept.size() > kKeptCommands) kept.erase(kept.begin(), kept.end() - kKeptCommands);
    return AttributionCandidate{std::string(session.session_id), std::string(session.path), std::move(kept), *start,
                                *end};
}

}  // namespace

WorktreePath worktree_of_path(std::string_view root, std::string_view path) {
    if (path == root) return WorktreePath{WorktreePlacement::main_tree, {}};
    // The slash test stops "/a/repo2" from counting as below "/a/repo". It also means the root
    // must come without a trailing slash.
    if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') return WorktreePath{};
    const std::string_view rest = path.substr(root.size());
    if (!rest.starts_with(discovery::kWorktreesMarker)) return WorktreePath{WorktreePlacement::main_tree, {}};
    std::string_view name = rest.substr(discovery::kWorktreesMarker.size());
    // With no further slash, find gives npos and the whole remainder is the name; "fix/src" gives
    // "fix".
    name = name.substr(0, name.find('/'));
    if (name.empty()) return WorktreePath{};
    return WorktreePath{WorktreePlacement::agent_worktree, name};
}

std::optional<BashCommand> next_bash_command(const ActivityLift& lift, BashCommandCursor& cursor) {
    while (cursor.turn < lift.turns.size()) {
        const auto& uses = lift.turns[cursor.turn].tool_uses;
        while (cursor.use < uses.size()) {
            // The cursor moves past the use before it is examined, so the next call resumes after
            // the command returned here.
            const ActivityToolUse& use = uses[cursor.use++];
            if (const auto* bash = std::get_if<toolcall::BashCall>(&use.call)) return BashCommand{use.ts, bash->command};
        }
        ++cursor.turn;
        cursor.use = 0;
    }
    return std::nullopt;
}

std::optional<AttributionCandidate> AttributionCandidates::next() {
    while (position_ < sessions_.size()) {
        // The position advances before the test, so a session is examined once whether or not it
        // fits.
        const AttributionSession& session = sessions_[position_++];
        if (auto candidate = candidate_of(session, root_, cutoff_)) return candidate;
    }
    return std::nullopt;
}

}  // namespace rz::core::activity
