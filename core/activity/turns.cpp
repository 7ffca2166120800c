// The turn split, the tool-result index, the lift and the edit and duration helpers.
#include "core/activity/turns.hpp"

#include <unordered_map>
#include <variant>

#include "core/model/entry_text.hpp"
#include "core/stats/millis.hpp"
#include "core/agent_texts/agent_texts.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/reader.hpp"

namespace rz::core::activity {

namespace {

using model::TranscriptEvent;

// Cuts a flat event list into turns and attaches to each tool use its call, edits and result. The
// lift combines two independent passes over the events, one that indexes results by tool-use id
// and one that splits the list at its openers. Result pointers and each turn's event range refer
// into the caller's events, which must therefore outlive the lift and the index. Edits are lowered
// once, during the lift, and the edit helpers later flatten them into records that name the tool
// use they came from.
const std::vector<model::ContentBlock>* user_blocks(const model::UserEntry& user) {
    return std::get_if<std::vector<model::ContentBlock>>(&user.content);
}

// Tool-result index plus the lookup from id to its position in it.
struct ResultIndex {
    // Kept in the order in which the ids were first seen.
    std::vector<ToolResultEntry> entries;
    // The keys view the ids inside the events, so the map is valid only as long as the events are.
    std::unordered_map<std::string_view, std::size_t> by_id;
};

ResultIndex build_result_index(Events events) {
    ResultIndex index;
    for (const TranscriptEvent& event : events) {
        const auto* user = std::get_if<model::UserEntry>(&event);
        if (!user) continue;
        const auto* blocks = user_blocks(*user);
        if (!blocks) continue;
        for (const auto& block : *blocks) {
            const auto* result = std::get_if<model::ToolResultBlock>(&block);
            if (!result) continue;
            // The position offered is the one the next entry will take, so a fresh id must be
            // followed by exactly one push. For results t1, t2, t1 the entries stay t1, t2, and t1
            // holds the third result.
            auto [it, fresh] = index.by_id.try_emplace(result->tool_use_id, index.entries.size());
            if (fresh) {
                index.entries.push_back(ToolResultEntry{result->tool_use_id, result, user->meta.timestamp});
            } else {
                ToolResultEntry& entry = index.entries[it->second];
                // Result and time are replaced together, so a duration is measured to the same
                // result that is reported.
                entry.result = result;
                entry.result_ts = user->meta.timestamp;
            }
        }
    }
    return index;
}

}  // namespace

// The flags are tested before the text, so an entry they rule out never has its text built. Each
// test can only reject; an entry that passes them all opens a turn.
bool is_turn_opener(const model::UserEntry& entry) {
    const model::EntryMeta& meta = entry.meta;
    if (meta.is_meta || meta.is_sidechain || meta.is_compact_summary) return false;
    if (entry.interrupted_message_id) return false;
    // The text is built once for the three tests that read it.
    std::string scratch;
    const std::string_view text = model::user_entry_text(entry, scratch);
    if (agent_texts::find_interrupt_marker(text)) return false;
    if (agent_texts::is_agent_injected(text)) return false;
    // A text of nothing but white space, by Python's set, opens no turn.
    return !support::trim(text, support::SpaceSet::python).empty();
}

// The spans adjoin and cover every event once. With five events and openers at 1 and 3 they are
// [0, 1) with an empty prompt, [1, 3) and [3, 5). An empty list gives no spans.
std::vector<TurnSpan> split_turns(Events events, const OpenerFlags* flags) {
    RZ_ASSERT(!flags || flags->size() == events.size(), "opener flags hold one flag per event");
    std::vector<TurnSpan> spans;
    std::string scratch;
    // Rows are large and often cold when their turns are split: the lines read first (a
    // row's start and its kind, at its end) are fetched a few rows ahead.
    constexpr std::size_t kRowsAhead = 8;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The bound keeps the row fetched ahead inside the list; the last eight rows are read
        // without a prefetch.
        if (i + kRowsAhead < events.size()) {
            const char* row = reinterpret_cast<const char*>(&events[i + kRowsAhead]);
            __builtin_prefetch(row);
            __builtin_prefetch(row + sizeof(TranscriptEvent) - 1);
        }
        const auto* user = std::get_if<model::UserEntry>(&events[i]);
        // Given flags replace the opener test entirely, but a flag set on an event that is not a
        // user entry has no effect.
        const bool opens = user && (flags ? static_cast<bool>((*flags)[i]) : is_turn_opener(*user));
        if (opens) {
            // The prompt is copied into the span because `scratch` is used again for the next
            // opener.
            spans.push_back(TurnSpan{std::string(model::user_entry_text(*user, scratch)), i, i + 1});
        } else if (spans.empty()) {
            // Events before the first opener form a turn of their own, with an empty prompt, so
            // that none is lost.
            spans.push_back(TurnSpan{std::string(), i, i + 1});
        } else {
            spans.back().end = i + 1;
        }
    }
    return spans;
}

std::vector<ToolResultEntry> index_tool_results(Events events) { return build_result_index(events).entries; }

ActivityLift lift_turns(Events events, std::string label, const OpenerFlags* flags) {
    // The registry is looked up once here, so all calls of one lift are read by the same one.
    return lift_turns(*toolcall::current_tool_registry(), events, std::move(label), flags);
}

