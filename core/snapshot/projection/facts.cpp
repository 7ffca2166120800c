// The user-message facts of a view, each event charged as it is scanned, and the stored
// fact readers the prepared evaluator shares.
#include "core/snapshot/projection/facts.hpp"

#include <variant>

#include "core/snapshot/projection/views.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/predicate_inputs.hpp"
#include "core/support/accounting.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_projection {

// Reduces snapshot events to the small facts that predicates are tested on, and prices such facts
// without building them. The entry points that take limits each set up a fresh context, run one
// collector and return its result beside the bytes read and events admitted, so the charge is
// known even when the collector fails. Those driven by selectors charge the window first, then
// project its turns, clip them and read the calls made inside the clip. The estimate takes no
// limits and walks all turns and events it is given, adding up the same kinds of pieces the
// collectors would store.
bool value_is_truthy(const value::Value& v) noexcept {
    switch (v.kind()) {
        case value::Kind::null: return false;
        case value::Kind::boolean: return v.as_bool();
        case value::Kind::i64:
        case value::Kind::u64:
        // Zero of either sign is false; NaN compares unequal to 0.0 and so counts as true.
        case value::Kind::f64: return v.number_as_double() != 0.0;
        // What is left counts by size: an empty string, array or object is false.
        default: return v.size() != 0;
    }
}

namespace {

std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
    const support::Utf8Char c = support::decode_utf8_at(text, at);
    return {c.code_point, c.length};
}

// Returns the first position at or after `at` that holds no space, or text.size() when only space
// is left. Steps by decoded length, since some of these spaces take several bytes in UTF-8.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const auto [c, len] = char_at(text, at);
        if (!support::is_python_space(c)) break;
        at += len;
    }
    return at;
}

}  // namespace

// Leading space of the text is ignored, that of the prefix is not: a prefix that itself starts
// with a space can match nothing.
bool text_has_prefix(std::string_view text, std::string_view prefix) {
    std::size_t at = skip_space(text, 0);
    // The start never exceeds text.size(), so substr cannot throw; a remainder shorter than the
    // prefix compares unequal.
    if (text.substr(at, prefix.size()) != prefix) return false;
    at += prefix.size();
    // Must come before the next test, which looks at the prefix's last character. An empty prefix
    // matches any text, even an empty one.
    if (prefix.empty()) return true;
    // A prefix that ends in a non-space needs no word boundary after it: "/go" also matches
    // "/going".
    if (!support::is_python_space(support::decode_utf8_before(prefix, prefix.size()).code_point)) return true;
    // A prefix that ends in a space asks for something after it. For "/run ", the text "/run x"
    // matches, while "/run" followed by three spaces does not: the scan from 5 reaches the end at
    // 7.
    return skip_space(text, at) < text.size();
}

