// Text replies as lists of parts measured by their JSON cost, pages of texts, and view
// turns rendered newest first within the render budget.
#include "core/snapshot/projection/texts.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "core/model/stored_entry.hpp"
#include "core/render/tool_text.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/json_string.hpp"

namespace rz::core::snapshot_projection {

// Turns lists of text parts into bounded replies by measuring first and copying afterwards. The
// single-text and page replies run the same cost check over the uncopied parts, and only what fits
// is concatenated. Rendering takes two passes: a backward walk spends a small budget until an
// event no longer fits, then the turns from that point on are projected, clipped and rendered in
// order. The charging helpers lower the budget only when a charge succeeds.
Error projection_text_budget_error() {
    return Error::output_limit("projection text exceeds output budget");
}

Result<std::uint64_t> projection_text_cost(const TextParts& parts, std::uint64_t budget) {
    // Starts at 2 for the quotes, so the parts "ab" and "c" cost 2 + 2 + 1 = 5.
    std::uint64_t cost = 2;
    for (std::string_view part : parts) {
        cost = support::saturating_add(cost, support::detail::escaped_body_length(part));
        if (cost > budget) return projection_text_budget_error();
    }
    // Still needed after the loop: an empty list never enters it, yet its two quotes exceed a
    // budget of 0 or 1.
    if (cost > budget) return projection_text_budget_error();
    return cost;
}

std::string concat(const TextParts& parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

ReplyResult text_scalar_reply(const TextParts& parts, const snapshot_budget::Limits& limits) {
    // Keeps the unsigned subtraction below from wrapping to a huge budget.
    if (limits.max_output_bytes < kScalarTextOverhead) return projection_text_budget_error();
    RZ_TRY(projection_text_cost(parts, limits.max_output_bytes - kScalarTextOverhead));
    return scalar_reply(value::Value::string(concat(parts)), limits);
}

ReplyResult strings_page(const std::vector<TextParts>& texts, std::uint64_t cursor, const snapshot_budget::Limits& limits,
                         const status::CancellationToken& token) {
    const std::uint64_t count = texts.size();
    // A cursor equal to the count is accepted and gives an empty page; only one past it is an
    // error.
    if (cursor > count) return Error::invalid_request("string cursor out of range");
    const std::uint64_t step = std::min<std::uint64_t>(limits.max_items, 256);
    const std::uint64_t stop = std::min(support::saturating_add(cursor, step), count);
    if (limits.max_output_bytes < kStringsPageOverhead) return projection_text_budget_error();
    const std::uint64_t bound = limits.max_output_bytes - kStringsPageOverhead;
    if (cursor < stop) {
        RZ_TRY(status::check_request_live(token, limits.deadline_unix_ms));
        // Cannot wrap, because a successful cost is at most `bound`.
        std::uint64_t remaining = bound - RZ_TRY(projection_text_cost(texts[cursor], bound));
        for (std::uint64_t k = cursor + 1; k < stop; ++k) {
            RZ_TRY(status::check_request_live(token, limits.deadline_unix_ms));
            // Each later text first pays one byte for its comma, and this check keeps that
            // decrement from wrapping. With a bound of 20, "abc" leaves 15, the comma 14, and "de"
            // 10.
            if (remaining == 0) return projection_text_budget_error();
            remaining -= 1;
            remaining -= RZ_TRY(projection_text_cost(texts[k], remaining));
        }
    }
    std::vector<value::Value> values;
    for (std::uint64_t k = cursor; k < stop; ++k) values.push_back(value::Value::string(concat(texts[k])));
    // With 300 texts and max_items at 256 or more, cursor 0 stops at 256 with more to come; cursor
    // 256 stops at 300 with none left.
    return finish_projection_reply(snapshot_records::StringsData{std::move(values)},
                                   limits.max_output_bytes,
                                   support::saturating_add(cursor, step) < count, stop);
}

namespace {

// Null for a user's plain content and for every event that is neither user nor assistant. The
// pointer refers into the event, so it must not outlive it.
const std::vector<model::ContentBlock>* blocks_of(const model::TranscriptEvent& event) {
    if (const auto* user = std::get_if<model::UserEntry>(&event))
        return std::get_if<std::vector<model::ContentBlock>>(&user->content);
    if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) return &assistant->blocks;
    return nullptr;
}

// What is left of the render budget; a charge fits when it is at most that (and at most
// the output bytes on its own).
struct RenderBudget {
    std::uint64_t left = 0;
    std::uint64_t bound = 0;
    bool take(std::uint64_t n) {
        if (n > left || n > bound) return false;
        left -= n;
        return true;
    }
};

bool charge_event_json(RenderBudget& budget, const model::TranscriptEvent& event) {
    // The countdown starts from what is left, while the writer is held to the per-charge bound. A
    // failed measurement returns before `left` is written back.
    support::OutputCountdown countdown(budget.left);
    support::LimitedJsonWriter<support::OutputCountdown> w(countdown, budget.bound);
    if (!model::stored::measure_entry(event, w).ok()) return false;
    budget.left = countdown.remaining;
    return true;
}

bool charge_json_string(RenderBudget& budget, std::string_view text) {
    return budget.take(support::saturating_add(2, support::detail::escaped_body_length(text)));
}

}  // namespace

// Picks the newest run of events that fits, then renders it oldest turn first. Running out of
// render budget shortens the run, but exceeding the turn assembly budget fails the whole request.
ReplyResult render_view_turns(ProjectionContext& ctx, Window w, const NativeQuery& query) {
    RZ_TRY(query.reached(&NativeQueryMembers::budget));
    const render::Budgets budgets = RZ_TRY(render_budgets(query.budget));
    const bool tool_results = RZ_TRY(query.checked(&NativeQueryMembers::tool_results));
    const std::uint64_t bound = ctx.limits.max_output_bytes;
    if (bound < kRenderReserve) return projection_text_budget_error();
    // With max_output_bytes at 1664, the walk may spend (1664 - 64) / 16 = 100 bytes in total.
    RenderBudget budget{(bound - kRenderReserve) / 16, bound};

    // Newest event first: l is the oldest event that still fits.
    std::uint64_t l = w.end;
    std::optional<std::uint64_t> turn_index;
    std::set<std::string_view> answered;
    for (std::uint64_t i = w.end; i > w.start;) {
        --i;
        RZ_TRY(ctx.live());
        // Going backwards, an index below the turn's first event means an older turn has been
        // entered. Clearing the answered ids there confines result-to-use matching to one turn.
        if (!turn_index || i < snapshot_turn(ctx, *turn_index).first_event) {
            turn_index = turn_of(ctx, i);
            answered.clear();
        }
        const model::TranscriptEvent& event = ctx.event(i);
        const auto* blocks = blocks_of(event);
        // Results come after their uses, so the backward walk has normally recorded a result's id
        // by the time it reaches the use.
        if (blocks != nullptr)
            for (const auto& block : *blocks)
                if (const auto* result = std::get_if<model::ToolResultBlock>(&block)) answered.insert(result->tool_use_id);
        bool fits = charge_event_json(budget, event);
        // A use whose result has been seen pays for its name again, on top of the event's own
        // JSON.
        if (fits && blocks != nullptr)
            for (const auto& block : *blocks)
                if (const auto* use = std::get_if<model::ToolUseBlock>(&block); use != nullptr && answered.contains(use->id))
                    if (!(fits = charge_json_string(budget, use->name))) break;
        const auto& turn = snapshot_turn(ctx, *turn_index);
        // The prompt is charged only on reaching the turn's first event, matching the rendering
        // below, which passes the prompt only for a slice that starts there.
        if (fits && i == turn.first_event) fits = charge_json_string(budget, turn.prompt);
        // Stops at the first misfit even if an older event would be small enough, so the kept
        // events stay one contiguous run up to the window's end.
        if (!fits) break;
        l = i;
    }

    std::vector<std::string> rendered;
    // When nothing was kept, `w.end` may be 0, so this test also protects the `w.end - 1` below.
    if (l < w.end) {
        std::uint64_t left = bound;
        // Assembly is charged for whole turns, even when `l` falls inside the first one, and
        // against the full output bound, not the sixteenth used by the walk.
        for (std::uint64_t t = turn_of(ctx, l); t <= turn_of(ctx, w.end - 1); ++t) {
            const std::uint64_t size = snapshot_activity::turn_assembly_cost(snapshot_turn(ctx, t));
            if (size > left) return projection_text_budget_error();
            left -= size;
        }
        const auto turns = RZ_TRY(project_window_turns(ctx, Window{l, w.end}, std::nullopt));
        for (const SelectedTurn& s : clip_view_turns(turns, Window{l, w.end}, *ctx.budget.activity)) {
            // A view into the turn's event list; `first` and `last` are positions within that
            // turn, not snapshot event indexes.
            const std::span<const model::TranscriptEvent* const> events(s.turn->events.data() + s.first, s.last - s.first);
            std::vector<const toolcall::ToolCall*> calls;
            for (const snapshot_activity::ViewToolUse* use : calls_of_turn(s)) calls.push_back(&use->call);
            const std::string_view prompt = s.first == 0 ? std::string_view(s.turn->prompt) : std::string_view();
            std::string text = render::render_view_turn_text({prompt, events, calls}, budgets, tool_results);
            if (!text.empty()) rendered.push_back(std::move(text));
        }
    }
    std::string joined;
    // For a window 10 to 50 with `l` at 42, the marker counts 32 events. If no event fits, it
    // counts the whole window and is the entire reply.
    if (l > w.start) joined = "[" + std::to_string(l - w.start) + " earlier events omitted: over the render budget]";
    for (const auto& text : rendered) {
        if (!joined.empty()) joined += "\n\n";
        joined += text;
    }
    return scalar_reply(value::Value::string(joined), ctx.limits);
}

}  // namespace rz::core::snapshot_projection