ActivityLift lift_turns(const toolcall::ToolRegistry& registry, Events events, std::string label,
                        const OpenerFlags* flags) {
    // The index covers all events and not one turn at a time: a tool use at event 4 whose result
    // comes at event 7 finds it even when a new turn opens at event 6.
    const ResultIndex results = build_result_index(events);
    std::vector<TurnSpan> spans = split_turns(events, flags);
    ActivityLift lift;
    lift.label = std::move(label);
    lift.turns.reserve(spans.size());
    for (std::size_t t = 0; t < spans.size(); ++t) {
        TurnSpan& span = spans[t];
        ActivityTurn turn;
        turn.index = t;
        // Only the prompt is moved out of the span; its bounds are still read on the next line.
        turn.prompt = std::move(span.prompt);
        turn.events = events.subspan(span.start, span.end - span.start);
        for (const TranscriptEvent& event : turn.events) {
            const model::EntryMeta* meta = model::meta_of(event);
            if (meta) {
                // The first and last envelope events in list order set the times, not the smallest
                // and largest timestamps. A turn without envelope events leaves both unset.
                if (!turn.started_at) turn.started_at = meta->timestamp;
                turn.ended_at = meta->timestamp;
            }
            const auto* assistant = std::get_if<model::AssistantEntry>(&event);
            if (!assistant) continue;
            for (const auto& block : assistant->blocks) {
                const auto* tool_use = std::get_if<model::ToolUseBlock>(&block);
                if (!tool_use) continue;
                ActivityToolUse use;
                use.call = toolcall::parse_tool_call(registry, tool_use->name, tool_use->input);
                use.edits = collect_event_edits(use.call);
                use.event_uuid = assistant->meta.uuid;
                use.tool_use_id = tool_use->id;
                use.name = tool_use->name;
                use.ts = assistant->meta.timestamp;
                if (assistant->meta.cwd) use.cwd = *assistant->meta.cwd;
                // A tool use without a result keeps the default result and result time, and is
                // still listed.
                if (auto it = results.by_id.find(tool_use->id); it != results.by_id.end()) {
                    const ToolResultEntry& entry = results.entries[it->second];
                    use.result = entry.result;
                    use.result_ts = entry.result_ts;
                }
                use.turn_index = t;
                turn.tool_uses.push_back(std::move(use));
            }
        }
        lift.turns.push_back(std::move(turn));
    }
    return lift;
}

std::vector<CallEdit> collect_event_edits(const toolcall::ToolCall& call) {
    std::vector<toolcall::FileEdit> lowered = toolcall::lower_call_edits(call);
    std::vector<CallEdit> out;
    out.reserve(lowered.size());
    // The path becomes a string of the edit's own, so the edit does not depend on the call, which
    // is moved along with its tool use later.
    for (toolcall::FileEdit& edit : lowered) out.push_back(CallEdit{std::string(edit.file_path), std::move(edit.hunks)});
    return out;
}

namespace {
// Appends without clearing `out`, which lets the lift-wide helper gather turn after turn into one
// list. A tool use with two edits gives two records with the same tool-use id, and one without
// edits gives none.
void append_turn_edits(const ActivityTurn& turn, std::vector<ActivityEdit>& out) {
    for (const ActivityToolUse& use : turn.tool_uses)
        for (const CallEdit& edit : use.edits)
            out.push_back(ActivityEdit{edit.file_path, edit.hunks, use.name, use.event_uuid, use.tool_use_id, use.ts,
                                       use.turn_index});
}
}  // namespace

std::vector<ActivityEdit> turn_edits(const ActivityTurn& turn) {
    std::vector<ActivityEdit> out;
    append_turn_edits(turn, out);
    return out;
}

std::vector<ActivityEdit> collect_lift_edits(const ActivityLift& lift) {
    std::vector<ActivityEdit> out;
    // Turns, then tool uses, then edits keep their order, so the position in the list tells which
    // edit came first.
    for (const ActivityTurn& turn : lift.turns) append_turn_edits(turn, out);
    return out;
}

std::optional<std::int64_t> duration_ms_between(const support::Timestamp& ts,
                                                const std::optional<support::Timestamp>& result_ts) {
    // Without a result time there is no duration, which differs from a duration of zero.
    if (!result_ts) return std::nullopt;
    return stats::micros_to_millis(stats::micros_between(ts, *result_ts));
}

std::optional<std::int64_t> tool_use_duration_ms(const ActivityToolUse& use) {
    return duration_ms_between(use.ts, use.result_ts);
}

ToolResultOutcome tool_result_outcome(const support::Timestamp& ts, const model::ToolResultBlock* result,
                                      const std::optional<support::Timestamp>& result_ts) {
    ToolResultOutcome out;
    // The duration depends on the result time alone, while the flags below depend on the result
    // block, so either can be present without the other.
    out.duration_ms = duration_ms_between(ts, result_ts);
    if (result) {
        out.is_error = result->is_error;
        // Only the one kind that stands for the user's refusal sets this; a result with another
        // denial kind, or none, gives false.
        out.user_rejected = result->denial_kind && *result->denial_kind == agent_texts::kDenialKindUserRejected;
    }
    return out;
}

}  // namespace rz::core::activity
