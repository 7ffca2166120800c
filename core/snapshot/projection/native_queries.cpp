// Answering each native query over a view window: counts, tool and error facts, pages of
// turns, calls and files, and the text kinds handed to the text queries.
#include "core/snapshot/projection/native_queries.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/model/python_repr.hpp"
#include "core/query/selection.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/projection/pages.hpp"
#include "core/snapshot/projection/text_queries.hpp"
#include "core/snapshot/projection/texts.hpp"
#include "core/snapshot/projection/views.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/support/assert.hpp"
#include "core/support/clock.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::snapshot_projection {

namespace {

using snapshot_activity::ViewToolUse;
using snapshot_activity::ViewTurn;

// Carries a result of the query layer over into this layer's Result. A failure becomes an
// invalid-request error that keeps the message and nothing else of the original error.
template <class T>
Result<T> lift(support::Result<T> r) {
    if (!r) return Error::invalid_request(std::move(r).error().message);
    return std::move(r).value();
}


// Joins the names with "|" into one tool-name spec, so {"Read", "Edit"} gives "Read|Edit". An
// empty list gives an empty spec, which the caller still hands on as a given spec, not as an
// absent one.
std::string join_spec(const std::vector<std::string_view>& names) {
    std::string spec;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) spec += '|';
        spec += names[i];
    }
    return spec;
}

// Copies the views into strings, because the query functions called below take their globs, words
// and names as a vector of owned strings.
std::vector<std::string> owned(const std::vector<std::string_view>& texts) {
    return std::vector<std::string>(texts.begin(), texts.end());
}

// ---- Record pages of the selection ----

// A tool use's ref names the snapshot's session, as every other ref the service hands out does,
// so that capture takes it back; the session its own entry records may differ.
snapshot_records::ToolUseEntry tool_use_entry(std::string_view session_id, const ViewToolUse& use) {
    // The entry borrows from the tool use: the call is held by pointer, so the use must outlive
    // the entry. Both the event uuid and the tool use id must be set, since they are dereferenced
    // without a test. The edits are gathered in the entry and not linked to the view here;
    // TurnRecords::next does that for turn records.
    snapshot_records::ToolUseEntry entry;
    for (const activity::CallEdit& edit : use.edits) entry.edits.push_back({edit.file_path, edit.hunks});
    snapshot_records::ToolUseRecordView& view = entry.view;
    view.codec = snapshot_records::kNativeToolUseCodec;
    view.ref = {session_id, *use.event_uuid, *use.tool_use_id};
    view.call = &use.call;
    view.result = use.result;
    view.result_ts = use.result_ts;
    view.turn_index = use.turn_index;
    view.ts = use.ts;
    return entry;
}

// Builds one entry per call in the order given, so a caller that wants a reversed page has to
// reverse the calls first.
std::vector<snapshot_records::ToolUseEntry> tool_use_entries(std::string_view session_id,
                                                           const std::vector<const ViewToolUse*>& calls) {
    std::vector<snapshot_records::ToolUseEntry> entries;
    entries.reserve(calls.size());
    for (const ViewToolUse* use : calls) entries.push_back(tool_use_entry(session_id, *use));
    return entries;
}

// Takes the calls by value so that reversing them leaves the caller's list alone. The reversal
// comes before the entries are built, so the source yields them in page order.
ReplyResult write_tool_use_page(ProjectionContext& ctx, std::string_view session_id,
                                std::vector<const ViewToolUse*> calls, std::uint64_t cursor, bool reverse) {
    if (reverse) std::reverse(calls.begin(), calls.end());
    // The source keeps the address of this count, so it has to be declared before the source and
    // outlive it. It starts at the whole output allowance of the request.
    std::uint64_t remaining = ctx.limits.max_output_bytes;
    snapshot_records::ToolUseRecords source(tool_use_entries(session_id, calls), &remaining);
    return write_record_page(snapshot_records::kToolUseSchema, source, remaining, cursor, ctx.limits,
                             ctx.budget.cancellation);
}