namespace {

// The user text the prefix is matched against, and whether the event has any.
struct UserText {
    std::string text;
    // True for plain text even if it is empty; for blocks it needs at least one text block. It
    // decides how the event is charged.
    bool has_text = false;
    // Counts blocks of every kind, not just text, because the scan charges for each slot it walks.
    // Stays 0 for plain text.
    std::uint64_t blocks = 0;
};

UserText user_text(const model::UserEntry& user) {
    UserText out;
    if (const auto* plain = std::get_if<model::Text>(&user.content)) {
        out.text = *plain;
        out.has_text = true;
        return out;
    }
    const auto& blocks = std::get<std::vector<model::ContentBlock>>(user.content);
    out.blocks = blocks.size();
    for (const auto& block : blocks) {
        const auto* t = std::get_if<model::TextBlock>(&block);
        if (t == nullptr) continue;
        // Tests has_text, not whether the text is empty, so an empty first block is still followed
        // by a space.
        if (out.has_text) out.text += ' ';
        out.text += t->text;
        out.has_text = true;
    }
    return out;
}

// Makes two passes. The first counts user events over all chunks, whatever event_limit says; the
// second looks for the prefix below event_limit, charging each event it visits and stopping at the
// first match.
Result<value::Value> scan_user_prefix(ProjectionContext& ctx, std::string_view prefix,
                                              std::uint64_t event_limit) {
    RZ_TRY(ctx.live());
    if (ctx.limits.max_items == 0) return Error{"item_limit", status::ErrorKind::incomplete};
    std::uint64_t users = 0;
    std::uint64_t sidechain = 0;
    for (const auto& chunk : ctx.budget.chunks) {
        RZ_TRY(ctx.live());
        for (const auto& event : chunk.rows) {
            const auto* user = std::get_if<model::UserEntry>(&event);
            if (user == nullptr) continue;
            users = support::saturating_add(users, 1);
            if (user->meta.is_sidechain) sidechain = support::saturating_add(sidechain, 1);
        }
    }
    bool found = false;
    const std::uint64_t stop = std::min(ctx.event_count(), event_limit);
    for (std::uint64_t i = 0; i < stop && !found; ++i) {
        const auto* user = std::get_if<model::UserEntry>(&ctx.event(i));
        if (user == nullptr) {
            // The set remembers which events have paid: insert reports true only the first time,
            // so an event is not precharged twice. Events that are not from a user pay as well,
            // since the scan passes over them.
            if (ctx.budget.precharged.insert(i).second) RZ_TRY(snapshot_activity::precharge_event(ctx.budget));
            continue;
        }
        RZ_TRY(ctx.live());
        const UserText text = user_text(*user);
        // A message of three blocks is charged three slots here, before its text is admitted.
        const std::uint64_t block_bytes = support::saturating_mul(text.blocks, support::kContentBlockSlotBytes);
        const std::uint64_t room =
            ctx.budget.max_read_bytes > ctx.budget.read_bytes ? ctx.budget.max_read_bytes - ctx.budget.read_bytes : 0;
        // Refused before read_bytes changes, so the count handed back holds only what was
        // accepted.
        if (block_bytes > room) return Error{"read_limit", status::ErrorKind::incomplete};
        ctx.budget.read_bytes += block_bytes;
        if (text.has_text) {
            // Admits exactly this event, as the half-open range [i, i + 1). An event without text
            // takes the cheaper path below.
            RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, i, i + 1));
        } else if (ctx.budget.precharged.insert(i).second) {
            RZ_TRY(snapshot_activity::precharge_event(ctx.budget));
        }
        found = text_has_prefix(text.text, prefix);
    }
    std::vector<value::Member> members;
    members.emplace_back("has_users", value::Value::boolean(users != 0));
    // Without the first test a snapshot with no user events would report true, as 0 equals 0.
    members.emplace_back("all_users_sidechain", value::Value::boolean(users != 0 && users == sidechain));
    members.emplace_back("has_user_prefix", value::Value::boolean(found));
    value::Value facts = value::Value::object(std::move(members));
    // Only a failure matters here; the measured size is dropped. Facts too large for the output
    // limit end in an error instead of being returned.
    RZ_TRY(snapshot_records::measure_predicate_inputs(facts, snapshot_records::snapshot_record_budget(ctx.limits.max_output_bytes)));
    return facts;
}

}  // namespace

FactsOutcome user_prefix_facts(std::span<const snapshot_activity::RowChunk> chunks,
                               const snapshot_activity::SnapshotActivity& activity, std::string_view prefix,
                               std::uint64_t event_limit, const snapshot_budget::Limits& limits,
                               const status::CancellationToken& token) {
    ProjectionContext ctx = new_projection_context(chunks, activity, limits, token);
    auto facts = scan_user_prefix(ctx, prefix, event_limit);
    return FactsOutcome{std::move(facts), ctx.budget.read_bytes, ctx.budget.admitted_events};
}

// The calls of the turn whose event lies in [s.first, s.last), in the order of tool_uses. The
// pointers lead into s.turn and are valid only as long as it is.
std::vector<const snapshot_activity::ViewToolUse*> calls_of_turn(const SelectedTurn& s) {
    std::vector<const snapshot_activity::ViewToolUse*> out;
    for (const auto& use : s.turn->tool_uses)
        for (std::uint64_t k = s.first; k < s.last; ++k)
            if (const model::EntryMeta* meta = model::meta_of(*s.turn->events[k]);
                meta != nullptr && use.event_uuid == &meta->uuid) {
                out.push_back(&use);
                // One matching event is enough; going on could list the call twice.
                break;
            }
    return out;
}

namespace {

// An edited file as its readers take it: an object whose only member is `path`.
constexpr std::string_view kEditedPathKey = "path";

value::Value edited_file(std::string_view path) {
    std::vector<value::Member> members;
    members.emplace_back(kEditedPathKey, value::Value::string(path));
    return value::Value::object(std::move(members));
}

}  // namespace

