// The prompt, assistant-text and substring or pattern queries over a window, each part cut
// at a character boundary and every read charged.
#include "core/snapshot/projection/text_queries.hpp"

#include <algorithm>
#include <variant>

#include "core/agent_texts/agent_texts.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/projection/native_queries.hpp"
#include "core/support/regex.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"
#include "core/toolcall/lowering.hpp"

namespace rz::core::snapshot_projection {

// Answers text queries over the events of a window, from start up to but not including end. Texts
// travel as TextParts, lists of views that are trimmed, cut and joined without copying; they are
// concatenated only where a match or the injection test needs one string, after a cost check. Each
// query walks turns or events, charges the budget for what it reads, and passes the parts to a
// reply builder with the limits. Query members are checked at the step that needs them, which
// fixes the refusal that is answered first. Signal texts are gathered one event at a time by
// event_signal_texts.
TextParts message_text_parts(const model::TranscriptEvent& event) {
    TextParts parts;
    const std::vector<model::ContentBlock>* blocks = nullptr;
    if (const auto* user = std::get_if<model::UserEntry>(&event)) {
        if (const auto* plain = std::get_if<model::Text>(&user->content)) {
            parts.push_back(*plain);
            return parts;
        }
        blocks = &std::get<std::vector<model::ContentBlock>>(user->content);
    } else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
        blocks = &assistant->blocks;
    } else {
        return parts;
    }
    bool first = true;
    for (const auto& block : *blocks) {
        const auto* t = std::get_if<model::TextBlock>(&block);
        if (t == nullptr) continue;
        // The separator is a part of its own, and blocks of other kinds add none: text "a", a tool
        // use and text "b" give "a", " ", "b". An empty text block still adds a part, so a list
        // with parts may hold no visible text.
        if (!first) parts.push_back(" ");
        parts.push_back(t->text);
        first = false;
    }
    return parts;
}

// Drops blank parts at both ends, separators included, and keeps those between texts. For example
// "  ", " ", " hi ", " ", "yo " becomes "hi ", " ", "yo".
TextParts trim_text_parts(TextParts parts) {
    const auto blank = [](std::string_view p) { return support::trim(p).empty(); };
    const auto begin = std::find_if_not(parts.begin(), parts.end(), blank);
    // The backward search stops at begin, so when every part is blank the two iterators meet and
    // the result is empty.
    const auto end = std::find_if_not(parts.rbegin(), std::make_reverse_iterator(begin), blank).base();
    TextParts out(begin, end);
    if (!out.empty()) {
        out.front() = support::trim_start(out.front());
        out.back() = support::trim_end(out.back());
    }
    return out;
}

namespace {

// A turn can overlap the window yet open before it; its prompt then lies outside and is not given.
bool starts_inside(const snapshot_activity::SnapshotTurn& turn, Window w) { return turn.first_event >= w.start; }

// The prompt of a turn starting inside the window, its opening event read in full.
Result<std::string_view> read_prompt(ProjectionContext& ctx, const snapshot_activity::SnapshotTurn& turn) {
    RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, turn.first_event, turn.first_event + 1));
    return std::string_view(turn.prompt);
}

}  // namespace