// The turn records of a selection in the page's order, each encoded as it is pulled: the
// triple's events (numbered from the turn's first event in the snapshot) and the tool uses
// of those events; the prompt only for a triple that starts at the turn's first event.
class TurnRecords : public snapshot_records::RecordSource<TurnRecords> {
public:
    // Everything but the flag is borrowed: the context, the session id's text, the selection and
    // the byte count must all outlive this source.
    TurnRecords(const ProjectionContext& ctx, std::string_view session_id, const TurnSelection& selection,
                bool reverse, const std::uint64_t* remaining)
        : ctx_(ctx), session_id_(session_id), selection_(selection), reverse_(reverse), remaining_(remaining) {}

    // Yields the next record, or nothing once the selection is used up. The position moves on
    // before the record is encoded, so a record that fails to encode counts as taken too.
    std::optional<Result<std::string>> next() {
        if (left() == 0) return std::nullopt;
        const std::uint64_t p = taken_++;
        // Maps the page position to the selection without reordering it. With three selected turns
        // in reverse, positions 0, 1 and 2 read the elements 2, 1 and 0.
        const SelectedTurn& s = selection_[reverse_ ? selection_.size() - 1 - p : p];
        const ViewTurn& turn = *s.turn;
        const std::vector<snapshot_records::ToolUseEntry> entries = tool_use_entries(session_id_, calls_of_turn(s));
        std::vector<snapshot_records::ToolUseRecordView> uses;
        uses.reserve(entries.size());
        // The views are copied and then pointed at the edits held by `entries`. That vector is
        // complete and const by now, and it has to stay alive until the record is written below.
        for (const snapshot_records::ToolUseEntry& entry : entries) {
            uses.push_back(entry.view);
            uses.back().edits = entry.edits;
        }
        // The selected part is the half-open range from first to last: first 2 and last 5 give the
        // three events at 2, 3 and 4 of the turn.
        const auto events = std::span<const model::TranscriptEvent* const>(turn.events).subspan(s.first, s.last - s.first);
        // The record's event numbers count from the start of the snapshot. If the turn's first
        // event is number 40 and the selected part starts at 2, the window starts at 42; the sum
        // saturates instead of wrapping.
        const snapshot_records::NativeTurnWindow window{
            turn.index,      s.first == 0 ? std::string_view(turn.prompt) : std::string_view(),
            turn.started_at, turn.ended_at,
            support::saturating_add(snapshot_turn(ctx_, turn.index).first_event, s.first),
            events,          uses};
        // The allowance is read through the pointer for each record, so a change made to the
        // caller's count between two records takes effect here.
        return snapshot_records::write_native_turn_record(window, *remaining_);
    }
    // The subtraction is unsigned, so taken_ must not pass the size of the selection. next()
    // checks this itself.
    std::uint64_t left() const noexcept { return selection_.size() - taken_; }
    // Skips one record without paying for its encoding. It does no check of its own, so call it
    // only while left() is above zero.
    void drop_front() { ++taken_; }

private:
    const ProjectionContext& ctx_;
    std::string_view session_id_;
    const TurnSelection& selection_;
    bool reverse_;
    // Points at the byte count owned by the function that writes the page.
    const std::uint64_t* remaining_;
    // Records already yielded or dropped, counted in page order and not in selection order.
    std::uint64_t taken_ = 0;
};

// Unlike the tool use page, nothing is reversed up front: TurnRecords maps each position itself,
// so the selection can be passed by reference and its turns are encoded one at a time.
ReplyResult write_turn_page(ProjectionContext& ctx, std::string_view session_id, const TurnSelection& selection,
                            std::uint64_t cursor, bool reverse) {
    std::uint64_t remaining = ctx.limits.max_output_bytes;
    TurnRecords source(ctx, session_id, selection, reverse, &remaining);
    return write_record_page(snapshot_records::kTurnSchema, source, remaining, cursor, ctx.limits,
                             ctx.budget.cancellation);
}