// Builds the four lists in one walk over the selection, so each keeps the order of the calls.
// Nothing is deduplicated: a file edited twice is listed twice.
value::Value predicate_inputs_value(const TurnSelection& selection) {
    std::vector<value::Value> calls;
    std::vector<value::Value> commands;
    std::vector<value::Value> edited;
    std::vector<value::Value> skills;
    for (const SelectedTurn& s : selection) {
        for (const snapshot_activity::ViewToolUse* use : calls_of_turn(s)) {
            // A failed call adds to none of the lists, so a command that failed does not count as
            // run. A call that has no result yet is kept.
            if (use->result != nullptr && use->result->is_error) continue;
            std::vector<value::Value> paths;
            for (std::string_view p : toolcall::call_file_paths(use->call)) paths.push_back(value::Value::string(p));
            std::vector<value::Value> entry;
            // A call is a two-element array of name and paths, such as ["Read", ["a.txt"]]; the
            // path list is there even when empty.
            entry.push_back(value::Value::string(*use->name));
            entry.push_back(value::Value::array(std::move(paths)));
            calls.push_back(value::Value::array(std::move(entry)));
            if (const auto* bash = std::get_if<toolcall::BashCall>(&use->call))
                commands.push_back(value::Value::string(bash->command));
            for (const auto& edit : use->edits) edited.push_back(edited_file(edit.file_path));
            // Both must hold: the name matches and the call was parsed as a skill call. Either
            // alone adds nothing.
            if (toolcall::match_tool_name(*use->name, "Skill"))
                if (const auto* skill = std::get_if<toolcall::SkillCall>(&use->call))
                    skills.push_back(value::Value::string(skill->skill));
        }
    }
    std::vector<value::Member> members;
    members.emplace_back("calls", value::Value::array(std::move(calls)));
    members.emplace_back("commands", value::Value::array(std::move(commands)));
    members.emplace_back("edited_files", value::Value::array(std::move(edited)));
    members.emplace_back("skills", value::Value::array(std::move(skills)));
    return value::Value::object(std::move(members));
}

Result<std::vector<std::string>> window_predicate_inputs(const TurnSelection& selection) {
    const value::Value inputs = predicate_inputs_value(selection);
    // The bound is the largest 64-bit number, so size alone does not reject the inputs here;
    // collect_facts measures the same value against kPreparedFactsBound.
    RZ_TRY(snapshot_records::measure_predicate_inputs(inputs, snapshot_records::RecordBudget{"predicate inputs", support::kU64Max, false}));
    // The record count found here is what the reader below is given, so the value must not change
    // between the two calls.
    const auto footprint = RZ_TRY(snapshot_records::predicate_inputs_footprint(inputs));
    return snapshot_records::read_predicate_inputs_value(inputs, footprint.records);
}

namespace {

// The view turns of the window the selectors pick, after charging the whole window.
struct SelectedView {
    Window window;
    std::vector<snapshot_activity::ViewTurn> turns;
};

Result<SelectedView> select_view(ProjectionContext& ctx, const value::Value& selectors) {
    const Window w = RZ_TRY(select_view_events(ctx, ProjectionView::of_selectors(selectors)));
    // Admitted before any turn is projected, so a window over budget fails without that work.
    RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, w.start, w.end));
    return SelectedView{w, RZ_TRY(project_window_turns(ctx, w, std::nullopt))};
}

Result<std::vector<std::string>> view_inputs(ProjectionContext& ctx, const value::Value& selectors) {
    const SelectedView view = RZ_TRY(select_view(ctx, selectors));
    // The clipped selection points into view.turns; view lives until the call returns, and the
    // result holds strings of its own.
    return window_predicate_inputs(clip_view_turns(view.turns, view.window, *ctx.budget.activity));
}

void append_blocks_text(std::string& out, const std::vector<model::ContentBlock>& blocks) {
    bool first = true;
    for (const auto& block : blocks) {
        const auto* t = std::get_if<model::TextBlock>(&block);
        if (t == nullptr) continue;
        // Joins text blocks with one space but puts none before the first, so whatever `out`
        // already holds is followed directly.
        if (!first) out += ' ';
        out += t->text;
        first = false;
    }
}

