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

// Envelope events whose local date lies before the year 1 are left out of a file lift.
bool taken_by_year_rule(const TranscriptEvent& event) {
    const model::EntryMeta* meta = model::meta_of(event);
    return !meta || meta->timestamp.local().year >= 1;
}

const std::vector<model::ContentBlock>* user_block_content(const TranscriptEvent& event) {
    const auto* user = std::get_if<model::UserEntry>(&event);
    return user ? std::get_if<std::vector<model::ContentBlock>>(&user->content) : nullptr;
}

}  // namespace

std::vector<EditOverlap> edit_overlaps(const std::vector<ActivityEdit>& edits) {
    // Positions per path, so only pairs on one path are visited, and each edit's lines are
    // prepared once: the work beyond the output is linear in the edits.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_path;
    std::vector<std::size_t> rank(edits.size());  // position of edit i in its path's list
    for (std::size_t i = 0; i < edits.size(); ++i) {
        std::vector<std::size_t>& positions = by_path[edits[i].file_path];
        rank[i] = positions.size();
        positions.push_back(i);
    }
    std::vector<std::optional<PreparedHunks>> prepared(edits.size());
    auto lines_of = [&](std::size_t i) -> const PreparedHunks& {
        if (!prepared[i]) prepared[i].emplace(edits[i].hunks);
        return *prepared[i];
    };
    std::vector<EditOverlap> out;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const std::vector<std::size_t>& positions = by_path.find(edits[i].file_path)->second;
        for (std::size_t r = rank[i] + 1; r < positions.size(); ++r) {
            const std::size_t j = positions[r];
            out.push_back(EditOverlap{std::string(edits[i].tool_use_id), std::string(edits[j].tool_use_id),
                                      lines_of(i).max_overlap_against(lines_of(j))});
        }
    }
    return out;
}

FileLift lift_activity_parsed(std::vector<TranscriptEvent> parsed, std::size_t max_events) {
    auto taken = std::make_shared<std::vector<TranscriptEvent>>();
    std::size_t kept = 0;
    for (TranscriptEvent& event : parsed) {
        if (kept == max_events) break;
        if (!taken_by_year_rule(event)) continue;
        if (&parsed[kept] != &event) parsed[kept] = std::move(event);
        ++kept;
    }
    parsed.resize(kept);
    *taken = std::move(parsed);

    FileLift out;
    out.events = taken;
    const Events events(*taken);
    out.lift = lift_turns(events, std::string());
    out.result_index = index_tool_results(events);
    out.overlaps = edit_overlaps(collect_lift_edits(out.lift));
    return out;
}

support::Result<FileLift, FileLiftFailure> lift_activity_file(const std::string& path, std::size_t max_events) {
    int error_number = 0;
    std::optional<parse::FileBytes> bytes = parse::read_whole_file(path, &error_number);
    if (!bytes) return FileLiftFailure{error_number, support::Error::value(std::strerror(error_number))};
    auto parsed = parse::parse_entry_lines(bytes->view());
    if (!parsed.ok()) return FileLiftFailure{0, std::move(parsed).error()};
    return lift_activity_parsed(std::move(parsed).value(), max_events);
}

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

std::vector<EventTurn> lift_activity_events(Events events, const OpenerFlags* flags, const ResultMap& results) {
    std::vector<TurnSpan> spans = split_turns(events, flags);
    std::vector<EventTurn> turns;
    turns.reserve(spans.size());
    for (TurnSpan& span : spans) {
        EventTurn turn;
        turn.prompt = std::move(span.prompt);
        turn.start = span.start;
        turn.end = span.end;
        for (std::size_t i = span.start; i < span.end; ++i) {
            if (model::meta_of(events[i])) {
                if (!turn.started_idx) turn.started_idx = i;
                turn.ended_idx = i;
            }
            const auto* assistant = std::get_if<model::AssistantEntry>(&events[i]);
            if (!assistant) continue;
            for (const auto& block : assistant->blocks) {
                const auto* use = std::get_if<model::ToolUseBlock>(&block);
                if (!use) continue;
                EventToolUse tool_use{i, use->id, std::nullopt};
                if (auto it = results.find(use->id); it != results.end()) tool_use.result_event_idx = it->second;
                turn.tool_uses.push_back(tool_use);
            }
        }
        turns.push_back(std::move(turn));
    }
    return turns;
}

std::vector<EventTurn> lift_activity_from_events(Events events, const OpenerFlags* flags) {
    return lift_activity_events(events, flags, build_result_map(events));
}

ActivityTail lift_activity_tail(Events events, const OpenerFlags* flags, bool open_turn) {
    const ResultMap map = build_result_map(events);
    ActivityTail tail;
    tail.results.assign(map.begin(), map.end());
    std::sort(tail.results.begin(), tail.results.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    tail.turns = lift_activity_events(events, flags, map);
    if (open_turn && !events.empty()) {
        const auto* first = std::get_if<model::UserEntry>(&events.front());
        if (!first) tail.continued = true;
        else tail.continued = !(flags ? static_cast<bool>((*flags)[0]) : is_turn_opener(*first));
    }
    return tail;
}

}  // namespace rz::core::activity