// Lists the calls turn by turn in selection order, and in call order within a turn. The pointers
// lead into the projected view turns, which must outlive the result. Failed calls are kept.
std::vector<const ViewToolUse*> selection_calls(const TurnSelection& selection) {
    std::vector<const ViewToolUse*> out;
    for (const SelectedTurn& s : selection) {
        const auto calls = calls_of_turn(s);
        out.insert(out.end(), calls.begin(), calls.end());
    }
    return out;
}

// ---- Counting ----

Result<std::uint64_t> count_tool_calls(ProjectionContext& ctx, const query::TurnSelection& turns,
                                               const NativeQuery& query) {
    // The filters run in a fixed order: name, then errors mode, then input expression. Failed
    // calls start out excluded, so the "exclude" mode needs no step of its own below.
    query::CallSelection calls = RZ_TRY(lift(query::calls_of_turns(turns)));
    calls.include_errors = false;
    // A null name means calls of every name. The name's text is read only when there is one, so a
    // null name does not fail on a missing text.
    const value::Value* name = RZ_TRY(query.checked(&NativeQueryMembers::name));
    if (!name->is_null()) calls = query::select_calls_named(calls, RZ_TRY(query.checked(&NativeQueryMembers::name_text)));
    const std::string_view errors = RZ_TRY(query.checked(&NativeQueryMembers::errors));
    if (errors == "include") {
        calls.include_errors = true;
    } else if (errors == "only") {
        calls = query::select_calls_with_errors(calls);
    } else if (errors != "exclude") {
        return Error::invalid_request("invalid errors mode");
    }
    // Without an input expression the count is finished here. Otherwise flags, pattern and field
    // are checked in that order, and the first bad one decides the error the caller sees.
    if (!query.input_regex.given()) return query::count_selected_calls(calls);
    const std::uint64_t flags = RZ_TRY(codec::checked(kInputRegex, query.input_regex, &InputRegex::flags));
    const support::RegexOptions options = RZ_TRY(regex_options_of_flags(flags));
    const std::string_view pattern = RZ_TRY(codec::checked(kInputRegex, query.input_regex, &InputRegex::pattern));
    const support::Regex regex = RZ_TRY(compile_caller_regex(pattern, options, ctx.limits.deadline_unix_ms));
    const std::string_view field = RZ_TRY(codec::checked(kInputRegex, query.input_regex, &InputRegex::field));
    // A failed match fails the count; the calls after it are not matched.
    std::optional<status::Error> failed;
    // The predicate can answer only true or false, so a match error is parked in `failed` and the
    // call is reported as not matching. The expression runs on the member's display text, so the
    // member need not be a string.
    const query::InputCondition condition{
        std::string(field), query::InputPredicate{[&](const value::Value& member) {
            if (failed) return false;
            Result<bool> matched = caller_regex_matches(regex, model::value_display_text(member), ctx);
            if (!matched) failed = std::move(matched).error();
            return matched.ok() && *matched;
        }}};
    const query::CallSelection kept = query::select_calls_with_input(calls, std::span(&condition, 1));
    // Must come before the count: after a failed match the kept calls are incomplete, and counting
    // them would give a number that is too low instead of an error.
    if (failed) return std::move(*failed);
    return query::count_selected_calls(kept);
}

// A skill matches by its whole name or by what follows its first colon. "pack:lint" matches
// "pack:lint" and "lint", while "a:b:lint" matches "b:lint" but not "lint". Calls that are not
// skill calls are passed over.
bool any_skill_named(const std::vector<const activity::ActivityToolUse*>& calls,
                     const std::vector<std::string_view>& names) {
    for (const activity::ActivityToolUse* call : calls) {
        const auto* skill = std::get_if<toolcall::SkillCall>(&call->call);
        if (skill == nullptr) continue;
        const std::string_view whole = skill->skill;
        const std::size_t colon = whole.find(':');
        for (std::string_view name : names) {
            if (whole == name) return true;
            if (colon != std::string_view::npos && whole.substr(colon + 1) == name) return true;
        }
    }
    return false;
}