// Flattens an event to one text and a list of tool names. An event of another kind gives an empty
// record, which keeps one record for each event.
snapshot_records::OverrideEvent override_event(const model::TranscriptEvent& event) {
    snapshot_records::OverrideEvent out;
    if (const auto* user = std::get_if<model::UserEntry>(&event)) {
        if (const auto* plain = std::get_if<model::Text>(&user->content)) {
            out.text = *plain;
        } else {
            const auto& blocks = std::get<std::vector<model::ContentBlock>>(user->content);
            append_blocks_text(out.text, blocks);
            // Results come after all text blocks and without a separator: text "a", result "b",
            // text "c" gives "a cb".
            for (const auto& block : blocks)
                if (const auto* r = std::get_if<model::ToolResultBlock>(&block)) out.text += r->content;
        }
    } else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
        append_blocks_text(out.text, assistant->blocks);
        for (const auto& block : assistant->blocks)
            if (const auto* u = std::get_if<model::ToolUseBlock>(&block)) out.tools.push_back(u->name);
    } else if (const auto* system = std::get_if<model::SystemEntry>(&event)) {
        if (system->content) out.text = *system->content;
    }
    return out;
}

// Inputs over the bound are an error, while override texts over the bound are merely left out, so
// facts can be complete in their inputs and still lack override events.
Result<snapshot_records::PreparedFacts> collect_facts(ProjectionContext& ctx,
                                                                   const value::Value& selectors) {
    const SelectedView view = RZ_TRY(select_view(ctx, selectors));
    const TurnSelection selection = clip_view_turns(view.turns, view.window, *ctx.budget.activity);
    snapshot_records::PreparedFacts facts;
    facts.inputs = predicate_inputs_value(selection);
    // Any failure to measure is answered with the one error below; the measure's own message is
    // not passed on.
    if (!snapshot_records::measure_predicate_inputs(facts.inputs,
                                                  snapshot_records::RecordBudget{"predicate inputs", kPreparedFactsBound, false}))
        return Error{"prepared predicate facts exceed source bound", status::ErrorKind::incomplete};
    std::vector<snapshot_records::OverrideEvent> events;
    std::uint64_t text_total = 0;
    bool dropped = false;
    for (const SelectedTurn& s : selection) {
        for (std::uint64_t k = s.first; k < s.last && !dropped; ++k) {
            snapshot_records::OverrideEvent event = override_event(*s.turn->events[k]);
            text_total = support::saturating_add(text_total, event.text.size());
            // Only text bytes count towards this bound, not tool names. The running total spans
            // all turns of the selection.
            if (text_total > kPreparedFactsBound) {
                // Ends the collection of events for later turns too, through the loop condition,
                // but the outer loop goes on because has_error must still see every turn.
                dropped = true;
                break;
            }
            events.push_back(std::move(event));
        }
        // Looks at the failed calls that predicate_inputs_value leaves out, so a failure shows
        // here though the call is in none of the lists.
        for (const snapshot_activity::ViewToolUse* use : calls_of_turn(s))
            if (use->result != nullptr && use->result->is_error) facts.has_error = true;
    }
    // All or nothing: a partial list is never stored. Left unset means the texts were too large,
    // whereas an empty list means the window had no events.
    if (!dropped) facts.override_events = std::move(events);
    // Has to be the last step, as it measures the facts as filled in above.
    facts.accounted = snapshot_records::measure_prepared_facts(facts);
    return facts;
}

}  // namespace

FactsResult collect_predicate_facts(std::span<const snapshot_activity::RowChunk> chunks,
                                    const snapshot_activity::SnapshotActivity& activity, const value::Value& selectors,
                                    const snapshot_budget::Limits& limits, const status::CancellationToken& token) {
    ProjectionContext ctx = new_projection_context(chunks, activity, limits, token);
    auto facts = collect_facts(ctx, selectors);
    // The counters are read after the collector has run, and are returned for a failed result as
    // well.
    return FactsResult{std::move(facts), ctx.budget.read_bytes, ctx.budget.admitted_events};
}

InputsOutcome view_predicate_inputs(std::span<const snapshot_activity::RowChunk> chunks,
                                    const snapshot_activity::SnapshotActivity& activity,
                                    const value::Value& selectors, const snapshot_budget::Limits& limits,
                                    const status::CancellationToken& token) {
    ProjectionContext ctx = new_projection_context(chunks, activity, limits, token);
    auto records = view_inputs(ctx, selectors);
    return InputsOutcome{std::move(records), ctx.budget.read_bytes, ctx.budget.admitted_events};
}