ReplyResult run_prompt_query(ProjectionContext& ctx, Window w, const NativeQuery& query, std::uint64_t cursor) {
    const std::string_view kind = RZ_TRY(query.checked(&NativeQueryMembers::kind));
    // Has to come before the turn lookups, since w.end - 1 would wrap around for an end of 0. The
    // selection and count are not checked on this path.
    if (w.start >= w.end) {
        if (kind == "first_prompt") return scalar_reply(value::Value::null(), ctx.limits);
        if (kind == "user_text") return text_scalar_reply({}, ctx.limits);
        return strings_page({}, cursor, ctx.limits, ctx.budget.cancellation);
    }
    // The turns holding the window's first and last events; both ends of this range are included
    // below.
    const std::uint64_t c = turn_of(ctx, w.start);
    const std::uint64_t e = turn_of(ctx, w.end - 1);
    const auto current_prompt = [&]() -> Result<std::string_view> {
        const auto& turn = snapshot_turn(ctx, e);
        // A turn opened before the window gives an empty prompt, and its opening event is not
        // charged.
        if (!starts_inside(turn, w)) return std::string_view();
        return read_prompt(ctx, turn);
    };
    if (kind == "user_text") return text_scalar_reply({RZ_TRY(current_prompt())}, ctx.limits);
    if (kind == "first_prompt") {
        for (std::uint64_t t = c; t <= e; ++t) {
            const auto& turn = snapshot_turn(ctx, t);
            if (!starts_inside(turn, w)) continue;
            // An empty prompt is charged too, then passed over for the next turn.
            const std::string_view prompt = RZ_TRY(read_prompt(ctx, turn));
            if (!prompt.empty()) return text_scalar_reply({prompt}, ctx.limits);
        }
        return scalar_reply(value::Value::null(), ctx.limits);
    }
    // "prompts", and any other kind routed here.
    const std::string_view selection = RZ_TRY(query.checked(&NativeQueryMembers::selection));
    std::vector<TextParts> kept;
    if (selection == "current") {
        // This keeps exactly one entry even when the prompt is empty, whereas "first" and "last"
        // skip empty prompts.
        kept.push_back({RZ_TRY(current_prompt())});
    } else {
        // The count is checked before the selection's value, so with both wrong the count's
        // refusal is answered.
        const std::uint64_t count = RZ_TRY(query.checked(&NativeQueryMembers::count));
        if (selection != "first" && selection != "last")
            return Error::invalid_request("invalid prompt selection");
        const bool forward = selection == "first";
        // Counting an offset up from 0 keeps the backward walk from wrapping below turn 0. With
        // turns 3 to 7, a count of 2 and "last", turns 7 and 6 are read and then reversed to 6, 7,
        // if both have prompts. The walk stops once enough are kept, so prompts beyond that are
        // not charged.
        for (std::uint64_t k = 0; k <= e - c && kept.size() < count; ++k) {
            const auto& turn = snapshot_turn(ctx, forward ? c + k : e - k);
            if (!starts_inside(turn, w)) continue;
            const std::string_view prompt = RZ_TRY(read_prompt(ctx, turn));
            if (!prompt.empty()) kept.push_back({prompt});
        }
        if (!forward) std::reverse(kept.begin(), kept.end());
    }
    return strings_page(kept, cursor, ctx.limits, ctx.budget.cancellation);
}

namespace {

// The parts cut to `limit` characters: whole parts while they fit, the crossing part cut
// at a character boundary, nothing after it.
TextParts cut_to_chars(const TextParts& parts, std::uint64_t limit) {
    // The limit runs across all parts: 4 characters of "ab", " ", "cde" give "ab", " ", "c". A
    // limit of 0 leaves one empty part when the first part has text.
    TextParts out;
    std::uint64_t left = limit;
    for (std::string_view part : parts) {
        std::size_t at = 0;
        while (at < part.size() && left > 0) {
            // The offset moves by the byte length of a decoded character while the limit falls by
            // one, so a multi-byte character counts once and is not split.
            at += support::decode_utf8_at(part, at).length;
            --left;
        }
        out.push_back(part.substr(0, at));
        if (at < part.size()) break;
    }
    return out;
}

}  // namespace