// A task counts when it has no result yet and its agent name is present and truthy. A null or
// empty name therefore does not count, and neither does a named task whose result has arrived.
bool any_pending_named_task(const std::vector<const activity::ActivityToolUse*>& calls) {
    for (const activity::ActivityToolUse* call : calls) {
        const auto* task = std::get_if<toolcall::TaskCall>(&call->call);
        if (task != nullptr && call->result == nullptr && task->agent_name && value_is_truthy(*task->agent_name))
            return true;
    }
    return false;
}

// Events that are neither user nor assistant messages are left out even for "any". An unknown role
// would quietly give 0, so the caller checks the role first.
std::uint64_t count_messages_by_role(const std::vector<const model::TranscriptEvent*>& events, std::string_view role) {
    std::uint64_t n = 0;
    for (const model::TranscriptEvent* e : events) {
        const auto kind = model::kind_of(*e);
        const bool user = kind == model::EventKind::user;
        const bool assistant = kind == model::EventKind::assistant;
        if ((role == "user" && user) || (role == "assistant" && assistant) || (role == "any" && (user || assistant)))
            ++n;
    }
    return n;
}

// Keeps the calls whose result has not arrived, in their order. It reads the call list directly,
// so the selection's include_errors flag plays no part here.
std::vector<const activity::ActivityToolUse*> without_result(const query::CallSelection& calls) {
    std::vector<const activity::ActivityToolUse*> out;
    for (const activity::ActivityToolUse* call : calls.calls)
        if (call->result == nullptr) out.push_back(call);
    return out;
}

ReplyResult scalar_count(std::uint64_t n, const ProjectionContext& ctx) {
    return scalar_reply(value::Value::from_u64(n), ctx.limits);
}
ReplyResult scalar_bool(bool b, const ProjectionContext& ctx) { return scalar_reply(value::Value::boolean(b), ctx.limits); }

}  // namespace

// Rebuilds each selected view turn in the form the query functions read. The whole turn is carried
// over, with all its events and tool uses, and the selected part is recorded beside it as a
// window. The windows point at elements of turns_, so those elements must keep their addresses
// while more turns are added.
QueryTurns::QueryTurns(const TurnSelection& selection) {
    for (const SelectedTurn& s : selection) {
        const ViewTurn& view = *s.turn;
        activity::ActivityTurn& turn = turns_.emplace_back();
        turn.index = view.index;
        turn.prompt = view.prompt;
        turn.started_at = view.started_at;
        turn.ended_at = view.ended_at;
        // Maps the address of a uuid's text in an original event to the uuid of that event's copy.
        // It stays empty unless the events have to be copied.
        std::unordered_map<const void*, std::string_view> moved;
        const std::size_t n = view.events.size();
        bool adjacent = true;
        // The query turn needs its events as one contiguous span, but the view holds pointers. The
        // events can be used in place only if each one lies directly after the one before. With
        // events at slots 10, 11 and 13 the test stops at the third, since slot 12 was expected.
        for (std::size_t k = 1; k < n && adjacent; ++k) adjacent = view.events[k] == view.events[0] + k;
        if (n == 0) {
            turn.events = {};
        } else if (adjacent) {
            // Borrows the original events without a copy, so they must outlive this object.
            turn.events = std::span<const model::TranscriptEvent>(view.events[0], n);
        } else {
            auto& copy = copies_.emplace_back();
            copy.reserve(n);
            for (const model::TranscriptEvent* e : view.events) copy.push_back(*e);
            // Runs only after every event has been copied, so the uuids recorded here belong to
            // copies that no longer move.
            for (std::size_t k = 0; k < n; ++k) {
                const model::EntryMeta* from = model::meta_of(*view.events[k]);
                const model::EntryMeta* to = model::meta_of(copy[k]);
                if (from != nullptr && to != nullptr) moved.emplace(from->uuid.data(), to->uuid);
            }
            turn.events = copy;
        }
        turn.tool_uses.reserve(view.tool_uses.size());
        // The tool uses are not cut to the selected part here; the window added at the end carries
        // its bounds.
        for (const ViewToolUse& use : view.tool_uses) {
            activity::ActivityToolUse& out = turn.tool_uses.emplace_back();
            out.call = use.call;
            out.edits = use.edits;
            out.event_uuid = *use.event_uuid;
            // When the events were copied, the use is pointed at the uuid inside the copy, so that
            // it refers to the same storage as the turn's events. The lookup goes by address, and
            // a uuid that is not found keeps its original text.
            if (auto it = moved.find(use.event_uuid->data()); it != moved.end()) out.event_uuid = it->second;
            out.tool_use_id = *use.tool_use_id;
            out.name = *use.name;
            out.ts = use.ts;
            if (use.cwd != nullptr) out.cwd = *use.cwd;
            out.result = use.result;
            out.result_ts = use.result_ts;
            out.turn_index = use.turn_index;
        }
        selection_.windows.push_back(query::TurnWindow{&turn, s.first, s.last});
    }
}