namespace {

// One slot of a JSON array, the two slots of a [name, paths] call entry and an edited
// file's slot with its one-member {"path": ...} object, as the value estimate prices them.
constexpr std::uint64_t kArraySlotBytes = support::kArraySlotBytes;
// One slot for the entry in the outer list and two for its name and path array; the bytes of the
// name and the paths are added by the caller.
constexpr std::uint64_t kCallSlotBytes = kArraySlotBytes + 2 * kArraySlotBytes;
// The key "path" adds 4 bytes, so a file named "src/a.cpp" costs the two slots plus 4 + 9 = 13
// bytes.
constexpr std::uint64_t kEditedFileSlotBytes = kArraySlotBytes + support::kObjectSlotBytes + kEditedPathKey.size();

std::uint64_t blocks_text_bytes(const std::vector<model::ContentBlock>& blocks, support::ByteEstimate& e) {
    std::uint64_t texts = 0;
    for (const auto& block : blocks)
        if (const auto* t = std::get_if<model::TextBlock>(&block)) {
            e.add(t->text.size());
            ++texts;
        }
    // Prices the spaces that append_blocks_text puts between texts: "ab" and "cde" cost 5 + 1 = 6.
    // The test also keeps 0 - 1 from wrapping when there is no text block.
    if (texts > 1) e.add(texts - 1);
    return texts;
}

}  // namespace

// Prices the whole snapshot, not a window, and does not look at results, so failed calls are
// counted although the collected inputs omit them.
std::uint64_t estimate_prepared_facts_bytes(std::span<const snapshot_activity::RowChunk> chunks,
                                            const snapshot_activity::SnapshotActivity& activity) noexcept {
    std::vector<value::Member> members;
    for (std::string_view field : snapshot_records::kPredicateInputFields) members.emplace_back(field, value::Value::array({}));
    const value::Value empty_inputs = value::Value::object(std::move(members));
    // Starts from facts with four empty lists and no events, so the fixed frame is paid once and
    // the loops add only contents and slots.
    support::ByteEstimate e = snapshot_records::prepared_facts_estimate(
        value::estimate_value_bytes(empty_inputs), std::vector<snapshot_records::OverrideEvent>{});
    for (const auto& turn : activity.turns->items()) {
        for (const auto& use : turn->tool_uses.items()) {
            // Mirrors what predicate_inputs_value stores for a call; a new list or field there
            // needs its price added here.
            e.add(kCallSlotBytes).add(toolcall::tool_call_name(use->call).size());
            for (std::string_view path : toolcall::call_file_paths(use->call)) e.add(kArraySlotBytes).add(path.size());
            for (const auto& edit : use->edits) e.add(edit.file_path.size()).add(kEditedFileSlotBytes);
            if (const auto* bash = std::get_if<toolcall::BashCall>(&use->call)) e.add(bash->command.size()).add(kArraySlotBytes);
            if (const auto* skill = std::get_if<toolcall::SkillCall>(&use->call)) e.add(skill->skill.size()).add(kArraySlotBytes);
        }
    }
    for (const auto& chunk : chunks) {
        for (const auto& event : chunk.rows) {
            if (const auto* user = std::get_if<model::UserEntry>(&event)) {
                if (const auto* plain = std::get_if<model::Text>(&user->content)) {
                    e.add(plain->size());
                } else {
                    const auto& blocks = std::get<std::vector<model::ContentBlock>>(user->content);
                    blocks_text_bytes(blocks, e);
                    for (const auto& block : blocks)
                        if (const auto* r = std::get_if<model::ToolResultBlock>(&block)) e.add(r->content.size());
                }
            } else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
                blocks_text_bytes(assistant->blocks, e);
                std::uint64_t uses = 0;
                for (const auto& block : assistant->blocks)
                    if (const auto* u = std::get_if<model::ToolUseBlock>(&block)) {
                        e.add(u->name.size());
                        ++uses;
                    }
                e.add(support::list_bytes(uses, snapshot_records::kToolNameSlotBytes));
            } else if (const auto* system = std::get_if<model::SystemEntry>(&event)) {
                if (system->content) e.add(system->content->size());
            }
        }
    }
    // Event slots are priced once for all events, since the loop above adds only their text and
    // tool names.
    e.add(support::list_bytes(activity.event_count, snapshot_records::kOverrideEventSlotBytes));
    // A sum that did not fit becomes the largest number, so it reads as too big against a smaller
    // bound instead of as a small wrapped value.
    return e.fits ? e.bytes : support::kU64Max;
}

}  // namespace rz::core::snapshot_projection
