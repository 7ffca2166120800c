/*
 * Answers questions about the text inside a window of transcript events: the prompts of its turns,
 * its latest assistant messages, and whether its conversation contains a pattern. Text travels as
 * lists of parts, which are joined into one string only where a pattern has to be matched across
 * them. The event and prompt reads made here are charged to the context's budget, and a refused
 * charge ends the query with that error. Windows are half-open, so `w.end` is one past the last
 * event.
 */
#include "core/snapshot_projection/text_queries.hpp"

#include <algorithm>
#include <variant>

#include "core/support/regex.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::snapshot_projection {

// Separators become parts of their own: text blocks "a" and "b" give "a", " ", "b". An empty
// result means there was no text block at all, since a block or plain message holding an empty
// string still adds a part. Callers rely on that difference when they choose how to charge the
// event.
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
        // The separator goes in front of each text block after the first, so skipped blocks of
        // other types leave no double spaces.
        if (!first) parts.push_back(" ");
        parts.push_back(t->text);
        first = false;
    }
    return parts;
}

// Drops blank parts at both ends, then trims the two outer edges; blanks between the remaining
// parts stay. For example " ", "  hi", " ", "yo  " becomes "hi", " ", "yo".
TextParts trim_text_parts(TextParts parts) {
    const auto blank = [](std::string_view p) { return support::trim(p).empty(); };
    const auto begin = std::find_if_not(parts.begin(), parts.end(), blank);
    // The backward search stops at `begin`. When every part is blank that range is empty and
    // `base()` gives `begin` again, so the result is empty.
    const auto end = std::find_if_not(parts.rbegin(), std::make_reverse_iterator(begin), blank).base();
    TextParts out(begin, end);
    if (!out.empty()) {
        out.front() = support::trim_start(out.front());
        out.back() = support::trim_end(out.back());
    }
    return out;
}

namespace {

// Tests the lower bound only; callers pick turns between those of the window's first and last
// events. With a window starting at 10, a turn opened at event 8 fails and one opened at 10
// passes.
bool starts_inside(const snapshot_activity::SnapshotTurn& turn, Window w) { return turn.first_event >= w.start; }

// The prompt of a turn starting inside the window, its opening event read in full.
SnapshotResult<std::string_view> read_prompt(ProjectionContext& ctx, const snapshot_activity::SnapshotTurn& turn) {
    // The charge comes before the prompt is handed out, so a refused budget yields an error and no
    // text.
    RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, turn.first_event, turn.first_event + 1));
    return std::string_view(turn.prompt);
}

}  // namespace

ReplyResult run_prompt_query(ProjectionContext& ctx, Window w, const value::Value& query, std::uint64_t cursor) {
    const std::string_view kind = RZ_TRY(require_string_member(query, "kind"));
    // An empty window is answered before `w.end - 1` is computed, which would wrap around for an
    // end of 0. The reply keeps the shape of its kind: null, empty text or an empty page.
    if (w.start >= w.end) {
        if (kind == "first_prompt") return scalar_reply(value::Value::null(), ctx.limits);
        if (kind == "user_text") return text_scalar_reply({}, ctx.limits);
        return strings_page({}, cursor, ctx.limits, ctx.budget.cancellation);
    }
    const std::uint64_t c = turn_of(ctx, w.start);
    const std::uint64_t e = turn_of(ctx, w.end - 1);
    // Looks at the last turn alone and gives an empty prompt, uncharged, when that turn began
    // before the window. Being a lambda, it charges nothing for the kinds that don't call it.
    const auto current_prompt = [&]() -> SnapshotResult<std::string_view> {
        const auto& turn = snapshot_turn(ctx, e);
        if (!starts_inside(turn, w)) return std::string_view();
        return read_prompt(ctx, turn);
    };
    if (kind == "user_text") return text_scalar_reply({RZ_TRY(current_prompt())}, ctx.limits);
    if (kind == "first_prompt") {
        for (std::uint64_t t = c; t <= e; ++t) {
            const auto& turn = snapshot_turn(ctx, t);
            if (!starts_inside(turn, w)) continue;
            const std::string_view prompt = RZ_TRY(read_prompt(ctx, turn));
            // Empty prompts are charged but passed over, so the reply is the oldest prompt with
            // text, or null when there is none.
            if (!prompt.empty()) return text_scalar_reply({prompt}, ctx.limits);
        }
        return scalar_reply(value::Value::null(), ctx.limits);
    }
    // "prompts", and any other kind routed here.
    const std::string_view selection = RZ_TRY(require_string_member(query, "selection"));
    std::vector<TextParts> kept;
    if (selection == "current") {
        // The current prompt is kept even when empty, whereas "first" and "last" leave empty
        // prompts out.
        kept.push_back({RZ_TRY(current_prompt())});
    } else {
        const std::uint64_t count = RZ_TRY(require_count_member(query, "count"));
        if (selection != "first" && selection != "last")
            return SnapshotError::invalid_request("invalid prompt selection");
        const bool forward = selection == "first";
        // `k` is a distance from either end, so the unsigned turn number never has to step below
        // `c`, which may be 0. With c = 2 and e = 5, "last" visits 5, 4, 3, 2. A count of 0 keeps
        // nothing.
        for (std::uint64_t k = 0; k <= e - c && kept.size() < count; ++k) {
            const auto& turn = snapshot_turn(ctx, forward ? c + k : e - k);
            if (!starts_inside(turn, w)) continue;
            const std::string_view prompt = RZ_TRY(read_prompt(ctx, turn));
            if (!prompt.empty()) kept.push_back({prompt});
        }
        // "last" gathers from the newest backwards; reversing restores transcript order for the
        // page.
        if (!forward) std::reverse(kept.begin(), kept.end());
    }
    return strings_page(kept, cursor, ctx.limits, ctx.budget.cancellation);
}

