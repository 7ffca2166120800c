// Path joining, per-session blame rows and the attribution verdict.
#include "core/blame/blame.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/model/entry_text.hpp"
#include "core/discovery/repository.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::blame {

namespace {

// Works on the text alone and resolves no symbolic links. Empty and "." parts vanish and ".."
// removes the part before it, so "/a/./b/../c" becomes "/a/c". A ".." at the root is dropped.
std::string normalize_absolute(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    // The bound includes path.size() so that the last part is handled like the others. With no
    // slash left, slash becomes the size and pos moves one past it, which ends the loop.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(pos, slash - pos);
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        pos = slash + 1;
    }
    std::string out;
    for (std::string_view part : kept) {
        out.push_back('/');
        out.append(part);
    }
    return out.empty() ? std::string("/") : out;
}

// A write of the target: the tree it lies in, by the edit's path and the call's cwd.
template <class Each>
void for_each_target_write(const activity::ActivityLift& lift, std::string_view root, std::string_view target,
                           Each&& each) {
    // Calls each once per matching edit, not per tool use, so a call holding two edits of the
    // target is visited twice. Edits that cannot be placed under the root are skipped.
    for (const activity::ActivityTurn& turn : lift.turns)
        for (const activity::ActivityToolUse& use : turn.tool_uses)
            for (const activity::CallEdit& edit : use.edits) {
                auto joined = join_relative_path(root, edit.file_path, use.cwd);
                // Only the path inside the tree is compared, so the same file in the main tree and
                // in a worktree both match. The target must therefore be relative and already
                // normalised.
                if (joined && joined->relative == target) each(use, *joined);
            }
}

// Prefers the first non-empty turn prompt. Failing that, it takes the first user text that is not
// blank, returned untrimmed and as a copy because the view may rest on scratch.
std::optional<std::string> first_prompt_of(const activity::ActivityLift& lift, activity::Events events) {
    for (const activity::ActivityTurn& turn : lift.turns)
        if (!turn.prompt.empty()) return turn.prompt;
    std::string scratch;
    for (const model::TranscriptEvent& event : events)
        if (const auto* user = std::get_if<model::UserEntry>(&event)) {
            const std::string_view text = model::user_entry_text(*user, scratch);
            if (!support::trim(text, support::SpaceSet::python).empty()) return std::string(text);
        }
    return std::nullopt;
}

// Strict order by instant: equal instants are not before each other, which the range bounds and
// the tie handling in blame_path rely on.
bool before(const support::Timestamp& a, const support::Timestamp& b) { return support::instant_order(a, b) < 0; }

}  // namespace

std::optional<JoinedPath> join_relative_path(std::string_view root, std::string_view file_path,
                                             std::optional<std::string_view> cwd) {
    std::string absolute;
    if (file_path.starts_with('/')) {
        absolute = file_path;
    } else {
        // With cwd "/r/src", the path "../a.txt" becomes "/r/src/../a.txt", then "/r/a.txt", and
        // under root "/r" the relative path is "a.txt".
        absolute = cwd ? *cwd : root;
        absolute += '/';
        absolute += file_path;
    }
    const std::string normalized = normalize_absolute(absolute);
    const activity::WorktreePath placed = activity::worktree_of_path(root, normalized);
    if (!placed.accepted()) return std::nullopt;
    std::string prefix(root);
    if (placed.placement == activity::WorktreePlacement::agent_worktree) {
        prefix += discovery::kWorktreesMarker;
        prefix += placed.worktree_name;
    }
    // The slash makes the match end at a directory boundary and rejects the tree's root itself,
    // which has no relative path. The comparison is textual, so root must come normalised and
    // without a trailing slash.
    prefix += '/';
    if (!normalized.starts_with(prefix)) return std::nullopt;
    JoinedPath out;
    if (placed.placement == activity::WorktreePlacement::agent_worktree) out.worktree = std::string(placed.worktree_name);
    out.relative = normalized.substr(prefix.size());
    return out;
}

std::string tree_label(const JoinedPath& joined) { return joined.worktree ? "worktree:" + *joined.worktree : "main"; }

