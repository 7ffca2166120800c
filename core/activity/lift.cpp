// The file, event and tail lifts and the same-file edit overlaps.
#include "core/activity/lift.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "core/activity/hunks.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"

namespace rz::core::activity {

namespace {

using model::TranscriptEvent;

// Null both for an event that is not a user entry and for a user entry whose content is not a list
// of blocks, so callers need one test.
const std::vector<model::ContentBlock>* user_block_content(const TranscriptEvent& event) {
    const auto* user = std::get_if<model::UserEntry>(&event);
    return user ? std::get_if<std::vector<model::ContentBlock>>(&user->content) : nullptr;
}

}  // namespace

namespace {

// The edits of one file path, with their lines interned to small ids and an index from
// each old-side line to the hunks whose old side holds it.
struct PathGroup {
    // The rank could be found through `hunk_rank`, but holding it here lets edit_overlaps binary
    // search a posting list directly.
    struct Posting {
        std::uint32_t rank;  // position of the edit among the group's edits
        std::uint32_t hunk;  // the hunk's slot within the group
    };
    std::vector<std::size_t> members;                        // edit positions, ascending
    std::vector<std::vector<std::vector<std::uint32_t>>> new_lines;  // per member, per hunk
    std::vector<std::uint32_t> hunk_rank;                    // per hunk slot: its member's rank
    std::vector<std::vector<Posting>> postings;              // per line id, by ascending rank
    std::unordered_map<std::string, std::uint32_t> ids;

    // Ids are dense and count up from 0. A fresh id equals the old size of `postings`, so the one
    // list added with it keeps `postings[id]` valid for every id handed out.
    std::uint32_t id_of(std::string&& line) {
        auto [it, fresh] = ids.try_emplace(std::move(line), static_cast<std::uint32_t>(ids.size()));
        if (fresh) postings.emplace_back();
        return it->second;
    }