namespace {

// The parts cut to `limit` characters: whole parts while they fit, the crossing part cut
// at a character boundary, nothing after it.
TextParts cut_to_chars(const TextParts& parts, std::uint64_t limit) {
    // With "ab", " ", "cd" and a limit of 4 the result is "ab", " ", "c". A non-empty input always
    // yields at least one part, even for a limit of 0, and `assistant_text_query` depends on this
    // for its separators.
    TextParts out;
    std::uint64_t left = limit;
    for (std::string_view part : parts) {
        std::size_t at = 0;
        while (at < part.size() && left > 0) {
            at += support::decode_utf8_at(part, at).length;
            --left;
        }
        out.push_back(part.substr(0, at));
        if (at < part.size()) break;
    }
    return out;
}

}  // namespace

// Walks back from the newest event, then writes the messages oldest first. A `count` of 0 means no
// cap on messages, but a `max_per_message` of 0 cuts each one to nothing.
ReplyResult assistant_text_query(ProjectionContext& ctx, Window w, const value::Value& query) {
    const std::uint64_t count = RZ_TRY(require_count_member(query, "count"));
    const std::uint64_t max_per_message = RZ_TRY(require_count_member(query, "max_per_message"));
    std::vector<TextParts> messages;  // newest first
    std::uint64_t visited = 0;
    for (std::uint64_t i = w.end; i > w.start;) {
        if (count != 0 && visited == count) break;
        --i;
        const model::TranscriptEvent& event = ctx.event(i);
        if (model::kind_of(event) != model::EventKind::assistant) {
            RZ_TRY(snapshot_activity::admit_event(ctx.budget, i));
            continue;
        }
        // Counted before its text is looked at, so a message without text still uses up one of the
        // `count` places.
        ++visited;
        TextParts parts = message_text_parts(event);
        if (parts.empty()) {
            RZ_TRY(snapshot_activity::admit_event(ctx.budget, i));
            continue;
        }
        RZ_TRY(snapshot_activity::admit_window_events(ctx.budget, i, i + 1));
        parts = trim_text_parts(std::move(parts));
        // A message of only whitespace has been charged and counted, but adds neither text nor a
        // separator.
        if (parts.empty()) continue;
        messages.push_back(cut_to_chars(parts, max_per_message));
    }
    TextParts text;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        // `text` is empty only before the first message, because each kept message holds at least
        // one part, if only an empty one.
        if (!text.empty()) text.push_back("\n---\n");
        text.insert(text.end(), it->begin(), it->end());
    }
    return text_scalar_reply(text, ctx.limits);
}

// Joins the user and assistant messages of the window with newlines and tests the whole, so a
// pattern may match across messages.
ReplyResult workflow_text_query(ProjectionContext& ctx, Window w, const value::Value& query) {
    const std::string_view mode = RZ_TRY(require_string_member(query, "mode"));
    if (mode != "contains" && mode != "regex") return SnapshotError::invalid_request("invalid workflow text mode");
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
        // A message without text still adds its newline: "a", no text, "b" joins as "a\n\nb".
        if (!first) parts.push_back("\n");
        first = false;
        parts.insert(parts.end(), message.begin(), message.end());
    }
    // The size is checked on the parts, so a refusal comes before the joined copy is built.
    RZ_TRY(projection_text_cost(parts, ctx.limits.max_output_bytes));
    const std::string text = concat(parts);
    const std::string_view pattern = RZ_TRY(require_string_member(query, "pattern"));
    bool found = false;
    if (mode == "contains") {
        // An empty pattern is found in any text, even an empty one.
        found = text.find(pattern) != std::string::npos;
    } else {
        auto regex = support::Regex::compile(pattern);
        if (!regex) return SnapshotError::invalid_request(regex.error().message);
        // Matching can fail as well as compiling; both come back as an invalid request with the
        // engine's message.
        auto matched = regex->is_match(text);
        if (!matched) return SnapshotError::invalid_request(matched.error().message);
        found = *matched;
    }
    return scalar_reply(value::Value::boolean(found), ctx.limits);
}

}  // namespace rz::core::snapshot_projection