ReplyResult assistant_text_query(ProjectionContext& ctx, Window w, const NativeQuery& query) {
    const std::uint64_t count = RZ_TRY(query.checked(&NativeQueryMembers::count));
    const std::uint64_t max_per_message = RZ_TRY(query.checked(&NativeQueryMembers::max_per_message));
    std::vector<TextParts> messages;  // newest first
    std::uint64_t visited = 0;
    for (std::uint64_t i = w.end; i > w.start;) {
        // A count of 0 means no limit on messages.
        if (count != 0 && visited == count) break;
        --i;
        const model::TranscriptEvent& event = ctx.event(i);
        if (model::kind_of(event) != model::EventKind::assistant) {
            // Events passed over for their kind or for having no text go through admit_event;
            // those whose text is used go through admit_window_events.
            RZ_TRY(snapshot_activity::admit_event(ctx.budget, i));
            continue;
        }
        // Counted before the text is looked at, so an assistant event with only tool uses takes up
        // one of the count and the reply may hold fewer messages.
        ++visited;
        TextParts parts = message_text_parts(event);
        if (parts.empty()) {
            RZ_TRY(snapshot_activity::admit_event(ctx.budget, i));
            continue;
        }
        RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, i, i + 1));
        // Trimming comes before cutting so that leading whitespace does not use up the limit: "
        // hi" cut to 2 characters gives "hi".
        parts = trim_text_parts(std::move(parts));
        if (parts.empty()) continue;
        // Unlike count, a max_per_message of 0 is no exception and cuts each message to nothing.
        messages.push_back(cut_to_chars(parts, max_per_message));
    }
    TextParts text;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        // Each kept message has at least one part, so testing the part list is enough to put the
        // separator between messages, even ones cut to nothing.
        if (!text.empty()) text.push_back("\n---\n");
        text.insert(text.end(), it->begin(), it->end());
    }
    return text_scalar_reply(text, ctx.limits);
}

ReplyResult workflow_text_query(ProjectionContext& ctx, Window w, const NativeQuery& query) {
    const std::string_view mode = RZ_TRY(query.checked(&NativeQueryMembers::mode));
    // The mode is refused before any event is charged; the pattern is checked only after the walk
    // and the size check.
    if (mode != "contains" && mode != "regex") return Error::invalid_request("invalid workflow text mode");
    TextParts parts;
    bool first = true;
    for (std::uint64_t i = w.start; i < w.end; ++i) {
        const model::TranscriptEvent& event = ctx.event(i);
        const auto kind = model::kind_of(event);
        if (kind != model::EventKind::user && kind != model::EventKind::assistant) {
            RZ_TRY(snapshot_activity::admit_event(ctx.budget, i));
            continue;
        }
        const TextParts message = message_text_parts(event);
        if (message.empty()) {
            RZ_TRY(snapshot_activity::admit_event(ctx.budget, i));
        } else {
            RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, i, i + 1));
        }
        // An event without text still gets its newline, so "a", a textless message and "b" join as
        // "a\n\nb". Events of other kinds add nothing. A match may span several messages.
        if (!first) parts.push_back("\n");
        first = false;
        parts.insert(parts.end(), message.begin(), message.end());
    }
    // The size is checked on the parts, before one string of that size is built.
    RZ_TRY(projection_text_cost(parts, ctx.limits.max_output_bytes));
    const std::string text = concat(parts);
    const std::string_view pattern = RZ_TRY(query.checked(&NativeQueryMembers::pattern));
    bool found = false;
    if (mode == "contains") {
        // An empty pattern is found in any text, an empty one included.
        found = text.find(pattern) != std::string::npos;
    } else {
        // A caller's pattern: no match may run past the request's deadline.
        const support::Regex regex = RZ_TRY(compile_caller_regex(pattern, {}, ctx.limits.deadline_unix_ms));
        found = RZ_TRY(caller_regex_matches(regex, text, ctx));
    }
    return scalar_reply(value::Value::boolean(found), ctx.limits);
}

// The space appears only between two non-empty texts: "a" and "" give just "a". Two empty texts
// give an empty list, which callers use to leave the entry out.
TextParts join_with_space(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty()) return {a, " ", b};
    if (!a.empty()) return {a};
    if (!b.empty()) return {b};
    return {};
}

Result<std::string_view> prose_field_text(const value::Value* field) {
    // This test precedes the type check, so an absent or falsy value counts as no text, and only a
    // truthy value that is not a string is refused.
    if (field == nullptr || !value_is_truthy(*field)) return std::string_view();
    if (!field->is_string()) return Error::invalid_request("prose field must be a string");
    return field->as_string();
}