// ---- Caller regular expressions ----

Result<support::RegexOptions> regex_options_of_flags(std::uint64_t flags) {
    // These are the flag values of Python's re module. The Unicode flag is accepted but sets no
    // option, so 42 (2 + 8 + 32) turns on ignore-case and multi-line and nothing else. Any other
    // bit, such as 256 for ASCII, is refused instead of being dropped.
    constexpr std::uint64_t kIgnoreCase = 2, kMultiLine = 8, kDotAll = 16, kUnicode = 32, kVerbose = 64;
    if ((flags & ~(kIgnoreCase | kMultiLine | kDotAll | kUnicode | kVerbose)) != 0)
        return Error::invalid_request("unsupported regular expression flags");
    support::RegexOptions options;
    options.ignore_case = (flags & kIgnoreCase) != 0;
    options.multi_line = (flags & kMultiLine) != 0;
    options.dot_matches_new_line = (flags & kDotAll) != 0;
    options.extended = (flags & kVerbose) != 0;
    return options;
}

Result<support::Regex> compile_caller_regex(std::string_view pattern, support::RegexOptions options,
                                                    std::uint64_t deadline_unix_ms) {
    // No match runs past the request's deadline: the engine's own time limit is cut to it.
    if (deadline_unix_ms != status::kNoDeadline) {
        const std::uint64_t now = support::now_unix_ms();
        // A deadline that has already passed leaves 1 ms, not 0, because a limit of 0 is treated
        // below as no limit set. With 250 ms left, an engine limit of 1000 is cut to 250, while
        // one of 100 stays.
        const std::uint64_t left = deadline_unix_ms > now ? deadline_unix_ms - now : 1;
        const std::uint64_t limit = options.limits.time_limit_ms;
        if (limit == 0 || left < limit) options.limits.time_limit_ms = static_cast<std::uint32_t>(std::max<std::uint64_t>(left, 1));
    }
    auto compiled = support::Regex::compile(pattern, options);
    // A pattern that does not compile is the caller's mistake, so the engine's message is returned
    // as an invalid request.
    if (!compiled) return Error::invalid_request(std::move(compiled).error().message);
    return std::move(compiled).value();
}

Result<bool> caller_regex_matches(const support::Regex& regex, std::string_view text,
                                          const ProjectionContext& ctx) {
    auto matched = regex.is_match(text);
    if (matched) return *matched;
    // A match can fail because the request itself has ended. The context is asked first, so that
    // its error wins, and only a request that is still live gets the engine's message as an
    // invalid request.
    RZ_TRY(ctx.live());
    return Error::invalid_request(std::move(matched).error().message);
}