    // Edits must be added in ascending position. Ranks then only grow, which leaves every posting
    // list sorted by rank as the search in edit_overlaps requires.
    void add(std::size_t position, const std::vector<toolcall::Hunk>& hunks) {
        const auto rank = static_cast<std::uint32_t>(members.size());
        members.push_back(position);
        std::vector<std::vector<std::uint32_t>>& mine = new_lines.emplace_back();
        for (const toolcall::Hunk& hunk : hunks) {
            std::vector<std::uint32_t>& lines = mine.emplace_back();
            // Repeats stay, since each occurrence counts in the share. A line no old side holds
            // still gets an id, with an empty posting list.
            for (std::string& line : hunk_lines(hunk.new_)) lines.push_back(id_of(std::move(line)));
            const auto slot = static_cast<std::uint32_t>(hunk_rank.size());
            hunk_rank.push_back(rank);
            std::vector<std::uint32_t> old;
            for (std::string& line : hunk_lines(hunk.old)) old.push_back(id_of(std::move(line)));
            std::sort(old.begin(), old.end());
            // Without this a line repeated on the old side would post its slot twice, and one new
            // line would count as two hits.
            old.erase(std::unique(old.begin(), old.end()), old.end());
            for (std::uint32_t id : old) postings[id].push_back(Posting{rank, slot});
        }
    }
};

}  // namespace

// The first pass groups the edits by path, the second scores each edit's new side against the old
// sides of later edits in its group. With edits 0, 2 and 3 on one path, the output is (0,2),
// (0,3), (2,3): ordered by the earlier edit, then by the later.
std::vector<EditOverlap> edit_overlaps(const std::vector<ActivityEdit>& edits) {
    // Every pair on one path is listed, so the output is quadratic in the edits of a path;
    // the work beside it is not: line hits are counted through the old-side index, and a
    // pair whose hunks share no line costs only its output slot.
    std::unordered_map<std::string_view, std::size_t> group_of_path;
    std::vector<PathGroup> groups;
    std::vector<std::pair<std::size_t, std::uint32_t>> place(edits.size());  // (group, rank)
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        auto [it, fresh] = group_of_path.try_emplace(edits[i].file_path, groups.size());
        if (fresh) groups.emplace_back();
        // Taken only after the possible emplace_back, which may move the groups.
        PathGroup& group = groups[it->second];
        place[i] = {it->second, static_cast<std::uint32_t>(group.members.size())};
        // Counted before the edit joins: it pairs with every member already there. Three edits on
        // a path add 0, 1 and 2, so the reservation matches the output exactly.
        pairs += group.members.size();
        group.add(i, edits[i].hunks);
    }
    std::vector<EditOverlap> out;
    out.reserve(pairs);
    std::vector<std::uint32_t> hits;    // per hunk slot of the current group
    // The slots with at least one hit for the new-side hunk in hand, so that scoring and clearing
    // need not walk the whole of `hits`.
    std::vector<std::uint32_t> touched;
    std::vector<double> best;           // per rank of the current group
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const auto [g, rank] = place[i];
        const PathGroup& group = groups[g];
        const std::size_t n = group.members.size();
        // The last edit of a path has no later one to be compared with.
        if (rank + 1 == n) continue;
        // Both stay zero between uses: hits are cleared through `touched`, best at emission.
        if (hits.size() < group.hunk_rank.size()) hits.resize(group.hunk_rank.size(), 0);
        if (best.size() < n) best.resize(n, 0.0);
        for (const std::vector<std::uint32_t>& lines : group.new_lines[rank]) {
            if (lines.empty()) continue;
            // For lines with ids 4, 4, 7 and a later hunk whose old side holds only 4, that hunk's
            // slot reaches 2 hits and a share of 2/3.
            for (std::uint32_t id : lines) {
                const std::vector<PathGroup::Posting>& list = group.postings[id];
                // Finds the first posting of a strictly later edit, which passes over earlier
                // edits and this edit's own old side.
                auto from = std::upper_bound(list.begin(), list.end(), rank,
                                             [](std::uint32_t r, const PathGroup::Posting& p) { return r < p.rank; });
                for (; from != list.end(); ++from)
                    if (hits[from->hunk]++ == 0) touched.push_back(from->hunk);
            }
            for (std::uint32_t slot : touched) {
                const double share = static_cast<double>(hits[slot]) / static_cast<double>(lines.size());
                double& b = best[group.hunk_rank[slot]];
                // The result for a pair of edits is the best share over all pairs of their hunks,
                // so a later hunk may raise it but never lower it.
                b = std::max(b, share);
                hits[slot] = 0;
            }
            touched.clear();
        }
        // Every later edit of the path is written out, including those that share no line, whose
        // overlap is 0.0.
        for (std::size_t r = rank + 1; r < n; ++r) {
            out.push_back(EditOverlap{edits[i].tool_use_id, edits[group.members[r]].tool_use_id, best[r]});
            best[r] = 0.0;
        }
    }
    return out;
}

// A failure to read carries the system's error number and its text; a failure to parse carries 0
// and the parser's own error.
support::Result<std::vector<TranscriptEvent>, FileLiftFailure> read_file_events(const std::string& path) {
    int error_number = 0;
    std::optional<parse::FileBytes> bytes = parse::read_whole_file(path, &error_number);
    if (!bytes) return FileLiftFailure{error_number, support::Error::value(std::strerror(error_number))};
    auto parsed = parse::parse_entry_lines(bytes->view());
    if (!parsed.ok()) return FileLiftFailure{0, std::move(parsed).error()};
    return std::move(parsed).value();
}

support::Result<std::vector<TranscriptEvent>, FileLiftFailure> read_taken_events(const std::string& path,
                                                                                 std::size_t max_events) {
    auto events = read_file_events(path);
    // The cut comes after the whole file has been read and parsed, so the cap bounds what is
    // returned and not the work. A failure passes through untouched.
    if (events.ok()) parse::take_first_events(events.value(), max_events);
    return events;
}

FileLift lift_file_events(std::vector<TranscriptEvent> file_events, std::size_t max_events) {
    parse::take_first_events(file_events, max_events);
    FileLift out;
    // The events move into their shared home before anything is derived from them. The lift and
    // the index are built over that stored vector, so whatever they refer to lives as long as
    // `out.events`.
    out.events = std::make_shared<const std::vector<TranscriptEvent>>(std::move(file_events));
    const Events events(*out.events);
    out.lift = lift_turns(events, std::string());
    out.result_index = index_tool_results(events);
    // Needs the finished lift, since the edits are collected from it.
    out.overlaps = edit_overlaps(collect_lift_edits(out.lift));
    return out;
}