Result<bool> texts_agent_injected(const TextParts& parts, const snapshot_budget::Limits& limits) {
    // The output limit also bounds this joined copy, though the text is only tested here.
    RZ_TRY(projection_text_cost(parts, limits.max_output_bytes));
    return agent_texts::is_agent_injected(concat(parts));
}

namespace {

// Borrows the value inside the optional, which must stay alive; an empty optional becomes null,
// which prose_field_text reads as no text.
const value::Value* optional_field(const std::optional<value::Value>& v) { return v ? &*v : nullptr; }

// The texts of the entries of a prose tool's input member: each entry's two fields joined.
Result<support::Unit> prose_entries(const value::Value& input, std::string_view member, std::string_view a,
                                            std::string_view b, std::vector<TextParts>& out) {
    if (!input.is_object()) return Error::invalid_request("prose tool input must be an object");
    const value::Value* entries = input.find(member);
    // A missing member means no entries and is no error, while a member that is not an array is
    // refused.
    if (entries == nullptr) return support::Unit{};
    if (!entries->is_array()) return snapshot_activity::prose_entries_error();
    for (const value::Value& entry : entries->as_array()) {
        if (!entry.is_object()) return Error::invalid_request("prose tool entry must be an object");
        const std::string_view first = RZ_TRY(prose_field_text(entry.find(a)));
        const std::string_view second = RZ_TRY(prose_field_text(entry.find(b)));
        TextParts text = join_with_space(first, second);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return support::Unit{};
}

Result<support::Unit> tool_use_signal(ProjectionContext& ctx, std::uint64_t i, std::uint64_t block_index,
                                              const model::ToolUseBlock& block, std::vector<TextParts>& out) {
    const auto& turn = snapshot_turn(ctx, turn_of(ctx, i));
    const snapshot_activity::SnapshotToolUse* found = nullptr;
    // The event index alone is not enough, since one message can hold several tool uses. The block
    // index is the position among blocks of all kinds.
    for (const auto& use : turn.tool_uses.items())
        if (use->event_index == i && use->block_index == block_index) found = use.get();
    if (found == nullptr) return snapshot_activity::missing_tool_call_error();
    TextParts text;
    // Task calls are told apart by their lowered type and read from its fields; the two tools
    // below are told apart by name and read from the raw input. Any other tool leaves text empty
    // and adds nothing.
    if (const auto* create = std::get_if<toolcall::TaskCreateCall>(&found->call)) {
        text = join_with_space(create->subject, RZ_TRY(prose_field_text(optional_field(create->description))));
    } else if (const auto* update = std::get_if<toolcall::TaskUpdateCall>(&found->call)) {
        text = join_with_space(RZ_TRY(prose_field_text(optional_field(update->subject))),
                               RZ_TRY(prose_field_text(optional_field(update->description))));
    } else if (block.name == "TodoWrite") {
        return prose_entries(toolcall::tool_call_raw(found->call), "todos", "content", "subject", out);
    } else if (block.name == "ReportFindings") {
        return prose_entries(toolcall::tool_call_raw(found->call), "findings", "summary", "failure_scenario", out);
    }
    if (!text.empty()) out.push_back(std::move(text));
    return support::Unit{};
}

}  // namespace

Result<std::vector<TextParts>> event_signal_texts(ProjectionContext& ctx, std::uint64_t i, bool any_origin,
                                                          bool thinking) {
    // Charged before the kind is known, so events that give no signal cost budget as well.
    RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, i, i + 1));
    std::vector<TextParts> out;
    const model::TranscriptEvent& event = ctx.event(i);
    const auto kind = model::kind_of(event);
    if (kind != model::EventKind::user && kind != model::EventKind::assistant) return out;
    const model::EntryMeta& meta = *model::meta_of(event);
    if (meta.is_meta || meta.is_compact_summary) return out;
    // Without any_origin a user event gives nothing at all, neither its text nor its blocks.
    if (kind == model::EventKind::user && !any_origin) return out;
    const TextParts parts = message_text_parts(event);
    if (kind == model::EventKind::user) {
        // A single part is tested in place; otherwise the parts are joined first, with the cost
        // check, so that the whole message is judged as one text.
        const bool injected = parts.size() == 1 ? agent_texts::is_agent_injected(parts.front())
                                                : RZ_TRY(texts_agent_injected(parts, ctx.limits));
        if (injected) return out;
    }
    // However many text blocks it has, a message counts as one signal text. It comes first,
    // followed by tool and thinking texts in block order.
    if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return !p.empty(); })) out.push_back(parts);

    const std::vector<model::ContentBlock>* blocks = nullptr;
    if (const auto* user = std::get_if<model::UserEntry>(&event)) {
        // Null when the user entry is plain text, which has no blocks to search.
        blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
    } else {
        blocks = &std::get<model::AssistantEntry>(event).blocks;
    }
    if (blocks == nullptr) return out;
    for (std::uint64_t b = 0; b < blocks->size(); ++b) {
        // Checked for each block, so that a message with many blocks can still be stopped midway.
        RZ_TRY(ctx.live());
        const model::ContentBlock& block = (*blocks)[b];
        if (const auto* use = std::get_if<model::ToolUseBlock>(&block)) {
            RZ_TRY(tool_use_signal(ctx, i, b, *use, out));
        } else if (const auto* think = std::get_if<model::ThinkingBlock>(&block); think != nullptr && thinking) {
            if (!think->thinking.empty()) out.push_back({think->thinking});
        }
    }
    return out;
}