// ---- The query ----

ReplyResult run_native_query(ProjectionContext& ctx, const ProjectionRequest& request, std::uint64_t cursor,
                             std::string_view session_id) {
    // The kinds are tried from cheap to costly: first those answered from the event window, then
    // those that need projected turns, and last those that need the turns rebuilt for the query
    // functions. Each branch returns, so a kind that reaches a later stage has matched none of the
    // earlier ones.
    RZ_ASSERT(request.question.has_value(), "a query request reads its question");
    RZ_TRY(request.reached(&ProjectionMembers::query));
    const NativeQuery& query = *request.question;
    if (query.subagents) return Error::invalid_request("subagents require host snapshot composition");
    const std::string_view kind = RZ_TRY(query.checked(&NativeQueryMembers::kind));
    // Not const, because pending_named_task narrows the window further down. The window is
    // half-open, from start up to but not including end.
    Window w = RZ_TRY(select_view_events(ctx, request.view));

    // Kinds that need no turn projection.
    if (kind == "events") {
        // A cursor equal to the number of events is allowed and stands at the end: with 5 events,
        // 0 to 5 pass and 6 is refused.
        if (cursor > w.end - w.start) return Error::invalid_request("event cursor out of range");
        const std::string_view order = RZ_TRY(query.checked(&NativeQueryMembers::order));
        return write_event_page(ctx, w, cursor, order == "reverse");
    }
    if (kind == "event_count") return scalar_count(w.end - w.start, ctx);
    if (kind == "turn_count") {
        // An empty window has no last event to look up, so it is answered before `w.end - 1` is
        // used.
        if (w.start >= w.end) return scalar_count(0, ctx);
        // Counts by turn number without projecting turns. If the first event lies in turn 4 and
        // the last in turn 6, the answer is 3, and a turn that is only partly inside the window
        // counts in full.
        return scalar_count(turn_of(ctx, w.end - 1) - turn_of(ctx, w.start) + 1, ctx);
    }
    if (kind == "render") return render_view_turns(ctx, w, query);
    if (kind == "prompts" || kind == "user_text" || kind == "first_prompt") return run_prompt_query(ctx, w, query, cursor);
    if (kind == "signal_texts") return signal_texts_query(ctx, w, query, cursor);
    if (kind == "workflow_text") return workflow_text_query(ctx, w, query);
    if (kind == "assistant_text") return assistant_text_query(ctx, w, query);

    // The tool-name spec the turn projection keeps.
    std::optional<std::string> spec;
    // Kinds without a branch here leave the spec unset, so the projection is given no tool filter;
    // has_error and has_edit are examples. Some kinds read the spec again below, so it must be set
    // for them.
    if (kind == "has_tool") {
        spec = std::string(RZ_TRY(query.checked(&NativeQueryMembers::pattern)));
    } else if (kind == "has_read" || kind == "has_read_glob") {
        spec = "Read";
    } else if (kind == "has_skill" || kind == "has_skill_suffix") {
        spec = "Skill";
    } else if (kind == "has_command_regex") {
        spec = "Bash";
    } else if (kind == "tool_calls" || kind == "tool_count") {
        // A name that was not reached or is null leaves the projection unfiltered. For tool_count
        // this is no final answer: count_tool_calls checks the name again and reports a problem
        // with it.
        if (query.reached(&NativeQueryMembers::name).ok() && !query.name->is_null())
            spec = std::string(RZ_TRY(query.checked(&NativeQueryMembers::name_text)));
    } else if (kind == "has_pending_tool") {
        spec = join_spec(RZ_TRY(query.checked(&NativeQueryMembers::values)));
    } else if (kind == "unresolved_tools") {
        spec = join_spec(RZ_TRY(query.checked(&NativeQueryMembers::names)));
    } else if (kind == "pending_named_task") {
        // Only the last turn matters for this kind, so the window is cut to it before projecting.
        // For events 10 to 49 with a last turn starting at 40, start becomes 40; if that turn
        // starts at 5, start stays 10.
        if (w.start < w.end) w.start = std::max(w.start, snapshot_turn(ctx, turn_of(ctx, w.end - 1)).first_event);
    }
    // The selection, the call lists and the query turns below all point into these view turns, so
    // they have to stay in place until the reply is written.
    const std::vector<ViewTurn> view_turns =
        RZ_TRY(project_window_turns(ctx, w, spec ? std::optional<std::string_view>(*spec) : std::nullopt));
    const TurnSelection selection = clip_view_turns(view_turns, w, *ctx.budget.activity);
    const bool reverse = query.reverse();

    if (kind == "turns") return write_turn_page(ctx, session_id, selection, cursor, reverse);
    if (kind == "tool_calls") {
        std::vector<const ViewToolUse*> calls = selection_calls(selection);
        if (query.reached(&NativeQueryMembers::name).ok() && !query.name->is_null()) {
            const std::string_view wanted = RZ_TRY(query.checked(&NativeQueryMembers::name_text));
            // The page lists failed calls as well, since only the name is tested here; tool_count,
            // in contrast, follows the query's errors mode.
            std::erase_if(calls, [&](const ViewToolUse* use) {
                return !toolcall::match_tool_name(*use->name, wanted);
            });
        }
        return write_tool_use_page(ctx, session_id, calls, cursor, reverse);
    }
    // Both kinds get the same answer here, and the reverse flag has no effect on it.
    if (kind == "predicate_inputs" || kind == "deep_predicate_inputs") {
        std::vector<std::string> records = RZ_TRY(window_predicate_inputs(selection));
        return write_ready_page(snapshot_records::kPredicateInputsSchema, std::move(records), cursor, ctx.limits,
                                ctx.budget.cancellation);
    }

    // Built only now, because the kinds above read the view turns directly and are spared the
    // copying. `s` refers into this object, so the object must stay in scope.
    const QueryTurns turns(selection);
    const query::TurnSelection& s = turns.selection();
    if (kind == "edited_files")
        return write_file_ref_page(RZ_TRY(lift(query::edit_paths_of_turns(s))), cursor, reverse, ctx.limits,
                                   ctx.budget.cancellation);
    if (kind == "files_touched")
        return write_file_ref_page(RZ_TRY(lift(query::target_paths_of_turns(s))), cursor, reverse, ctx.limits,
                                   ctx.budget.cancellation);
    if (kind == "failures") return scalar_count(RZ_TRY(lift(query::count_failed_calls(s))), ctx);
    if (kind == "has_error") return scalar_bool(RZ_TRY(lift(query::count_failed_calls(s))) != 0, ctx);
    if (kind == "has_edit") return scalar_bool(!RZ_TRY(lift(query::edit_paths_of_turns(s))).empty(), ctx);
    if (kind == "has_tool") return scalar_bool(RZ_TRY(lift(query::has_successful_call_named(s, *spec))), ctx);
    if (kind == "has_read") {
        const std::string_view pattern = RZ_TRY(query.checked(&NativeQueryMembers::pattern));
        return scalar_bool(RZ_TRY(lift(query::has_read_containing(s, pattern))), ctx);
    }
    if (kind == "has_read_glob") {
        // The read must both touch one of the globs and be free of errors; a failed read of a
        // matching file does not make the answer true.
        const query::CallSelection reads = query::select_calls_named(RZ_TRY(lift(query::calls_of_turns(s))), "Read");
        const std::vector<std::string> globs = owned(RZ_TRY(query.checked(&NativeQueryMembers::values)));
        return scalar_bool(!query::select_calls_without_errors(query::select_calls_touching_glob(reads, globs)).empty(),
                           ctx);
    }
    if (kind == "has_command") {
        const std::vector<std::string> words = owned(RZ_TRY(query.checked(&NativeQueryMembers::values)));
        return scalar_bool(RZ_TRY(lift(query::bash_command_has_prefix(s, words))), ctx);
    }
    if (kind == "has_command_regex") {
        const std::string_view pattern = RZ_TRY(query.checked(&NativeQueryMembers::pattern));
        // Compiled with default options, since this kind reads no flags from the query.
        const support::Regex regex = RZ_TRY(compile_caller_regex(pattern, {}, ctx.limits.deadline_unix_ms));
        // Stops at the first command that matches. A match error met before that fails the whole
        // query, even if a later command would have matched.
        for (std::string_view text : RZ_TRY(lift(query::bash_commands_of_turns(s))))
            if (RZ_TRY(caller_regex_matches(regex, text, ctx))) return scalar_bool(true, ctx);
        return scalar_bool(false, ctx);
    }
    if (kind == "has_edit_to") {
        const std::vector<std::string> globs = owned(RZ_TRY(query.checked(&NativeQueryMembers::values)));
        return scalar_bool(RZ_TRY(lift(query::has_edit_matching_glob(s, globs))), ctx);
    }
    if (kind == "has_skill") {
        const std::vector<std::string> skills = owned(RZ_TRY(query.checked(&NativeQueryMembers::values)));
        return scalar_bool(RZ_TRY(lift(query::has_skill_in(s, skills))), ctx);
    }
    // Failed skill calls are dropped before the names are compared. Despite the kind's name, a
    // whole skill name is accepted as well as the part after its first colon.
    if (kind == "has_skill_suffix") {
        const std::vector<std::string_view> names = RZ_TRY(query.checked(&NativeQueryMembers::values));
        const query::CallSelection skills = query::select_calls_named(RZ_TRY(lift(query::calls_of_turns(s))), "Skill");
        return scalar_bool(any_skill_named(query::select_calls_without_errors(skills), names), ctx);
    }
    // The two kinds share one search and differ in where their names come from and in the reply: a
    // count for unresolved_tools, a yes or no for has_pending_tool.
    if (kind == "has_pending_tool" || kind == "unresolved_tools") {
        const query::CallSelection named = query::select_calls_named(RZ_TRY(lift(query::calls_of_turns(s))), *spec);
        const auto pending = without_result(named);
        if (kind == "unresolved_tools") return scalar_count(pending.size(), ctx);
        return scalar_bool(!pending.empty(), ctx);
    }
    if (kind == "has_override") {
        const std::string_view token = RZ_TRY(query.checked(&NativeQueryMembers::token));
        const std::vector<std::string> tools = owned(RZ_TRY(query.checked(&NativeQueryMembers::invalidated_by)));
        return scalar_bool(RZ_TRY(lift(query::marker_without_later_call(s, token, tools))), ctx);
    }
    if (kind == "pending_named_task") {
        const query::CallSelection tasks =
            query::select_calls_named(RZ_TRY(lift(query::calls_of_turns(query::last_turn_of(s)))), "Task");
        return scalar_bool(any_pending_named_task(query::select_calls_without_errors(tasks)), ctx);
    }
    if (kind == "message_count") {
        const std::string_view role = RZ_TRY(query.checked(&NativeQueryMembers::role));
        // Checked here because counting with an unknown role would return 0 and hide the mistake.
        if (role != "user" && role != "assistant" && role != "any") return Error::invalid_request("invalid message role");
        return scalar_count(count_messages_by_role(query::events_of_turns(s), role), ctx);
    }
    if (kind == "tool_count") return scalar_count(RZ_TRY(count_tool_calls(ctx, s, query)), ctx);
    if (kind == "sidechain_membership") return Error::invalid_request("sidechain_membership requires host snapshot composition");
    // An unknown kind gets this far only after the window has been selected and its turns
    // projected, so an error from either of those steps is reported first.
    return Error::invalid_request("unsupported query " + std::string(kind));
}

}  // namespace rz::core::snapshot_projection