// Maps each tool use id to the index of the event holding its result. The keys are slices of the
// ids inside `events`, so the events must outlive the map and stay unchanged.
ResultMap build_result_map(Events events) {
    ResultMap map;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto* blocks = user_block_content(events[i]);
        if (!blocks) continue;
        for (const auto& block : *blocks)
            if (const auto* result = std::get_if<model::ToolResultBlock>(&block))
                map.insert_or_assign(std::string_view(result->tool_use_id), i);
    }
    return map;
}

namespace {

// The turns of the events; their tool uses only when `results` is given.
std::vector<EventTurn> event_turns(Events events, const OpenerFlags* flags, const ResultMap* results) {
    std::vector<TurnSpan> spans = split_turns(events, flags);
    std::vector<EventTurn> turns;
    turns.reserve(spans.size());
    for (TurnSpan& span : spans) {
        EventTurn turn;
        turn.prompt = std::move(span.prompt);
        turn.start = span.start;
        turn.end = span.end;
        // The end is exclusive. Entries without metadata move neither index, so a turn made up
        // only of those leaves both unset.
        for (std::size_t i = span.start; i < span.end; ++i) {
            if (model::meta_of(events[i])) {
                if (!turn.started_idx) turn.started_idx = i;
                turn.ended_idx = i;
            }
            // A null `results` also serves as the switch that leaves tool uses out.
            const auto* assistant = results ? std::get_if<model::AssistantEntry>(&events[i]) : nullptr;
            if (!assistant) continue;
            for (const auto& block : assistant->blocks) {
                const auto* use = std::get_if<model::ToolUseBlock>(&block);
                if (!use) continue;
                EventToolUse tool_use{i, use->id, std::nullopt};
                // The map covers all the events, so a result may lie outside the turn that made
                // the call. A call with no result keeps its index empty.
                if (auto it = results->find(use->id); it != results->end()) tool_use.result_event_idx = it->second;
                turn.tool_uses.push_back(tool_use);
            }
        }
        turns.push_back(std::move(turn));
    }
    return turns;
}

// Tells whether the first event belongs to the turn left open before it. Anything but a user entry
// does; a user entry does unless it opens a turn, as told by the flags or, without them, by
// is_turn_opener. No events, or no open turn, gives false.
bool continues_turn(Events events, const OpenerFlags* flags, bool open_turn) {
    if (!open_turn || events.empty()) return false;
    const auto* first = std::get_if<model::UserEntry>(&events.front());
    if (!first) return true;
    // Flag 0 is read for the first event, so the flags must start at the same event as `events`.
    return !(flags ? static_cast<bool>((*flags)[0]) : is_turn_opener(*first));
}

}  // namespace

// `results` must come from the same events, because its indices are copied into the turns as they
// are.
std::vector<EventTurn> lift_activity_events(Events events, const OpenerFlags* flags, const ResultMap& results) {
    return event_turns(events, flags, &results);
}

std::vector<EventTurn> lift_activity_from_events(Events events, const OpenerFlags* flags) {
    // The temporary map lasts until the call returns, and the turns take only indices from it.
    return lift_activity_events(events, flags, build_result_map(events));
}

ActivityTail lift_activity_tail(Events events, const OpenerFlags* flags, bool open_turn) {
    const ResultMap map = build_result_map(events);
    ActivityTail tail;
    tail.results.assign(map.begin(), map.end());
    // The map's own order does not follow the events, so the pairs are sorted by event index and
    // then by id to make the output repeatable: (b,4), (a,4), (c,2) become (c,2), (a,4), (b,4).
    std::sort(tail.results.begin(), tail.results.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    tail.turns = lift_activity_events(events, flags, map);
    // Indices in the results and turns count from the start of `events`, while this flag tells the
    // caller whether the first turn carries on the one already open.
    tail.continued = continues_turn(events, flags, open_turn);
    return tail;
}

// The lighter form of lift_activity_tail: no result map is built, so `results` stays empty and the
// turns carry no tool uses.
ActivityTail lift_turn_tail(Events events, const OpenerFlags* flags, bool open_turn) {
    ActivityTail tail;
    tail.turns = event_turns(events, flags, nullptr);
    tail.continued = continues_turn(events, flags, open_turn);
    return tail;
}

}  // namespace rz::core::activity