// Gathers the writes into one row per tree label, then fills in the fields all rows share. The
// rows own their strings and do not depend on the events afterwards.
std::vector<BlameRow> blame_path(std::string_view session_id, std::string_view path, activity::Events events,
                                 std::string_view root, std::string_view target,
                                 const std::optional<support::Timestamp>& since,
                                 const std::optional<support::Timestamp>& until) {
    const activity::ActivityLift lift = activity::lift_turns(events, std::string(session_id));
    const std::optional<std::string> first_prompt = first_prompt_of(lift, events);
    std::unordered_map<std::string, BlameRow> groups;
    std::vector<std::string> order;
    for_each_target_write(lift, root, target, [&](const activity::ActivityToolUse& use, const JoinedPath& joined) {
        // Filtering comes before the group is created, so a tree written only outside the range
        // gets no row.
        if (since && before(use.ts, *since)) return;
        if (until && !before(use.ts, *until)) return;
        std::string label = tree_label(joined);
        // The label is passed as an lvalue, so the map copies it and the original can still be
        // moved into order below.
        auto [it, fresh] = groups.try_emplace(label);
        BlameRow& row = it->second;
        if (fresh) {
            order.push_back(std::move(label));
            row.tools.emplace_back(use.name);
            row.first_write_ts = row.last_write_ts = use.ts;
            row.writes = 1;
            return;
        }
        ++row.writes;
        // Writes are not assumed to arrive in time order, so both ends are widened by comparison.
        // On equal instants the first keeps its value and the last takes the newer visit.
        if (before(use.ts, row.first_write_ts)) row.first_write_ts = use.ts;
        if (!before(use.ts, row.last_write_ts)) row.last_write_ts = use.ts;
        if (std::find(row.tools.begin(), row.tools.end(), use.name) == row.tools.end()) row.tools.emplace_back(use.name);
    });
    std::vector<BlameRow> rows;
    rows.reserve(order.size());
    // The map has no useful order, so the rows follow order. Each label was pushed once, when its
    // group was created, which is why the lookup still succeeds after earlier groups are erased.
    for (std::string& label : order) {
        auto it = groups.find(label);
        RZ_ASSERT(it != groups.end(), "group exists for ordered label");
        BlameRow row = std::move(it->second);
        groups.erase(it);
        row.session_id = session_id;
        row.path = path;
        row.tree = std::move(label);
        row.first_prompt = first_prompt;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string_view verdict_word(const AttributionVerdict& verdict) noexcept {
    // Depends on the order of the variant's alternatives, so reordering AttributionVerdict would
    // change the words.
    switch (verdict.index()) {
        case 0: return "torvane";
        case 1: return "generated";
        default: return "external";
    }
}

// Feeds one session into the verdict. What is kept from a write is copied into owned strings, as
// the session's events need live only during this call.
void AttributionVerdictBuilder::add(const activity::AttributionSession& session) {
    const activity::ActivityLift lift = activity::lift_turns(session.events, std::string(session.session_id));
    for_each_target_write(lift, root_, target_, [&](const activity::ActivityToolUse& use, const JoinedPath& joined) {
        if (best_) {
            // Of two writes at the same instant from sessions "a" and "b", "a" wins whichever is
            // added first. Within one session a tie goes to the write visited later.
            const auto order = support::instant_order(use.ts, best_->ts);
            // Latest instant; on a tie the smaller session id, and among equal ids the last found.
            if (order < 0 || (order == 0 && session.session_id > std::string_view(best_->session_id))) return;
        }
        best_ = AttributedWrite{std::string(session.session_id), std::string(session.path), tree_label(joined),
                                std::string(use.name), std::string(use.tool_use_id), use.ts};
    });
    // Once a write is found the shell candidates can no longer matter.
    if (best_) {
        // Returning here also spares every later session the candidate walk, since best_ is never
        // unset by add.
        candidates_.clear();
        return;
    }
    auto walk = activity::collect_attribution_candidates(std::span(&session, 1), root_, mtime_);
    // At most one candidate is taken from each session, the first the walk yields.
    if (auto candidate = walk.next()) candidates_.push_back(std::move(*candidate));
}

// Callable only on an rvalue because it moves the members out, so the builder is spent afterwards.
// A known write outranks the shell candidates, and External remains when there are neither.
AttributionVerdict AttributionVerdictBuilder::finish() && {
    if (best_) return std::move(*best_);
    if (candidates_.empty()) return External{};
    // Latest window end first. The stable sort keeps candidates with equal ends in the order their
    // sessions were added.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const activity::AttributionCandidate& a, const activity::AttributionCandidate& b) {
                         return support::instant_order(a.window_end, b.window_end) > 0;
                     });
    return std::move(candidates_);
}

AttributionVerdict attribute_paths(const AttributionSessions& sessions, std::string_view root, std::string_view target,
                                   const support::Timestamp& mtime) {
    AttributionVerdictBuilder builder(root, target, mtime);
    // The builder takes each session as it is handed over, so a walk need not hold them all at
    // once.
    sessions.for_each([&](const activity::AttributionSession& session) { builder.add(session); });
    return std::move(builder).finish();
}

void order_latest_write_first(std::vector<BlameRow>& rows, const std::optional<std::uint64_t>& limit) {
    // Sorting must precede the cut, or the limit would drop rows by input order instead of age.
    std::stable_sort(rows.begin(), rows.end(), [](const BlameRow& a, const BlameRow& b) {
        const auto order = support::instant_order(a.last_write_ts, b.last_write_ts);
        return order != 0 ? order > 0 : a.session_id < b.session_id;
    });
    // A limit of 0 leaves no rows, and one at or above the row count changes nothing. Comparing
    // before the cast means the narrowed value always fits.
    if (limit && *limit < rows.size()) rows.resize(static_cast<std::size_t>(*limit));
}

}  // namespace rz::core::blame