ReplyResult signal_texts_query(ProjectionContext& ctx, Window w, const NativeQuery& query, std::uint64_t cursor) {
    const std::string_view origin = RZ_TRY(query.checked(&NativeQueryMembers::origin));
    if (origin != "assistant" && origin != "any") return Error::invalid_request("invalid signal origin");
    const bool thinking = RZ_TRY(query.checked(&NativeQueryMembers::thinking));
    const SignalWindow window = RZ_TRY(query.checked(&NativeQueryMembers::window));
    const bool current_turn = window.current_turn;
    const bool any = origin == "any";
    std::vector<TextParts> texts;
    if (current_turn) {
        // Narrows the window to its last turn; the max keeps the start from moving back when that
        // turn opened earlier. An empty window is left alone, as w.end - 1 would not be one of its
        // events.
        if (w.start < w.end) w.start = std::max(w.start, snapshot_turn(ctx, turn_of(ctx, w.end - 1)).first_event);
        for (std::uint64_t i = w.start; i < w.end; ++i) {
            auto more = RZ_TRY(event_signal_texts(ctx, i, any, thinking));
            texts.insert(texts.end(), more.begin(), more.end());
        }
    } else {
        const std::uint64_t n = window.count;
        std::vector<std::vector<TextParts>> newest_first;
        std::uint64_t collected = 0;
        // Events are read whole, newest first, until n texts are reached, so the last one read may
        // bring too many. With n = 3 and two texts in each event, two events are read and give
        // four. A count of 0 reads none.
        for (std::uint64_t i = w.end; i > w.start && collected < n;) {
            --i;
            newest_first.push_back(RZ_TRY(event_signal_texts(ctx, i, any, thinking)));
            collected += newest_first.back().size();
        }
        // Only the order of events is turned back; the texts within an event are already in order.
        for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
            texts.insert(texts.end(), it->begin(), it->end());
        // The surplus is at the front, from the oldest event read, so the newest n stay: four
        // texts with n = 3 lose the first.
        if (texts.size() > n) texts.erase(texts.begin(), texts.end() - static_cast<std::ptrdiff_t>(n));
    }
    return strings_page(texts, cursor, ctx.limits, ctx.budget.cancellation);
}

}  // namespace rz::core::snapshot_projection
